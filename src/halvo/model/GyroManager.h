#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "StabilizerTypes.h"

// The samples of a video's gyro files, sorted by time, handed out in order
// from a read position that can be moved to any time.
//
// A gyro file is a headerless run of records of 8-byte little-endian numbers.
// Version 2 and above: 64-bit integers up to one equal to -1, then the
// timestamp; version 1: doubles below 1000 (skipped) up to the first one that
// is not, which is the timestamp; version 0 and below: no timestamp (0). Then
// gyroscope x, y, z and accelerometer x, y, z as doubles.
class GyroManager {
 public:
  using Sample = std::shared_ptr<vlq::Stabilizer::GyroData>;

  // Reads one file and merges its samples into the time-sorted list (which is
  // emptied first unless `append`). A record cut short by the end of the file
  // is dropped with an ERROR; earlier records stay. False, after an ERROR
  // naming the file, when the file cannot be opened.
  bool load(const std::string& path, bool append, int version);

  // What a job needs to know of one gyro file before it relies on it: why its
  // samples cannot steer a video ("" when they can), and the time they span.
  struct FileCheck {
    std::string problem;
    size_t samples = 0;
    double first = 0;
    double last = 0;
  };
  // Reads the file as `load` does, logging nothing. A problem: the file is
  // missing, a folder or unreadable, holds no whole record, a sample holds a
  // value that is not a finite number or beyond any sensor, or its time runs
  // backwards, the last record is cut short, or every sample's accelerometer
  // reads 0 0 0.
  static FileCheck check(const std::string& path, int version);

  // Moves the read position to the last sample at or before t (the first
  // sample when all are later) and writes "jump to :<timestamp>" and a line
  // end to standard output.
  void jump(double t);
  // The sample at the read position, or an empty pointer at the end.
  Sample peekNext() const;
  // The same, advancing the read position unless it is at the end.
  Sample next();

 private:
  std::vector<Sample> samples;
  size_t readPosition = 0;
};

/*
 * Reads binary gyro recordings and serves their samples in time order. Both check and load parse
 * through readRecord, which throws when the bytes run out; check stops at the first problem, while
 * load keeps the whole records it has read. After loading, jump places the read position, and
 * peekNext and next walk on from there. The position is a plain index into the sorted list and
 * nothing here takes a lock, so calls from several threads need outside ordering.
 */
#include "model/GyroManager.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "llog.h"
#include "jobcheck/GyroCheck.h"
#include "utils/InputPath.h"

namespace {

// Timestamps of version 1 records are the first double not below this.
constexpr double kVersion1MinTimestamp = 1000.0;
constexpr int64_t kVersion2RecordMarker = -1;

// A type of its own, so that the handlers in check and load catch only unreadable records and let
// other exceptions, such as a failed allocation, pass through.
struct GyroReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the value by shifting, so the result does not depend on the byte order of the machine.
// The last byte goes in first and ends up highest: bytes 1, 2 and six zeros give 1 + 2 * 256 =
// 513. The failure text becomes the exception's message.
uint64_t readLittleEndian64(std::istream& in, const char* failure) {
  if (in.eof()) {
    throw GyroReadError("eof error");
  }
  unsigned char bytes[8];
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (in.fail() || in.bad()) {
    throw GyroReadError(failure);
  }
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

double readDouble(std::istream& in) {
  uint64_t bits = readLittleEndian64(in, "read double failed");
  double value;
  // Copying the bits reinterprets them as a double without breaking the aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int64_t readInt64(std::istream& in) {
  uint64_t bits = readLittleEndian64(in, "read int64_t failed");
  int64_t value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void readRecord(std::istream& in, int version, vlq::Stabilizer::GyroData* sample) {
  if (version >= 2) {
    // The integers 7, 3, -1 followed by the double 12.5 give timestamp 12.5. If no marker follows,
    // the loop ends through the exception at the end of the file.
    while (readInt64(in) != kVersion2RecordMarker) {
    }
    sample->timestamp = readDouble(in);
  } else if (version == 1) {
    double value;
    do {
      // The doubles 0, 5, 1500.25 give timestamp 1500.25; negative values are skipped too.
      value = readDouble(in);
    } while (value < kVersion1MinTimestamp);  // a NaN also ends the run
    sample->timestamp = value;
  }
  // Separate statements fix the reading order. Written as arguments of one call, the reads could
  // run in any order and swap the axes.
  const double gx = readDouble(in);
  const double gy = readDouble(in);
  const double gz = readDouble(in);
  const double ax = readDouble(in);
  const double ay = readDouble(in);
  const double az = readDouble(in);
  sample->gyro.set(gx, gy, gz);
  sample->acc.set(ax, ay, az);
}

std::string sampleProblem(const vlq::Stabilizer::GyroData& s) {
  if (!std::isfinite(s.timestamp)) return "its timestamp is not a finite number";
  const double rates[3] = {s.gyro.x, s.gyro.y, s.gyro.z};
  const double accelerations[3] = {s.acc.x, s.acc.y, s.acc.z};
  return gyro_check::valuesProblem(rates, accelerations);
}

}  // namespace

GyroManager::FileCheck GyroManager::check(const std::string& path, int version) {
  FileCheck result;
  std::error_code ec;
  // The error_code overload reports a failed query through the status instead of throwing.
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) {
    const std::string file = input_path::fileAmongFolders(path);
    result.problem = "the file does not exist" +
                     (file.empty() ? input_path::whereMissing(path) : ": " + file + " is a file, not a folder");
    return result;
  }
  if (std::filesystem::is_directory(status)) {
    result.problem = "it is a folder, not a gyro file";
    return result;
  }
  // Pipes and devices are turned away before the open, which could block on a pipe.
  if (!std::filesystem::is_regular_file(status)) {
    result.problem = "it is not a regular file";
    return result;
  }
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    result.problem = std::string("the file cannot be read: ") + std::strerror(errno);
    return result;
  }
  if (in.peek() == std::char_traits<char>::eof()) {
    result.problem = in.bad() ? "the file cannot be read" : "the file is empty";
    return result;
  }
  size_t gravityless = 0;
  while (in.peek() != std::char_traits<char>::eof()) {
    vlq::Stabilizer::GyroData sample;
    try {
      readRecord(in, version, &sample);
    } catch (const GyroReadError&) {
      // The recording stopped mid-write or the file was cut: what else is
      // missing cannot be told.
      if (result.samples > 0) {
        // Records count from 0: after five whole records, a cut one is reported as record 5.
        result.problem = "its last record is cut short (the file ends inside record " +
                         std::to_string(result.samples) + ")";
        return result;
      }
      // Not one record was whole, so the checks after the loop choose the message, which names the
      // version tried.
      break;
    }
    const std::string problem = sampleProblem(sample);
    std::ostringstream where;
    where << "sample " << result.samples;
    if (!problem.empty()) {
      result.problem = where.str() + ": " + problem;
      return result;
    }
    // Equal timestamps pass: 10.0 followed by 10.0 is accepted, 10.0 followed by 9.9 is not.
    if (result.samples > 0 && sample.timestamp < result.last) {
      where << ": time runs backwards (" << sample.timestamp << " s after " << result.last << " s)";
      result.problem = where.str();
      return result;
    }
    if (sample.acc.x == 0 && sample.acc.y == 0 && sample.acc.z == 0) ++gravityless;
    // Updated only after the checks above, so first and last span accepted samples only.
    if (result.samples == 0) result.first = sample.timestamp;
    result.last = sample.timestamp;
    ++result.samples;
  }
  if (in.bad()) {
    result.problem = "the file cannot be read";
  } else if (result.samples == 0) {
    result.problem = "it holds no whole gyro record of version " + std::to_string(version);
  } else if (gravityless == result.samples) {
    // Must come after the test for no samples, because with none both counts are 0 and would
    // match. A single sample with a nonzero axis is enough to pass.
    result.problem = "the accelerometer reads zero in every sample, which gives no direction of gravity";
  }
  return result;
}

bool GyroManager::load(const std::string& path, bool append, int version) {
  if (!append) {
    // Cleared before the file is opened, so a failed load without append leaves the list empty.
    samples.clear();
    readPosition = 0;
  }

  std::error_code ec;
  std::ifstream in;
  // Opening a folder as a stream can succeed on Linux, hence the test before the open.
  if (std::filesystem::is_regular_file(path, ec)) {
    in.open(path, std::ios::in | std::ios::binary);
  }
  if (!in.is_open()) {
    LLOG(ERROR) << "cannot open gyro file: " << path << input_path::whereMissing(path);
    return false;
  }

  size_t unordered = 0;
  size_t added = 0;
  bool cutShort = false;
  // A clean end is the end of the file exactly between two records.
  while (in.peek() != std::char_traits<char>::eof()) {
    auto sample = std::make_shared<vlq::Stabilizer::GyroData>();
    try {
      readRecord(in, version, sample.get());
    } catch (const GyroReadError& error) {
      LLOG(ERROR) << "error when read gyro data:" << error.what() << " (last record of " << path
                  << " is cut short and dropped)";
      cutShort = true;
      break;
    }
    // A record without a usable time cannot be placed in the sorted list.
    if (std::isnan(sample->timestamp)) {
      // A NaN compares false with everything, which would break the ordering that the sort below
      // and the search in jump rely on.
      ++unordered;
      continue;
    }
    samples.push_back(std::move(sample));
    ++added;
  }
  if (!cutShort && in.bad()) {
    LLOG(ERROR) << "error when read gyro data: read failed in " << path;
  } else if (!cutShort) {
    LLOG(VERBOSE) << "end of gyro file " << path << ": " << added << " samples";
  }
  if (unordered > 0) {
    LLOG(WARNING) << "gyro file " << path << ": dropped " << unordered
                  << " samples whose timestamp is not a number";
  }
  LLOG(INFO) << "gyro size:" << samples.size();

  // Sorts the whole list, so appended files may overlap in time or arrive in any order. Being
  // stable, it keeps samples of equal time in the order they were loaded. The read position is not
  // adjusted when samples are merged in before it.
  std::stable_sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) {
    return a->timestamp < b->timestamp;
  });
  return true;
}

void GyroManager::jump(double t) {
  auto firstLater = std::upper_bound(samples.begin(), samples.end(), t,
                                     [](double time, const Sample& s) { return time < s->timestamp; });
  // With timestamps 1, 2, 2, 5 and t = 2 the search stops at index 3, so the position becomes 2,
  // the later of the two equal samples. For t = 0.5 it stops at the start, where subtracting 1
  // would wrap around.
  readPosition = firstLater == samples.begin() ? 0 : (firstLater - samples.begin()) - 1;
  // An empty list has no sample to print, and indexing it below would be undefined.
  if (samples.empty()) {
    return;
  }
  std::ostringstream line;
  line << "jump to :" << std::fixed << std::setprecision(6) << samples[readPosition]->timestamp
       << "\n";
  const std::string text = line.str();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

GyroManager::Sample GyroManager::peekNext() const {
  return readPosition < samples.size() ? samples[readPosition] : nullptr;
}

GyroManager::Sample GyroManager::next() {
  if (readPosition >= samples.size()) {
    return nullptr;
  }
  // Past the last sample the position stays at the list's size, so further calls keep returning an
  // empty pointer.
  return samples[readPosition++];
}

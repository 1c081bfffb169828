#pragma once
// The files a job reads, every group alike, before any work: a time-lapse's
// last group is held to what its first is, and a job that could not read one
// of its files fails in a moment with the reason, not after hours of work.
#include <string>
#include <vector>

class StitchParam;

namespace input_files {

// The files the job reads, in order: the first lensCount of the first group
// for image and raw jobs, of every group for HDR, time-lapse, burst and video
// jobs. (Gyro files are the gyro check's.)
std::vector<std::string> read(const StitchParam& param);

// Each file the job reads (lensCount at least 1): the file exists (the
// missing ones in one ERROR, with the folder they were looked for in); it is
// a regular file; its name has an ending of the job's kind (the host's line,
// then one ERROR naming the first misnamed file and the endings accepted);
// a photo's header says JPEG or PNG (raw: DNG) of a size within the limits,
// and the photos of a job are all of one size as shown (after the Exif
// orientation: a quarter turn it does not explain is another size; the ERROR
// names the odd photo, its group and lens); the few photos of an HDR job and
// of a calibration are read whole (complete). Files beyond lensCount get one
// WARNING naming the first; the groups an image or raw job does not read, one
// WARNING naming them. False after the ERRORs of the first step that
// found a fault. Missing files found in the folder of `paramFile` get a
// WARNING saying that relative paths are taken from the current folder.
bool usable(const StitchParam& param, const std::string& paramFile);

}  // namespace input_files

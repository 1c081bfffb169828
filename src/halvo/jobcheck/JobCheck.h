#pragma once
// The checks made before any work, one stage for every job type: the job
// driver runs it once the parameter file is read, before the calibration and
// the stitcher. The stage runs the input probe too, once the files are known
// to be there and the trims have been checked as the file gives them. A job refused here has read its inputs' names
// and headers at most, and written nothing.
//
// Each kind of thing checked has its file in this folder; a new check goes
// into the file of what it checks (or a new one) and is called from
// beforeWork, in the step where what it needs has been checked already.
#include <cstdint>
#include <string>

#include "jobcheck/LogFileCheck.h"
#include "model/StitchParam.h"

namespace job_check {

// Before the log file is opened: the -l file is none of the files the job
// names, whether the parameter file was read (`parsed`) or refused (`param`
// as far as the reader got, `words` what the parameter file's words said of
// the log). False after one ERROR on standard error.
bool logFileUsable(const StitchParam& param, bool parsed, log_file::Words& words, const std::string& paramFile,
                   const std::string& logFile);

// The rest, in order, stopping at the first step that finds a fault:
//  1. the output size is written as numbers (OutputCheck::sizeWritten), and
//     the outputs are none of the named files (NamedFiles, OutputNamesCheck);
//  2. the files the job reads, every group alike (InputFilesCheck);
//  3. video: the trims and the calibration's captureTime as values
//     (TrimCheck, CalibrationInputCheck), then whether any clip is cut
//     short, the clips themselves and
//     against one another (VideoClipsCheck) and what each trim holds;
//     then the probe (StitchParam::detectVideoInfo / detectImageInfo), whose
//     sizes, rates and trims the later steps and the work use;
//  4. the offset strings and lensCount, then each string's measured shape
//     against the probe's size (OffsetCheck), or for a calibrating job what
//     the calibration needs (CalibrationInputCheck);
//  5. the output's place, format and size (OutputCheck, VideoOutputCheck);
//  6. the encoder settings and the gyro data (VideoSettingsCheck, GyroCheck).
// 0 when the job can start; -2 (exit 254) for a destination or an input that
// cannot be used; -1 (exit 255) for a value of the parameter file the job
// cannot use.
int32_t beforeWork(StitchParam& param, const std::string& paramFile);

}  // namespace job_check

#pragma once
// The calibration's solver (Ceres) and the calibration code log through
// glog. Left as it starts, glog writes every line to standard error, after
// "WARNING: Logging before InitGoogleLogging() is written to STDERR"; set up
// the usual way, it writes log files into /tmp. A job wants neither: its
// lines belong in the job's own log.

namespace vlq {

// Sets glog up once per process: no log files, nothing on standard error
// below FATAL (a failed check still shows as it ends the process), and every
// line passed to LLOG at the verbose level, one log line per line of text.
// Later calls do nothing.
void routeGlogToLog(const char* program);

}  // namespace vlq

#pragma once
// How the job ends on an exception: on the job's own thread it is caught and
// described; on any other thread (a pipe's, a stage's, a worker's) nothing
// catches it and the runtime would abort, so the job's terminate handler ends
// it the same way: one ERROR naming what the job was making (memory that ran
// out said so), every temporary file removed and helper stopped, status 255.
#include <exception>
#include <string>

namespace job_failure {

// For the time before install: the libraries' own start-up code runs before
// main, and one that cannot get memory (under a tight address-space limit)
// throws where nothing catches it. The program then ends with one ERROR line
// and status 255 instead of an abort. Safe to call before any library has
// started.
void installForStartup();

// Installs the terminate handler (once) and names what the job makes, e.g.
// its destination, for the ERROR. The job's end is then not said yet.
void install(const std::string& making);

// Logs `line` as the ERROR that ends the job, unless that was said already
// (on another thread, or by the terminate handler): the job's end is said
// once. From then on other threads' ERRORs are dropped.
void sayEnd(const std::string& line);

// True for the ways memory runs out (vlq::outOfMemory).
bool outOfMemory(const std::exception_ptr& error);

// The ERROR text for `error` while making `making`: "out of memory while
// making <making>" (with ": <what>" for memory that ran out for something
// named, vlq::OutOfMemoryFor), or "<what> while making <making>".
std::string describe(const std::exception_ptr& error, const std::string& making);

}  // namespace job_failure

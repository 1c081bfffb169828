#pragma once
// The OpenCL probe every job and system report makes, run in a child process:
// a runtime or driver that dies while it is looked at (PoCL aborts when it
// cannot start its threads under an address-space limit; a broken GPU driver
// may crash) then ends the child, and the job goes on without OpenCL after
// one WARNING. The probe's lines are said later, where the job asks for the
// probe, from the child's answer. Under a memory limit (address space, data
// segment, control group) that leaves an OpenCL runtime too little room beside
// the job, no child is started and OpenCL is not used (one WARNING): a runtime in use fails by an assertion or
// a crash, never by an error the job could report.

namespace opencl_probe {

// Call from main before any thread is started. Afterwards this process loads
// the OpenCL runtime only when the probe found a device to use, and then at
// once, while its address space is as small as the child's was.
void runInChild();

}  // namespace opencl_probe

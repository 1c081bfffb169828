#include "utils/OpenclProbeChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "SeamlessBlender/SeamlessBlender.h"
#include "av_toolbox/memory_limits.h"
#include "llog.h"

namespace opencl_probe {

namespace {

using Probe = vlq::SeamlessBlender::OpenclProbe;

// A driver that hangs in the probe must not hold the job.
constexpr int kProbeSeconds = 30;

[[noreturn]] void probeAndReport(int answer, pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  // Whatever the runtime prints stays out of the host's stream.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  const std::string text = vlq::SeamlessBlender::serialize(vlq::SeamlessBlender::probeOpencl());
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t wrote = write(answer, text.data() + sent, text.size() - sent);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) _exit(1);
    sent += static_cast<size_t>(wrote);
  }
  // No destructors or exit handlers: the runtime's threads may still run.
  _exit(0);
}

// The child's answer, or why there is none ("" with `probe` written).
std::string readAnswer(int answer, pid_t pid, Probe& probe) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kProbeSeconds);
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd pending = {answer, POLLIN, 0};
    const int ready = poll(&pending, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(answer, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (timedOut) return "it gave no answer within " + std::to_string(kProbeSeconds) + " s";
  if (reaped != pid) return std::string("it could not be waited for: ") + std::strerror(errno);
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return "it was ended by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "it ended with status " + std::to_string(WEXITSTATUS(status));
  }
  if (!vlq::SeamlessBlender::parse(text, probe)) return "its answer could not be read";
  return "";
}

// Room a job must have left under each kind of limit, beyond what the
// program holds at its start, for an OpenCL runtime in use: PoCL and its
// compiler (LLVM) end the process by an assertion or a crash when an
// allocation fails. Measured on 8 cores with 1024 x 512 still, stereo, HDR,
// time-lapse, calibrating and video jobs on PoCL's CPU device: under an
// address-space limit they ended by a signal at limits up to 2050 MB, never
// from 2100 MB; under a data-segment limit up to 700 MB, never from 800 MB.
// A control group's limit counts resident memory, which stays below the data
// (the runtime adds ~110 MB resident, ~150 MB data to such a job): the
// data-segment room serves it too.
uint64_t openclRoom(vlq::MemoryLimit::Kind kind) {
  return kind == vlq::MemoryLimit::kAddressSpace ? uint64_t(3) << 30 : uint64_t(1) << 30;
}

void withoutOpencl(const Probe& probe) {
  vlq::SeamlessBlender::useOpenclProbe(probe);
  // Nothing here loads a runtime the job does not use: OpenCV would otherwise
  // look for devices on its first call that could use one.
  setenv("OPENCV_OPENCL_RUNTIME", "disabled", 1);
}

}  // namespace

void runInChild() {
  Probe probe;
  // The limit that leaves the runtime least of the room it needs, if any
  // leaves too little.
  const std::vector<vlq::MemoryLimit> limits = vlq::MemoryLimits();
  const vlq::MemoryLimit* tightest = nullptr;
  for (const vlq::MemoryLimit& limit : limits) {
    const uint64_t room = openclRoom(limit.kind);
    if (limit.left() >= room) continue;
    if (!tightest || room - limit.left() > openclRoom(tightest->kind) - tightest->left()) tightest = &limit;
  }
  if (tightest) {
    LLOG(WARNING) << tightest->name() << " leaves " << (tightest->left() >> 20) << " MB, less than the "
                  << (openclRoom(tightest->kind) >> 20)
                  << " MB an OpenCL runtime needs beside the job; OpenCL is not used, blending runs on the CPU";
    withoutOpencl(probe);
    return;
  }
  std::string failure;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    failure = std::string("it could not be started: ") + std::strerror(errno);
  } else {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      close(ends[0]);
      probeAndReport(ends[1], parent);
    }
    const int forkErrno = errno;
    close(ends[1]);
    if (pid < 0) {
      failure = std::string("it could not be started: ") + std::strerror(forkErrno);
    } else {
      failure = readAnswer(ends[0], pid, probe);
    }
    close(ends[0]);
  }
  if (!failure.empty()) {
    probe = Probe();
    LLOG(WARNING) << "the OpenCL probe failed: " << failure
                  << "; the OpenCL runtime or driver is not used, blending runs on the CPU";
  }
  if (!probe.usable) {
    withoutOpencl(probe);
    return;
  }
  vlq::SeamlessBlender::useOpenclProbe(probe);
  // Loaded now, as in the child: a runtime that starts its threads later,
  // when the job holds its photos, may find no room for them.
  const auto saved = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  (void)cv::ocl::Context::getDefault();
  cv::utils::logging::setLogLevel(saved);
}

}  // namespace opencl_probe

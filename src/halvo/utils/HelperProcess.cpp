#include "utils/HelperProcess.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/JobEnding.h"

namespace {

long monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void sleepMs(long ms) {
  timespec pause = {ms / 1000, (ms % 1000) * 1000 * 1000};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

void killHelperGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

void closeBoth(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Only async-signal-safe calls between fork and exec (the parent has threads).
// The child ends with its parent: it holds no write end of `go`, so the read
// sees the end of the pipe once the parent is gone, and the parent-death
// signal also stops the program it becomes.
[[noreturn]] void execWhenRegistered(int go, int goWriteEnd, int failed, pid_t parent,
                                     const char* program, char* const argv[]) {
  close(goWriteEnd);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the death signal was armed.
  if (getppid() != parent) _exit(127);
  // A group of its own, killed as one by the job. Only the job decides its
  // end: the tool ignores the job's signals (a group signal, a terminal's
  // Ctrl-C), and never stops on the terminal as a background group.
  setpgid(0, 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTTOU, SIGTTIN}) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigaction(signal, &action, nullptr);
  }
  // A tool that meets a file-size limit half way through its rewrite must
  // end by it (the job then writes the file again): ignored, as the job
  // ignores it, a tool may carry on past the failed write and say it succeeded.
  struct sigaction sizeLimit;
  std::memset(&sizeLimit, 0, sizeof(sizeLimit));
  sizeLimit.sa_handler = SIG_DFL;
  sigaction(SIGXFSZ, &sizeLimit, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  char byte;
  ssize_t got;
  do {
    got = read(go, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // No byte: the parent ended before it registered us.
  if (got != 1) _exit(127);
  execv(program, argv);
  const int reason = errno;
  (void)!write(failed, &reason, sizeof(reason));
  _exit(127);
}

}  // namespace

int runGuardedProcess(const std::string& program, const std::vector<std::string>& args,
                      std::string& error, double seconds) {
  job_ending::watchSignals();
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int go[2];
  int failed[2];
  if (pipe2(go, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (pipe2(failed, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    closeBoth(go);
    return -1;
  }
  // The child must not run our handler before it has reset it, and a signal
  // for this thread waits until the child is registered, so the handler finds
  // it (other threads may still take one: then the child ends with us).
  const sigset_t jobSignals = job_ending::signalSet();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &jobSignals, &previous);
  // The slot is taken before the fork, so that a signal handled on another
  // thread meanwhile waits for the pid and kills and reaps the child too.
  const int slot = job_ending::reserveHelper();
  if (job_ending::isEnding()) {
    job_ending::releaseHelper(slot);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    closeBoth(go);
    closeBoth(failed);
    job_ending::waitForTheEnd();
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) execWhenRegistered(go[0], go[1], failed[1], parent, argv[0], argv.data());
  const int forkErrno = errno;
  // Here too, so the group exists whichever of the two runs first.
  if (pid > 0) setpgid(pid, pid);
  job_ending::setHelper(slot, pid < 0 ? 0 : pid);
  close(go[0]);
  close(failed[1]);
  if (pid < 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    error = std::strerror(forkErrno);
    close(go[1]);
    close(failed[0]);
    return -1;
  }

  // Unregistered once reaped below, whatever way this function returns.
  struct Unregister {
    int slot;
    ~Unregister() { job_ending::releaseHelper(slot); }
  } unregister{slot};
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // A helper past its time (a hung disk, a stopped tool) is killed with its
  // group: SIGKILL ends a stopped process too.
  const long limitMs = seconds > 0 ? static_cast<long>(seconds * 1000) : -1;
  const long startMs = monotonicMs();
  const auto leftMs = [&] { return limitMs < 0 ? -1L : std::max(0L, limitMs - (monotonicMs() - startMs)); };
  bool timedOut = false;
  (void)!write(go[1], "g", 1);
  close(go[1]);
  // The exec's outcome (the pipe closes on it), unless the exec itself hangs.
  pollfd started = {failed[0], POLLIN, 0};
  while (limitMs >= 0) {
    const int ready = poll(&started, 1, static_cast<int>(std::min(leftMs(), long(INT_MAX))));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    if (ready == 0 && leftMs() == 0) {
      timedOut = true;
      break;
    }
  }
  if (timedOut) killHelperGroup(pid);
  int reason = 0;
  ssize_t got;
  do {
    got = read(failed[0], &reason, sizeof(reason));
  } while (got < 0 && errno == EINTR);
  close(failed[0]);

  // Whatever the tool left running in its group (a wrapper's children) goes
  // with it, killed while its pid still names the group (before the reap).
  siginfo_t info;
  int waited;
  for (long pauseMs = 1; limitMs >= 0 && !timedOut; pauseMs = std::min(pauseMs * 2, 20L)) {
    info.si_pid = 0;
    waited = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
    if ((waited == 0 && info.si_pid == pid) || (waited < 0 && errno != EINTR)) break;
    if (leftMs() == 0) {
      timedOut = true;
      killHelperGroup(pid);
      break;
    }
    sleepMs(std::min(pauseMs, std::max(1L, leftMs())));
  }
  do {
    waited = waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  } while (waited < 0 && errno == EINTR);
  if (waited == 0) {
    kill(-pid, SIGKILL);
    // Ended: the handler has nothing more to kill, and must not kill the
    // pid once it is reaped below and free for another process.
    job_ending::releaseHelper(slot);
    unregister.slot = -1;
  }
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (waited == 0) job_ending::waitForGroupGone(pid);
  // The ending killed it: the job ends now, without blaming the tool.
  if (job_ending::isEnding()) job_ending::waitForTheEnd();
  if (timedOut) {
    char limit[32];
    std::snprintf(limit, sizeof(limit), "%.1f", seconds);
    error = program + " did not finish within " + limit + " s and was killed";
    return kTimedOut;
  }
  if (got == static_cast<ssize_t>(sizeof(reason))) {
    error = std::string("cannot run ") + program + ": " + std::strerror(reason);
    return -1;
  }
  if (reaped != pid || !WIFEXITED(status)) {
    error = program + " did not exit normally";
    if (reaped == pid && WIFSIGNALED(status)) {
      error += " (ended by signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status)) + ")";
    }
    return kEndedAbnormally;
  }
  return WEXITSTATUS(status);
}

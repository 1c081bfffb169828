// The job's end is said once: when memory runs out on several threads, the
// first to say so ends the job and the others add no ERROR of their own.
#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "llog.h"
#include "utils/JobFailure.h"

namespace {

// Each case runs in a child process: the terminate handler ends the process,
// and the end can be said only once per process. Lines go to standard error,
// where the death test reads them.
TEST(JobFailureDeathTest, TheEndIsSaidOnceWhicheverThreadSaysItFirst) {
  struct Case {
    const char* name;
    void (*run)();
    int status;
    const char* output;  // the whole of standard error, as a pattern
  };
  const Case cases[] = {
      {"said on the job's thread, then a worker runs out too",
       [] {
         job_failure::sayEnd("out of memory while making pano.jpg");
         std::thread([] {
           LLOG(ERROR) << "a worker's own complaint";
           throw std::bad_alloc();
         }).join();
         std::exit(0);
       },
       255, "^[^\n]*\\]out of memory while making pano.jpg\n$"},
      {"a worker runs out before anything was said",
       [] {
         std::thread([] { throw std::bad_alloc(); }).join();
         std::exit(0);
       },
       255, "^[^\n]*\\]out of memory while making pano.jpg\n$"},
      {"said twice on one thread",
       [] {
         job_failure::sayEnd("out of memory while making pano.jpg");
         job_failure::sayEnd("out of memory while stitching pano.jpg");
         std::exit(0);
       },
       0, "^[^\n]*\\]out of memory while making pano.jpg\n$"},
      {"a second job in the process says its own end",
       [] {
         job_failure::sayEnd("out of memory while making pano.jpg");
         job_failure::install("next.jpg");
         std::thread([] { LLOG(ERROR) << "a worker of the next job"; }).join();
         job_failure::sayEnd("out of memory while making next.jpg");
         std::exit(0);
       },
       0,
       "^[^\n]*\\]out of memory while making pano.jpg\n[^\n]*\\]a worker of the next job\n"
       "[^\n]*\\]out of memory while making next.jpg\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          vlq::log_to_stderr = true;
          job_failure::install("pano.jpg");
          c.run();
        },
        testing::ExitedWithCode(c.status), c.output);
  }
}

}  // namespace

// Adversarial still jobs through the real program, one row per fault: a
// status that is ours (never a crash), an ERROR naming the file or value, no
// file at dst, no temporary file beside it, and no hang.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <opencv2/imgcodecs.hpp>

#include "RobustJob.h"

namespace {

using halvo_robust::Job;
using halvo_robust::listFolder;
using halvo_robust::runStitcher;
using halvo_test::logTexts;
using halvo_test::ScratchDir;
using halvo_test::writeFile;

class RobustJob : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ScratchDir("robust");
    mkdir(dir->file("photos").c_str(), 0755);
    photos = new std::vector<std::string>(halvo_robust::writePhotos(dir->file("photos"), "lens"));
  }
  static void TearDownTestSuite() {
    delete photos;
    delete dir;
  }

  // A job whose destination lies in a folder of its own, so that anything
  // left beside it can be listed.
  static Job jobIn(const std::string& name) {
    const std::string folder = dir->file(name);
    mkdir(folder.c_str(), 0755);
    Job job;
    job.files = *photos;
    job.dst = folder + "/pano.jpg";
    return job;
  }

  static std::string jpegWithHeaderSize(int width, int height) {
    std::vector<uchar> data;
    cv::imencode(".jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(40, 80, 120)), data);
    for (size_t i = 0; i + 8 < data.size(); ++i) {
      if (data[i] == 0xFF && data[i + 1] == 0xC0) {
        data[i + 5] = static_cast<uchar>(height >> 8);
        data[i + 6] = static_cast<uchar>(height & 0xFF);
        data[i + 7] = static_cast<uchar>(width >> 8);
        data[i + 8] = static_cast<uchar>(width & 0xFF);
        break;
      }
    }
    return std::string(data.begin(), data.end());
  }

  static std::string truncatedPhoto(const std::string& name, double fraction) {
    const std::string whole = halvo_test::readFile((*photos)[4]);
    const std::string path = dir->file("photos/" + name + ".jpg");
    writeFile(path, whole.substr(0, static_cast<size_t>(whole.size() * fraction)));
    return path;
  }

  // A complete file whose entropy data has a run of zero bytes in the middle:
  // libjpeg only warns ("Corrupt JPEG data") and decodes a smear.
  static std::string damagedPhoto() {
    std::string data = halvo_test::readFile((*photos)[4]);
    const size_t sos = data.find("\xFF\xDA");
    const size_t start = sos + 2 + ((static_cast<unsigned char>(data[sos + 2]) << 8) |
                                    static_cast<unsigned char>(data[sos + 3]));
    const size_t middle = (start + data.size() - 2) / 2;
    std::fill(data.begin() + middle, data.begin() + middle + 40, '\0');
    const std::string path = dir->file("photos/damaged.jpg");
    writeFile(path, data);
    return path;
  }

  static ScratchDir* dir;
  static std::vector<std::string>* photos;
};

ScratchDir* RobustJob::dir = nullptr;
std::vector<std::string>* RobustJob::photos = nullptr;

struct Row {
  std::string name;
  std::function<void(Job&, const std::string& xml)> change;
  int status;
  std::vector<std::string> error;  // all within one ERROR line
};

// Each row: the status, an ERROR line holding every expected piece, nothing
// new in dst's folder (no dst, no temporary file), and no hang.
void expectRefused(const Row& row, const Job& job, const halvo_robust::Run& run,
                   const std::vector<std::string>& before) {
  EXPECT_FALSE(run.hung) << row.name << " did not return";
  EXPECT_EQ(run.status, row.status) << row.name << "\n" << run.output;
  const auto errors = logTexts(run.output, "ERROR");
  const bool named = std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
    return std::all_of(row.error.begin(), row.error.end(), [&](const std::string& piece) {
      return line.find(piece) != std::string::npos;
    });
  });
  EXPECT_TRUE(named) << row.name << "\n" << run.output;
  const std::string folder = job.dst.substr(0, job.dst.rfind('/'));
  EXPECT_EQ(listFolder(folder), before) << row.name;
}

TEST_F(RobustJob, EveryFaultIsRefusedByNameWithoutOutput) {
  const std::string deep = dir->file("deep.xml");
  const std::string big = dir->file("big.xml");
  const std::string wide = dir->file("wide.xml");
  const std::string crowded = dir->file("crowded.xml");
  const std::string fifo = dir->file("photos/fifo.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string huge = dir->file("photos/huge.jpg");
  writeFile(huge, jpegWithHeaderSize(65500, 65500));
  const std::string large = dir->file("photos/large.jpg");
  writeFile(large, jpegWithHeaderSize(20000, 20000));
  const std::string odd = dir->file("photos/odd.jpg");
  cv::imwrite(odd, cv::Mat(48, 48, CV_8UC3, cv::Scalar(90, 90, 90)));
  const std::string lens1 = (*photos)[1];
  auto offsetWith = [](int lens, int field, const std::string& value) {
    auto tokens = halvo_robust::splitOffset(halvo_robust::tinyOffset());
    tokens[1 + 9 * lens + field] = value;
    return halvo_robust::joinOffset(tokens);
  };

  const std::vector<Row> rows = {
      // Parameter files TinyXML must never see.
      {"deep_nesting",
       [&](Job&, const std::string&) {
         std::string text = "<stitchParam>";
         for (int i = 0; i < 40000; ++i) text += "<a>";
         writeFile(deep, text);
       },
       255, {"deep.xml", "64"}},
      // Sparse: 200 MB on no disk space; the error names the file's own size.
      {"huge_file",
       [&](Job& job, const std::string&) {
         writeFile(big, job.xml());
         ASSERT_EQ(truncate(big.c_str(), 200000000), 0);
       },
       255, {"big.xml", "file of 200000000 bytes", "limit of 134217728"}},
      {"many_attributes",
       [&](Job&, const std::string&) {
         std::string text = "<stitchParam><input";
         for (int i = 0; i < 5000; ++i) text += " a" + std::to_string(i) + "=\"\"";
         writeFile(wide, text + "/></stitchParam>");
       },
       255, {"wide.xml", "more than 100 attributes"}},
      // 12 MB of empty elements would cost TinyXML gigabytes.
      {"many_elements",
       [&](Job&, const std::string&) {
         std::string text = "<stitchParam>";
         text.reserve(12000100);
         for (int i = 0; i < 3000001; ++i) text += "<a/>";
         writeFile(crowded, text + "</stitchParam>");
       },
       255, {"crowded.xml", "more than 3000000 elements and attributes"}},
      // Photos.
      {"huge_header_first", [&](Job& job, const std::string&) { job.files[0] = huge; }, 254,
       {"huge.jpg", "65500x65500"}},
      {"large_header_fourth", [&](Job& job, const std::string&) { job.files[3] = large; }, 254,
       {"large.jpg", "20000x20000"}},
      {"fifo_first", [&](Job& job, const std::string&) { job.files[0] = fifo; }, 254,
       {"fifo.jpg", "not a regular file"}},
      {"fifo_third", [&](Job& job, const std::string&) { job.files[2] = fifo; }, 254,
       {"fifo.jpg", "not a regular file"}},
      {"missing_first",
       [&](Job& job, const std::string&) { job.files[0] = dir->file("photos/none.jpg"); }, 254,
       {"none.jpg", "No such file"}},
      {"missing_fourth",
       [&](Job& job, const std::string&) { job.files[3] = dir->file("photos/none.jpg"); }, 254,
       {"none.jpg", "No such file"}},
      {"truncated_90",
       [&](Job& job, const std::string&) { job.files[4] = truncatedPhoto("cut90", 0.9); }, 254,
       {"cut90.jpg", "truncated"}},
      {"truncated_50",
       [&](Job& job, const std::string&) { job.files[4] = truncatedPhoto("cut50", 0.5); }, 254,
       {"cut50.jpg", "truncated"}},
      {"truncated_10",
       [&](Job& job, const std::string&) { job.files[4] = truncatedPhoto("cut10", 0.1); }, 254,
       {"cut10.jpg", "truncated"}},
      {"damaged_scan", [&](Job& job, const std::string&) { job.files[4] = damagedPhoto(); },
       254, {"damaged.jpg", "Corrupt JPEG data"}},
      {"odd_size_first", [&](Job& job, const std::string&) { job.files[0] = odd; }, 254,
       {"odd.jpg", "48x48", "64x64"}},
      // Outputs.
      {"width_int_max", [](Job& job, const std::string&) { job.width = "2147483647"; }, 254,
       {"pano.jpg", "65500"}},
      {"jpeg_too_large",
       [](Job& job, const std::string&) {
         job.width = "65536";
         job.height = "32768";
       },
       254, {"pano.jpg", "65500"}},
      {"webp_too_wide",
       [](Job& job, const std::string&) {
         job.dst.replace(job.dst.size() - 4, 4, ".webp");
         job.width = "16384";
         job.height = "8192";
       },
       254, {"pano.webp", "16383"}},
      {"grey_only_format",
       [](Job& job, const std::string&) { job.dst.replace(job.dst.size() - 4, 4, ".pgm"); }, 254,
       {"pano.pgm", "cannot hold a colour panorama"}},
      {"height_one", [](Job& job, const std::string&) { job.height = "1"; }, 254,
       {"pano.jpg", "too small"}},
      {"stereo_eye_height_one",
       [](Job& job, const std::string&) {
         job.mode = "stereo_top_left";
         job.height = "3";
       },
       254, {"pano.jpg", "per eye"}},
      {"dst_is_an_input",
       [&](Job& job, const std::string&) {
         job.dst = dir->file("photos/lens_5.jpg");
       },
       254, {"lens_5.jpg", "input photo"}},
      // Offsets.
      {"nan_yaw", [&](Job& job, const std::string&) { job.offset = offsetWith(2, 3, "nan"); },
       254, {"lens 2", "lens_2.jpg", "yaw \"nan\""}},
      {"inf_radius", [&](Job& job, const std::string&) { job.offset = offsetWith(0, 0, "inf"); },
       254, {"lens 0", "radius \"inf\""}},
      {"huge_pitch",
       [&](Job& job, const std::string&) { job.offset = offsetWith(5, 4, "1e30"); }, 254,
       {"lens 5", "pitch \"1e30\""}},
      {"zero_radius",
       [&](Job& job, const std::string&) { job.offset = offsetWith(1, 0, "0.000"); }, 254,
       {"lens 1", "radius \"0.000\""}},
      {"negative_radius",
       [&](Job& job, const std::string&) { job.offset = offsetWith(4, 0, "-31.000"); }, 254,
       {"lens 4", "radius \"-31.000\""}},
      {"measured_width_one",
       [&](Job& job, const std::string&) { job.offset = offsetWith(3, 6, "1"); }, 254,
       {"lens 3", "width \"1\""}},
      {"centre_outside",
       [&](Job& job, const std::string&) { job.offset = offsetWith(3, 1, "1000000.000"); }, 254,
       {"lens 3", "centre x \"1000000.000\""}},
      {"doubled_separator",
       [&](Job& job, const std::string&) {
         const auto at = job.offset.find('_', job.offset.find('_', 20) + 1);
         job.offset.insert(at, "_");
       },
       254, {"lens 0", "lens_0.jpg"}},
      {"random_bytes",
       [&](Job& job, const std::string&) { job.offset = offsetWith(2, 5, "z#Q"); }, 254,
       {"lens 2", "roll \"z#Q\" is not a number"}},
      {"five_lens_offset",
       [&](Job& job, const std::string&) {
         job.offset = halvo_test::ringOffset(5, 64, 64, 31.0f, 12);
       },
       254, {"describes 5 lens", "the job has 6"}},
  };

  for (const Row& row : rows) {
    Job job = jobIn(row.name);
    std::string xml = dir->file(row.name + ".xml");
    if (row.name == "deep_nesting") xml = deep;
    if (row.name == "huge_file") xml = big;
    if (row.name == "many_attributes") xml = wide;
    if (row.name == "many_elements") xml = crowded;
    row.change(job, xml);
    if (xml == dir->file(row.name + ".xml")) writeFile(xml, job.xml());
    const std::string photo = halvo_test::readFile((*photos)[5]);
    const std::string folder = job.dst.substr(0, job.dst.rfind('/'));
    const auto names = listFolder(folder);
    const auto run = runStitcher(xml, dir->file(row.name + ".out"));
    expectRefused(row, job, run, names);
    EXPECT_EQ(halvo_test::readFile((*photos)[5]), photo) << row.name << " changed an input";
  }
}

// A failed write names dst and the reason, not the temporary file.
TEST_F(RobustJob, AFailedWriteNamesTheDestinationAndTheReason) {
  Job job = jobIn("failed_write");
  job.dst = "/proc/halvo_robust_pano.jpg";
  writeFile(dir->file("failed_write.xml"), job.xml());
  const auto run = runStitcher(dir->file("failed_write.xml"), dir->file("failed_write.out"));
  EXPECT_EQ(run.status, 255) << run.output;
  const auto errors = logTexts(run.output, "ERROR");
  ASSERT_FALSE(errors.empty()) << run.output;
  EXPECT_NE(errors.back().find("cannot write panorama: /proc/halvo_robust_pano.jpg: "),
            std::string::npos)
      << run.output;
  EXPECT_EQ(errors.back().find(".partial-"), std::string::npos) << run.output;
}

// Extra files are never read (a FIFO among them would block), and a
// destination name of 255 bytes still leaves room for the temporary name.
TEST_F(RobustJob, ExtraFilesAreIgnoredAndLongNamesWork) {
  Job job = jobIn("extra_files");
  job.files.push_back(dir->file("photos/fifo_extra.jpg"));
  ASSERT_EQ(mkfifo(job.files.back().c_str(), 0644), 0);
  job.files.push_back(dir->file("photos/none.jpg"));
  job.dst = dir->file("extra_files/" + std::string(251, 'p') + ".jpg");
  writeFile(dir->file("extra_files.xml"), job.xml());
  const auto run = runStitcher(dir->file("extra_files.xml"), dir->file("extra_files.out"));
  EXPECT_FALSE(run.hung);
  ASSERT_EQ(run.status, 0) << run.output;
  const auto warnings = logTexts(run.output, "WARNING");
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.find("2 file(s) beyond lensCount 6 ignored") != std::string::npos;
  })) << run.output;
  EXPECT_EQ(listFolder(dir->file("extra_files")),
            std::vector<std::string>{std::string(251, 'p') + ".jpg"});
  const cv::Mat pano = cv::imread(job.dst);
  EXPECT_EQ(pano.size(), cv::Size(128, 64));
}

// Holds every open of a file in a folder until it is answered (fanotify
// permission events), so the job is at a known point of its write when it
// gets its signal: no race with the job, however loaded the machine.
class OpenGate {
 public:
  struct Open {
    int fd = -1;     // the file, opened for the gate
    pid_t tid = 0;   // the thread that opens it
    std::string name;
  };

  explicit OpenGate(const std::string& folder) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE);
    if (fd_ >= 0 && fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                  folder.c_str()) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Every open still held goes on.
  ~OpenGate() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The next open while the job runs; false once it has ended (`jobExit`, a
  // pidfd, is readable), or after a minute: a job stuck on a held open (one
  // waiting for a helper the gate holds) must not hang the test.
  bool next(int jobExit, Open& open) {
    while (true) {
      if (!pending_.empty()) {
        open = pending_.front();
        pending_.erase(pending_.begin());
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      pollfd ready[2] = {{fd_, POLLIN, 0}, {jobExit, POLLIN, 0}};
      if (left.count() <= 0 || poll(ready, 2, static_cast<int>(left.count())) <= 0) {
        ADD_FAILURE() << "the job neither went on nor ended";
        return false;
      }
      if (ready[0].revents & POLLIN) {
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t got = read(fd_, buffer, sizeof(buffer));
        for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, got);
             event = FAN_EVENT_NEXT(event, got)) {
          Open held;
          held.fd = event->fd;
          held.tid = event->pid;
          char path[PATH_MAX] = {};
          const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
          const ssize_t length = readlink(link.c_str(), path, sizeof(path) - 1);
          held.name = length > 0 ? std::string(path, length) : "";
          pending_.push_back(held);
        }
        continue;
      }
      if (ready[1].revents) return false;
    }
  }
  void allow(const Open& open) {
    fanotify_response response = {open.fd, FAN_ALLOW};
    if (write(fd_, &response, sizeof(response)) != sizeof(response)) ADD_FAILURE() << "cannot answer an open";
    close(open.fd);
  }
  // Answers every open still to come, until the job has ended.
  void allowAll(int jobExit) {
    Open open;
    while (next(jobExit, open)) allow(open);
  }

 private:
  int fd_ = -1;
  std::vector<Open> pending_;
  const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
};

bool threadOf(pid_t job, pid_t tid) {
  struct stat info;
  return stat(("/proc/" + std::to_string(job) + "/task/" + std::to_string(tid)).c_str(), &info) == 0;
}

// SIGTERM, SIGINT or SIGHUP while the panorama is being written or tagged
// ends the job by that signal and leaves neither dst nor the temporary file,
// and the tagging tool is stopped with it.
TEST_F(RobustJob, ASignalWhileWritingLeavesNoFile) {
  struct Case {
    const char* moment;
    int signal;
    bool byTheTool;  // the open is the tagging tool's, not the job's
    int nth;         // the nth such open of the temporary file
  } cases[] = {
      {"the encoder starts writing", SIGTERM, false, 1},
      // The job opens it again (Exiv2) once the encoder has closed it.
      {"the encoder has finished", SIGHUP, false, 2},
      // The tagging tool reads the file 4 times, then rewrites it.
      {"the tagging tool's last read", SIGINT, true, 4},
  };
  if (!OpenGate(dir->path()).ok()) {
    GTEST_SKIP() << "no fanotify permission events here (they need CAP_SYS_ADMIN): " << strerror(errno);
  }
  // Orphans of the job (a tagging tool it did not stop) become ours to wait for.
  struct Subreaper {
    Subreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } subreaper;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    const std::string name = "signal_" + std::to_string(c.signal);
    Job job = jobIn(name);
    job.width = "2048";
    job.height = "1024";
    writeFile(dir->file(name + ".xml"), job.xml());
    const std::string folder = dir->file(name);
    auto gate = std::make_unique<OpenGate>(folder);
    ASSERT_TRUE(gate->ok());
    bool sent = false;
    std::vector<std::string> seen;
    const auto run = runStitcher(dir->file(name + ".xml"), dir->file(name + ".out"), 60, [&](pid_t pid) {
      const int jobExit = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      ASSERT_GE(jobExit, 0);
      int count = 0;
      OpenGate::Open open;
      while (!sent && gate->next(jobExit, open)) {
        const bool ours = threadOf(pid, open.tid);
        seen.push_back(std::string(ours ? "job " : "other ") + open.name);
        if (open.name.find(".partial-") != std::string::npos && ours != c.byTheTool && ++count == c.nth) {
          if (c.byTheTool) {
            // The tool stays held: only the job's handler can end it.
            kill(pid, c.signal);
          } else {
            // Pending on the opening thread: handled as the open returns.
            syscall(SYS_tgkill, pid, open.tid, c.signal);
            gate->allow(open);
          }
          sent = true;
          break;
        }
        gate->allow(open);
      }
      gate->allowAll(jobExit);
      close(jobExit);
    });
    // Whatever the job left running now goes on, and ends.
    gate.reset();
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    ASSERT_TRUE(sent) << "the job never reached that moment:\n" << testing::PrintToString(seen) << run.output;
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 128 + c.signal) << run.output;
    EXPECT_EQ(listFolder(folder), std::vector<std::string>{}) << testing::PrintToString(seen);
  }
}

}  // namespace

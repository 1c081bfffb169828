// The -l log through the real program: it never writes into a file the
// parameter file names, whatever is wrong with that file; it is appended
// only to a new or empty file or an earlier log of this program; a FIFO
// never holds the job up; a link is judged by where it leads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "robust/RobustJob.h"
#include "support/HostTexts.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using halvo_test::ScratchDir;

// Every regular file under `folder` with its bytes, and every other entry by kind.
std::map<std::string, std::string> folderState(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().string();
    if (entry.is_symlink()) {
      files[path] = "link to " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      files[path] = halvo_test::readFile(path);
    } else {
      files[path] = "(not a regular file)";
    }
  }
  return files;
}

// A still job's files: six photos and a seventh, a gyro recording, a clip
// (named in a group the image job does not read) and an existing dst.
struct LoggedJobFiles {
  std::vector<std::string> photos;
  std::string extra, gyro, clip, dst;
};

std::string withAmpersandEntities(std::string text) {
  for (size_t at = 0; (at = text.find('&', at)) != std::string::npos; at += 5) text.replace(at, 1, "&amp;");
  return text;
}

// The parameter file naming all of `files`; `change` makes it refused.
std::string refusableParameterFile(const LoggedJobFiles& files, const std::function<void(std::string&)>& change) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam>\n";
  xml += "<input type=\"image\" lensCount=\"6\"><imageGroup>";
  for (const std::string& photo : files.photos) xml += "<file src=\"" + photo + "\"/>";
  xml += "<file src=\"" + files.extra + "\"/></imageGroup>\n";
  xml += "<videoGroup><file src=\"" + files.clip + "\"/></videoGroup></input>\n";
  xml += "<preference><blender type=\"cpu\"/></preference>\n";
  xml += "<blend mode=\"pano\" samplingLevel=\"fast\" useOpticalFlow=\"true\"><offset><pano>" +
         halvo_robust::tinyOffset() + "</pano></offset></blend>\n";
  xml += "<gyro version=\"2\" enable=\"true\"><timeOffset>0</timeOffset><files><file>" + withAmpersandEntities(files.gyro) +
         "</file></files></gyro>\n";
  xml += "<output width=\"128\" height=\"64\" dst=\"" + files.dst + "\"/>\n</stitchParam>\n";
  change(xml);
  return xml;
}

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class JobLogFile : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Refused before any blending: no OpenCL probe at each start.
    setenv("OPENCV_OPENCL_RUNTIME", "disabled", 1);
    fixtures = new ScratchDir("log-file-fixtures");
    photos = new std::vector<std::string>(halvo_robust::writePhotos(fixtures->path(), "lens"));
  }
  static void TearDownTestSuite() {
    delete photos;
    delete fixtures;
  }

  // Copies of the fixtures in `folder`.
  static LoggedJobFiles filesIn(const std::string& folder) {
    LoggedJobFiles files;
    for (size_t lens = 0; lens < photos->size(); ++lens) {
      files.photos.push_back(folder + "/lens_" + std::to_string(lens) + ".jpg");
      fs::copy_file((*photos)[lens], files.photos.back());
    }
    files.extra = folder + "/extra.jpg";
    fs::copy_file((*photos)[0], files.extra);
    // A name the parameter file must write with an entity.
    files.gyro = folder + "/rig & co.gyro";
    halvo_test::writeFile(files.gyro, std::string(640, '\0'));
    files.clip = folder + "/clip.mp4";
    fs::copy_file(std::string(HALVO_FIXTURES_DIR) + "/video/clips6/lens_0.mp4", files.clip);
    files.dst = folder + "/pano.jpg";
    halvo_test::writeFile(files.dst, "an earlier panorama");
    return files;
  }

  static ScratchDir* fixtures;
  static std::vector<std::string>* photos;
};

ScratchDir* JobLogFile::fixtures = nullptr;
std::vector<std::string>* JobLogFile::photos = nullptr;

// A refused parameter file still names its files: a log that is one of them
// is refused with one ERROR, on standard error and on standard output, and
// nothing in the folder changes.
TEST_F(JobLogFile, NeverWritesIntoAFileARefusedParameterFileNames) {
  struct Way {
    std::string name;
    std::function<void(std::string& xml, const LoggedJobFiles& files)> change;
    bool typo = false;  // the photo the log names is the one misspelt as <file path>
  };
  const std::vector<Way> ways = {
      {"dst misspelt", [](std::string& xml, const LoggedJobFiles&) { replaceOnce(xml, " dst=", " dest="); }},
      {"no <offset>",
       [](std::string& xml, const LoggedJobFiles&) {
         replaceOnce(xml, "<offset><pano>", "<pano>");
         replaceOnce(xml, "</pano></offset>", "</pano>");
       }},
      {"no <blend>",
       [](std::string& xml, const LoggedJobFiles&) {
         const size_t from = xml.find("<blend "), to = xml.find("</blend>") + 8;
         xml.erase(from, to - from);
       }},
      {"lensCount drops every group", [](std::string& xml, const LoggedJobFiles&) { replaceOnce(xml, "lensCount=\"6\"", "lensCount=\"8\""); }},
      {"a video job's <gyro> without <timeOffset>",
       [](std::string& xml, const LoggedJobFiles&) {
         replaceOnce(xml, "type=\"image\"", "type=\"video\"");
         replaceOnce(xml, "<imageGroup>", "<videoGroup>");
         replaceOnce(xml, "</imageGroup>", "</videoGroup>");
         replaceOnce(xml, "<timeOffset>0</timeOffset>", "");
       }},
      {"type Video",
       [](std::string& xml, const LoggedJobFiles&) {
         replaceOnce(xml, "type=\"image\"", "type=\"Video\"");
         replaceOnce(xml, "<imageGroup>", "<videoGroup>");
         replaceOnce(xml, "</imageGroup>", "</videoGroup>");
       }},
      {"not well formed", [](std::string& xml, const LoggedJobFiles&) { replaceOnce(xml, "</imageGroup>", ""); }},
      {"a quote not closed", [](std::string& xml, const LoggedJobFiles& files) {
         replaceOnce(xml, files.extra + "\"/>", files.extra + "/>");
         replaceOnce(xml, withAmpersandEntities(files.gyro) + "</file>", withAmpersandEntities(files.gyro) + "</fil>");
       }},
      {"nested too deep",
       [](std::string& xml, const LoggedJobFiles&) {
         std::string deep;
         for (int i = 0; i < 70; ++i) deep += "<x>";
         for (int i = 0; i < 70; ++i) deep += "</x>";
         replaceOnce(xml, "<preference>", "<preference>" + deep);
       }},
      {"<file path> for <file src>",
       [](std::string& xml, const LoggedJobFiles& files) { replaceOnce(xml, "src=\"" + files.extra, "path=\"" + files.extra); },
       true},
  };
  // "dst not made yet": a dst the parameter file names that does not exist;
  // the log would make it there.
  const std::vector<std::string> named = {"photo", "gyro file", "clip", "dst", "dst not made yet"};
  ScratchDir dir("log-file-refused");
  int row = 0;
  for (const Way& way : ways) {
    for (const std::string& what : named) {
      SCOPED_TRACE(way.name + ", -l the " + what);
      const std::string folder = dir.file("row" + std::to_string(row++));
      fs::create_directory(folder);
      const LoggedJobFiles files = filesIn(folder);
      const std::string notYet = folder + "/not-yet.jpg";
      halvo_test::writeFile(folder + "/job.xml", refusableParameterFile(files, [&](std::string& xml) {
                              if (what == "dst not made yet") replaceOnce(xml, "dst=\"" + files.dst, "dst=\"" + notYet);
                              way.change(xml, files);
                            }));
      const std::string log = what == "photo"       ? (way.typo ? files.extra : files.photos[2])
                              : what == "gyro file" ? files.gyro
                              : what == "clip"      ? files.clip
                              : what == "dst"       ? files.dst
                                                    : notYet;
      const auto before = folderState(folder);
      const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                                 {"-w", "stitch", "-x", folder + "/job.xml", "-l", log},
                                                 folder + ".out", folder + ".err");
      const std::string all = result.output + result.error;
      EXPECT_EQ(result.exitStatus, 254) << all;
      const auto own = halvo_test::ownErrors(result.error);
      ASSERT_EQ(own.size(), 1u) << all;
      EXPECT_EQ(own[0].rfind("the log file " + log + " is the ", 0), 0u) << own[0];
      // Where the host reads, too (after what the parameter file's refusal said).
      const auto onOutput = halvo_test::ownErrors(result.output);
      EXPECT_NE(std::find(onOutput.begin(), onOutput.end(), own[0]), onOutput.end()) << result.output;
      // A parameter file read whole says what the job would do to dst.
      const std::string why = way.typo && what != "photo" && what.rfind("dst", 0) == 0
                                  ? "; the job would write its panorama over its log"
                                  : "; the log would be written into it";
      EXPECT_NE(own[0].find(why + ": give -l a file of its own"), std::string::npos) << own[0];
      EXPECT_TRUE(folderState(folder) == before) << all;
    }
  }
}

// A refused parameter file is read leniently for the names it holds, and a
// name written as XML allows but that reading does not follow may be the
// log's: a log that holds nothing yet (missing or empty) is then neither made
// nor written, however the name is written; an earlier log is appended to.
TEST_F(JobLogFile, ARefusedParameterFileGetsNoNewLog) {
  // The XML text in another encoding: every character is ASCII here.
  const auto encoded = [](const std::string& xml, int width, bool bigEndian, bool bom) {
    std::string out;
    const auto put = [&](unsigned code) {
      for (int i = 0; i < width; ++i) {
        const int shift = 8 * (bigEndian ? width - 1 - i : i);
        out += static_cast<char>((code >> shift) & 0xff);
      }
    };
    if (bom) put(0xFEFF);
    for (const char c : xml) put(static_cast<unsigned char>(c));
    return out;
  };
  const auto withEncoding = [](std::string xml, const std::string& name) {
    replaceOnce(xml, "encoding=\"utf-8\"", "encoding=\"" + name + "\"");
    return xml;
  };
  struct Way {
    std::string name;
    // The parameter file naming `log` as its gyro file (`written`: the
    // name as the file writes it), refused.
    std::function<std::string(const std::string& xml, const std::string& written, const std::string& log)> write;
  };
  const auto gyroNamed = [](std::string xml, const std::string& files, const std::string& named) {
    replaceOnce(xml, "<file>" + files + "</file>", "<file>" + named + "</file>");
    // Not well formed: only the lenient scan reads its names.
    replaceOnce(xml, "</imageGroup>", "");
    return xml;
  };
  const auto slashesAs = [](std::string path, const std::string& reference) {
    for (size_t at; (at = path.find('/')) != std::string::npos;) path.replace(at, 1, reference);
    return path;
  };
  const std::vector<Way> ways = {
      {"in CDATA",
       [&](const std::string& xml, const std::string& written, const std::string& log) {
         return gyroNamed(xml, written, "<![CDATA[" + log + "]]>");
       }},
      {"with decimal references of eleven digits",
       [&](const std::string& xml, const std::string& written, const std::string& log) {
         return gyroNamed(xml, written, slashesAs(log, "&#00000000047;"));
       }},
      {"with hexadecimal references of ten digits",
       [&](const std::string& xml, const std::string& written, const std::string& log) {
         return gyroNamed(xml, written, slashesAs(log, "&#x000000002F;"));
       }},
      {"in UTF-16 with a byte-order mark",
       [&](const std::string& xml, const std::string& written, const std::string& log) {
         return encoded(withEncoding(gyroNamed(xml, written, log), "UTF-16"), 2, false, true);
       }},
      {"in UTF-16 big-endian without a byte-order mark",
       [&](const std::string& xml, const std::string& written, const std::string& log) {
         return encoded(withEncoding(gyroNamed(xml, written, log), "UTF-16"), 2, true, false);
       }},
      {"in UTF-32 with a byte-order mark",
       [&](const std::string& xml, const std::string& written, const std::string& log) {
         return encoded(withEncoding(gyroNamed(xml, written, log), "UTF-32"), 4, false, true);
       }},
      {"in UTF-32 big-endian without a byte-order mark",
       [&](const std::string& xml, const std::string& written, const std::string& log) {
         return encoded(withEncoding(gyroNamed(xml, written, log), "UTF-32"), 4, true, false);
       }},
  };
  const std::string earlier = "[0x7f1c2a3b4c40][INFO 12-17 10:11:12.5 main.cpp:30]an earlier job\n";
  ScratchDir dir("log-file-refused-new");
  int row = 0;
  for (const Way& way : ways) {
    for (const std::string log : {"missing", "empty", "an earlier log"}) {
      SCOPED_TRACE(way.name + ", -l " + log);
      const std::string folder = dir.file("row" + std::to_string(row++));
      fs::create_directory(folder);
      const LoggedJobFiles files = filesIn(folder);
      const std::string named = folder + "/rig.log";
      if (log == "empty") halvo_test::writeFile(named, "");
      if (log == "an earlier log") halvo_test::writeFile(named, earlier);
      const std::string xml = refusableParameterFile(files, [](std::string&) {});
      halvo_test::writeFile(folder + "/job.xml", way.write(xml, withAmpersandEntities(files.gyro), named));
      const auto before = folderState(folder);
      const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(),
                                                 {"-w", "stitch", "-x", folder + "/job.xml", "-l", named},
                                                 folder + ".out", folder + ".err");
      const std::string all = result.output + result.error;
      EXPECT_NE(result.exitStatus, 0) << all;
      // Where the reading of the refused file found the name (TinyXML read
      // it, or the lenient scan did), its ERROR refuses the log as a named
      // file (254); where it did not, a log that holds nothing yet is left
      // alone.
      const auto own = halvo_test::ownErrors(result.error);
      const bool found = own.size() == 1 && own[0].rfind("the log file " + named + " is the ", 0) == 0;
      if (found) EXPECT_EQ(result.exitStatus, 254) << all;
      if (found) {
        const auto onOutput = halvo_test::ownErrors(result.output);
        EXPECT_NE(std::find(onOutput.begin(), onOutput.end(), own[0]), onOutput.end()) << result.output;
      }
      if (log == "an earlier log") {
        const std::string text = halvo_test::readFile(named);
        EXPECT_EQ(text.rfind(earlier, 0), 0u) << text;
        if (!found) EXPECT_NE(text.find("]parameter file: "), std::string::npos) << text;
        continue;
      }
      EXPECT_TRUE(folderState(folder) == before) << all;
      const auto warnings = halvo_test::logTexts(result.output, "WARNING");
      EXPECT_TRUE(found || std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
                    return w == "the log file " + named +
                                    " is not written: a refused parameter file may name it; the log goes to "
                                    "standard output only";
                  }))
          << all;
    }
  }
}

// Which files the log may go to, for a job that would run: anything but a
// regular file with content that is not a log of this program.
TEST_F(JobLogFile, IsAppendedOnlyToANewOrEmptyFileOrAnEarlierLog) {
  const std::string earlier = "[0x7f1c2a3b4c40][INFO 12-17 10:11:12.5 main.cpp:30]an earlier job\n";
  struct Row {
    std::string name;
    // Makes the -l file in `folder` (or names one elsewhere); `dst` is the job's.
    std::function<std::string(const std::string& folder, const std::string& dst)> make;
    int status;
    std::string error;    // the one ERROR on standard error, or ""
    std::string warning;  // a WARNING due, or ""
    std::function<void(const std::string& log, const std::string& text)> logged;  // checks the log afterwards
  };
  const auto holdsTheJob = [](const std::string&, const std::string& text) {
    EXPECT_NE(text.find("]parameter file: "), std::string::npos) << text;
    EXPECT_NE(text.find("]wrote "), std::string::npos) << text;
  };
  const std::vector<Row> rows = {
      {"a file of notes",
       [](const std::string& folder, const std::string&) {
         halvo_test::writeFile(folder + "/notes.txt", "my notes\n");
         return folder + "/notes.txt";
       },
       254, "is not a log of this program", "",
       [](const std::string&, const std::string& text) { EXPECT_EQ(text, "my notes\n"); }},
      {"an earlier log",
       [&](const std::string& folder, const std::string&) {
         halvo_test::writeFile(folder + "/job.log", earlier);
         return folder + "/job.log";
       },
       0, "", "",
       [&](const std::string& log, const std::string& text) {
         EXPECT_EQ(text.rfind(earlier, 0), 0u) << text;
         holdsTheJob(log, text);
       }},
      {"an empty file",
       [](const std::string& folder, const std::string&) {
         halvo_test::writeFile(folder + "/job.log", "");
         return folder + "/job.log";
       },
       0, "", "", holdsTheJob},
      {"a new file", [](const std::string& folder, const std::string&) { return folder + "/job.log"; }, 0, "", "",
       holdsTheJob},
      {"/dev/null", [](const std::string&, const std::string&) { return std::string("/dev/null"); }, 0, "", "", {}},
      {"a FIFO without a reader",
       [](const std::string& folder, const std::string&) {
         mkfifo((folder + "/job.fifo").c_str(), 0644);
         return folder + "/job.fifo";
       },
       0, "", "is a FIFO no program reads; the log goes to standard output only", {}},
      {"a dangling link to dst",
       [](const std::string& folder, const std::string& dst) {
         fs::create_symlink(dst, folder + "/job.log");
         return folder + "/job.log";
       },
       254, "is the output", "", {}},
      {"a dangling link to dst of a refused parameter file",
       [](const std::string& folder, const std::string& dst) {
         std::string xml = halvo_test::readFile(folder + "/job.xml");
         replaceOnce(xml, " dst=", " dest=");
         halvo_test::writeFile(folder + "/job.xml", xml);
         fs::create_symlink(dst, folder + "/job.log");
         return folder + "/job.log";
       },
       254, "is the file named in <output dest> ", "", {}},
  };
  ScratchDir dir("log-file-kinds");
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string folder = dir.file("row" + std::to_string(row++));
    fs::create_directory(folder);
    halvo_robust::Job job;
    job.files = *photos;
    job.dst = folder + "/pano.jpg";
    halvo_test::writeFile(folder + "/job.xml", job.xml());
    const std::string log = r.make(folder, job.dst);
    const auto before = folderState(folder);
    const pid_t pid = halvo_test::startProcess(halvo_test::stitcherBinary(),
                                               {"-w", "stitch", "-x", folder + "/job.xml", "-l", log},
                                               halvo_test::Redirect{folder + ".out", folder + ".err"});
    ASSERT_GT(pid, 0);
    bool hung = false;
    const int status = halvo_test::waitWithDeadline(pid, 60, hung);
    const std::string output = halvo_test::readFile(folder + ".out"), error = halvo_test::readFile(folder + ".err");
    ASSERT_FALSE(hung) << output << error;
    EXPECT_EQ(status, r.status) << output << error;
    const auto own = halvo_test::ownErrors(error);
    if (r.error.empty()) {
      EXPECT_TRUE(own.empty()) << error;
      EXPECT_EQ(error.find("open log file err"), std::string::npos) << error;
      EXPECT_TRUE(halvo_test::ownErrors(output).empty()) << output;
    } else {
      ASSERT_EQ(own.size(), 1u) << output << error;
      EXPECT_EQ(own[0].rfind("the log file " + log + " ", 0), 0u) << own[0];
      EXPECT_NE(own[0].find(r.error), std::string::npos) << own[0];
      const auto onOutput = halvo_test::ownErrors(output);
      EXPECT_NE(std::find(onOutput.begin(), onOutput.end(), own[0]), onOutput.end())
          << "the refusal on standard output:\n" << output;
      // Refused: nothing changed, nothing made.
      EXPECT_TRUE(folderState(folder) == before) << output;
    }
    if (!r.warning.empty()) {
      const auto warnings = halvo_test::logTexts(output, "WARNING");
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
        return w.find("the log file " + log + " " + r.warning) != std::string::npos;
      })) << output;
    }
    if (r.logged) r.logged(log, halvo_test::readFile(log));
  }
}

// A FIFO whose reader stops reading, reads too slowly or goes away holds the
// job up for 5 s at most: the log then goes to standard output only, and the
// WARNING says what the reader did.
TEST_F(JobLogFile, AFifoWhoseReaderStopsDoesNotHoldTheJob) {
  ScratchDir dir("log-file-fifo");
  // A WARNING longer than a pipe holds: the parameter file's unknown type.
  const std::string xml = "<stitchParam><input type=\"" + std::string(100000, 'x') + "\"></input></stitchParam>\n";
  halvo_test::writeFile(dir.file("job.xml"), xml);
  const std::string fifo = dir.file("job.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct Row {
    std::string name;
    size_t readBytes;  // what the reader takes before it stops (and closes its end, when `closes`)
    bool closes;
    std::string warning;
    bool slowly = false;  // reads 64 bytes every 20 ms, until the job has ended
  };
  const std::vector<Row> rows = {
      {"stops reading", 0, false, "took no log line for 5 s (its reader stopped reading: it read 0 of the "},
      {"goes away", 1000, true, "has no reader any more"},
      // Not said to have stopped: it reads, more slowly than the job logs.
      {"reads slowly", 0, false, "kept the job waiting 5 s in all (its reader reads more slowly than the job logs: ",
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Opened before the job starts, so that the job finds a reader.
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> ended{false};
    std::thread reader([&] {
      size_t got = 0;
      char buffer[4096];
      while ((got < r.readBytes || r.slowly) && !ended) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0) continue;
        if (r.slowly) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const ssize_t n = read(fd, buffer, r.slowly ? 64 : std::min(sizeof(buffer), r.readBytes - got));
        if (n > 0) got += static_cast<size_t>(n);
      }
      if (r.closes) close(fd);
    });
    const pid_t pid = halvo_test::startProcess(halvo_test::stitcherBinary(),
                                               {"-w", "stitch", "-x", dir.file("job.xml"), "-l", fifo},
                                               halvo_test::Redirect{dir.file("job.out"), ""});
    ASSERT_GT(pid, 0);
    bool hung = false;
    const int status = halvo_test::waitWithDeadline(pid, 120, hung);
    ended = true;
    reader.join();
    if (!r.closes) close(fd);
    const std::string output = halvo_test::readFile(dir.file("job.out"));
    EXPECT_FALSE(hung) << output.substr(0, 2000);
    // The parameter file's own refusal, not a signal.
    EXPECT_EQ(status, 255) << output.substr(0, 2000);
    const auto warnings = halvo_test::logTexts(output, "WARNING");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      return w.rfind("the log file " + fifo + " " + r.warning, 0) == 0 &&
             w.find("; the rest of the log goes to standard output only") != std::string::npos;
    })) << output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
  }
}

}  // namespace

// A system report is written whole over its path: the log must be another
// file, whether the report's path exists yet or is an earlier log.
TEST_F(JobLogFile, TheSystemReportIsNotItsLog) {
  ScratchDir dir("log-file-report");
  const std::string earlier = "[0x7f1c2a3b4c40][INFO 12-17 10:11:12.5 main.cpp:30]an earlier job\n";
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "an earlier log" : "a new file");
    const std::string report = dir.file(exists ? "earlier.log" : "report.xml");
    if (exists) halvo_test::writeFile(report, earlier);
    const auto before = folderState(dir.path());
    const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(), {"-w", "checkinfo", "-d", report, "-l", report},
                                               report + ".out", report + ".err");
    const std::string all = result.output + result.error;
    EXPECT_EQ(result.exitStatus, 254) << all;
    const auto own = halvo_test::ownErrors(result.error);
    ASSERT_EQ(own.size(), 1u) << all;
    EXPECT_NE(own[0].find("is the system report " + report), std::string::npos) << own[0];
    EXPECT_EQ(halvo_test::ownErrors(result.output), own) << result.output;
    fs::remove(report + ".out");
    fs::remove(report + ".err");
    EXPECT_TRUE(folderState(dir.path()) == before) << all;
  }
}

// A refused time-lapse or burst file names the folder of its panoramas: a
// log named as one of them there (output_<n>.jpg) is refused, made yet or not.
TEST_F(JobLogFile, ARefusedSequenceNamesItsPanoramasFolder) {
  ScratchDir dir("log-file-sequence");
  const std::string out = dir.file("out");
  fs::create_directory(out);
  for (const std::string type : {"timelapse", "burst"}) {
    SCOPED_TRACE(type);
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<stitchParam><input type=\"" + type + "\"><imageGroup>";
    for (const std::string& photo : *photos) xml += "<file src=\"" + photo + "\"/>";
    // Not well formed: </input> is misspelt.
    xml += "</imageGroup></inputx><blend><offset><pano>" + halvo_robust::tinyOffset() +
           "</pano></offset></blend><output width=\"128\" height=\"64\" dst=\"" + out + "/\"/></stitchParam>\n";
    const std::string job = dir.file(type + ".xml");
    halvo_test::writeFile(job, xml);
    const std::string log = out + "/output_1.jpg";
    const auto result = halvo_test::runProcess(halvo_test::stitcherBinary(), {"-w", "stitch", "-x", job, "-l", log},
                                               job + ".out", job + ".err");
    EXPECT_EQ(result.exitStatus, 254) << result.output << result.error;
    const auto own = halvo_test::ownErrors(result.error);
    ASSERT_EQ(own.size(), 1u) << result.error;
    EXPECT_NE(own[0].find("is the panorama name in the folder named in <output dst> " + out), std::string::npos)
        << own[0];
    const auto onOutput = halvo_test::ownErrors(result.output);
    EXPECT_NE(std::find(onOutput.begin(), onOutput.end(), own[0]), onOutput.end()) << result.output;
    EXPECT_TRUE(fs::is_empty(out));
  }
}

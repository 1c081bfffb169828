// The program as the host sees it: exit statuses, standard streams, log file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestProcess.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) { return halvo_test::readWholeFile(path); }

// Splits a test-controlled command line at spaces (no quoting needs).
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream in(line);
  std::string word;
  while (in >> word) result.push_back(word);
  return result;
}

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    dir = testing::TempDir() + "cli_" + std::to_string(getpid()) + "_" +
          testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  RunResult run(const std::string& args) { return run(words(args)); }
  RunResult run(const std::vector<std::string>& args) { return run(program(), args); }
  RunResult run(const std::string& executable, const std::vector<std::string>& args) {
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    const auto process = halvo_test::runProcess(executable, args, out, err);
    fs::remove(out);
    fs::remove(err);
    return {process.exitStatus, process.output, process.error};
  }

  static std::string program() { return std::string(HALVO_BIN_DIR) + "/HalvoStitcher"; }

  // The names in the test's folder.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir;
};

// Each row: the arguments, the exit status, texts standard output holds in
// this order (none: it must be empty), and a text standard error holds (empty:
// it must be empty).
TEST_F(Cli, ExitStatusTable) {
  const std::string log = dir + "/l.log";
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> inOut;
    std::string inErr;
  } cases[] = {
      {"--version", 0, {"HalvoStitcher  version: 1.0.0"}, ""},
      {"--help", 0, {"USAGE:", "--what <string>", "HalvoStitcher cmd line"}, ""},
      {"", 1, {}, "Required argument missing: what"},
      {"-w stitch --bogus 1", 1, {}, "Argument: --bogus"},
      {"-w stitch -n notanumber", 1, {}, "Couldn't read argument value from string 'notanumber'"},
      {"-w stitch -l " + log, 255,
       {"]need param -x or --xml", "]parse command line for stitching failed"}, ""},
      {"-w anything -n 4 -i a.jpg -i b.jpg -l " + log, 255,
       {"][WARNING ", "\"anything\"", "]need param -x or --xml"}, ""},
      {"-w CheckInfo -l " + log, 255, {"][WARNING ", "\"CheckInfo\"", "]need param -x or --xml"}, ""},
      {"-w stitch -x " + dir + "/missing.xml -l " + log, 255,
       {"]cannot load xml file", dir + "/missing.xml", "]parse command line for stitching failed"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.inOut.empty()) EXPECT_EQ(r.out, "");
    size_t at = 0;
    for (const auto& text : c.inOut) {
      at = r.out.find(text, at);
      ASSERT_NE(at, std::string::npos) << "no \"" << text << "\" in order in:\n" << r.out;
    }
    if (c.inErr.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    }
  }
}

// The texts of the WARNING lines of `output`, in order.
std::vector<std::string> warnings(const std::string& output) {
  std::vector<std::string> texts;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("][WARNING ");
    if (line.rfind("[0x", 0) != 0 || at == std::string::npos) continue;
    texts.push_back(line.substr(line.find(']', at + 2) + 1));
  }
  return texts;
}

// An option the chosen function does not read is never dropped silently: one
// WARNING names it and where that value comes from instead, on standard
// output and in the -l log.
TEST_F(Cli, OptionsTheFunctionDoesNotUseAreNamedOnce) {
  const std::string log = dir + "/l.log";
  const std::string dNotUsed =
      " is not used by -w stitch: the output path is dst of the parameter file's <output>";
  const std::string iNotUsed =
      "-i is not used by -w stitch: the inputs are the <file src> of the parameter file's groups";
  const std::string nNotUsed =
      "-n is not used by -w stitch: the lens count is lensCount of the parameter file's <input>";
  struct Row {
    std::string args;
    int status;
    std::vector<std::string> warnings;  // every WARNING, in order
  } rows[] = {
      {"-w stitch -x " + dir + "/job.xml -d elsewhere.jpg", 255, {"-d \"elsewhere.jpg\"" + dNotUsed}},
      {"-w stitch -i a.jpg -i b.jpg -i c.jpg -n 3 -d out.jpg", 255,
       {"-d \"out.jpg\"" + dNotUsed, iNotUsed, nNotUsed}},
      {"-w checkinf -d r.xml", 255,
       {"unknown function \"checkinf\" for -w (known: \"stitch\", \"checkinfo\"), running "
        "\"stitch\"",
        "-d \"r.xml\"" + dNotUsed}},
      {"-w checkinfo -d " + dir + "/r.xml -x job.xml -i a.jpg -n 6", 0,
       {"-x \"job.xml\" is not used by -w checkinfo: the system report reads no parameter file",
        "-i is not used by -w checkinfo: the system report reads no input",
        "-n is not used by -w checkinfo: the system report reads no input"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    fs::remove(log);
    const RunResult r = run(row.args + " -l " + log);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_EQ(warnings(r.out), row.warnings) << r.out;
    EXPECT_EQ(warnings(readFile(log)), row.warnings);
  }
}

// The usage says which values -w takes, which options each uses and where the
// parameter file is described.
TEST_F(Cli, HelpNamesTheFunctionsAndTheOptionsEachUses) {
  const RunResult r = run("--help");
  EXPECT_EQ(r.status, 0);
  // TCLAP wraps the texts: compare with the blanks and line ends folded.
  const std::string help = std::regex_replace(r.out, std::regex(R"(\s+)"), " ");
  for (const char* text :
       {"\"stitch\" runs the job of the parameter file -x (uses -x and -l)",
        "\"checkinfo\" writes the system report to -d (uses -d and -l)",
        "any other value runs \"stitch\" with a WARNING", "see docs/parameter-file.md",
        "in the order of camera 0 ~ 5; not used",
        "a stitch job writes to the parameter file's <output dst>"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << r.out;
  }
  EXPECT_EQ(help.find("in the order or camera"), std::string::npos);
}

TEST_F(Cli, StitchWithoutParameterFileLogsThreeErrorsInOrder) {
  const std::string log = dir + "/l.log";
  RunResult noLog = run("-w stitch");
  EXPECT_EQ(noLog.status, 255);
  auto a = noLog.out.find("log path not set");
  auto b = noLog.out.find("need param -x or --xml");
  auto c = noLog.out.find("parse command line for stitching failed");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(c, std::string::npos);

  RunResult withLog = run("-w stitch -l " + log);
  EXPECT_EQ(withLog.status, 255);
  std::string logged = readFile(log);
  EXPECT_NE(logged.find("need param -x or --xml"), std::string::npos);
  EXPECT_NE(logged.find("parse command line for stitching failed"), std::string::npos);

  const std::regex prefix(R"(\[0x[0-9a-f]+\]\[(VERBOSE|INFO|WARNING|ERROR) \d\d-\d\d \d\d:\d\d:\d\d\.\d{1,3} [^ /:]+:\d+\].*)");
  std::istringstream lines(logged);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, prefix)) << line;
    ++count;
  }
  EXPECT_EQ(count, 2);
}

TEST_F(Cli, LogFileIsAppendedAcrossRuns) {
  const std::string log = dir + "/l.log";
  {
    // An earlier run's log: the log is appended only to one of its own.
    std::ofstream earlier(log);
    earlier << "[0x7f1c2a3b4c40][INFO 12-17 10:11:12.5 main.cpp:30]kept\n";
  }
  run("-w stitch -l " + log);
  run("-w stitch -l " + log);
  std::string logged = readFile(log);
  EXPECT_EQ(logged.rfind("[0x7f1c2a3b4c40][INFO 12-17 10:11:12.5 main.cpp:30]kept\n", 0), 0u);
  size_t first = logged.find("parse command line for stitching failed");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(logged.find("parse command line for stitching failed", first + 1), std::string::npos);
}

// A log path that cannot be opened is named with the reason; the job goes on
// logging to standard output.
TEST_F(Cli, AnUnopenableLogPathIsNamedWithTheReason) {
  struct Row {
    std::string log;
    std::string reason;
  };
  const Row rows[] = {
      {dir + "/no/such/folder/job.log", "No such file or directory"},
      {dir, "Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.log);
    const RunResult r = run({"-w", "stitch", "-l", row.log});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("cannot open the log file " + row.log + ": " + row.reason),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("need param -x or --xml"), std::string::npos) << r.out;
  }
}

TEST_F(Cli, SystemReportWritesXmlAndReplacesExistingFile) {
  const std::string report = dir + "/r.xml";
  {
    std::ofstream old(report);
    old << "old content that is longer than the report would ever be ............................"
           "..............................................................................\n";
  }
  RunResult r = run("-w checkinfo -d " + report + " -l " + dir + "/l.log");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" have OpenCL ? :"), std::string::npos);
  // OpenCV's own complaints while it looks for devices stay off standard error.
  EXPECT_EQ(r.err, "");
  std::string xml = readFile(report);
  EXPECT_EQ(xml.find("old content"), std::string::npos);
  EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"utf-8\" ?>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<cuda available=\"0\" />"), std::string::npos) << xml;
  EXPECT_TRUE(std::regex_search(xml, std::regex(R"(<opencl available="[01]" />)"))) << xml;
  EXPECT_LT(xml.find("<cuda"), xml.find("<opencl"));
}

// The report's OpenCL answer follows the runtime: PoCL's CPU device named in
// the environment gives 1, OpenCL switched off gives 0.
TEST_F(Cli, SystemReportSaysWhetherOpenclIsUsable) {
  const std::string cache = std::string(HALVO_BIN_DIR) + "/..";
  const struct {
    const char* setting;
    const char* answer;
  } rows[] = {
      {"OPENCV_OPENCL_DEVICE=:CPU:", "<opencl available=\"1\" />"},
      {"OPENCV_OPENCL_RUNTIME=disabled", "<opencl available=\"0\" />"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    const std::string report = dir + "/r.xml";
    RunResult r = run("env", {row.setting, "OPENCV_OPENCL_CACHE_DIR=" + cache + "/ocl-cache",
                              "POCL_CACHE_DIR=" + cache + "/pocl-cache/Cli.SystemReport", program(), "-w",
                              "checkinfo", "-d", report, "-l", dir + "/l.log"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string xml = readFile(report);
    EXPECT_NE(xml.find(row.answer), std::string::npos) << xml;
  }
}

// A report that cannot be written: exit 255, an ERROR naming the path, and no
// temporary file left beside it (a folder as the target is written under a
// temporary name first and then cannot be renamed onto the folder).
TEST_F(Cli, UnwritableReportFailsAndLeavesNoFile) {
  fs::create_directory(dir + "/existing-folder");
  for (const std::string& target :
       {dir + "/missing-folder/r.xml", dir + "/existing-folder", std::string("")}) {
    std::vector<std::string> args = {"-w", "checkinfo", "-l", dir + "/l.log"};
    if (!target.empty()) args.insert(args.end(), {"-d", target});
    RunResult r = run(args);
    EXPECT_EQ(r.status, 255) << target;
    const std::string named = target.empty() ? "system report path not set" : target;
    EXPECT_NE(r.out.find("ERROR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
    EXPECT_EQ(listing(), (std::vector<std::string>{"existing-folder", "l.log"})) << target;
    EXPECT_TRUE(fs::is_empty(dir + "/existing-folder")) << target;
  }
}

}  // namespace

// The program as the host sees it: exit statuses, standard streams, log file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    dir = testing::TempDir() + "cli_" + std::to_string(getpid()) + "_" +
          testing::UnitTest::GetInstance()->current_test_info()->name();
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // Runs the program with the given arguments (test-controlled, no quoting needs).
  RunResult run(const std::string& args) {
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    std::string command = std::string(HALVO_BIN_DIR) + "/HalvoStitcher " + args + " >'" + out +
                          "' 2>'" + err + "' </dev/null";
    int raw = std::system(command.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
  }

  std::string dir;
};

TEST_F(Cli, ExitStatusTable) {
  struct Case {
    std::string args;
    int status;
    std::string inOut;
    std::string inErr;
  } cases[] = {
      {"--version", 0, "1.0.0", ""},
      {"--help", 0, "HalvoStitcher cmd line", ""},
      {"", 1, "", "Required argument missing: what"},
      {"-w stitch --bogus 1", 1, "", "bogus"},
      {"-w stitch -n notanumber", 1, "", ""},
      {"-w stitch -l " + dir + "/l.log", 255, "need param -x or --xml", ""},
      {"-w anything -n 4 -i a.jpg -i b.jpg -l " + dir + "/l.log", 255, "need param -x or --xml", ""},
      {"-w CheckInfo -l " + dir + "/l.log", 255, "need param -x or --xml", ""},
      {"-w stitch -x " + dir + "/missing.xml -l " + dir + "/l.log", 255,
       "parse command line for stitching failed", ""},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << c.args << "\n" << r.err;
  }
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
    std::ofstream earlier(log);
    earlier << "kept\n";
  }
  run("-w stitch -l " + log);
  run("-w stitch -l " + log);
  std::string logged = readFile(log);
  EXPECT_EQ(logged.rfind("kept\n", 0), 0u);
  size_t first = logged.find("parse command line for stitching failed");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(logged.find("parse command line for stitching failed", first + 1), std::string::npos);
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
  std::string xml = readFile(report);
  EXPECT_EQ(xml.find("old content"), std::string::npos);
  EXPECT_NE(xml.find("<?xml version=\"1.0\" encoding=\"utf-8\" ?>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<cuda available=\"0\" />"), std::string::npos) << xml;
  EXPECT_TRUE(std::regex_search(xml, std::regex(R"(<opencl available="[01]" />)"))) << xml;
  EXPECT_LT(xml.find("<cuda"), xml.find("<opencl"));
}

TEST_F(Cli, UnwritableReportFailsAndLeavesNoFile) {
  for (const std::string& target : {dir + "/missing-folder/r.xml", std::string("")}) {
    std::string args = "-w checkinfo -l " + dir + "/l.log";
    if (!target.empty()) args += " -d " + target;
    RunResult r = run(args);
    EXPECT_EQ(r.status, 255) << args;
    EXPECT_NE(r.out.find("ERROR"), std::string::npos) << r.out;
  }
  RunResult r = run("-w checkinfo -d " + dir + "/missing-folder/r.xml");
  EXPECT_NE(r.out.find(dir + "/missing-folder/r.xml"), std::string::npos) << r.out;
  std::string leftovers = dir + "/listing";
  std::system(("ls -A '" + dir + "' > '" + leftovers + "'").c_str());
  std::string listing = readFile(leftovers);
  EXPECT_EQ(listing.find("tmp"), std::string::npos) << listing;
}

}  // namespace

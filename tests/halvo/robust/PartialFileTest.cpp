// The temporary output file: its name, removal when dropped, rename on commit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"
#include "utils/JobEnding.h"
#include "utils/PartialFile.h"

namespace {

TEST(PartialFile, NamesStayWithinANameAndKeepTheExtension) {
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(PartialFile::temporaryName("out/pano.jpg", 0), "out/pano.partial-" + pid + ".jpg");
  EXPECT_EQ(PartialFile::temporaryName("out/pano.jpg", 3), "out/pano.partial-" + pid + "-3.jpg");
  EXPECT_EQ(PartialFile::temporaryName(".png", 0), ".partial-" + pid + ".png");
  EXPECT_EQ(PartialFile::temporaryName("/a.b/pano", 0), "/a.b/pano.partial-" + pid);
  const std::string longName = std::string(251, 'p') + ".jpg";
  const std::string temp = PartialFile::temporaryName("/tmp/" + longName, 12);
  EXPECT_EQ(temp.rfind("/tmp/", 0), 0u);
  EXPECT_LE(temp.size() - 5, 255u);
  EXPECT_EQ(temp.substr(temp.size() - 4), ".jpg");
}

TEST(PartialFile, RemovedWhenDroppedRenamedOnCommit) {
  halvo_test::ScratchDir dir("partial");
  const std::string dst = dir.file("pano.jpg");
  std::string temp;
  {
    PartialFile file(dst);
    ASSERT_TRUE(file.registered());
    temp = file.path();
    halvo_test::writeFile(temp, "unfinished");
  }
  EXPECT_NE(access(temp.c_str(), F_OK), 0);
  EXPECT_NE(access(dst.c_str(), F_OK), 0);

  PartialFile file(dst);
  halvo_test::writeFile(file.path(), "finished");
  std::string error;
  ASSERT_TRUE(file.commit(error)) << error;
  EXPECT_EQ(halvo_test::readFile(dst), "finished");
  EXPECT_NE(access(file.path().c_str(), F_OK), 0);

  PartialFile blocked(dir.file("no/such/folder/pano.jpg"));
  EXPECT_FALSE(blocked.commit(error));
  EXPECT_EQ(error, "No such file or directory");
}

// Once the ending has removed the name, nothing makes it again: the file is
// written through its descriptor, and a writer given its descriptor path (an
// encoder, the metadata tool) opens that same nameless file, or nothing once
// the job is gone. Run in a child: the ending is the whole process's.
TEST(PartialFile, NoNameIsMadeAgainAfterTheEnding) {
  halvo_test::ScratchDir dir("partial_ending");
  const std::string dst = dir.file("pano.jpg");
  const std::string reopened = dir.file("reopened");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PartialFile file(dst);
    if (!file.registered()) _exit(10);
    job_ending::removeAllNow();
    if (access(file.path().c_str(), F_OK) == 0) _exit(11);
    std::string error;
    if (!file.write({'a', 'b', 'c'}, error)) _exit(12);
    // What FFmpeg's file protocol and the tool do with the name they get.
    const int byPath = open(file.descriptorPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (byPath < 0 || write(byPath, "abcd", 4) != 4) _exit(13);
    close(byPath);
    struct stat info;
    if (fstat(file.descriptor(), &info) != 0 || info.st_size != 4 || info.st_nlink != 0) _exit(14);
    halvo_test::writeFile(reopened, file.descriptorPath());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The job gone, its descriptor path makes no file either.
  const std::string gone = halvo_test::readFile(reopened);
  ASSERT_FALSE(gone.empty());
  EXPECT_LT(open(gone.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 0);
  EXPECT_EQ(halvo_test::listFolder(dir.file("")), std::vector<std::string>{"reopened"});
}

}  // namespace

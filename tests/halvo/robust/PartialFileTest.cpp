// The temporary output file: its name, removal when dropped, rename on commit.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/TestSupport.h"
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

}  // namespace

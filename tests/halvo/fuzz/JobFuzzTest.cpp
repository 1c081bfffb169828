// Mutations, truncations, nesting and huge numbers in parameter files and
// offset strings, run in process through the reader, the probe and the still
// stitcher: no crash, no hang, and a job that reports success has written a
// panorama of the asked size that is not black, with no temporary file left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <set>

#include "model/StitchParam.h"
#include "SanitizerBuild.h"
#include "robust/RobustJob.h"
#include "stitcher/ImageStitcher.h"
#include "OutOfMemory.h"
#include "utils/ImageFile.h"

namespace {

using halvo_robust::Job;
using halvo_robust::joinOffset;
using halvo_robust::splitOffset;
using halvo_test::ScratchDir;

struct Tally {
  int refused = 0;
  int stitched = 0;
  int skipped = 0;  // read fine but too large to stitch within the suite's time, or seen
  std::set<std::string> seen;
};

// Three lenses 120 degrees apart: they still cover the sphere, the reader and
// the offset parser see the same kinds of text, and each stitch sets up half
// the blend maps of six.
constexpr int kLenses = 3;

std::string rigOffset() {
  return halvo_test::ringOffset(kLenses, halvo_robust::kPhotoSize, halvo_robust::kPhotoSize,
                                halvo_robust::kRadius, halvo_robust::kLensType);
}

class JobFuzz : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ScratchDir("fuzz");
    mkdir(dir->file("out").c_str(), 0755);
    photos = new std::vector<std::string>(halvo_robust::writePhotos(dir->path(), "lens", rigOffset()));
  }
  static void TearDownTestSuite() {
    delete photos;
    delete dir;
  }

  static Job baseJob() {
    Job job;
    job.files = *photos;
    job.offset = rigOffset();
    job.lensCount = kLenses;
    job.dst = dir->file("out/pano.jpg");
    return job;
  }

  // One job from its parameter file's text, as the program runs it.
  static void runOne(const std::string& name, const std::string& xml, Tally& tally) {
    SCOPED_TRACE(name);
    const std::string path = dir->file("job.xml");
    halvo_test::writeFile(path, xml);
    StitchParam param;
    if (!param.parseXml(path)) {
      ++tally.refused;
      return;
    }
    if (param.input.type == InputParam::kVideo) {
      ++tally.skipped;
      return;
    }
    if (static_cast<int64_t>(param.output.width) * param.output.height > (1 << 18)) {
      ++tally.skipped;
      return;
    }
    // A mutation in a comment or in blanks reads as a job already run; its
    // stitch would cost time and find nothing new.
    std::string key = param.blend.offset.pano + "|" + param.blend.offset.stereoLeft + "|" +
                      param.blend.offset.stereoRight + "|" + std::to_string(param.output.width) +
                      "x" + std::to_string(param.output.height) + "|" + param.output.dst + "|" +
                      std::to_string(param.blend.mode) + "|" +
                      std::to_string(param.blend.samplingLevel) + "|" +
                      std::to_string(param.blend.useOpticalFlow) + "|" +
                      std::to_string(param.blend.calibration) + "|" +
                      std::to_string(param.input.type) + "|" +
                      std::to_string(param.input.lensCount) + "|" +
                      std::to_string(param.gyro.enable) + "|" +
                      std::to_string(param.preference.blenderType);
    for (const auto& group : param.input.groups) {
      for (const auto& file : group->files) key += "|" + file;
    }
    if (!tally.seen.insert(key).second) {
      ++tally.skipped;
      return;
    }
    param.detectImageInfo();
    ImageStitcher stitcher;
    const int result = stitcher.initWithParam(param) ? stitcher.stitch() : -2;
    const std::vector<std::string> left = halvo_robust::listFolder(dir->file("out"));
    if (result != 0) {
      ++tally.refused;
      EXPECT_EQ(left, std::vector<std::string>{}) << xml;
      return;
    }
    ++tally.stitched;
    const cv::Mat pano = cv::imread(param.output.dst);
    ASSERT_FALSE(pano.empty()) << xml;
    const int eyes = param.blend.mode != vlq::halvo::kPano ? 2 : 1;
    EXPECT_EQ(pano.cols, param.output.width) << xml;
    EXPECT_EQ(pano.rows, param.output.height / eyes * eyes) << xml;
    cv::Mat grey;
    cv::cvtColor(pano, grey, cv::COLOR_BGR2GRAY);
    EXPECT_GT(cv::countNonZero(grey > 8), static_cast<int>(grey.total() / 2))
        << "a mostly black panorama reported as success\n" << xml;
    for (const auto& name : left) {
      EXPECT_EQ(name.find(".partial-"), std::string::npos) << xml;
      unlink(dir->file("out/" + name).c_str());
    }
  }

  static ScratchDir* dir;
  static std::vector<std::string>* photos;
};

ScratchDir* JobFuzz::dir = nullptr;
std::vector<std::string>* JobFuzz::photos = nullptr;

// In a forked child: an address-space limit 128 MB above what the process
// holds now; exit status 3 when it cannot be set.
void limitToRoomFor128MbMore() {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t room = rlim_t(pages) * sysconf(_SC_PAGESIZE) + (rlim_t(128) << 20);
  const rlimit limit = {room, room};
  if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
}

TEST_F(JobFuzz, MutatedParameterFiles) {
  std::mt19937 random(20261216);
  const std::string base = baseJob().xml();
  Tally tally;
  runOne("unchanged", base, tally);
  ASSERT_EQ(tally.stitched, 1) << "the base job must stitch";

  for (int i = 0; i < 30; ++i) {
    const size_t cut = std::uniform_int_distribution<size_t>(0, base.size() - 1)(random);
    runOne("truncated at " + std::to_string(cut), base.substr(0, cut), tally);
  }
  for (int i = 0; i < 50; ++i) {
    std::string text = base;
    const int flips = std::uniform_int_distribution<int>(1, 4)(random);
    for (int f = 0; f < flips; ++f) {
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(random);
      text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    }
    runOne("flipped bytes", text, tally);
  }
  for (int depth : {10, 63, 64, 65, 1000, 40000}) {
    std::string nest;
    for (int d = 0; d < depth; ++d) nest += "<a>";
    std::string text = base;
    text.insert(text.find("<input"), nest);
    runOne("nested " + std::to_string(depth), text, tally);
  }
  const char* numbers[] = {"-1", "0", "1", "2", "3", "2147483647", "-2147483648", "99999999999",
                           "1e300", "nan", "inf", "", "0x10", "64.5"};
  for (const char* attribute : {"width=\"", "height=\"", "lensCount=\""}) {
    for (const char* number : numbers) {
      std::string text = base;
      const size_t at = text.find(attribute) + std::strlen(attribute);
      text.replace(at, text.find('"', at) - at, number);
      runOne(std::string(attribute) + number, text, tally);
    }
  }
  // Groups with files missing, doubled, or beyond the lens count.
  const std::string file = "<file src=\"" + (*photos)[0] + "\"/>";
  for (int extra : {-1, 1, 2, 30}) {
    std::string text = base;
    const size_t at = text.find(file);
    if (extra < 0) {
      text.erase(at, file.size());
    } else {
      for (int e = 0; e < extra; ++e) text.insert(at, file);
    }
    runOne("files " + std::to_string(extra), text, tally);
  }
  std::string twoGroups = base;
  const size_t group = twoGroups.find("<imageGroup>");
  const size_t groupEnd = twoGroups.find("</imageGroup>") + 13;
  twoGroups.insert(groupEnd, twoGroups.substr(group, groupEnd - group));
  runOne("two groups", twoGroups, tally);

  EXPECT_GT(tally.refused, 0);
  EXPECT_GT(tally.stitched, 1);
  std::cout << "parameter files: " << tally.refused << " refused, " << tally.stitched
            << " stitched, " << tally.skipped << " not run\n";
}

TEST_F(JobFuzz, MutatedOffsetStrings) {
  std::mt19937 random(4112026);
  const std::vector<std::string> tokens = splitOffset(rigOffset());
  const char* values[] = {"nan", "inf", "-inf", "1e30", "-1e30", "1e29", "0", "-5", "1",
                          "",    "x",   "\x01", "1e-30", "65535", "2147483648", "31.5"};
  Tally tally;
  auto runWith = [&](const std::string& name, const std::string& offset) {
    Job job = baseJob();
    job.offset = offset;
    runOne(name + ": " + offset, job.xml(), tally);
  };
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };

  for (int i = 0; i < 60; ++i) {
    auto mutated = tokens;
    mutated[1 + pick(tokens.size() - 1)] = values[pick(std::size(values))];
    runWith("token replaced", joinOffset(mutated));
  }
  for (int i = 0; i < 15; ++i) {
    auto mutated = tokens;
    mutated.erase(mutated.begin() + 1 + pick(tokens.size() - 1));
    runWith("token deleted", joinOffset(mutated));
  }
  const std::string text = rigOffset();
  for (int i = 0; i < 15; ++i) {
    std::string mutated = text;
    size_t at = mutated.find('_', pick(mutated.size()));
    if (at == std::string::npos) at = mutated.find('_');
    mutated.insert(at, "_");
    runWith("doubled separator", mutated);
  }
  for (int i = 0; i < 15; ++i) runWith("truncated", text.substr(0, pick(text.size())));
  for (int i = 0; i < 15; ++i) {
    std::string mutated = text;
    const size_t at = pick(mutated.size());
    for (size_t b = at; b < std::min(mutated.size(), at + 1 + pick(6)); ++b) {
      mutated[b] = static_cast<char>(pick(256));
    }
    runWith("random bytes", mutated);
  }
  for (const char* count : {"0", "1", "2", "5", "7", "-1", "1000000", "99999999999"}) {
    auto mutated = tokens;
    mutated[0] = count;
    runWith("count", joinOffset(mutated));
  }

  EXPECT_GT(tally.refused, 0);
  EXPECT_GT(tally.stitched, 0);
  std::cout << "offset strings: " << tally.refused << " refused, " << tally.stitched
            << " stitched\n";
}

// The photo reader's own JPEG and PNG walkers on damaged files: every cut
// short of the whole file is refused, and no mutation crashes or decodes to
// another size than the header's.
TEST_F(JobFuzz, DamagedPhotos) {
  std::mt19937 random(161226);
  const cv::Mat photo = cv::imread((*photos)[0]);
  ASSERT_FALSE(photo.empty());
  const std::string path = dir->file("damaged");
  for (const char* extension : {".jpg", ".png"}) {
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(extension, photo, encoded));
    const std::string whole(encoded.begin(), encoded.end());
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    int accepted = 0;
    for (int i = 0; i < 60; ++i) {
      const size_t cut = pick(whole.size());
      halvo_test::writeFile(path, whole.substr(0, cut));
      cv::Mat image;
      std::string error;
      EXPECT_FALSE(ImageFile::read(path, image, error)) << extension << " cut at " << cut;
      EXPECT_TRUE(image.empty());
    }
    for (int i = 0; i < 100; ++i) {
      std::string data = whole;
      const int flips = 1 + static_cast<int>(pick(8));
      for (int f = 0; f < flips; ++f) data[pick(data.size())] = static_cast<char>(pick(256));
      halvo_test::writeFile(path, data);
      cv::Mat image;
      std::string error;
      ImageInfo info;
      const bool headerRead = ImageFile::readInfo(path, info, error);
      if (ImageFile::read(path, image, error)) {
        ++accepted;
        ASSERT_TRUE(headerRead);
        EXPECT_EQ(image.type(), CV_8UC3);
        EXPECT_TRUE((image.cols == info.width && image.rows == info.height) ||
                    (image.cols == info.height && image.rows == info.width));
      } else {
        EXPECT_TRUE(image.empty());
        EXPECT_FALSE(error.empty());
      }
    }
    std::cout << extension << ": " << accepted << " of 100 mutated files decoded\n";
  }
}

// A photo the process has no memory to hold, among photos it can read: the
// memory that ran out is thrown (the job's one ERROR says it) and names the
// photo, for reading the set and the photo alone.
TEST_F(JobFuzz, APhotoThatDoesNotFitInMemoryIsNamed) {
  if (halvo_test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  // Within the size limit, but sparse: it takes no room on disk.
  const std::string huge = dir->file("huge.jpg");
  const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, int64_t(400) << 20), 0);
  close(fd);
  const std::vector<std::string> files = {(*photos)[0], huge, (*photos)[2]};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for what the process holds now and the two small photos, not for 400 MB.
    limitToRoomFor128MbMore();
    const std::string named = "for the " + std::to_string(int64_t(400) << 20) + " bytes of " + huge;
    auto thrownNaming = [&](auto read) {
      try {
        read();
      } catch (const vlq::OutOfMemoryFor& e) {
        return e.what() == named;
      } catch (...) {
      }
      return false;
    };
    std::vector<cv::Mat> images;
    cv::Mat image;
    std::string error;
    const bool set = thrownNaming([&] { ImageFile::readSet(files, images); });
    const bool alone = thrownNaming([&] { ImageFile::read(huge, image, error); });
    _exit(set && alone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not thrown or not naming the photo, 3: no limit set";
  unlink(huge.c_str());
}

// A JPEG whose coefficients libjpeg has no memory for: the memory that ran
// out is thrown, not reported as damage to the photo (a time-lapse would
// drop a good group for it and blame its photo).
TEST_F(JobFuzz, AJpegLibjpegHasNoMemoryForIsNotCalledDamaged) {
  if (halvo_test::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
  // A small JPEG whose header says 10000 x 9000: within the size limits, and
  // 270 MB of coefficients to read its data.
  std::vector<uchar> data;
  cv::imencode(".jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(40, 80, 120)), data);
  for (size_t i = 0; i + 8 < data.size(); ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xC0) {
      data[i + 5] = 9000 >> 8;
      data[i + 6] = 9000 & 0xFF;
      data[i + 7] = 10000 >> 8;
      data[i + 8] = 10000 & 0xFF;
      break;
    }
  }
  const std::string tall = dir->file("tall.jpg");
  halvo_test::writeFile(tall, std::string(data.begin(), data.end()));
  // With the memory, the cut data is damage.
  {
    cv::Mat image;
    std::string error;
    EXPECT_FALSE(ImageFile::read(tall, image, error));
    EXPECT_NE(error.find("damaged JPEG data"), std::string::npos) << error;
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    limitToRoomFor128MbMore();
    cv::Mat image;
    std::string error;
    try {
      ImageFile::read(tall, image, error);
    } catch (const std::bad_alloc&) {
      _exit(0);
    } catch (...) {
      _exit(2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported as the photo's fault, 2: another exception, 3: no limit set";
}

}  // namespace

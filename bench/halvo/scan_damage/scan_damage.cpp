// Damage as a bad card sector makes it, at many places of real photographs,
// judged three ways: what cv::imdecode gives (the pixels against the clean
// photo's), whether libjpeg warns at all while decoding, and whether the check
// before work (ImageFile::readComplete) refuses the photo. Padding (zeros or
// 0xFF fill before EOI) must be accepted with the clean photo's pixels, and
// the clean photos with no quirk. Prints the counts and the time per photo of
// the check beside the decoder's.
//   scan_damage [places per run] [photo.jpg ...]
// Without photos: the JPEGs of Debian's mate-backgrounds package.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "utils/ImageFile.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that can't be opened gives an empty string, the same as an empty file.
std::string readAll(const std::string& path) {
  std::string data;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return data;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) data.append(buffer, n);
  std::fclose(file);
  return data;
}

void writeAll(const std::string& path, const std::string& data) {
  FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), file);
  std::fclose(file);
}

// Wraps the string's bytes in a one-row Mat without copying them, hence the const_cast: imdecode
// only reads. Bytes it can't decode come back as an empty Mat, which callers must test before
// comparing pixels.
cv::Mat decode(const std::string& data) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(data.size()), CV_8U, const_cast<char*>(data.data())),
                      cv::IMREAD_COLOR);
}

// libjpeg hands its callbacks only the jpeg_error_mgr pointer, which they cast back to Counting,
// so `manager` has to stay the first member.
struct Counting {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int warnings = 0;
};

// Whether libjpeg, decoding every pixel, warns or fails at all.
bool libjpegComplains(const std::string& data) {
  Counting counting;
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&counting.manager);
  // libjpeg requires that error_exit never return, and its default ends the process; the jump
  // turns a fatal error into a result of true.
  counting.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Counting*>(c->err)->jump, 1); };
  // Level -1 marks a corrupt-data warning, while 0 and up are trace messages, which don't count as
  // complaints.
  counting.manager.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) ++reinterpret_cast<Counting*>(c->err)->warnings;
  };
  // Declared ahead of setjmp so that a longjmp out of the decoding doesn't skip its destructor.
  std::vector<JSAMPLE> row;
  if (setjmp(counting.jump)) {
    jpeg_destroy_decompress(&info);
    return true;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  row.resize(size_t(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
  }
  // Reads on to EOI, so warnings about data after the last row are counted too.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return counting.warnings > 0;
}

// From the first scan's data to EOI.
std::pair<size_t, size_t> scanBytes(const std::string& jpeg) {
  const size_t sos = jpeg.find("\xFF\xDA");
  // The big-endian segment length counts its own two bytes but not the marker: with SOS at 600 and
  // a length of 12, the scan data starts at 614. In a progressive file the range also covers the
  // headers and tables between later scans.
  const size_t length = (static_cast<unsigned char>(jpeg[sos + 2]) << 8) | static_cast<unsigned char>(jpeg[sos + 3]);
  return {sos + 2 + length, jpeg.rfind("\xFF\xD9")};
}

// `damaged` counts cases whose pixels changed or that didn't decode; `caught`, `silent` and
// `warnedNotCaught` are subsets of it, and one case can be both caught and silent. `refusedWhole`
// counts refusals where the pixels stayed the same.
struct Tally {
  int cases = 0, damaged = 0, caught = 0, silent = 0, warnedNotCaught = 0, refusedWhole = 0, decoderFailed = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int places = argc > 1 ? std::atoi(argv[1]) : 20;
  // With no arguments both ends are argv + 1, so the list is empty; photos can be named only after
  // the number of places.
  std::vector<std::string> photos(argv + std::min(argc, 2), argv + argc);
  if (photos.empty()) {
    for (const auto& entry : fs::recursive_directory_iterator("/usr/share/backgrounds/mate")) {
      if (entry.path().extension() == ".jpg") photos.push_back(entry.path().string());
    }
  }
  if (photos.empty()) {
    std::fprintf(stderr, "no photos (install mate-backgrounds, or name JPEGs)\n");
    return 2;
  }
  // The process id keeps runs at the same time out of each other's files.
  const std::string scratch = (fs::temp_directory_path() / ("scan_damage_" + std::to_string(getpid()))).string();
  fs::create_directories(scratch);
  const std::string file = scratch + "/photo.jpg";
  std::map<int, Tally> byRun;
  int cleanRefused = 0, cleanQuirks = 0, paddingWrong = 0, paddingCases = 0;
  double checkSeconds = 0, decodeSeconds = 0;
  for (const std::string& photo : photos) {
    const std::string data = readAll(photo);
    auto start = Clock::now();
    const cv::Mat clean = decode(data);
    decodeSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    ImageInfo info;
    std::string error;
    // Written before the clock starts, so that only the check is timed.
    writeAll(file, data);
    start = Clock::now();
    const bool accepted = ImageFile::readComplete(file, info, error);
    checkSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    cleanRefused += !accepted;
    cleanQuirks += !info.quirks.empty();
    if (!accepted) std::printf("clean photo refused: %s: %s\n", photo.c_str(), error.c_str());
    const auto [begin, end] = scanBytes(data);
    for (const std::string& fill : {std::string(64, '\0'), std::string(1000, '\0'), std::string(64, '\xFF')}) {
      // The fill goes just before the EOI marker, which stays in place along with whatever follows
      // it.
      const std::string padded = data.substr(0, end) + fill + data.substr(end);
      writeAll(file, padded);
      ++paddingCases;
      const cv::Mat decoded = decode(padded);
      if (!ImageFile::readComplete(file, info, error) || decoded.empty() || cv::norm(decoded, clean, cv::NORM_INF) != 0) {
        ++paddingWrong;
        std::printf("padding misjudged: %s (%zu bytes of %d): %s\n", photo.c_str(), fill.size(), fill[0] & 0xFF,
                    error.c_str());
      }
    }
    // Seeded by the file's size, so the same photo and number of places get the same damage in
    // every run.
    std::minstd_rand random(static_cast<unsigned>(data.size()));
    for (const int run : {8, 32, 512}) {
      Tally& tally = byRun[run];
      for (int k = 0; k < places; ++k) {
        // Puts each run in the middle of one of `places` equal steps. With begin 600, end 100608,
        // a run of 8 and 20 places, the steps are 5000 bytes and the runs start at 3100, 8100 and
        // so on to 98100. The fraction stays below 1, so a run ends before EOI as long as the scan
        // is longer than the run.
        const size_t at = begin + static_cast<size_t>((end - begin - run) * (k + 0.5) / places);
        std::string damaged = data;
        // A bad sector's bytes: any value, 0xFF among them.
        for (int i = 0; i < run; ++i) damaged[at + i] = static_cast<char>(random() & 0xFF);
        writeAll(file, damaged);
        const cv::Mat decoded = decode(damaged);
        // The size is compared first because cv::norm throws on Mats of different sizes.
        const bool differs = decoded.empty() || decoded.size() != clean.size() ||
                             cv::norm(decoded, clean, cv::NORM_INF) != 0;
        const bool complains = libjpegComplains(damaged);
        const bool refused = !ImageFile::readComplete(file, info, error);
        ++tally.cases;
        tally.decoderFailed += decoded.empty();
        if (!differs) {
          // Random bytes can leave the picture unchanged, so a refusal here is counted apart from
          // the caught damage.
          tally.refusedWhole += refused;
          continue;
        }
        ++tally.damaged;
        tally.caught += refused;
        tally.silent += !complains;
        tally.warnedNotCaught += complains && !refused;
      }
    }
  }
  fs::remove_all(scratch);
  std::printf("%zu photos; clean: %d refused, %d with a quirk; padding: %d of %d misjudged\n", photos.size(),
              cleanRefused, cleanQuirks, paddingWrong, paddingCases);
  // Each photo adds one clean decode and one clean check to the sums; the padded and damaged
  // copies aren't timed.
  std::printf("check (ImageFile::readComplete) %.1f ms per photo; cv::imdecode %.1f ms per photo\n",
              1000 * checkSeconds / photos.size(), 1000 * decodeSeconds / photos.size());
  std::printf("%6s %6s %8s %7s %15s %17s %16s %22s\n", "run", "cases", "damaged", "caught", "libjpeg silent",
              "warned, accepted", "whole, refused", "cv::imdecode fails");
  for (const auto& [run, t] : byRun) {
    std::printf("%6d %6d %8d %7d %15d %17d %16d %22d\n", run, t.cases, t.damaged, t.caught, t.silent,
                t.warnedNotCaught, t.refusedWhole, t.decoderFailed);
  }
  return 0;
}

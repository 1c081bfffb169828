// The still panorama's write step, from "blend complete" to "wrote":
// PanoramaFile::write (encode, the exiv2 tool, the check of the name and the
// bytes, the rename), beside what it is made of, measured in the same run:
// OpenCV's encode, the tool alone on the encoded file, and OpenCV's decode
// of that file (the read-back used to decode it, twice for JPEG), and the
// check of the tagged file's bytes that replaced those decodes. The step
// should cost no more than encode + tool + half a decode.
//
// JPEG and PNG at 4096 x 2048 and 7680 x 3840, of the synthetic scene and,
// with HALVO_BENCH_PHOTO naming a photograph (e.g. one of Debian's
// mate-backgrounds, resized here), of a real photo. Files go to
// HALVO_BENCH_DIR (default: the current folder). "peak_MiB" is the process's
// peak resident memory above what it held before the step (VmHWM, reset
// before each iteration). Every buffer of 1 MiB or more is fresh memory, as a
// job's one encode of its panorama gets (glibc would otherwise hand a later
// iteration the pages the one before touched, and flatter the repeated steps).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ProcessCpuCounter.h"
#include "SyntheticScene.h"
#include "model/ImageMetadata.h"
#include "stitcher/PanoramaFile.h"
#include "stitcher/TagsOnlyCheck.h"
#include "llog.h"
#include "utils/HelperProcess.h"

namespace {

const char* kEndings[] = {".jpg", ".png"};
const int kWidths[] = {4096, 7680};
const char* kSources[] = {"scene", "photo"};

std::string folder() {
  const char* chosen = std::getenv("HALVO_BENCH_DIR");
  return chosen != nullptr ? chosen : ".";
}

// The panorama of a source and width, made once.
const cv::Mat& panorama(int source, int width) {
  static std::map<std::pair<int, int>, cv::Mat> made;
  cv::Mat& pano = made[{source, width}];
  if (!pano.empty()) return pano;
  if (source == 0) {
    pano = halvo_test::makeSyntheticScene(width, width / 2, true);
  } else if (const char* photo = std::getenv("HALVO_BENCH_PHOTO")) {
    const cv::Mat read = cv::imread(photo, cv::IMREAD_COLOR);
    if (!read.empty()) cv::resize(read, pano, cv::Size(width, width / 2), 0, 0, cv::INTER_CUBIC);
  }
  return pano;
}

// VmHWM and VmRSS in KiB.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Peak {
  long worst = 0;
  void start() {
    resetPeak();
    base = statusKiB("VmRSS:");
  }
  void stop() { worst = std::max(worst, statusKiB("VmHWM:") - base); }
  long base = 0;
};

bool setUp(benchmark::State& state, const cv::Mat& pano) {
  if (!pano.empty()) return true;
  state.SkipWithError("no photo: set HALVO_BENCH_PHOTO to a photograph");
  return false;
}

void writeBytes(const std::string& path, const std::vector<uchar>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
}

void BM_Write(benchmark::State& state, int ending, int width, int source) {
  const cv::Mat& pano = panorama(source, kWidths[width]);
  if (!setUp(state, pano)) return;
  const std::string dst = folder() + "/bench-pano" + kEndings[ending];
  Peak peak;
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    peak.start();
    std::string error;
    if (!PanoramaFile::write(dst, pano, false, error)) state.SkipWithError(error.c_str());
    peak.stop();
  }
  state.counters["peak_MiB"] = static_cast<double>(peak.worst) / 1024;
  unlink(dst.c_str());
}

void BM_Encode(benchmark::State& state, int ending, int width, int source) {
  const cv::Mat& pano = panorama(source, kWidths[width]);
  if (!setUp(state, pano)) return;
  Peak peak;
  size_t size = 0;
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    peak.start();
    // A new buffer each time, as a job encodes its panorama once.
    std::vector<uchar> bytes;
    cv::imencode(kEndings[ending], pano, bytes);
    size = bytes.size();
    peak.stop();
  }
  state.counters["peak_MiB"] = static_cast<double>(peak.worst) / 1024;
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}

void BM_Decode(benchmark::State& state, int ending, int width, int source) {
  const cv::Mat& pano = panorama(source, kWidths[width]);
  if (!setUp(state, pano)) return;
  std::vector<uchar> bytes;
  cv::imencode(kEndings[ending], pano, bytes);
  Peak peak;
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    peak.start();
    benchmark::DoNotOptimize(cv::imdecode(bytes, cv::IMREAD_COLOR).data);
    peak.stop();
  }
  state.counters["peak_MiB"] = static_cast<double>(peak.worst) / 1024;
}

// The panorama's encoding and the tool that tags it; false with the reason
// given to `state` when either is missing.
bool encodedWithTool(benchmark::State& state, int ending, const cv::Mat& pano, std::string& tool,
                     std::vector<uchar>& bytes) {
  if (!setUp(state, pano)) return false;
  tool = ImageMetadata::exiv2ToolPath();
  if (tool.empty()) {
    state.SkipWithError("no exiv2 tool");
    return false;
  }
  cv::imencode(kEndings[ending], pano, bytes);
  return true;
}

// The tool as the job runs it, on a fresh copy of the encoded file each time.
void BM_Tool(benchmark::State& state, int ending, int width, int source) {
  std::string tool;
  std::vector<uchar> bytes;
  if (!encodedWithTool(state, ending, panorama(source, kWidths[width]), tool, bytes)) return;
  const std::string path = folder() + "/bench-tool" + kEndings[ending];
  std::vector<std::string> arguments;
  for (auto _ : state) {
    state.PauseTiming();
    writeBytes(path, bytes);
    if (arguments.empty()) arguments = ImageMetadata(path).exiv2Arguments();
    state.ResumeTiming();
    std::string error;
    if (runGuardedProcess(tool, arguments, error) != 0) state.SkipWithError(error.c_str());
  }
  unlink(path.c_str());
}

// The check that replaced the read-back's decodes, alone: a tagged file
// against the encoding it was made from.
void BM_Check(benchmark::State& state, int ending, int width, int source) {
  const cv::Mat& pano = panorama(source, kWidths[width]);
  std::string tool;
  std::vector<uchar> bytes;
  if (!encodedWithTool(state, ending, pano, tool, bytes)) return;
  const std::string path = folder() + "/bench-check" + kEndings[ending];
  writeBytes(path, bytes);
  ImageMetadata metadata(path);
  const auto tags = metadata.sphericalTags();
  std::string error;
  if (runGuardedProcess(tool, metadata.exiv2Arguments(), error) != 0) state.SkipWithError(error.c_str());
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const auto format = still_formats::formatOf(path);
  Peak peak;
  halvo_bench::CpuCounter cpu(state);
  for (auto _ : state) {
    peak.start();
    const auto result = tags_only::check(format, fd, bytes, tags, pano.cols, pano.rows);
    if (result.verdict != tags_only::Verdict::kTagged) state.SkipWithError(result.why.c_str());
    peak.stop();
  }
  state.counters["peak_MiB"] = static_cast<double>(peak.worst) / 1024;
  close(fd);
  unlink(path.c_str());
}

// Finding the tool, with the check that exec(2) would start it (its ELF
// header and loader, or its #! line and interpreter), as each panorama does.
void BM_ToolLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ImageMetadata::exiv2ToolPath());
}
BENCHMARK(BM_ToolLookup)->Unit(benchmark::kMicrosecond);


// Each case's figures one after the other, so that they share the
// machine's load; INFO lines ("exiv2 path:") are left out.
const bool registered = [] {
  vlq::Configuration::GetInstance().Configure(0, "WARNING");
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::pair<const char*, void (*)(benchmark::State&, int, int, int)> steps[] = {
      {"encode", BM_Encode}, {"tool", BM_Tool}, {"decode", BM_Decode}, {"check", BM_Check}, {"write", BM_Write}};
  for (int source = 0; source < 2; ++source) {
    for (int width = 0; width < 2; ++width) {
      for (int ending = 0; ending < 2; ++ending) {
        for (const auto& [name, function] : steps) {
          const std::string title =
              std::string(kEndings[ending] + 1) + "/" + std::to_string(kWidths[width]) + "/" + kSources[source] + "/" + name;
          benchmark::RegisterBenchmark(title.c_str(), function, ending, width, source)
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        }
      }
    }
  }
  return true;
}();

}  // namespace

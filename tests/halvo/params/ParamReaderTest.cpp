// The parameter-file reader: value conversions, name tables, group rules and
// what the model holds before and after a read.

#include <gtest/gtest.h>

#include <functional>

#include "../support/TestSupport.h"
#include "ParamFiles.h"
#include "model/StitchParam.h"

using halvo_test::ParamFile;

namespace {

// Checks what the parameter-file reader leaves in a StitchParam, and what it prints while doing
// so. Each case edits a valid ParamFile, which readParams writes to a scratch file and parses into
// the caller's model with standard output captured. Tables of small functions make the edits and
// the checks, so that a new conversion needs one row. Model checks run only after a successful
// read, and the warning tests compare the complete list of WARNING lines. The first two tests use
// the model without the reader, to fix its defaults and how copies share data.
struct ReadResult {
  bool ok = false;
  std::string output;  // what the read wrote to standard output
};

// The model belongs to the caller, so that a test can look into it after the read; the scratch
// directory is needed only during the call.
ReadResult readParams(const ParamFile& file, StitchParam& param) {
  halvo_test::ScratchDir dir("params");
  const std::string path = dir.file("param.xml");
  halvo_test::writeFile(path, file.text());
  // Nothing may return between this line and the matching read of the capture, or the next capture
  // in the process would find one still open.
  testing::internal::CaptureStdout();
  ReadResult result;
  result.ok = param.parseXml(path);
  result.output = testing::internal::GetCapturedStdout();
  return result;
}

// Puts the word in as it stands, known or not. The files sit in an <imageGroup>, so the result
// suits the job types other than video.
std::string inputWithType(const std::string& type) {
  return "<input type=\"" + type + "\"><imageGroup>" +
         halvo_test::fileElements(6, "/in/lens", ".jpg") + "</imageGroup></input>";
}

}  // namespace

// These values are what a field keeps when its element is absent from a file, so changing one
// changes jobs that never mention it.
TEST(ParamModel, DefaultsOfAModelThatWasNeverRead) {
  StitchParam param;
  // Seconds; a <timelapse> element with an interval replaces it.
  EXPECT_FLOAT_EQ(param.input.interval, 3.0f);
  EXPECT_TRUE(param.input.groups.empty());
  EXPECT_TRUE(param.blend.useOpticalFlow);
  EXPECT_FALSE(param.blend.useDefaultCircle);
  EXPECT_FALSE(param.blend.calibration);
  EXPECT_FALSE(param.blend.useDefaultOffset);
  EXPECT_EQ(param.blend.mode, vlq::halvo::kPano);
  // Level 1 is "medium", the same value an unknown word falls back to.
  EXPECT_EQ(param.blend.samplingLevel, 1);
  EXPECT_EQ(param.blend.offset.useGraphCut, 0);
  EXPECT_EQ(param.blend.offset.panoGraphCutMap, nullptr);
  EXPECT_FALSE(param.preference.encodeUseHardware);
  EXPECT_FALSE(param.preference.decodeUseHardware);
  EXPECT_EQ(param.preference.encodeThreads, 4);
  EXPECT_EQ(param.preference.decodeThreads, 2);
  EXPECT_EQ(param.preference.decodeCount, 6);
  // The blender is chosen as "auto" unless a <blender> element names another.
  EXPECT_EQ(param.preference.blenderType, StitchingPreference::kAuto);
  EXPECT_EQ(param.gyro.version, 1);
  EXPECT_EQ(param.gyro.type, 3);
  // Filter 4 is "ekf", and an unknown filter word also ends up here.
  EXPECT_EQ(param.gyro.filter, 4);
  // Off only while no <gyro> has been read: a gyro element without an enable attribute turns it
  // on.
  EXPECT_FALSE(param.gyro.enable);
  // Null stands for "no reading given", which differs from a reading whose values are all zero.
  EXPECT_EQ(param.gyro.gyroData, nullptr);
  // Holds for a file without a <video> element; an empty <video/> gives 3e7 instead.
  EXPECT_FLOAT_EQ(param.output.bitrate, 30000.0f);
  EXPECT_EQ(param.output.codec, 28);
  EXPECT_FLOAT_EQ(param.output.fps, 0.0f);

  vlq::halvo::GyroData reading;
  EXPECT_EQ(reading.gx + reading.gy + reading.gz + reading.ax + reading.ay, 0.0);
  // The one non-zero default of a reading: a <gyroData/> without attributes stands for
  // acceleration along z alone.
  EXPECT_EQ(reading.az, 1.0);
}

// Copies are shallow where the model holds pointers and deep where it holds strings. Code that
// changes a group through one copy changes it for every copy.
TEST(ParamModel, CopiesShareGroupsReadingAndGraphCutRecordsButNotStrings) {
  StitchParam original;
  // Stored through a pointer to the base type; the cast at the end of the test shows that
  // assignment keeps the real type.
  original.input.groups.push_back(std::make_shared<VideoFileGroup>());
  original.gyro.gyroData = std::make_shared<vlq::halvo::GyroData>();
  // A local whose plain address goes into the offset, so that the copies can be compared by
  // address.
  GraphCutMap record;
  original.blend.offset.panoGraphCutMap = &record;
  original.blend.offset.pano = "first";

  StitchParam copy(original);
  StitchParam assigned;
  // Declared first and assigned afterwards, so that the assignment operator runs; the line before
  // uses the copy constructor.
  assigned = original;
  for (StitchParam* other : {&copy, &assigned}) {
    // Written through the copy and read through the original: only a shared group object shows the
    // new width.
    other->input.groups[0]->width = 640;
    EXPECT_EQ(original.input.groups[0]->width, 640);
    EXPECT_EQ(other->gyro.gyroData, original.gyro.gyroData);
    EXPECT_EQ(other->blend.offset.panoGraphCutMap, &record);
    other->blend.offset.pano = "changed";
    EXPECT_EQ(original.blend.offset.pano, "first");
  }
  // An assignment that cleared its own members before copying would lose them here.
  assigned = assigned;  // self-assignment changes nothing
  // The loop above set this string, so it shows that the content came through the self-assignment.
  EXPECT_EQ(assigned.blend.offset.pano, "changed");
  EXPECT_NE(dynamic_cast<VideoFileGroup*>(assigned.input.groups[0].get()), nullptr);
}

// One row: a file built from parts and what the read must leave in the model.
struct ConversionCase {
  const char* name;
  std::function<void(ParamFile&)> edit;
  // Called only after a successful read, so rows that expect a failure pass an empty function.
  std::function<void(const StitchParam&)> check;
  // Set to false in the rows where the reader must refuse the file.
  bool succeeds = true;
};

// Each row changes one part of a valid file and looks only at the fields that part feeds. The
// names state the rule, as some results surprise: "true" is false for useHardware, and "noway" is
// a valid boolean.
TEST(ParamReader, ConversionTable) {
  const std::vector<ConversionCase> cases = {
      {"captureTime 2.9999 s truncates to 2999 ms",
       [](ParamFile& f) { f.blend = "<blend><calibration captureTime=\"2.9999\"/></blend>"; },
       [](const StitchParam& p) { EXPECT_EQ(p.blend.captureTime, 2999); }},
      {"captureTime 2.5 s is 2500 ms",
       [](ParamFile& f) { f.blend = "<blend><calibration captureTime=\"2.5\"/></blend>"; },
       [](const StitchParam& p) { EXPECT_EQ(p.blend.captureTime, 2500); }},
      {"captureTime that is not a number reads as 0",
       [](ParamFile& f) { f.blend = "<blend><calibration captureTime=\"soon\"/></blend>"; },
       [](const StitchParam& p) { EXPECT_EQ(p.blend.captureTime, 0); }},
      {"captureTime far beyond the field's range is held at its end",
       [](ParamFile& f) { f.blend = "<blend><calibration captureTime=\"1e300\"/></blend>"; },
       [](const StitchParam& p) { EXPECT_GT(p.blend.captureTime, int64_t(9e18)); }},
      {"useHardware 1 is true",
       [](ParamFile& f) { f.preference = "<preference><encode useHardware=\"1\"/></preference>"; },
       [](const StitchParam& p) { EXPECT_TRUE(p.preference.encodeUseHardware); }},
      {"useHardware true is read as an integer and gives false",
       [](ParamFile& f) {
         // useHardware is a number, not a boolean word: "true" has no leading digits, reads as 0
         // and so means off.
         f.preference = "<preference><encode useHardware=\"true\"/></preference>";
       },
       [](const StitchParam& p) { EXPECT_FALSE(p.preference.encodeUseHardware); }},
      {"decode settings and their defaults",
       [](ParamFile& f) {
         // Any number but 0 switches hardware on, here 2. The threads attribute is left out to
         // show that its default survives beside a given count.
         f.preference = "<preference><decode useHardware=\"2\" count=\"3\"/></preference>";
       },
       [](const StitchParam& p) {
         EXPECT_TRUE(p.preference.decodeUseHardware);
         EXPECT_EQ(p.preference.decodeThreads, 2);
         EXPECT_EQ(p.preference.decodeCount, 3);
         // The encoder's settings stay untouched, since the file has no <encode> element.
         EXPECT_EQ(p.preference.encodeThreads, 4);
       }},
      {"encode threads read as a leading integer",
       [](ParamFile& f) { f.preference = "<preference><encode threads=\" 12abc\"/></preference>"; },
       [](const StitchParam& p) { EXPECT_EQ(p.preference.encodeThreads, 12); }},
      {"blender type words and fallback",
       [](ParamFile& f) { f.preference = "<preference><blender type=\"opencl\"/></preference>"; },
       [](const StitchParam& p) { EXPECT_EQ(p.preference.blenderType, 1); }},
      {"unknown blender word is auto",
       [](ParamFile& f) { f.preference = "<preference><blender type=\"CPU\"/></preference>"; },
       [](const StitchParam& p) { EXPECT_EQ(p.preference.blenderType, 3); }},
      {"useOpticalFlow FALSE is false",
       [](ParamFile& f) {
         f.blend = "<blend useOpticalFlow=\"FALSE\"><offset><pano>o</pano></offset></blend>";
       },
       [](const StitchParam& p) { EXPECT_FALSE(p.blend.useOpticalFlow); }},
      {"useOpticalFlow 0 is false",
       [](ParamFile& f) {
         f.blend = "<blend useOpticalFlow=\"0\"><offset><pano>o</pano></offset></blend>";
       },
       [](const StitchParam& p) { EXPECT_FALSE(p.blend.useOpticalFlow); }},
      {"useOpticalFlow off does not convert and leaves it true",
       [](ParamFile& f) {
         // "off" does not begin with any of the accepted words, so nothing is written to the field
         // and its default of true stays.
         f.blend = "<blend useOpticalFlow=\"off\"><offset><pano>o</pano></offset></blend>";
       },
       [](const StitchParam& p) { EXPECT_TRUE(p.blend.useOpticalFlow); }},
      {"booleans match by prefix: noway is false",
       [](ParamFile& f) {
         // Only the beginning of the value is compared, so "noway" counts as "no".
         f.blend = "<blend useOpticalFlow=\"noway\"><offset><pano>o</pano></offset></blend>";
       },
       [](const StitchParam& p) { EXPECT_FALSE(p.blend.useOpticalFlow); }},
      {"empty booleans do not convert and leave their fields",
       [](ParamFile& f) {
         // Three fields with different defaults are given empty values, which tells "left alone"
         // apart from "set to false".
         f.blend = "<blend useOpticalFlow=\"\"><calibration useDefaultCircle=\"\" "
                   "useDefaultOffset=\"\"/></blend>";
         f.gyro = "<gyro enable=\"\"><gyroData/></gyro>";
       },
       [](const StitchParam& p) {
         EXPECT_TRUE(p.blend.useOpticalFlow);
         EXPECT_FALSE(p.blend.useDefaultCircle);
         EXPECT_FALSE(p.blend.useDefaultOffset);
         // The model starts with false, but reading a <gyro> element switches it on; the empty
         // attribute leaves that value, not the model's first one.
         EXPECT_TRUE(p.gyro.enable);
       }},
      {"sampling level and mode words",
       [](ParamFile& f) {
         // A stereo mode needs both eye strings and no <pano>.
         f.blend =
             "<blend samplingLevel=\"slow\" mode=\"stereo_top_right\"><offset>"
             "<stereoLeft>l</stereoLeft><stereoRight>r</stereoRight></offset></blend>";
       },
       [](const StitchParam& p) {
         EXPECT_EQ(p.blend.samplingLevel, 2);
         EXPECT_EQ(p.blend.mode, vlq::halvo::kStereoTopRight);
         EXPECT_EQ(p.blend.offset.stereoLeft, "l");
         EXPECT_EQ(p.blend.offset.stereoRight, "r");
         // The missing pano string stays empty and is no error in this mode.
         EXPECT_TRUE(p.blend.offset.pano.empty());
       }},
      {"unknown sampling and mode words fall back to medium and pano",
       [](ParamFile& f) {
         // These words are matched with their case, so "Fast" is not "fast" and gives level 1.
         f.blend = "<blend samplingLevel=\"Fast\" mode=\"Stereo\"><offset><pano>o</pano></offset></blend>";
       },
       [](const StitchParam& p) {
         EXPECT_EQ(p.blend.samplingLevel, 1);
         EXPECT_EQ(p.blend.mode, vlq::halvo::kPano);
       }},
      {"pano mode with only the eye strings fails",
       [](ParamFile& f) {
         // Both eye strings are there, but they do not stand in for the pano string that this mode
         // needs.
         f.blend = "<blend mode=\"pano\"><offset><stereoLeft>l</stereoLeft>"
                   "<stereoRight>r</stereoRight></offset></blend>";
       },
       [](const StitchParam&) {}, false},
      {"stereo mode with only pano fails",
       [](ParamFile& f) {
         // The reverse of the row above: a pano string does not replace the two eye strings.
         f.blend = "<blend mode=\"stereo_top_left\"><offset><pano>o</pano></offset></blend>";
       },
       [](const StitchParam&) {}, false},
      {"an empty pano element fails the pano mode",
       [](ParamFile& f) { f.blend = "<blend><offset><pano/></offset></blend>"; },
       [](const StitchParam&) {}, false},
      {"calibration wins over offset, which stays unread",
       [](ParamFile& f) {
         // The offset comes first in the file, so its being skipped shows that the choice does not
         // follow the order of the elements.
         f.blend =
             "<blend><offset><pano>o</pano></offset><calibration lensVersion=\"7\" "
             "lensType=\"12\" useDefaultCircle=\"yes\" useDefaultOffset=\"1\"/></blend>";
       },
       [](const StitchParam& p) {
         EXPECT_TRUE(p.blend.calibration);
         // An empty string here proves that <offset> was not read at all, not just overruled
         // later.
         EXPECT_TRUE(p.blend.offset.pano.empty());
         EXPECT_EQ(p.blend.lensVersion, 7);
         EXPECT_EQ(p.blend.lensType, 12);
         EXPECT_TRUE(p.blend.useDefaultCircle);
         EXPECT_TRUE(p.blend.useDefaultOffset);
       }},
      {"codec h265 is HEVC",
       [](ParamFile& f) { f.output = "<output dst=\"/o.mp4\"><video codec=\"h265\"/></output>"; },
       [](const StitchParam& p) { EXPECT_EQ(p.output.codec, 174); }},
      {"codec H265 in capitals is HEVC",
       [](ParamFile& f) { f.output = "<output dst=\"/o.mp4\"><video codec=\"H265\"/></output>"; },
       [](const StitchParam& p) { EXPECT_EQ(p.output.codec, 174); }},
      {"no video element keeps bit rate 30000",
       [](ParamFile& f) { f.output = "<output dst=\"/o.mp4\"/>"; },
       [](const StitchParam& p) {
         EXPECT_FLOAT_EQ(p.output.bitrate, 30000.0f);
         // The size used when <output> has neither a width nor a height: 1920 by 960, a 2:1
         // picture.
         EXPECT_EQ(p.output.width, 1920);
         EXPECT_EQ(p.output.height, 960);
       }},
      {"an empty video element gives bit rate 3e7 and fps 0",
       [](ParamFile& f) { f.output = "<output dst=\"/o.mp4\"><video/></output>"; },
       [](const StitchParam& p) {
         // A <video> element brings its own default bit rate, a thousand times the 30000 that
         // stays when the element is absent.
         EXPECT_FLOAT_EQ(p.output.bitrate, 3e7f);
         EXPECT_FLOAT_EQ(p.output.fps, 0.0f);
       }},
      {"video fps and bit rate as decimals",
       [](ParamFile& f) {
         // The exponent form is accepted: "5e6" reads as five million.
         f.output = "<output dst=\"/o.mp4\"><video fps=\"29.97\" bitrate=\"5e6\"/></output>";
       },
       [](const StitchParam& p) {
         EXPECT_FLOAT_EQ(p.output.fps, 29.97f);
         EXPECT_FLOAT_EQ(p.output.bitrate, 5e6f);
       }},
      {"type Video is not in the table and reads image groups",
       [](ParamFile& f) {
         // The capital letter makes the type unknown, so the job becomes an image job. Both kinds
         // of group are present to show which kind is then read.
         f.input = "<input type=\"Video\"><videoGroup>" +
                   halvo_test::fileElements(6, "/v", ".mp4") + "</videoGroup><imageGroup>" +
                   halvo_test::fileElements(6, "/i", ".jpg") + "</imageGroup></input>";
       },
       [](const StitchParam& p) {
         EXPECT_EQ(p.input.type, InputParam::kImage);
         // Fatal, since the next line indexes the group. Inside this function it ends the row's
         // check only, and the table goes on with the next row.
         ASSERT_EQ(p.input.groups.size(), 1u);
         EXPECT_EQ(p.input.groups[0]->files[0], "/i0.jpg");
         // An image group has no trim or frame rate, so it must not be of the video type.
         EXPECT_EQ(dynamic_cast<VideoFileGroup*>(p.input.groups[0].get()), nullptr);
       }},
      {"video groups with and without trim",
       [](ParamFile& f) {
         // The first group has a trim and exactly six files; the second has no trim and one file
         // more than lensCount asks for.
         f.input = "<input type=\"video\"><videoGroup><trim start=\"1.5\" end=\"10\"/>" +
                   halvo_test::fileElements(6, "/a", ".mp4") + "</videoGroup><videoGroup>" +
                   halvo_test::fileElements(7, "/b", ".mp4") + "</videoGroup></input>";
       },
       [](const StitchParam& p) {
         EXPECT_EQ(p.input.type, InputParam::kVideo);
         ASSERT_EQ(p.input.groups.size(), 2u);
         // The model keeps groups by pointers to their base type, so start, end and fps can be
         // reached only through a cast.
         auto* first = dynamic_cast<VideoFileGroup*>(p.input.groups[0].get());
         auto* second = dynamic_cast<VideoFileGroup*>(p.input.groups[1].get());
         ASSERT_TRUE(first && second);
         EXPECT_FLOAT_EQ(first->start, 1.5f);
         EXPECT_FLOAT_EQ(first->end, 10.0f);
         // Without a <trim> element the times stay 0, checked together with fps in one sum.
         EXPECT_FLOAT_EQ(second->start + second->end + second->fps, 0.0f);
         EXPECT_EQ(second->files.size(), 7u);  // a group keeps extra paths
       }},
      {"short groups and groups with an empty src are dropped",
       [](ParamFile& f) {
         // Five paths are too few for six lenses, and an empty src does not count as a path, so
         // the second group also has only five. The third group alone is kept.
         f.input = "<input type=\"hdr\"><imageGroup>" + halvo_test::fileElements(5, "/a", ".jpg") +
                   "</imageGroup><imageGroup>" + halvo_test::fileElements(5, "/b", ".jpg") +
                   "<file src=\"\"/></imageGroup><imageGroup>" +
                   halvo_test::fileElements(6, "/c", ".jpg") + "</imageGroup></input>";
       },
       [](const StitchParam& p) {
         EXPECT_EQ(p.input.type, InputParam::kHdr);
         ASSERT_EQ(p.input.groups.size(), 1u);
         EXPECT_EQ(p.input.groups[0]->files[0], "/c0.jpg");
       }},
      {"lensCount changes the group size needed",
       [](ParamFile& f) {
         // Two files would be a short group under the default of 6; here they are complete.
         f.input = "<input type=\"raw\" lensCount=\"2\"><imageGroup>" +
                   halvo_test::fileElements(2, "/a", ".dng") + "</imageGroup></input>";
       },
       [](const StitchParam& p) {
         EXPECT_EQ(p.input.type, InputParam::kRaw);
         EXPECT_EQ(p.input.lensCount, 2);
         EXPECT_EQ(p.input.groups.size(), 1u);
       }},
      {"timelapse interval, given",
       [](ParamFile& f) {
         f.input = "<input type=\"timelapse\"><timelapse interval=\"0.5\"/><imageGroup>" +
                   halvo_test::fileElements(6, "/a", ".jpg") + "</imageGroup></input>";
       },
       [](const StitchParam& p) { EXPECT_FLOAT_EQ(p.input.interval, 0.5f); }},
      {"a path is kept as written, never expanded",
       [](ParamFile& f) {
         // The characters a shell would act on must come out of the reader unchanged. With
         // lensCount 1, a single file makes a full group.
         f.input = "<input type=\"image\" lensCount=\"1\"><imageGroup>"
                   "<file src=\"$(touch /tmp/x) ~/a;b|c `d`.jpg\"/></imageGroup></input>";
       },
       [](const StitchParam& p) {
         EXPECT_EQ(p.input.groups[0]->files[0], "$(touch /tmp/x) ~/a;b|c `d`.jpg");
       }},
      {"gyro with only a reading is enabled",
       [](ParamFile& f) {
         // There is no enable attribute and no timeOffset, which a photo job does not need.
         f.gyro = "<gyro filter=\"mahony\"><gyroData gx=\"0.5\" az=\"-1\"/></gyro>";
       },
       [](const StitchParam& p) {
         EXPECT_TRUE(p.gyro.enable);
         EXPECT_EQ(p.gyro.filter, 0);
         EXPECT_EQ(p.gyro.type, 3);
         ASSERT_NE(p.gyro.gyroData, nullptr);
         EXPECT_EQ(p.gyro.gyroData->gx, 0.5);
         // Attributes that are not written keep the defaults of a reading, 0 for this one.
         EXPECT_EQ(p.gyro.gyroData->ay, 0.0);
         // The given value replaces the default of 1, sign included.
         EXPECT_EQ(p.gyro.gyroData->az, -1.0);
       }},
      {"gyro with a time offset, files and enable off",
       [](ParamFile& f) {
         f.gyro =
             "<gyro version=\"2\" type=\"14\" enable=\"false\" filter=\"kalman\">"
             "<timeOffset>0.25</timeOffset><files><file>/g/a.bin</file><file/>"
             "<file>/g/b.bin</file></files></gyro>";
       },
       [](const StitchParam& p) {
         EXPECT_FALSE(p.gyro.enable);
         EXPECT_EQ(p.gyro.version, 2);
         EXPECT_EQ(p.gyro.type, 14);
         // "kalman" is not a known filter, so the field holds the fall-back, "ekf".
         EXPECT_EQ(p.gyro.filter, 4);
         EXPECT_DOUBLE_EQ(p.gyro.timeOffset, 0.25);
         // A time offset alone creates no reading.
         EXPECT_EQ(p.gyro.gyroData, nullptr);
         EXPECT_EQ(p.gyro.files, (std::vector<std::string>{"/g/a.bin", "/g/b.bin"}));
       }},
      {"an empty timeOffset element reads as 0",
       [](ParamFile& f) { f.gyro = "<gyro><timeOffset/></gyro>"; },
       [](const StitchParam& p) { EXPECT_DOUBLE_EQ(p.gyro.timeOffset, 0.0); }},
  };

  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Each row gets a new file and a new model, so that no value can leak from one row into the
    // next.
    ParamFile file;
    row.edit(file);
    StitchParam param;
    const ReadResult result = readParams(file, param);
    EXPECT_EQ(result.ok, row.succeeds);
    // After a failed read the model may be half filled, so it is not inspected; the line above has
    // already recorded a wrong answer.
    if (result.ok) row.check(param);
  }
}

TEST(ParamReader, VideoJobPrintsTypeThenVersionOnStandardOutput) {
  ParamFile file = halvo_test::videoParamFile(1, "/out/pano.mp4");
  // A video's gyro without a reading needs a timeOffset, and 0 is accepted as one.
  file.gyro = "<gyro><timeOffset>0</timeOffset></gyro>";
  StitchParam param;
  const ReadResult result = readParams(file, param);
  ASSERT_TRUE(result.ok);
  // Label and value are printed without a space. The whole list is compared, so another plain
  // line, or the two in the other order, would fail.
  EXPECT_EQ(halvo_test::plainLines(result.output),
            (std::vector<std::string>{"typevideo", "version1"}));
}

TEST(ParamReader, MissingTypeReadsAsAnImageJob) {
  ParamFile file;
  file.input = "<input><imageGroup>" + halvo_test::fileElements(6, "/a", ".jpg") +
               "</imageGroup></input>";
  StitchParam param;
  const ReadResult result = readParams(file, param);
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(param.input.type, InputParam::kImage);
  // The label is printed with nothing after it, because the attribute is absent, although the job
  // goes on as an image job.
  EXPECT_EQ(halvo_test::plainLines(result.output), (std::vector<std::string>{"type"}));
}

// The names users and tools give the two codecs, in any case, are the codec
// they name, without a WARNING.
TEST(ParamReader, CommonCodecNamesAreTheCodecsTheyName) {
  // The spellings vary in case, in the dot and in the name itself; each must give the codec
  // directly and not through the fall-back.
  const std::pair<const char*, int32_t> rows[] = {
      {"h264", OutputParam::kCodecH264}, {"H.264", OutputParam::kCodecH264}, {"avc", OutputParam::kCodecH264},
      {"X264", OutputParam::kCodecH264}, {"h265", OutputParam::kCodecHevc},  {"H265", OutputParam::kCodecHevc},
      {"h.265", OutputParam::kCodecHevc}, {"hevc", OutputParam::kCodecHevc}, {"HEVC", OutputParam::kCodecHevc},
      {"x265", OutputParam::kCodecHevc}};
  for (const auto& [word, codec] : rows) {
    SCOPED_TRACE(word);
    ParamFile file = halvo_test::videoParamFile(1, "/out/pano.mp4");
    file.output = std::string("<output dst=\"/o.mp4\"><video codec=\"") + word + "\"/></output>";
    StitchParam param;
    const ReadResult result = readParams(file, param);
    ASSERT_TRUE(result.ok) << result.output;
    EXPECT_EQ(param.output.codec, codec);
    // The note is filled only when a word was replaced, so an empty one shows that the word itself
    // was recognised. For h264 the codec value alone could not show this, as it is also the
    // fall-back.
    EXPECT_EQ(param.output.codecReplaced, "");
    EXPECT_EQ(halvo_test::logTexts(result.output, "WARNING"), std::vector<std::string>{}) << result.output;
  }
}

// A photo job levels from gyroData or its photo's Exif comment: a <gyro>
// without either timeOffset or gyroData is read. Only a video, whose frames
// are mapped onto the samples' clock, needs a timeOffset.
TEST(ParamReader, OnlyAVideoJobsGyroNeedsATimeOffset) {
  for (const char* type : {"image", "raw", "hdr", "timelapse", "burst", "video"}) {
    SCOPED_TRACE(type);
    const bool video = std::string(type) == "video";
    // A video job reads only <videoGroup> elements, so it needs its own file; the default parts
    // describe photos.
    ParamFile file = video ? halvo_test::videoParamFile(1, "/out/pano.mp4") : ParamFile();
    if (!video) file.input = inputWithType(type);
    // Has neither a reading nor a time offset, the one combination on which the job types differ.
    file.gyro = "<gyro filter=\"ekf\"/>";
    StitchParam param;
    const ReadResult result = readParams(file, param);
    EXPECT_EQ(result.ok, !video) << result.output;
    if (result.ok) {
      EXPECT_TRUE(param.gyro.enable);
      // The gyro is enabled although the file gave no reading, so code that uses the pointer has
      // to check it for null.
      EXPECT_EQ(param.gyro.gyroData, nullptr);
      EXPECT_EQ(halvo_test::logTexts(result.output, "ERROR"), std::vector<std::string>{}) << result.output;
    } else {
      EXPECT_EQ(halvo_test::logTexts(result.output, "ERROR"),
                (std::vector<std::string>{"failed to parse gyro timeoffset: a gyro element without gyroData requires a "
                                          "timeOffset element (seconds from the video's clock to the gyro samples')",
                                          "failed to parse gyro"}))
          << result.output;
    }
  }
}

// A word the reader does not know keeps the fall-back and says so: one WARNING
// naming the element, the attribute, its line, the word, the value used and
// the accepted words, the nearest first (with "did you mean" when one is near
// enough to be a slip). The job type, the mode and the codec keep a note for
// an ERROR the fall-back leads to. Known words and absent attributes warn
// about nothing.
TEST(ParamReader, UnknownWordsWarnAndKeepTheFallBack) {
  const std::string offset = "<offset><pano>o</pano></offset>";
  // The ending shared by both boolean messages, which tells the user that case is ignored and that
  // the beginning decides.
  const std::string bools = "(in any case, or a value beginning with one of them)";
  struct Row {
    const char* name;
    std::function<void(ParamFile&)> edit;
    std::vector<std::string> warnings;
    // At most one of the three notes is filled in a row; the default is for rows that must leave
    // them all empty.
    std::string replaced = "";  // the note of the type, mode or codec
  };
  const std::vector<Row> rows = {
      {"sampling level",
       [&](ParamFile& f) { f.blend = "<blend samplingLevel=\"high\">" + offset + "</blend>"; },
       {"unknown value \"high\" of <blend> samplingLevel (line 2), using \"medium\"; <blend> samplingLevel "
        "takes \"fast\", \"slow\" or \"medium\""}},
      {"mode", [&](ParamFile& f) { f.blend = "<blend mode=\"mono\">" + offset + "</blend>"; },
       {"unknown value \"mono\" of <blend> mode (line 2), using \"pano\"; <blend> mode takes \"pano\", "
        "\"stereo_top_left\" or \"stereo_top_right\""},
       "<blend> mode \"mono\" (line 2) was replaced by \"pano\""},
      {"a mode with dashes",
       [&](ParamFile& f) { f.blend = "<blend mode=\"stereo-top-right\">" + offset + "</blend>"; },
       {"unknown value \"stereo-top-right\" of <blend> mode (line 2), using \"pano\"; did you mean "
        "\"stereo_top_right\"? <blend> mode takes \"stereo_top_right\", \"stereo_top_left\" or \"pano\""},
       "<blend> mode \"stereo-top-right\" (line 2) was replaced by \"pano\""},
      {"blender type",
       [](ParamFile& f) { f.preference = "<preference><blender type=\"CPU\"/></preference>"; },
       {"unknown value \"CPU\" of <blender> type (line 2), using \"auto\"; did you mean \"cpu\"? Values are "
        "matched exactly, case included. <blender> type takes \"cpu\", \"cuda\", \"auto\" or \"opencl\""}},
      {"booleans",
       [&](ParamFile& f) {
         // Two bad booleans in one file: both warnings must appear, <blend> before <gyro>, which
         // is their order in the text.
         f.blend = "<blend useOpticalFlow=\"off\">" + offset + "</blend>";
         f.gyro = "<gyro enable=\"\"><gyroData/></gyro>";
       },
       {"unknown value \"off\" of <blend> useOpticalFlow (line 2), using \"true\"; <blend> useOpticalFlow takes "
        "\"yes\", \"1\", \"no\", \"0\", \"true\" or \"false\" " + bools,
        "unknown value \"\" of <gyro> enable (line 2), using \"true\"; <gyro> enable takes \"true\", \"yes\", "
        "\"1\", \"false\", \"no\" or \"0\" " + bools}},
      {"input type",
       [](ParamFile& f) {
         // The group holds images, so the fall-back to an image job can still read it and only the
         // warning remains.
         f.input = "<input type=\"photo\"><imageGroup>" +
                   halvo_test::fileElements(6, "/a", ".jpg") + "</imageGroup></input>";
       },
       {"unknown value \"photo\" of <input> type (line 2), using \"image\"; <input> type takes \"video\", "
        "\"hdr\", \"image\", \"burst\", \"raw\" or \"timelapse\""},
       "<input> type \"photo\" (line 2) was replaced by \"image\""},
      {"gyro filter", [](ParamFile& f) { f.gyro = "<gyro filter=\"kalman\"><gyroData/></gyro>"; },
       {"unknown value \"kalman\" of <gyro> filter (line 2), using \"ekf\"; <gyro> filter takes \"mahony\" or "
        "\"ekf\""}},
      {"codec",
       [](ParamFile& f) { f.output = "<output dst=\"/o.mp4\"><video codec=\"H266\"/></output>"; },
       {"unknown value \"H266\" of <video> codec (line 2), using \"h264\"; did you mean \"h264\"? <video> codec "
        "takes \"h264\", \"h265\", \"x264\", \"x265\", \"h.264\", \"h.265\", \"hevc\" or \"avc\" (in any case)"},
       "<video> codec \"H266\" (line 2) was replaced by \"h264\""},
      {"common codec names",
       [](ParamFile& f) {
         f.output = "<output dst=\"/o.mp4\"><video codec=\"HEVC\"/></output>";
       },
       {}},
      {"known words",
       [&](ParamFile& f) {
         f.preference = "<preference><blender type=\"cpu\"/></preference>";
         f.blend = "<blend samplingLevel=\"slow\" mode=\"pano\" useOpticalFlow=\"yes\">" + offset +
                   "</blend>";
         f.gyro = "<gyro filter=\"mahony\" enable=\"0\"><gyroData/></gyro>";
         f.output = "<output dst=\"/o.mp4\"><video codec=\"h265\"/></output>";
       },
       {}},
      {"absent attributes",
       [](ParamFile& f) {
         f.input = "<input><imageGroup>" + halvo_test::fileElements(6, "/a", ".jpg") +
                   "</imageGroup></input>";
       },
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ParamFile file;
    row.edit(file);
    StitchParam param;
    const ReadResult result = readParams(file, param);
    // An unknown word never makes the read fail in these rows; the fall-back is used and reading
    // goes on.
    EXPECT_TRUE(result.ok) << result.output;
    // Compares the complete list, so the rows with known words or absent attributes also prove
    // that nothing is warned about.
    EXPECT_EQ(halvo_test::logTexts(result.output, "WARNING"), row.warnings) << result.output;
    // Joining the three notes checks them at once: one must equal the row's text and the other two
    // must be empty.
    EXPECT_EQ(param.input.typeReplaced + param.blend.modeReplaced + param.output.codecReplaced, row.replaced);
  }
}

// The line named is the attribute's own, in a file of many lines.
TEST(ParamReader, AnUnknownWordIsNamedWithItsLine) {
  ParamFile file;
  file.blend = "<blend\n  samplingLevel=\"fast\"\n  mode=\"Pano\">\n<offset><pano>o</pano></offset></blend>";
  StitchParam param;
  const ReadResult result = readParams(file, param);
  ASSERT_TRUE(result.ok) << result.output;
  const auto warnings = halvo_test::logTexts(result.output, "WARNING");
  // One warning only: samplingLevel is a known word, and it stands on a line of its own.
  ASSERT_EQ(warnings.size(), 1u) << result.output;
  // A search that may only match at position 0 tests how the text begins. The list of accepted
  // words that follows is left to the table above.
  EXPECT_EQ(warnings[0].rfind("unknown value \"Pano\" of <blend> mode (line 4), using \"pano\"; did you mean \"pano\"?",
                              0),
            0u)
      << warnings[0];
}

// A group with fewer paths than lensCount is dropped, but named in a WARNING
// and counted: the groups after it keep their place in the file.
TEST(ParamReader, ShortGroupsAreNamedInAWarningAndKeepTheNumbersOfTheOthers) {
  struct Case {
    const char* type;
    const char* element;
    std::vector<int> sizes;  // paths per group, in file order
    std::vector<std::string> warnings;
    // The position each kept group has in the file, counted from 0 with the dropped groups
    // included.
    std::vector<int> numbers;  // of the groups kept
  };
  const Case cases[] = {
      {"timelapse", "imageGroup", {6, 5, 6, 6},
       {"imageGroup 1 dropped: it holds 5 file(s), lensCount is 6 (no file for lens 5)"}, {0, 2, 3}},
      {"video", "videoGroup", {0, 6, 6, 3},
       {"videoGroup 0 dropped: it holds 0 file(s), lensCount is 6 (no clip for lenses 0 to 5)",
        "videoGroup 3 dropped: it holds 3 file(s), lensCount is 6 (no clip for lenses 3 to 5)"},
       {1, 2}},
      {"hdr", "imageGroup", {6, 6}, {}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ParamFile file;
    file.input = std::string("<input type=\"") + c.type + "\">";
    for (size_t g = 0; g < c.sizes.size(); ++g) {
      // The group's index is part of its paths ("/g1_0.jpg" is the first file of group 1), so no
      // two groups share a path. A size of 0 gives an element with no files.
      file.input += std::string("<") + c.element + ">" +
                    halvo_test::fileElements(c.sizes[g], "/g" + std::to_string(g) + "_", ".jpg") +
                    "</" + c.element + ">";
    }
    file.input += "</input>";
    StitchParam param;
    const ReadResult result = readParams(file, param);
    // Dropping a group is not an error as long as one complete group remains.
    ASSERT_TRUE(result.ok) << result.output;
    EXPECT_EQ(halvo_test::logTexts(result.output, "WARNING"), c.warnings) << result.output;
    std::vector<int> numbers;
    // The number is stored in the group, because its index in the vector shifts once an earlier
    // group is dropped. With sizes 6, 5, 6, 6 the vector has indexes 0 to 2 but the numbers are 0,
    // 2 and 3.
    for (const auto& group : param.input.groups) numbers.push_back(group->number);
    EXPECT_EQ(numbers, c.numbers);
  }
}

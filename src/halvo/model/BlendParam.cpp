/*
 * Fills a BlendParam from the blend element of a job file. The attributes are read first, because
 * the check of the offset strings at the end depends on the mode they set. A calibration child
 * then takes precedence over an offset child, and an element with neither is refused. Unknown
 * words fall back to a default, and the note kept about a replaced mode is added to the error when
 * that fallback leaves the pano string missing.
 */
#include "model/BlendParam.h"

#include <tinyxml.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "llog.h"
#include "model/XmlValues.h"
#include "model/XmlWords.h"

namespace {

// Seconds as written in the file (atof rules) to whole milliseconds, truncated
// toward zero; values beyond the range of the field are held at its ends.
int64_t secondsToMilliseconds(const char* text) {
  // For example "2.5" gives 2500, and text that does not begin with a number gives 0.
  const double ms = std::atof(text) * 1000.0;
  // atof accepts "nan", which would pass both range comparisons below and reach a cast that is
  // undefined for it.
  if (std::isnan(ms)) return 0;
  constexpr double kMax = 9.2e18;  // below INT64_MAX, exactly representable
  // The clamp has to come before the cast, since converting a double outside the int64_t range is
  // undefined; "1e30" and "inf" end here.
  if (ms >= kMax) return static_cast<int64_t>(kMax);
  if (ms <= -kMax) return -static_cast<int64_t>(kMax);
  return static_cast<int64_t>(ms);
}

}  // namespace

int32_t BlendParam::sampleStr2Speed(std::string const& word) {
  // The lookup is exact and case-sensitive, so "Fast" is not found and gives 1.
  static const std::map<std::string, int32_t> table = {{"fast", 0}, {"medium", 1}, {"slow", 2}};
  auto it = table.find(word);
  return it == table.end() ? 1 : it->second;
}

vlq::halvo::StitchingMode BlendParam::str2StitchingMode(std::string const& word) {
  static const std::map<std::string, vlq::halvo::StitchingMode> table = {
      {"pano", vlq::halvo::kPano},
      {"stereo_top_left", vlq::halvo::kStereoTopLeft},
      {"stereo_top_right", vlq::halvo::kStereoTopRight}};
  auto it = table.find(word);
  return it == table.end() ? vlq::halvo::kPano : it->second;
}

bool BlendParam::parseXml(TiXmlElement* element) {
  halvo_xml::checkWord(element, "samplingLevel", {"fast", "medium", "slow"}, "medium");
  if (const char* word = element->Attribute("samplingLevel")) samplingLevel = sampleStr2Speed(word);
  modeReplaced = halvo_xml::checkWord(element, "mode", {"pano", "stereo_top_left", "stereo_top_right"}, "pano");
  if (const char* word = element->Attribute("mode")) mode = str2StitchingMode(word);
  halvo_xml::readBool(element, "useOpticalFlow", &useOpticalFlow);

  // With both children present the calibration wins and the offset strings stay as they were.
  if (TiXmlElement* calib = element->FirstChildElement("calibration")) {
    calibration = true;
    // Seeded with the current field, so a read that stores nothing leaves the field unchanged.
    int value = lensVersion;
    halvo_xml::readInt(calib, "lensVersion", &value);
    lensVersion = value;
    value = lensType;
    halvo_xml::readInt(calib, "lensType", &value);
    lensType = value;
    if (const char* text = calib->Attribute("captureTime")) {
      captureTime = secondsToMilliseconds(text);
      // The raw text is kept because a captureTime of 0 alone cannot tell "0" from unreadable text
      // or a missing attribute.
      captureTimeText = text;
      if (!halvo_xml::leadsWithNumber(text)) {
        XmlWords::warnUnreadable(calib, "captureTime", text, "0", "a number of seconds");
      }
      halvo_xml::checkTextAfterNumber(calib, "captureTime", text);
    }
    halvo_xml::readBool(calib, "useDefaultCircle", &useDefaultCircle);
    halvo_xml::readBool(calib, "useDefaultOffset", &useDefaultOffset);
    return true;  // the offset child is not read when calibrating
  }

  if (TiXmlElement* offsetElement = element->FirstChildElement("offset")) {
    // An element without text gives an empty string.
    TiXmlElement* pano = offsetElement->FirstChildElement("pano");
    TiXmlElement* left = offsetElement->FirstChildElement("stereoLeft");
    TiXmlElement* right = offsetElement->FirstChildElement("stereoRight");
    if (pano) offset.pano = halvo_xml::textOf(pano);
    if (left) offset.stereoLeft = halvo_xml::textOf(left);
    if (right) offset.stereoRight = halvo_xml::textOf(right);
    // The ERROR names the string the mode needs and did not get.
    std::string missing;
    // Judges by the text, while the child pointer only picks the wording. In a stereo mode, an
    // empty left element and no right one give "<stereoLeft> is empty, <stereoRight> is missing".
    const auto need = [&](const char* name, const TiXmlElement* child, const std::string& text) {
      if (!text.empty()) return;
      if (!missing.empty()) missing += ", ";
      missing += std::string("<") + name + (child ? "> is empty" : "> is missing");
    };
    // Only the strings the mode needs are checked; others are stored but do not affect the result.
    switch (mode) {
      case vlq::halvo::kStereoTopLeft:
      case vlq::halvo::kStereoTopRight:
        need("stereoLeft", left, offset.stereoLeft);
        need("stereoRight", right, offset.stereoRight);
        if (!missing.empty()) {
          LLOG(ERROR) << "blend mode \""
                      << (mode == vlq::halvo::kStereoTopLeft ? "stereo_top_left" : "stereo_top_right")
                      << "\" needs <stereoLeft> and <stereoRight> in <offset>: " << missing
                      << (offset.pano.empty() ? "" : " (<pano> does not stand in for them)");
        }
        return missing.empty();
      case vlq::halvo::kPano:
        need("pano", pano, offset.pano);
        if (!missing.empty()) {
          // A mode the reader did not know fell back to pano: say so, the
          // file asked for no pano.
          LLOG(ERROR) << "blend mode \"pano\" needs <pano> in <offset>: " << missing
                      << (modeReplaced.empty() ? "" : " (" + modeReplaced + ")");
        }
        return missing.empty();
      default:
        return true;
    }
  }

  // Reached only without either child, as both branches above return.
  LLOG(INFO) << "calibration or offset is required";
  return false;
}

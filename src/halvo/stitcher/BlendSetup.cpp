/*
 * Translates a job's parameters into the sizes, panorama type and offset strings a seamless
 * blender is initialised with, and refuses jobs that cannot be blended. makeBlendSetup() checks
 * the source group and lens count, fills in the sizes, chooses the offsets and finally has each
 * chosen string validated against the lens count. On false the setup may be partly filled and must
 * not be used.
 */
#include "stitcher/BlendSetup.h"

#include "Offset.h"
#include "llog.h"

namespace {

// The engine would blend a NaN angle or a zero radius into a black or
// smeared panorama; the ERROR names the lens, its photo and the value.
bool usableOffset(const std::string& offset, const SourceFileGroup& group, int lensCount) {
  // Stays -1 when the fault concerns the string as a whole; otherwise problem() sets the index of
  // the lens at fault.
  int lens = -1;
  const std::string why = vlq::Offset::problem(offset, lens);
  if (!why.empty()) {
    if (lens < 0) {
      LLOG(ERROR) << "unusable offset: " << why;
    } else {
      // The faulty lens can lie beyond the photos of the group, so the index is checked before a
      // file name is read: lens 5 in a group of two files is reported by number only.
      const bool named = lens < static_cast<int>(group.files.size());
      LLOG(ERROR) << "unusable offset for lens " << lens
                  << (named ? " (" + group.files[lens] + ")" : std::string()) << ": " << why;
    }
    return false;
  }
  // The first field holds the lens count. It is read only after problem() has found nothing wrong
  // with the string.
  const int count = vlq::Offset::toInt(vlq::Offset::split(offset)[0]);
  if (count != lensCount) {
    LLOG(ERROR) << "unusable offset: it describes " << count << " lens(es), the job has "
                << lensCount;
    return false;
  }
  return true;
}

}  // namespace

vlq::PANOTYPE panoTypeFor(const BlendParam& blend) {
  if (blend.mode == vlq::halvo::kStereoTopLeft) return vlq::PANO_STEREO_LEFT_TOP;
  if (blend.mode == vlq::halvo::kStereoTopRight) return vlq::PANO_STEREO_RIGHT_TOP;
  return vlq::PANO_MONO;
}

bool makeBlendSetup(const StitchParam& param, BlendSetup& setup) {
  if (param.input.groups.empty() || !param.input.groups[0]) {
    LLOG(ERROR) << "no source";
    return false;
  }
  const SourceFileGroup& group = *param.input.groups[0];
  // The parameter file's lensCount sizes the per-lens lists below.
  if (param.input.lensCount < 1) {
    LLOG(ERROR) << "invalid lens count: " << param.input.lensCount;
    return false;
  }
  // The count was checked first because assign() takes an unsigned size: -1 would become a huge
  // list.
  setup.widths.assign(param.input.lensCount, group.width);
  setup.heights.assign(param.input.lensCount, group.height);
  setup.outWidth = param.output.width;
  // A stacked stereo output of height 4000 gives 2000 rows per eye.
  setup.outHeight =
      param.blend.mode != vlq::halvo::kPano ? param.output.height / 2 : param.output.height;
  setup.panoType = panoTypeFor(param.blend);

  // A pano offset wins even in a stereo job; the eye strings are used only when it is empty, and
  // then both are required.
  setup.first = param.blend.offset.pano;
  setup.second.clear();
  if (setup.first.empty()) {
    const HalvoOffset& offset = param.blend.offset;
    const bool stereo = param.blend.mode != vlq::halvo::kPano;
    if (!stereo || offset.stereoLeft.empty() || offset.stereoRight.empty()) {
      LLOG(ERROR) << "no offset to blend with: the pano offset is empty"
                  << (stereo ? " and the stereo eye offsets are incomplete" : "");
      return false;
    }
    const bool leftOnTop = param.blend.mode == vlq::halvo::kStereoTopLeft;
    setup.first = leftOnTop ? offset.stereoLeft : offset.stereoRight;
    setup.second = leftOnTop ? offset.stereoRight : offset.stereoLeft;
  }
  // The second string is checked only if the first passed, so one bad job logs one offset error.
  return usableOffset(setup.first, group, param.input.lensCount) &&
         (setup.second.empty() || usableOffset(setup.second, group, param.input.lensCount));
}

// Colour conversions between NV12 / I420 planes and BGR images on the device.
// Decoders are held to OpenCV's cvtColor within 2 levels (the kernels round
// luma differently: float vs truncated); encoders are checked by value, by what
// they must leave alone, and by a round trip.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <vector>

#include "Opencl/OpenclColorTransform.h"
#include "OpenclTestSupport.h"

namespace vlq {
namespace {

using namespace opencl_vlq;
using test::down;
using test::up;

// Host planes with a row pitch wider than the picture; padding bytes are 0xA5.
struct Nv12 {
  // One pitch, in bytes, serves both planes. The uv plane holds (h + 1) / 2 rows of interleaved
  // U,V pairs, so an odd height still gets a row for its last line. For 718 x 478 with pitch 768
  // that is 768 * 478 luma bytes and 768 * 239 chroma bytes.
  int width, height, pitch;
  std::vector<unsigned char> y, uv;
  Nv12(int w, int h, int p)
      : width(w),
        height(h),
        pitch(p),
        y(size_t(p) * h, 0xA5),
        uv(size_t(p) * ((h + 1) / 2), 0xA5) {}
};

struct I420 {
  int width, height;
  // Row pitches in bytes in the order Y, U, V. The array goes to the I420 calls as it is, where
  // the NV12 calls take a single pitch.
  int pitches[3];
  std::vector<unsigned char> y, u, v;
  I420(int w, int h, int py, int pc)
      : width(w),
        height(h),
        pitches{py, pc, pc},
        y(size_t(py) * h, 0xA5),
        u(size_t(pc) * ((h + 1) / 2), 0xA5),
        v(size_t(pc) * ((h + 1) / 2), 0xA5) {}
};

// Smooth colour ramps with some texture, so chroma subsampling stays mild.
cv::Mat texturedBgr(int w, int h) {
  // The ranges keep clear of 0 and 255: blue runs from 20 to at most 225, green from 30 to 219,
  // red from 240 down to 41. So saturate_cast never clips.
  cv::Mat bgr(h, w, CV_8UC3);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      bgr.at<cv::Vec3b>(r, c) = cv::Vec3b(cv::saturate_cast<uchar>(20 + c * 200 / w + (r % 7)),
                                          cv::saturate_cast<uchar>(30 + r * 190 / h),
                                          cv::saturate_cast<uchar>(240 - (c + r) * 200 / (w + h)));
    }
  }
  return bgr;
}

void fillNv12(Nv12& f, const cv::Mat& yPlane, const cv::Mat& uvPlane) {
  // Rows are copied one at a time because source and frame have different pitches. Only the
  // picture width is written, which leaves the 0xA5 padding in place.
  for (int r = 0; r < f.height; ++r) std::copy_n(yPlane.ptr(r), f.width, &f.y[size_t(r) * f.pitch]);
  for (int r = 0; r < (f.height + 1) / 2; ++r) {
    // A chroma row is as many bytes as a luma row: width / 2 pairs of two bytes each. This relies
    // on an even width.
    std::copy_n(uvPlane.ptr(r), f.width, &f.uv[size_t(r) * f.pitch]);
  }
}

// Y, U, V planes of an I420 frame textured like a camera frame.
void texturedYuv(int w, int h, cv::Mat& y, cv::Mat& u, cv::Mat& v) {
  // Luma stays within 16 to 235, since the remainder of 220 is at most 219.
  y.create(h, w, CV_8U);
  u.create((h + 1) / 2, (w + 1) / 2, CV_8U);
  v.create((h + 1) / 2, (w + 1) / 2, CV_8U);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c)
      y.at<uchar>(r, c) = uchar(16 + (c * 7 + r * 3 + (c * r) % 23) % 220);
  }
  for (int r = 0; r < u.rows; ++r) {
    for (int c = 0; c < u.cols; ++c) {
      // U stays within 60 to 195 and V within 70 to 189. The two use different strides, so swapped
      // chroma planes would show up as wrong colours.
      u.at<uchar>(r, c) = uchar(60 + (c * 5 + r) % 136);
      v.at<uchar>(r, c) = uchar(70 + (c + r * 3) % 120);
    }
  }
}

TEST(OpenclColor, KnownValuesInEveryDirection) {
  const int w = 32, h = 16;
  struct Case {
    // The expected grey differs per decoder because of the rounding. With the usual luma scale of
    // 1.164, (235 - 16) * 1.164 is about 254.9, which gives 255 when rounded and 254 when
    // truncated.
    uchar y, expectNv12, expectI420;
  };
  for (const Case& c : {Case{16, 0, 0}, Case{235, 255, 254}}) {
    Nv12 nv(w, h, w);
    std::fill(nv.y.begin(), nv.y.end(), c.y);
    // Chroma 128 is neutral, so B, G and R all come out equal and one expected number can stand
    // for the whole image.
    std::fill(nv.uv.begin(), nv.uv.end(), 128);
    cv::UMat bgr;
    // The argument order is width, pitch, height. The output starts empty, so the call has to
    // allocate it, and the size check below covers that.
    ASSERT_EQ(openclYUV420spToBGR(nv.y.data(), nv.uv.data(), bgr, w, w, h, PLATFORM_HOST), 0);
    ASSERT_EQ(bgr.size(), cv::Size(w, h));
    EXPECT_EQ(test::maxDiff(down(bgr), c.expectNv12), 0) << int(c.y);

    I420 p(w, h, w, w / 2);
    std::fill(p.y.begin(), p.y.end(), c.y);
    std::fill(p.u.begin(), p.u.end(), 128);
    std::fill(p.v.begin(), p.v.end(), 128);
    cv::UMat bgr2;
    ASSERT_EQ(openclYUV420PToBGR(p.y.data(), p.u.data(), p.v.data(), bgr2, w, p.pitches, h,
                                 PLATFORM_HOST),
              0);
    EXPECT_EQ(test::maxDiff(down(bgr2), c.expectI420), 0) << int(c.y);
  }

  const cv::UMat black = up(cv::Mat::zeros(h, w, CV_8UC3));
  Nv12 nv(w, h, w);
  ASSERT_EQ(openclBGRToYUV420sp(black, nv.y.data(), nv.uv.data(), w, w, h, PLATFORM_HOST), 0);
  // With pitch equal to width there is no padding, so every byte must have been written. A sample
  // the encoder missed would still be 0xA5 and lower the count.
  EXPECT_EQ(std::count(nv.y.begin(), nv.y.end(), 16), long(nv.y.size()));
  EXPECT_EQ(std::count(nv.uv.begin(), nv.uv.end(), 128), long(nv.uv.size()));
  I420 p(w, h, w, w / 2);
  ASSERT_EQ(
      openclBGRToYUV420P(black, p.y.data(), p.u.data(), p.v.data(), w, p.pitches, h, PLATFORM_HOST),
      0);
  EXPECT_EQ(std::count(p.y.begin(), p.y.end(), 16), long(p.y.size()));
  EXPECT_EQ(std::count(p.u.begin(), p.u.end(), 128), long(p.u.size()));
  EXPECT_EQ(std::count(p.v.begin(), p.v.end(), 128), long(p.v.size()));
}

TEST(OpenclColor, DecodersFollowCvtColorOnAPaddedFrame) {
  // Neither side is a multiple of 16, and the chroma planes are 359 x 239, odd both ways. Each
  // luma row ends in 50 padding bytes and each I420 chroma row in 25.
  const int w = 718, h = 478, pitch = 768;
  cv::Mat y, u, v;
  texturedYuv(w, h, y, u, v);

  // OpenCV's layouts: packed planes stacked in one image.
  cv::Mat i420(h * 3 / 2, w, CV_8U), nv12(h * 3 / 2, w, CV_8U);
  y.copyTo(i420.rowRange(0, h));
  y.copyTo(nv12.rowRange(0, h));
  cv::Mat uvPlane(h / 2, w, CV_8U);
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      // NV12 puts U first in each pair. Swapping the two would give the other common layout, and
      // the reference would no longer match.
      uvPlane.at<uchar>(r, 2 * c) = u.at<uchar>(r, c);
      uvPlane.at<uchar>(r, 2 * c + 1) = v.at<uchar>(r, c);
    }
  }
  uvPlane.copyTo(nv12.rowRange(h, h * 3 / 2));
  // The planes are copied as plain bytes because they do not line up with the rows of the stacked
  // image. U takes 359 * 239 = 85801 bytes, which is 119.5 rows of 718, so V starts in the middle
  // of a row. The copy needs u and v to be continuous, which create() ensures.
  std::memcpy(i420.ptr(h), u.data, u.total());
  std::memcpy(i420.ptr(h) + u.total(), v.data, v.total());
  cv::Mat fromNv12, fromI420;
  cv::cvtColor(nv12, fromNv12, cv::COLOR_YUV2BGR_NV12);
  cv::cvtColor(i420, fromI420, cv::COLOR_YUV2BGR_I420);

  Nv12 nv(w, h, pitch);
  fillNv12(nv, y, uvPlane);
  cv::UMat bgr;
  ASSERT_EQ(openclYUV420spToBGR(nv.y.data(), nv.uv.data(), bgr, w, pitch, h, PLATFORM_HOST), 0);
  // NORM_INF is the largest difference over all pixels and channels, so a single wrong pixel, for
  // example one decoded from padding, is enough to fail.
  EXPECT_LE(cv::norm(down(bgr), fromNv12, cv::NORM_INF), 2);

  I420 p(w, h, pitch, pitch / 2);
  for (int r = 0; r < h; ++r) std::copy_n(y.ptr(r), w, &p.y[size_t(r) * pitch]);
  for (int r = 0; r < u.rows; ++r) {
    // Each chroma row has 359 samples but starts 384 bytes after the one before it.
    std::copy_n(u.ptr(r), u.cols, &p.u[size_t(r) * p.pitches[1]]);
    std::copy_n(v.ptr(r), v.cols, &p.v[size_t(r) * p.pitches[2]]);
  }
  cv::UMat bgr2;
  ASSERT_EQ(
      openclYUV420PToBGR(p.y.data(), p.u.data(), p.v.data(), bgr2, w, p.pitches, h, PLATFORM_HOST),
      0);
  EXPECT_LE(cv::norm(down(bgr2), fromI420, cv::NORM_INF), 2);
}

TEST(OpenclColor, EncodersKeepPaddingAndRoundTrip) {
  const int w = 718, h = 478, pitch = 768;
  const cv::Mat src = texturedBgr(w, h);
  const cv::UMat bgr = up(src);

  Nv12 nv(w, h, pitch);
  ASSERT_EQ(openclBGRToYUV420sp(bgr, nv.y.data(), nv.uv.data(), w, pitch, h, PLATFORM_HOST), 0);
  I420 p(w, h, pitch, pitch / 2);
  ASSERT_EQ(
      openclBGRToYUV420P(bgr, p.y.data(), p.u.data(), p.v.data(), w, p.pitches, h, PLATFORM_HOST),
      0);
  for (int r = 0; r < h; ++r) {
    // Columns 718 to 767 still hold the constructor's fill, unless the encoder wrote whole pitches
    // or rounded the width up to its group size.
    for (int c = w; c < pitch; ++c) ASSERT_EQ(nv.y[size_t(r) * pitch + c], 0xA5) << r << "," << c;
  }
  for (int r = 0; r < h / 2; ++r) {
    for (int c = w; c < pitch; ++c) ASSERT_EQ(nv.uv[size_t(r) * pitch + c], 0xA5);
    // The planar chroma padding starts at sample 359 and ends before 384, half the NV12 pitch.
    for (int c = (w + 1) / 2; c < pitch / 2; ++c) {
      ASSERT_EQ(p.u[size_t(r) * p.pitches[1] + c], 0xA5);
      ASSERT_EQ(p.v[size_t(r) * p.pitches[2] + c], 0xA5);
    }
  }
  // Both encoders write the same samples.
  for (int r = 0; r < h / 2; ++r) {
    for (int c = 0; c < w / 2; ++c) {
      // Pair c of the interleaved row must equal sample c of the U and V rows. As the chroma
      // agrees, the round trip below only needs to decode the NV12 frame.
      ASSERT_EQ(nv.uv[size_t(r) * pitch + 2 * c], p.u[size_t(r) * p.pitches[1] + c]);
      ASSERT_EQ(nv.uv[size_t(r) * pitch + 2 * c + 1], p.v[size_t(r) * p.pitches[2] + c]);
    }
  }
  // Back to BGR: the smooth image survives within the subsampling and rounding.
  cv::UMat back;
  ASSERT_EQ(openclYUV420spToBGR(nv.y.data(), nv.uv.data(), back, w, pitch, h, PLATFORM_HOST), 0);
  cv::Mat diff;
  cv::absdiff(down(back), src, diff);
  // cv::mean averages each channel on its own, so index 0 bounds the blue channel. The limit of 8
  // on the next line covers all three channels.
  EXPECT_LE(cv::mean(diff)[0], 2.0);
  EXPECT_LE(cv::norm(diff, cv::NORM_INF), 8);
}

TEST(OpenclColor, ChromaComesFromEvenPixelsOnlyAndOddHeightsHaveTheirLastChromaRow) {
  const int w = 64, h = 479;  // 240 chroma rows
  cv::Mat src = texturedBgr(w, h);
  // Chroma row 239 belongs to image rows 478 and 479, but 479 does not exist. Giving row 478 one
  // flat colour makes the expected chroma easy to work out.
  src.row(h - 1).setTo(cv::Scalar(200, 10, 40));
  Nv12 a(w, h, w);
  // One spare chroma row after the plane shows nothing is written past row 239.
  a.uv.resize(a.uv.size() + w, 0xA5);
  ASSERT_EQ(a.uv.size(), size_t(241) * w);
  ASSERT_EQ(openclBGRToYUV420sp(up(src), a.y.data(), a.uv.data(), w, w, h, PLATFORM_HOST), 0);
  for (int c = 0; c < w; ++c) ASSERT_EQ(a.uv[size_t(240) * w + c], 0xA5);
  // Row 239's chroma is the last image row's colour (B 200, G 10, R 40).
  const int u = int(-0.1479988098f * 40 - 0.2909994125f * 10 + 0.438999176f * 200 + 0.5f + 128.0f);
  // For this colour the sum is -5.92 - 2.91 + 87.80 + 128.5 = 207.47, so u is 207. The byte
  // compared is the U of the first pair in the last chroma row.
  EXPECT_NEAR(a.uv[size_t(239) * w], u, 1);

  cv::Mat odd = src.clone();
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      // Every pixel with an odd row or column is changed, and only the top left pixel of each 2 x
      // 2 block survives. An encoder that averaged the block would give different chroma for the
      // two images.
      if (r % 2 == 1 || c % 2 == 1) odd.at<cv::Vec3b>(r, c) = cv::Vec3b(255 - r % 256, 0, c);
    }
  }
  Nv12 b(w, h, w);
  // The buffer gets the same spare row as a.uv, so the vectors can be compared whole.
  b.uv.resize(a.uv.size(), 0xA5);
  ASSERT_EQ(openclBGRToYUV420sp(up(odd), b.y.data(), b.uv.data(), w, w, h, PLATFORM_HOST), 0);
  EXPECT_EQ(a.uv, b.uv);
  // Luma is taken from every pixel, so it has to differ. This shows that the equal chroma does not
  // come from two equal inputs.
  EXPECT_NE(a.y, b.y);

  I420 pa(w, h, w, w / 2), pb(w, h, w, w / 2);
  ASSERT_EQ(pa.u.size(), size_t(240) * (w / 2));
  ASSERT_EQ(openclBGRToYUV420P(up(src), pa.y.data(), pa.u.data(), pa.v.data(), w, pa.pitches, h,
                               PLATFORM_HOST),
            0);
  ASSERT_EQ(openclBGRToYUV420P(up(odd), pb.y.data(), pb.u.data(), pb.v.data(), w, pb.pitches, h,
                               PLATFORM_HOST),
            0);
  EXPECT_EQ(pa.u, pb.u);
  EXPECT_EQ(pa.v, pb.v);
  // The planar row is w / 2 = 32 samples long, so the last chroma row starts at 239 * 32.
  EXPECT_NEAR(pa.u[size_t(239) * (w / 2)], u, 1);
}

TEST(OpenclColor, DeviceHandlesGiveTheHostPathsBytes) {
  const int w = 96, h = 34, pitch = 128;
  const cv::Mat src = texturedBgr(w, h);
  const cv::UMat bgr = up(src);
  Nv12 host(w, h, pitch);
  ASSERT_EQ(openclBGRToYUV420sp(bgr, host.y.data(), host.uv.data(), w, pitch, h, PLATFORM_HOST), 0);

  // Device planes with the same pitch, filled with the padding byte first.
  cv::UMat dy = up(cv::Mat(h, pitch, CV_8U, cv::Scalar(0xA5)));
  // The device planes are as wide as the pitch, so their padding takes part in the byte
  // comparisons below. It has to start with the same fill as the host planes.
  cv::UMat duv = up(cv::Mat((h + 1) / 2, pitch, CV_8U, cv::Scalar(0xA5)));
  // The same pointer parameters serve both platforms. With PLATFORM_DEVICE they carry the OpenCL
  // buffer handle of a UMat, cast to a byte pointer, and must not be dereferenced on the host.
  ASSERT_EQ(openclBGRToYUV420sp(bgr, static_cast<unsigned char*>(dy.handle(cv::ACCESS_RW)),
                                static_cast<unsigned char*>(duv.handle(cv::ACCESS_RW)), w, pitch, h,
                                PLATFORM_DEVICE),
            0);
  const cv::Mat gotY = down(dy), gotUV = down(duv);
  EXPECT_EQ(0, std::memcmp(gotY.data, host.y.data(), host.y.size()));
  EXPECT_EQ(0, std::memcmp(gotUV.data, host.uv.data(), host.uv.size()));

  cv::UMat fromHost, fromDevice;
  ASSERT_EQ(
      openclYUV420spToBGR(host.y.data(), host.uv.data(), fromHost, w, pitch, h, PLATFORM_HOST), 0);
  // The input is what the device encoder wrote above. As those bytes equal the host planes, any
  // difference in the images comes from the decoder's device path.
  ASSERT_EQ(openclYUV420spToBGR(static_cast<unsigned char*>(dy.handle(cv::ACCESS_READ)),
                                static_cast<unsigned char*>(duv.handle(cv::ACCESS_READ)),
                                fromDevice, w, pitch, h, PLATFORM_DEVICE),
            0);
  EXPECT_EQ(cv::norm(down(fromHost), down(fromDevice), cv::NORM_INF), 0);

  I420 hp(w, h, pitch, pitch / 2);
  ASSERT_EQ(openclBGRToYUV420P(bgr, hp.y.data(), hp.u.data(), hp.v.data(), w, hp.pitches, h,
                               PLATFORM_HOST),
            0);
  cv::UMat py = up(cv::Mat(h, pitch, CV_8U, cv::Scalar(0xA5)));
  cv::UMat pu = up(cv::Mat((h + 1) / 2, pitch / 2, CV_8U, cv::Scalar(0xA5)));
  cv::UMat pv = up(cv::Mat((h + 1) / 2, pitch / 2, CV_8U, cv::Scalar(0xA5)));
  // Write access matters here: OpenCV then marks a host copy of the UMat as out of date, so a
  // later download fetches the device's bytes. The handle still belongs to the UMat, which must
  // outlive the call.
  auto handle = [](cv::UMat& m) { return static_cast<unsigned char*>(m.handle(cv::ACCESS_RW)); };
  ASSERT_EQ(openclBGRToYUV420P(bgr, handle(py), handle(pu), handle(pv), w, hp.pitches, h,
                               PLATFORM_DEVICE),
            0);
  EXPECT_EQ(0, std::memcmp(down(py).data, hp.y.data(), hp.y.size()));
  EXPECT_EQ(0, std::memcmp(down(pu).data, hp.u.data(), hp.u.size()));
  EXPECT_EQ(0, std::memcmp(down(pv).data, hp.v.data(), hp.v.size()));
  cv::UMat planarHost, planarDevice;
  ASSERT_EQ(openclYUV420PToBGR(hp.y.data(), hp.u.data(), hp.v.data(), planarHost, w, hp.pitches, h,
                               PLATFORM_HOST),
            0);
  ASSERT_EQ(openclYUV420PToBGR(handle(py), handle(pu), handle(pv), planarDevice, w, hp.pitches, h,
                               PLATFORM_DEVICE),
            0);
  EXPECT_EQ(cv::norm(down(planarHost), down(planarDevice), cv::NORM_INF), 0);

  // Brightness: saturate(Y * alpha + beta) with the fraction dropped, both paths alike.
  std::vector<unsigned char> luma = host.y;
  // The adjustment works in place. It runs on a copy so that host.y keeps the original luma for
  // the expected values below.
  ASSERT_EQ(openclAdjustBrightness(luma.data(), w, pitch, h, 1.5f, -20, PLATFORM_HOST), 0);
  // dy still holds the encoder's output, already shown equal to host.y, so both paths start from
  // the same bytes.
  ASSERT_EQ(openclAdjustBrightness(handle(dy), w, pitch, h, 1.5f, -20, PLATFORM_DEVICE), 0);
  EXPECT_EQ(0, std::memcmp(down(dy).data, luma.data(), luma.size()));
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < pitch; ++c) {
      const size_t i = size_t(r) * pitch + c;
      const float scaled = host.y[i] * 1.5f - 20;
      // Padding keeps its value. Within the picture, Y 101 gives 131.5 and is stored as 131, Y 10
      // gives -5 and is stored as 0, and Y 200 gives 280 and is stored as 255.
      const int expect = c >= w ? host.y[i] : scaled < 0 ? 0 : scaled > 255 ? 255 : int(scaled);
      ASSERT_EQ(luma[i], expect) << r << "," << c;
    }
  }
}

TEST(OpenclColor, OtherPlatformsAndUnusableImagesTouchNothing) {
  const int w = 64, h = 32;
  const cv::UMat bgr = up(texturedBgr(w, h));
  Nv12 nv(w, h, w);
  I420 p(w, h, w, w / 2);
  const Nv12 nvBefore = nv;
  const I420 pBefore = p;
  // For a platform value that is neither host nor device the calls return 0, so success alone does
  // not mean that anything was converted.
  const PLATFORM other = PLATFORM(2);
  EXPECT_EQ(openclBGRToYUV420sp(bgr, nv.y.data(), nv.uv.data(), w, w, h, other), 0);
  EXPECT_EQ(openclBGRToYUV420P(bgr, p.y.data(), p.u.data(), p.v.data(), w, p.pitches, h, other), 0);
  EXPECT_EQ(openclAdjustBrightness(nv.y.data(), w, w, h, 2.0f, 5, other), 0);
  cv::UMat made;
  EXPECT_EQ(openclYUV420spToBGR(nv.y.data(), nv.uv.data(), made, w, w, h, other), 0);
  EXPECT_EQ(made.size(), cv::Size(w, h));  // allocated, zero-filled, not converted
  // countNonZero accepts one channel only, hence the reshape.
  EXPECT_EQ(cv::countNonZero(down(made).reshape(1)), 0);
  EXPECT_EQ(nv.y, nvBefore.y);
  EXPECT_EQ(nv.uv, nvBefore.uv);
  EXPECT_EQ(p.y, pBefore.y);
  EXPECT_EQ(p.u, pBefore.u);

  // A BGR image the kernels would overrun or misread is refused.
  const cv::UMat wide = up(texturedBgr(w + 8, h));
  // The size and type are right, but rows start 72 pixels apart instead of 64. A kernel that takes
  // rows as packed would read each one further out of place.
  const cv::UMat window = wide(cv::Rect(4, 0, w, h));  // not continuous
  const cv::UMat grey = up(cv::Mat(h, w, CV_8UC1, cv::Scalar(9)));
  // Each image breaks one condition: wide has 72 columns instead of 64, window has gaps between
  // its rows, and grey has one channel instead of three.
  for (const cv::UMat* bad : {&wide, &window, &grey}) {
    int nv12 = 0, i420 = 0;
    const std::string log = test::capturedLog([&] {
      nv12 = openclBGRToYUV420sp(*bad, nv.y.data(), nv.uv.data(), w, w, h, PLATFORM_HOST);
      i420 = openclBGRToYUV420P(*bad, p.y.data(), p.u.data(), p.v.data(), w, p.pitches, h,
                                PLATFORM_HOST);
    });
    EXPECT_EQ(nv12, -1);
    EXPECT_EQ(i420, -1);
    EXPECT_NE(log.find("ERROR"), std::string::npos);
  }
  EXPECT_EQ(nv.y, nvBefore.y);
  EXPECT_EQ(p.y, pBefore.y);
  // An output that already exists with the wrong size, 16 rows instead of 32, must be refused, not
  // reallocated. The fill of 7 shows at the end that it was not written.
  cv::UMat small = up(cv::Mat(h / 2, w, CV_8UC3, cv::Scalar::all(7)));
  int nv12 = 0, i420 = 0;
  test::capturedLog([&] {
    nv12 = openclYUV420spToBGR(nv.y.data(), nv.uv.data(), small, w, w, h, PLATFORM_HOST);
    i420 = openclYUV420PToBGR(p.y.data(), p.u.data(), p.v.data(), small, w, p.pitches, h,
                              PLATFORM_HOST);
  });
  EXPECT_EQ(nv12, -1);
  EXPECT_EQ(i420, -1);
  EXPECT_EQ(test::maxDiff(down(small), 7), 0);
}

}  // namespace
}  // namespace vlq

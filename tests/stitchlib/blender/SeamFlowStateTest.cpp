// A seam's flow keeps what it derived from the last frame's strips for the
// next frame; whatever it was given before, a frame's flows must be those of
// a flow that keeps nothing.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "../flow/FlowTestImages.h"
#include "SeamlessBlender/SeamFlow.h"
#include "WorkerPool.h"

namespace {

struct Flows {
  cv::Mat ltor, rtol;
};

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Strips of a seam: the right one is the left shifted, as two lenses see it.
struct Strips {
  cv::Mat left, right;
};
Strips strips(cv::Size size, uint64_t seed) {
  const flow_test::ShiftedPair pair = flow_test::shiftedPair(size, 3, seed);
  return {pair.I0, pair.I1};
}

// What a flow without kept state gives for a frame.
Flows fresh(const Strips& now, const Strips& before, const Flows& prior) {
  Strips n{now.left.clone(), now.right.clone()};
  Strips b{before.left.clone(), before.right.clone()};
  Flows out;
  vlq::seam_flow::compute(n.left, n.right, out.ltor, out.rtol, b.left, b.right, prior.ltor,
                          prior.rtol);
  return out;
}

Flows frame(vlq::SeamFlow& seam, const Strips& now, const Strips& before, const Flows& prior,
            vlq::WorkerPool* pool) {
  Strips n{now.left.clone(), now.right.clone()};
  Strips b{before.left.clone(), before.right.clone()};
  Flows out;
  seam.compute(n.left, n.right, out.ltor, out.rtol, b.left, b.right, prior.ltor, prior.rtol,
               pool);
  return out;
}

Flows still(vlq::SeamFlow& seam, const Strips& s, vlq::WorkerPool* pool) {
  Strips n{s.left.clone(), s.right.clone()};
  Flows out;
  seam.compute(n.left, n.right, out.ltor, out.rtol, pool);
  return out;
}

TEST(SeamFlowState, FramesEqualAFlowThatKeepsNothing) {
  const cv::Size size(64, 96), other(56, 80);
  const Strips a = strips(size, 1), b = strips(size, 2), c = strips(size, 3);
  const Strips small = strips(other, 4), small2 = strips(other, 5);
  vlq::WorkerPool pool(3);

  struct Case {
    std::string name;
    bool reset;          // reset() between the first call and the frame
    const Strips* first;  // a still first
    const Strips* now;
    const Strips* before;  // the frame's previous strips
  };
  const std::vector<Case> cases = {
      {"previous strips are the last call's", false, &a, &b, &a},
      {"previous strips are others of the same size", false, &a, &b, &c},
      {"previous strips of another size than the last call's", false, &a, &small2, &small},
      {"reset, then the last call's strips", true, &a, &b, &a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (vlq::WorkerPool* p : {static_cast<vlq::WorkerPool*>(nullptr), &pool}) {
      vlq::SeamFlow seam;
      const Flows prior = still(seam, *k.first, p);
      if (k.reset) seam.reset();
      // The prior flows must have the previous strips' size.
      Flows priorNow = prior;
      if (k.before->left.size() != prior.ltor.size()) priorNow = fresh(*k.before, *k.before, {});
      const Flows got = frame(seam, *k.now, *k.before, priorNow, p);
      const Flows want = fresh(*k.now, *k.before, priorNow);
      EXPECT_TRUE(sameBytes(got.ltor, want.ltor));
      EXPECT_TRUE(sameBytes(got.rtol, want.rtol));
      // And a second frame from there, its previous strips the frame's own.
      const Flows next = frame(seam, c.left.size() == k.now->left.size() ? c : small,
                               *k.now, got, p);
      const Flows nextWant =
          fresh(c.left.size() == k.now->left.size() ? c : small, *k.now, got);
      EXPECT_TRUE(sameBytes(next.ltor, nextWant.ltor));
      EXPECT_TRUE(sameBytes(next.rtol, nextWant.rtol));
    }
  }
}

}  // namespace

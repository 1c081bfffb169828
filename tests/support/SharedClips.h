#pragma once
// Fisheye clips of the generated scene turning, rendered once per build tree
// and shared by every test process that asks for the same set: ctest runs
// test cases as separate processes, several at a time, so the first one
// renders under a file lock and the others wait and reuse the result.

#include <string>

namespace halvo_test {

struct ClipSet {
  int frames = 60;
  int fps = 30;
  int size = 512;          // fisheye width and height
  double yawStep = 1.0;    // degrees the scene turns per frame
  int sceneWidth = 1024;   // of the generated equirectangular scene
  bool audio = true;       // a sine in AAC on lens 0
};

// The folder holding lens_0.mp4 ... lens_5.mp4 and scene.png of that set
// (and offset.txt, the rig's offset string). Throws std::runtime_error when the
// tools fail.
std::string sharedClips(const ClipSet& set);

// The six-lens ring offset the clips are rendered with.
std::string clipOffset(int size);

}  // namespace halvo_test

// Draws straight onto the root window of an X display, for tests and
// benchmarks that need known or moving screen content. What is drawn stays
// in the server's frame buffer after the painter is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tuvra::test {

class RootPainter {
 public:
  // Throws when the display cannot be opened.
  explicit RootPainter(const std::string& display);
  ~RootPainter();
  RootPainter(const RootPainter&) = delete;
  RootPainter& operator=(const RootPainter&) = delete;

  // rgb: 0xRRGGBB on a 24-bit TrueColor root.
  void fill(int x, int y, int width, int height, std::uint32_t rgb);
  // Waits until the server has done everything sent so far.
  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A child process that repaints parts of a width × height screen 250 times a
// second, so that every grab sees new content: random boxes all over the
// screen and a band that sweeps across it. Stopped on destruction (and when
// this process ends).
class ScreenAnimator {
 public:
  ScreenAnimator(const std::string& display, int width, int height);
  ~ScreenAnimator();
  ScreenAnimator(const ScreenAnimator&) = delete;
  ScreenAnimator& operator=(const ScreenAnimator&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace tuvra::test

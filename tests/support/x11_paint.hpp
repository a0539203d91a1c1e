// Draws straight onto the root window of an X display, for tests and
// benchmarks that need known or moving screen content. What is drawn stays
// in the server's frame buffer after the painter is gone.
#pragma once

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

}  // namespace tuvra::test

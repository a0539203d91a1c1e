// The X11 screen: the monitors RandR 1.5 reports and grabs of a rectangle of
// the root window, either through a MIT-SHM segment or a plain GetImage.
// Every call opens its own XCB connection to $DISPLAY; X errors come back as
// error texts and never end the process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace tuvra::platform {

struct ScreenMonitor {
  std::string name;  // empty when the name atom cannot be read
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Active monitors in the server's order.
std::expected<std::vector<ScreenMonitor>, std::string> x11_active_monitors();

// Byte order of one grabbed pixel in memory.
enum class PixelOrder { Bgra, Rgba };

class ScreenGrab {
 public:
  enum class Method { SharedMemory, GetImage };

  // Connects and checks the root window's pixel format (32 bits per pixel,
  // least significant byte first, 8-bit channels). For SharedMemory it also
  // checks the extension.
  static std::expected<std::unique_ptr<ScreenGrab>, std::string> open(Method method, std::int32_t x,
                                                                      std::int32_t y, std::uint32_t width,
                                                                      std::uint32_t height);
  ~ScreenGrab();
  ScreenGrab(const ScreenGrab&) = delete;
  ScreenGrab& operator=(const ScreenGrab&) = delete;

  // SharedMemory: creates the segment, has the server attach it and removes
  // its id at once, so it cannot outlive both processes. GetImage: nothing.
  std::expected<void, std::string> start();

  // Replaces out with width × height × 4 bytes in the order of order().
  std::expected<void, std::string> grab(std::vector<std::uint8_t>& out);

  PixelOrder order() const;
  Method method() const;

 private:
  struct Impl;
  explicit ScreenGrab(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tuvra::platform

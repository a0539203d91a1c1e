// Where a session soak (session_soak.hpp) runs: its network namespace, its
// screen and probe window, the brake on the input controllers' release, and
// the driver with its browser.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/adhoc_driver.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_paint.hpp"
#include "support/x11_probe.hpp"
#include "support/xvfb.hpp"

namespace tuvra::test {

// The machine a soak runs on: the program's allocator setting, a network
// namespace of this process with a veth pair, an Xvfb screen with two
// monitors of different heights and moving content, a probe window over a
// strip at the bottom of both monitors, a private download folder, input
// controllers whose release the soak can slow down, and the driver with its
// browser.
class SoakRig {
 public:
  // Enters the namespace first: call before this process starts any thread.
  static std::expected<std::unique_ptr<SoakRig>, std::string> create(int width, int height);
  ~SoakRig();
  AdhocDriver& driver() { return *driver_; }
  const std::string& display() const { return xvfb_->display(); }
  ProbeWindow& probe() { return *probe_; }
  // The monitors as list_monitors numbers them (0 and 1).
  const ProbeRect& monitor(int index) const { return monitors_[index]; }
  // Where the probe window takes the clicks, in root pixels.
  const ProbeRect& strip() const { return strip_; }
  // Where the soak keeps the files it sends.
  const std::filesystem::path& files_dir() const { return files_dir_.path(); }
  // Every input controller made so far takes `delay` to let go of its
  // display connection when it is dropped; later ones do not.
  void slow_release_of_current_controllers(std::chrono::milliseconds delay);

  struct ReleaseBrake;

 private:
  SoakRig() = default;
  std::shared_ptr<ReleaseBrake> brake_;
  TempDir config_dir_{"tuvra-soak-config"};
  TempDir files_dir_{"tuvra-soak-files"};
  std::array<ProbeRect, 2> monitors_{};
  ProbeRect strip_{};
  std::optional<Xvfb> xvfb_;
  std::optional<ScreenAnimator> animator_;
  std::optional<ProbeWindow> probe_;
  std::unique_ptr<AdhocDriver> driver_;
};

}  // namespace tuvra::test

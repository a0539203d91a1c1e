#include "support/soak_rig.hpp"

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/run.hpp"
#include "input/controller.hpp"
#include "platform/x11_input.hpp"
#include "support/netns.hpp"

namespace tuvra::test {

// Numbers every input controller's engine as it is made; engines made up to
// a mark are slow to close.
struct SoakRig::ReleaseBrake {
  std::mutex mutex;
  std::uint64_t made = 0;
  std::uint64_t slow_up_to = 0;
  std::chrono::milliseconds delay{0};

  std::chrono::milliseconds delay_for(std::uint64_t number) {
    std::lock_guard lock(mutex);
    return number <= slow_up_to ? delay : std::chrono::milliseconds(0);
  }
};

namespace {

// The X11 engine, with a closing that takes as long as the brake says: the
// controller lets go of its display connection last, on the thread that
// drops it, so its whole release is that much slower.
class BrakedEngine final : public InputEngine {
 public:
  BrakedEngine(std::unique_ptr<InputEngine> inner, std::shared_ptr<SoakRig::ReleaseBrake> brake)
      : inner_(std::move(inner)), brake_(std::move(brake)) {
    std::lock_guard lock(brake_->mutex);
    number_ = ++brake_->made;
  }
  ~BrakedEngine() override { std::this_thread::sleep_for(brake_->delay_for(number_)); }

  InjectResult move_to(std::int32_t x, std::int32_t y) override { return inner_->move_to(x, y); }
  InjectResult button(platform::Button b, bool pressed) override { return inner_->button(b, pressed); }
  InjectResult wheel(WheelAxis axis, std::int32_t notches) override { return inner_->wheel(axis, notches); }
  InjectResult key(const platform::ComponentKey& k, bool pressed) override { return inner_->key(k, pressed); }
  InjectResult text(std::string_view utf8) override { return inner_->text(utf8); }
  void restore_keymap() override { inner_->restore_keymap(); }

 private:
  std::unique_ptr<InputEngine> inner_;
  std::shared_ptr<SoakRig::ReleaseBrake> brake_;
  std::uint64_t number_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<SoakRig>, std::string> SoakRig::create(int width, int height) {
  // As the program does at its start: without it glibc's many arenas make
  // resident memory climb from session to session.
  limit_malloc_arenas();
  if (auto r = enter_veth_netns("10.77.0.1/24", "10.77.0.2/24"); !r)
    return std::unexpected("cannot make the network namespace: " + r.error());
  std::unique_ptr<SoakRig> rig(new SoakRig());
  // Received files go to a folder of the run's own.
  ::setenv("XDG_CONFIG_HOME", rig->config_dir_.path().c_str(), 1);
  std::ofstream(rig->config_dir_.path() / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << (rig->files_dir_.path() / "Downloads").string() << "\"\n";
  // Two monitors of different heights, so that the video's size tells them
  // apart, and a strip at the bottom of the lower one that lies in both.
  const int half = width / 2;
  rig->monitors_ = {ProbeRect{0, 0, half, height}, ProbeRect{half, 0, width - half, (height * 2 / 3) & ~1}};
  rig->strip_ = ProbeRect{0, rig->monitors_[1].height - 70, width, 50};
  try {
    rig->xvfb_.emplace(Xvfb::Options{.width = width, .height = height, .depth = 24, .extra_args = {"-br"}});
    rig->xvfb_->export_display();
    for (int i = 0; i < 2; ++i) {
      const ProbeRect& m = rig->monitors_[i];
      rig->xvfb_->add_monitor(i == 0 ? "left" : "right", m.width, m.height, m.x, m.y);
    }
    rig->animator_.emplace(rig->xvfb_->display(), width, height);
    rig->probe_.emplace(rig->xvfb_->display(), rig->strip_);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start the screen: ") + e.what());
  }
  rig->brake_ = std::make_shared<ReleaseBrake>();
  InputControllerDefaults defaults;
  defaults.engine_factory = [brake =
                                 rig->brake_]() -> std::expected<std::unique_ptr<InputEngine>, std::string> {
    auto engine = platform::open_x11_input_engine();
    if (!engine) return std::unexpected(engine.error());
    return std::make_unique<BrakedEngine>(std::move(*engine), brake);
  };
  // No screen helper here: each command is injected by the controller itself.
  defaults.helper.socket_path = (rig->files_dir_.path() / "no-helper").string();
  set_input_controller_defaults(std::move(defaults));
  auto driver = AdhocDriver::create();
  if (!driver) return std::unexpected("cannot start the viewer: " + driver.error());
  rig->driver_ = std::move(*driver);
  return rig;
}

SoakRig::~SoakRig() {
  driver_.reset();
  set_input_controller_defaults({});
}

void SoakRig::slow_release_of_current_controllers(std::chrono::milliseconds delay) {
  std::lock_guard lock(brake_->mutex);
  brake_->slow_up_to = brake_->made;
  brake_->delay = delay;
}

}  // namespace tuvra::test

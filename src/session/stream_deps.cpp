/*
 * Supplies the production streaming dependencies and a bounded way to make an encoder off the
 * runtime. real() wires the capture start, the process's spare encoder and the helper-backed input
 * controller. new_encoder_off_runtime runs deps.new_encoder within deps.limits.encoder and turns a
 * timeout into an error.
 */
#include "session/stream_deps.hpp"

#include <fmt/format.h>

#include "media/spare_encoder.hpp"
#include "rt/bounded_call.hpp"

namespace tuvra {

rt::Task<std::expected<Vp8Encoder, std::string>> new_encoder_off_runtime(const StreamingDeps& deps,
                                                                         std::uint32_t width,
                                                                         std::uint32_t height) {
  // The job has its own maker: the start may give up and go while it runs.
  std::function<std::expected<Vp8Encoder, std::string>()> make = [maker = deps.new_encoder, width, height] {
    // The encoder always starts at kInitialBitrateKbps, whatever the caller will use later.
    return maker(width, height, kInitialBitrateKbps);
  };
  auto made = co_await rt::call_may_hang_within(std::move(make), deps.limits.encoder);
  if (!made) {
    // The limit is stated in whole milliseconds: a 2 s limit reads "within 2000 ms".
    co_return std::unexpected(
        fmt::format("the encoder was not made within {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(deps.limits.encoder).count()));
  }
  // The maker's own result is returned as it is, so an error from the maker passes through with
  // its own message.
  co_return std::move(*made);
}

StreamingDeps StreamingDeps::real() {
  StreamingDeps deps;
  deps.start_capture = [](std::uint32_t monitor_id) { return ScreenCapturer::start(monitor_id); };
  deps.new_encoder = [](std::uint32_t w, std::uint32_t h, std::uint32_t kbps) {
    return process_spare_encoder().take_or_make(w, h, kbps);
  };
  deps.new_input_controller = input_controller_with_helper();
  return deps;
}

}  // namespace tuvra

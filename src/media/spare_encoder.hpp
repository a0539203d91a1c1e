// A VP8 encoder made ahead of the stream start that will ask for it. libvpx
// takes from a fifth of a second to more than a second to set up a full-HD
// encoder (it clears some 50 MiB); made by the start, that time falls between
// the person's click and the first frame. One spare at a time, made on the
// blocking pool and warmed there; a start that asks for another size drops
// it, and one that no start took goes after its lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "media/encoder.hpp"

namespace tuvra {

inline constexpr std::chrono::seconds kSpareEncoderLifetime{120};
// Blank frames a spare encodes before a stream takes it (Vp8Encoder::warm_up).
inline constexpr unsigned kSpareWarmUpFrames = 3;

class SpareEncoder {
 public:
  using Maker = std::function<std::expected<Vp8Encoder, std::string>(
      std::uint32_t width, std::uint32_t height, std::uint32_t kbps)>;
  struct Options {
    Maker make = [](std::uint32_t width, std::uint32_t height, std::uint32_t kbps) {
      return Vp8Encoder::create(width, height, kbps);
    };
    std::chrono::steady_clock::duration lifetime = kSpareEncoderLifetime;
    MonotonicClock clock = steady_clock_source();
  };

  SpareEncoder() : SpareEncoder(Options{}) {}
  explicit SpareEncoder(Options options);

  // Starts making a spare of this size and rate in place of any spare there is.
  void prepare(std::uint32_t width, std::uint32_t height, std::uint32_t kbps);
  // The spare when it has this size and rate, waiting while it is still being
  // made; otherwise a new encoder. Blocking: never call it on a runtime thread.
  std::expected<Vp8Encoder, std::string> take_or_make(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t kbps);

  struct State;

 private:
  // Shared with the jobs and timers that may outlive a call.
  std::shared_ptr<State> state_;
};

// The one the program's stream starts take from.
SpareEncoder& process_spare_encoder();

}  // namespace tuvra

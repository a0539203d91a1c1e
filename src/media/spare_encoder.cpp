/*
 * Keeps at most one encoder made ahead of time for a given size and bitrate. prepare makes and
 * warms it on the blocking pool, take_or_make hands it over or makes a fresh one, and an expiry
 * task drops it once the lifetime has passed. The shared State outlives the SpareEncoder for the
 * jobs that hold it. A generation number, raised by each prepare, lets each job tell whether its
 * slot is still current, and slot encoders are freed after the mutex is released.
 */
#include "media/spare_encoder.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

using Made = std::expected<Vp8Encoder, std::string>;

struct SpareEncoder::State {
  explicit State(Options o) : options(std::move(o)) {}
  const Options options;
  std::mutex mutex;
  std::condition_variable made_cv;
  std::uint64_t generation = 0;
  struct Slot {
    std::uint64_t generation = 0;
    std::uint32_t width = 0, height = 0, kbps = 0;
    std::optional<Made> made;  // empty while it is being made
    SteadyTime made_at;
  };
  std::optional<Slot> slot;
};

namespace {

using State = SpareEncoder::State;

rt::Task<void> expire(std::shared_ptr<State> state, std::uint64_t generation) {
  co_await rt::sleep(state->options.lifetime);
  // Freeing an encoder unmaps tens of MiB: not on a runtime thread.
  rt::post_blocking([state, generation] {
    // Declared before the lock, so the expired encoder is freed after the mutex is released.
    std::optional<State::Slot> expired;
    std::lock_guard lock(state->mutex);
    // If the slot is gone or its generation differs, a later prepare or a take has replaced it,
    // and nothing expires here.
    if (state->slot && state->slot->generation == generation && state->slot->made) {
      expired = std::move(state->slot);
      state->slot.reset();
    }
  });
}

}  // namespace

SpareEncoder::SpareEncoder(Options options) : state_(std::make_shared<State>(std::move(options))) {}

void SpareEncoder::prepare(std::uint32_t width, std::uint32_t height, std::uint32_t kbps) {
  std::uint64_t generation;
  std::optional<State::Slot> replaced;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->generation;
    // The previous slot is moved out and freed on the pool thread rather than under the mutex.
    replaced = std::move(state_->slot);
    state_->slot = State::Slot{generation, width, height, kbps, std::nullopt, {}};
  }
  state_->made_cv.notify_all();
  rt::post_blocking(
      [state = state_, generation, width, height, kbps, replaced = std::move(replaced)]() mutable {
        replaced.reset();
        Made made = state->options.make(width, height, kbps);
        // Warmed here, off the stream's path. An encoder whose warm-up failed
        // still serves (it starts with a keyframe either way).
        if (made) (void)made->warm_up(kSpareWarmUpFrames);
        std::optional<Made> unwanted;
        {
          std::lock_guard lock(state->mutex);
          if (state->slot && state->slot->generation == generation) {
            state->slot->made = std::move(made);
            state->slot->made_at = state->options.clock();
          } else {
            unwanted = std::move(made);
          }
        }
        state->made_cv.notify_all();
        // Expiry is scheduled only for a result stored in the slot, including a failed one.
        if (!unwanted) rt::spawn(expire(state, generation), "spare-encoder-expiry");
      });
}

Made SpareEncoder::take_or_make(std::uint32_t width, std::uint32_t height, std::uint32_t kbps) {
  std::optional<State::Slot> taken, dropped;
  {
    std::unique_lock lock(state_->mutex);
    auto fits = [&](const State::Slot& s) {
      return s.width == width && s.height == height && s.kbps == kbps;
    };
    // Waits only while the slot matches the request and its encoder is still being made. A prepare
    // for other values also ends the wait.
    state_->made_cv.wait(lock, [&] { return !state_->slot || !fits(*state_->slot) || state_->slot->made; });
    if (state_->slot) {
      const State::Slot& s = *state_->slot;
      const bool usable =
          fits(s) && *s.made && state_->options.clock() - s.made_at < state_->options.lifetime;
      (usable ? taken : dropped) = std::move(state_->slot);
      state_->slot.reset();
    }
  }
  dropped.reset();
  if (taken) return std::move(*taken->made);
  return state_->options.make(width, height, kbps);
}

SpareEncoder& process_spare_encoder() {
  // Never destroyed: its jobs may still run while the process exits.
  static SpareEncoder* instance = new SpareEncoder;
  return *instance;
}

}  // namespace tuvra

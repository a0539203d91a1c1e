// A stack that stops answering as a peer is stopped: while armed, every
// pipeline's step from READY to NULL is held until the test lets go. The
// thread that stops the pipeline waits there holding the pipeline's state
// lock, so every later stop of that pipeline waits too. A tracer, the stack's
// way of letting code see every state change, does the holding; once made,
// it stays installed for the rest of the process and lets every stop through
// while not armed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tuvra::test {

class HungStops {
 public:
  // The first call initialises the stack and installs the tracer.
  static HungStops& instance();

  void arm();
  // Stops that begin from now on go through; those held stay held.
  void disarm();
  // Lets every held stop go on, and disarms; arm() holds the next ones again.
  void release_all();

  // Stops held so far, held ones let go, and stops that went through while
  // the hold was not armed; all counted over the process's life.
  int held() const;
  int let_go() const;
  int passed() const;

 private:
  HungStops();
  void hold();
  friend struct HungStopsTracer;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false;
  // Each release_all ends a round; a stop waits for the end of its own.
  std::uint64_t round_ = 0;
  int held_ = 0;
  int let_go_ = 0;
  int passed_ = 0;
};

// Lets the held stops go when the test leaves, also after a failed assertion.
struct ReleaseHungStopsOnExit {
  ~ReleaseHungStopsOnExit() { HungStops::instance().release_all(); }
};

}  // namespace tuvra::test

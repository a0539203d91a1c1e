// One rule for failures in a row (encodes, RTP writes): a run is logged at its
// 1st, 2nd, 3rd and every 10th failure, so a lasting fault shows without
// flooding the log, and the 31st failure in a row ends the stream. A success
// (or a fresh start the caller decides on) begins the count again.
#pragma once

#include <cstdint>

namespace tuvra {

class FailureRun {
 public:
  static constexpr std::uint64_t kEndsAt = 31;

  struct Step {
    std::uint64_t count;  // this failure's place in the run, from 1
    bool worth_logging;
    bool ends_stream;
  };

  Step fail() {
    ++count_;
    return {count_, count_ <= 3 || count_ % 10 == 0, count_ >= kEndsAt};
  }
  void reset() { count_ = 0; }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

}  // namespace tuvra

// The lock-free counters and one-shot flags that the parts of one streaming
// session share: every access is one atomic operation on one field.
#pragma once

#include <atomic>
#include <cstdint>

namespace tuvra {

struct SessionBytesState {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint32_t> target_kbps{0};
  std::atomic<bool> relayed{false};
  std::atomic<bool> peer_connected{false};
  std::atomic<bool> keyframe_requested{false};
};

}  // namespace tuvra

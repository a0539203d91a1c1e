// The lock-free counters and one-shot flags that the parts of one streaming
// session share: every access is one atomic operation on one field, and no
// operation relies on an order between fields.
//
//   bytes_sent          encoded video bytes of the session (RTP writer adds)
//   epoch               session number, advanced by every stream start
//   target_kbps         bitrate target from the viewer's RTCP; 0 = none yet
//   relayed             last connection type: TURN relay (true) or direct
//   peer_connected      one-shot: the connection type became known or changed
//   keyframe_requested  one-shot: the viewer asked for a keyframe
#pragma once

#include <atomic>
#include <cstdint>

namespace tuvra {

struct StreamCountersState {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint32_t> target_kbps{0};
  std::atomic<bool> relayed{false};
  std::atomic<bool> peer_connected{false};
  std::atomic<bool> keyframe_requested{false};

  // A stream starts: counter, relayed flag and target go back to zero; the
  // one-shot requests stay for the next loop to take. Returns the new epoch.
  std::uint64_t begin_session() {
    bytes_sent.store(0);
    relayed.store(false);
    target_kbps.store(0);
    return epoch.fetch_add(1) + 1;
  }

  // A stream ends: takes the counter and the relayed flag. Only relayed bytes
  // are reported, so a direct or never-connected session gives 0.
  std::uint64_t take_relayed_bytes() {
    const std::uint64_t bytes = bytes_sent.exchange(0);
    const bool was_relayed = relayed.exchange(false);
    return was_relayed ? bytes : 0;
  }

  // A new connection type: the flag first, then the request it raises.
  void note_connection_type(bool is_relayed) {
    relayed.store(is_relayed);
    peer_connected.store(true);
  }
};

}  // namespace tuvra

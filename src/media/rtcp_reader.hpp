// The RTCP reader of a stream: the viewer's picture-loss and full-intra
// requests become keyframe requests, its REMB and receiver-report losses a
// bitrate target between 150 and 2500 kbit/s, both handed to the streaming
// loop through StreamCountersState.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "media/rtcp_packets.hpp"
#include "media/stream_counters.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

class RtpSender;

inline constexpr std::uint32_t kMinTargetKbps = 150;
inline constexpr std::uint32_t kMaxTargetKbps = 2500;

struct CongestionState {
  std::optional<std::uint32_t> remb_kbps;
  std::uint32_t current_kbps = 2000;
};

struct RtcpEvent {
  struct KeyframeRequest {
    bool operator==(const KeyframeRequest&) const = default;
  };
  struct Loss {
    std::uint8_t fraction_lost = 0;
    bool operator==(const Loss&) const = default;
  };
  struct Remb {
    float bitrate = 0;  // bits per second
    bool operator==(const Remb&) const = default;
  };
  std::variant<KeyframeRequest, Loss, Remb> value;
  bool operator==(const RtcpEvent&) const = default;
};

std::vector<RtcpEvent> classify_rtcp(const RtcpPacket& packet);

// The congestion state under its mutex, as the reader task owns it.
class Congestion {
 public:
  explicit Congestion(CongestionState start) : state_(start) {}
  // Applies one event: stores the keyframe flag or a changed target into
  // `bytes` and writes the "[congestion]" line for a change.
  void apply(const RtcpEvent& event, StreamCountersState& bytes);
  CongestionState snapshot() const;

 private:
  mutable std::mutex mutex_;
  CongestionState state_;
};

// Runs until reading from the sender fails.
rt::Task<void> rtcp_reader_loop(std::shared_ptr<RtpSender> sender, std::shared_ptr<StreamCountersState> bytes,
                                CongestionState start);
// Starts rtcp_reader_loop detached.
void spawn_rtcp_reader(std::shared_ptr<RtpSender> sender, std::shared_ptr<StreamCountersState> bytes,
                       CongestionState start);

}  // namespace tuvra

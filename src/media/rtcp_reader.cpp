/*
 * Turns decoded RTCP into stream actions. classify_rtcp maps each packet to events, and
 * Congestion::apply folds those events into a bitrate target kept under a mutex, publishing
 * keyframe requests and changed targets through StreamCountersState. rtcp_reader_loop owns one
 * Congestion and feeds it every packet of every batch in order. A REMB value caps the target and
 * is remembered, so later loss-driven increases stay under it.
 */
#include "media/rtcp_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "log/debug_log.hpp"
#include "media/rtp_io.hpp"

namespace tuvra {
namespace {

constexpr double kLowLoss = 0.02;
constexpr double kHighLoss = 0.10;
constexpr double kIncrease = 1.08;

}  // namespace

// Only PLI, FIR, REMB and receiver reports give events. A receiver report gives one loss event per
// block, and every other packet gives none.
std::vector<RtcpEvent> classify_rtcp(const RtcpPacket& packet) {
  std::vector<RtcpEvent> events;
  if (std::holds_alternative<RtcpPli>(packet) || std::holds_alternative<RtcpFir>(packet)) {
    events.push_back({RtcpEvent::KeyframeRequest{}});
  } else if (auto* remb = std::get_if<RtcpRemb>(&packet)) {
    events.push_back({RtcpEvent::Remb{remb->bitrate}});
  } else if (auto* rr = std::get_if<RtcpReceiverReport>(&packet)) {
    for (const auto& block : rr->blocks) events.push_back({RtcpEvent::Loss{block.fraction_lost}});
  }
  return events;
}

void Congestion::apply(const RtcpEvent& event, StreamCountersState& bytes) {
  if (std::holds_alternative<RtcpEvent::KeyframeRequest>(event.value)) {
    bytes.keyframe_requested.store(true);
    return;
  }
  if (auto* remb = std::get_if<RtcpEvent::Remb>(&event.value)) {
    double b = remb->bitrate;
    if (!std::isfinite(b) || b <= 0) return;
    std::uint32_t target;
    {
      std::lock_guard lock(mutex_);
      // For example, 1234567 bit/s rounds to 1235 kbit/s. Because the target is the smaller of
      // this and the clamped current target, a REMB on its own never raises the target.
      double kbps = std::round(b / 1000.0);  // halves away from zero
      auto r = static_cast<std::uint32_t>(
          std::clamp(kbps, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
      state_.remb_kbps = r;
      std::uint32_t c = std::clamp(state_.current_kbps, kMinTargetKbps, kMaxTargetKbps);
      target = std::min(r, c);
      // Any target at or below the minimum becomes the minimum.
      if (target < kMinTargetKbps + 1) target = kMinTargetKbps;
      if (target == state_.current_kbps) return;
      state_.current_kbps = target;
    }
    debug_log(fmt::format("[congestion] remb -> {} kbps", target));
    bytes.target_kbps.store(target);
    return;
  }
  const auto& loss_event = std::get<RtcpEvent::Loss>(event.value);
  // fraction_lost is in 256ths. A value of 5 is about 2% and raises 2000 to 2160; a value of 64 is
  // 25% and lowers 2000 to 1750. Losses from 2% to 10% leave the target unchanged.
  double loss = loss_event.fraction_lost / 256.0;
  std::uint32_t target;
  {
    std::lock_guard lock(mutex_);
    double candidate = state_.current_kbps;
    if (loss < kLowLoss) {
      candidate *= kIncrease;
    } else if (loss > kHighLoss) {
      candidate *= 1.0 - loss / 2.0;
    }
    candidate = std::clamp(candidate, double(kMinTargetKbps), double(kMaxTargetKbps));
    target = static_cast<std::uint32_t>(candidate);
    if (state_.remb_kbps) {
      target = std::min(*state_.remb_kbps, target);
      if (target < kMinTargetKbps + 1) target = kMinTargetKbps;
    }
    if (target == state_.current_kbps) return;
    state_.current_kbps = target;
  }
  debug_log(fmt::format("[congestion] loss {:.1f}% -> {} kbps", loss * 100.0, target));
  bytes.target_kbps.store(target);
}

CongestionState Congestion::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

rt::Task<void> rtcp_reader_loop(std::shared_ptr<RtpSender> sender, std::shared_ptr<StreamCountersState> bytes,
                                CongestionState start) {
  Congestion congestion(start);
  for (;;) {
    auto batch = co_await sender->read_rtcp();
    if (!batch) co_return;
    for (const auto& packet : *batch) {
      for (const auto& event : classify_rtcp(packet)) congestion.apply(event, *bytes);
    }
  }
}

void spawn_rtcp_reader(std::shared_ptr<RtpSender> sender, std::shared_ptr<StreamCountersState> bytes,
                       CongestionState start) {
  rt::spawn(rtcp_reader_loop(std::move(sender), std::move(bytes), start), "rtcp-reader");
}

}  // namespace tuvra

// Bodies of the stream commands: start, offer, remote candidates, monitor switch.
#include "session/commands.hpp"
#include "session/streaming_session.hpp"

namespace tuvra::commands {

// The dependencies are named locals: g++ 12 mishandles a default argument
// built inside a co_await expression.
AsyncResult start_streaming(CommandContext ctx, StartStreamingArgs args) {
  auto deps = StreamingDeps::real();
  co_return co_await tuvra::start_streaming(std::move(ctx), args.monitor_id, std::move(args.session_code),
                                            std::move(deps));
}

AsyncResult receive_offer(CommandContext ctx, std::string sdp) {
  co_return co_await tuvra::receive_offer(std::move(ctx), std::move(sdp));
}

AsyncResult receive_ice_candidate(CommandContext ctx, IceCandidateArgs args) {
  IceCandidateInit candidate;
  candidate.candidate = std::move(args.candidate);
  candidate.sdp_mid = std::move(args.sdp_mid);
  candidate.sdp_mline_index = args.sdp_mline_index;
  candidate.username_fragment = std::move(args.username_fragment);
  co_return co_await tuvra::receive_ice_candidate(std::move(ctx), std::move(candidate));
}

AsyncResult switch_monitor(CommandContext ctx, std::uint32_t monitor_id) {
  auto deps = StreamingDeps::real();
  co_return co_await tuvra::switch_monitor(std::move(ctx), monitor_id, std::move(deps));
}

}  // namespace tuvra::commands

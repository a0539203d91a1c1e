// The steps of a stream's start and end that wait on something outside the
// program (the X server, the helper, the WebRTC stack), each run
// off the runtime's threads and waited for at most a limit. What ends after
// its limit is finished, or dropped, where it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "input/controller.hpp"
#include "input/controller_state.hpp"
#include "media/capture.hpp"
#include "media/streaming_loop.hpp"
#include "rt/async_mutex.hpp"
#include "rt/lock_within.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

class WebRtcPeer;
class PauseHotkeys;

// The runtime's (rt/lock_within.hpp), named here for the session's callers.
using rt::lock_within;

inline constexpr std::string_view kNoAnswerInTime = "the X server did not answer in time";
inline constexpr std::string_view kPeerCloseTimedOut = "the WebRTC stack did not close in time";

// Creation on the blocking pool; after the limit kNoAnswerInTime, and a
// controller made later is dropped where it was made.
rt::Task<std::expected<std::shared_ptr<InputController>, std::string>> create_controller_within(
    InputControllerFactory factory, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
    rt::Duration limit);
// Drops the caller's controller on the blocking pool (which releases what it
// holds); false when that did not end within the limit.
rt::Task<bool> drop_controller_within(std::shared_ptr<InputController> controller, rt::Duration limit);
// WebRtcPeer::close, or kPeerCloseTimedOut after the limit.
rt::Task<std::expected<void, std::string>> close_peer_within(std::shared_ptr<WebRtcPeer> peer,
                                                             rt::Duration limit);
// A session's hold on the pause hotkeys, taken or ended off the runtime's
// threads: both wait on the X server. Registering fails with kNoAnswerInTime
// after the limit; a registration finishing later takes nothing once the
// session has ended it.
rt::Task<std::expected<void, std::string>> register_hotkeys_within(std::shared_ptr<PauseHotkeys> hotkeys,
                                                                   rt::Duration limit);
rt::Task<void> end_hotkeys_within(std::shared_ptr<PauseHotkeys> hotkeys, rt::Duration limit);

}  // namespace tuvra

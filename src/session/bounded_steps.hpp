// The steps of a stream's start and end that wait on something outside the
// program (the X server, the helper, the WebRTC stack), each run off the
// runtime's threads and waited for at most a limit. What ends after its
// limit is finished, or dropped, where it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "input/controller.hpp"
#include "input/controller_state.hpp"
#include "media/capture.hpp"
#include "media/streaming_loop.hpp"
#include "platform/app_handle.hpp"
#include "rt/async_mutex.hpp"
#include "rt/lock_within.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

class WebRtcPeer;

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
// The monitor list, or an empty one when the server did not answer in time.
rt::Task<std::vector<MonitorInfo>> list_monitors_within(std::function<std::vector<MonitorInfo>()> list,
                                                        rt::Duration limit);
// register_pause_hotkeys / unregister_pause_hotkeys off the runtime's threads,
// for one session (unregistering without one takes whatever is registered).
rt::Task<std::expected<void, std::string>> register_hotkeys_within(
    App app, std::shared_ptr<InputControllerState> state, std::uint64_t session, rt::Duration limit);
rt::Task<void> unregister_hotkeys_within(App app, std::optional<std::uint64_t> session, rt::Duration limit);

// What a monitor switch asks of the session's input: a controller for the new
// rectangle, made off the loop's thread within `limit`, put into the slot
// only while the slot still belongs to `session`, the session has not
// stopped and no newer switch's controller is in; it takes the session's
// pause. Otherwise it is dropped. A controller that cannot be made leaves
// the old one in place.
RebuildInput rebuild_input_for(std::shared_ptr<InputControllerState> state, std::uint64_t session,
                               InputControllerFactory factory, std::stop_token stop, rt::Duration limit);

}  // namespace tuvra

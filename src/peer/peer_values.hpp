// What the peer's users and the peer's own files share, none of it tied to the
// WebRTC stack: ICE states and candidates, the data-channel interface, the
// peer's timings, limits, options and callbacks; and what the peer says and
// decides without the stack (peer_values.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.hpp"
#include "peer/ip_redact.hpp"
#include "rt/async_mutex.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

enum class IceConnectionState {
  Unspecified,
  New,
  Checking,
  Connected,
  Completed,
  Disconnected,
  Failed,
  Closed
};
// "new", "checking", ...: the display text lower-cased.
std::string_view ice_state_text(IceConnectionState state);

using IceStateCallback = std::function<void(IceConnectionState)>;
using ConnectionTypeCallback = std::function<void(bool relayed)>;
// Gets one relay payload of kind "ice"; must return at once.
using LocalCandidateCallback = std::function<void(json::Json payload)>;
// A fatal peer problem the stream cannot survive (the viewer's DTLS
// certificate does not match its offer); gets the reason text.
using PeerFailureCallback = std::function<void(std::string reason)>;

inline constexpr std::string_view kStreamId = "tuvra";
inline constexpr std::string_view kTrackId = "video";
inline constexpr std::string_view kDtlsMismatchReason = "dtls-fingerprint";

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// The debug form of an optional text in log lines: None, or Some("...") with
// quotes, backslashes and control characters escaped.
std::string debug_text_option(const std::optional<std::string>& value);

// The relay payload {"candidate": {...}, "kind": "ice"}, members sorted by name.
json::Json ice_relay_payload(const IceCandidateInit& candidate);

// What the connection-type decision needs of a statistics report.
struct IceStatsReport {
  enum class Kind { CandidatePair, LocalCandidate, RemoteCandidate, Other };
  struct Entry {
    std::string id;
    Kind kind = Kind::Other;
    // Candidate pairs.
    bool succeeded = false;
    bool nominated = false;
    std::string local_candidate_id;
    std::string remote_candidate_id;
    // Candidates: "host", "srflx", "prflx" or "relay".
    std::string candidate_type;
  };
  std::vector<Entry> entries;
};
// The first succeeded and nominated pair, relayed when either end is a relay
// candidate; nothing without such a pair.
std::optional<bool> selected_pair_is_relay(const IceStatsReport& report);

enum class DataChannelState { Connecting, Open, Closing, Closed };

struct ChannelMessage {
  bool is_text = false;
  std::vector<std::uint8_t> bytes;
};

// A data channel the viewer opened. Its messages and its close reach the
// handlers one at a time, in arrival order, on the runtime; nothing reaches
// them before the viewer's certificate has been checked. Without a message
// handler, messages are dropped as they arrive. A channel whose unread
// messages pass its byte bound is closed. Once the channel is closed, its
// unread messages are dropped and only the close reaches the handler; once
// the peer is closed, nothing more does.
class DataChannel {
 public:
  struct Handlers {
    std::function<rt::Task<void>(ChannelMessage)> on_message;
    std::function<rt::Task<void>()> on_close;
    // Messages of which only the newest of a run matters: one still unread
    // when the next such message arrives directly behind it is replaced by
    // that one. Called on the stack's threads; must be quick and not block.
    std::function<bool(const ChannelMessage&)> latest_only;
  };
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual DataChannelState ready_state() const = 0;
  virtual void set_handlers(Handlers handlers) = 0;
  // Nothing goes to a viewer whose certificate has not been found to match
  // its offer: both sends fail at once with kViewerNotChecked before the
  // check, with kViewerRefused after a refusal and with kPeerClosed once the
  // peer has ended. Neither waits for the check: send_text cannot, and a
  // file's chunks go only after its offer, an event, went.
  //
  // Refused unless the channel is open.
  virtual std::expected<void, std::string> send_text(const std::string& text) = 0;
  // Waits while the channel holds more than its limit of unsent bytes.
  virtual rt::Task<std::expected<void, std::string>> send_binary(std::vector<std::uint8_t> bytes) = 0;
  // Starts closing the channel (a handler that will take no more of it);
  // never on the stack's own threads.
  virtual void close() = 0;
};

// Why a call on the peer or a send on its channels was refused.
inline constexpr std::string_view kPeerClosed = "the peer connection is closed";
inline constexpr std::string_view kViewerNotChecked =
    "nothing sent: the viewer's certificate has not been checked yet";
inline constexpr std::string_view kViewerRefused =
    "nothing sent: the viewer was refused, its certificate does not match its offer";

// Called with each channel the viewer opens.
using DataChannelCallback = std::function<rt::Task<void>(std::shared_ptr<DataChannel>)>;

struct PeerTimings {
  // Every answer of the stack is awaited this long at most.
  std::chrono::milliseconds promise_limit{10'000};
  std::chrono::milliseconds dns_limit{2'000};
  // No RTCP for this long while connected counts as "disconnected".
  std::chrono::milliseconds rtcp_silence{5'000};
  std::chrono::milliseconds watchdog_tick{500};
  // How long a binary send waits for room before it fails.
  std::chrono::milliseconds send_room_limit{30'000};
  // How long a remote candidate waits for the offer being answered.
  std::chrono::milliseconds candidate_limit{10'000};
  // How long closing waits for the stack to stop; it stops on by itself after.
  std::chrono::milliseconds close_limit{5'000};
  // How long a refused data channel's close is waited for before the next
  // refused one is closed.
  std::chrono::milliseconds channel_close_limit{2'000};
  // How long a new peer's pipeline is given to start playing; a start that
  // hangs past it fails the peer, and the pipeline is stopped apart.
  std::chrono::milliseconds start_limit{10'000};
  // How long the stack's first-use set-up (gst_warm_up.hpp) may take, from
  // when it began, before a new peer fails for want of it. The first time it
  // scans every plugin, which takes seconds on a slow disk.
  std::chrono::milliseconds warm_up_limit{20'000};
};

// Remote candidates one peer hands to the stack at most; a viewer gathers a
// few per network interface and server.
inline constexpr std::size_t kMaxRemoteCandidates = 256;
// Data channels one peer accepts over its life: "input", "files" and a few
// more, for a viewer that opens one anew. The stack keeps a thread for every
// channel it accepted until the peer ends, closed or not; later channels are
// closed as they open.
inline constexpr std::size_t kMaxDataChannels = 8;
// Offers one peer answers: the viewer's first and its renegotiations.
inline constexpr std::size_t kMaxOffers = 8;

struct PeerOptions {
  PeerTimings timings;
  // Addresses given to ICE in place of the interface scan, which skips
  // loopback (a namespace with only "lo" needs 127.0.0.1 here).
  std::vector<std::string> local_addresses;
  // The public address to announce as server-reflexive; the default asks UPnP.
  std::function<rt::Task<std::optional<IpAddress>>()> public_address;
  // Unsent bytes above which a binary send waits.
  std::uint64_t max_buffered_bytes = 1 << 20;
  // Runs on the thread that starts the pipeline, just before the change to
  // playing: a test's way to make that change hang.
  std::function<void()> before_playing;
  // Awaited on the peer's strand just before the viewer's certificate is
  // checked; the strand goes on meanwhile, so the viewer's channels open and
  // are routed while the check waits: a test's way to hold the check.
  std::function<rt::Task<void>()> before_certificate_check;
};

// The most recently opened "files" channel (data-channel routing keeps it).
using FilesChannelSlot = rt::AsyncMutex<std::shared_ptr<DataChannel>>;

// What the session gives its peer, fixed from the start: no event of the peer
// can come before its handler. An empty handler lets its event pass unseen.
struct PeerCallbacks {
  LocalCandidateCallback on_local_candidate;
  // Silenced by close() and by a refused viewer.
  IceStateCallback on_ice_state;
  ConnectionTypeCallback on_connection_type;
  PeerFailureCallback on_failure;
  // Released when the peer goes.
  DataChannelCallback on_data_channel;
  // Made here so that on_data_channel can fill the slot the peer hands out.
  std::shared_ptr<FilesChannelSlot> files_channel = std::make_shared<FilesChannelSlot>();
};

}  // namespace tuvra

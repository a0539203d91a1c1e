// A WebSocket client connection over TCP or TLS, for the program's long-lived
// backend connections. One reader coroutine keeps exactly one read
// outstanding and hands what it reads to events(); a read is never cancelled,
// the connection is only ever dropped as a whole. Pings from the server are
// answered by the WebSocket layer itself.
//
// Nothing waits on the peer without a limit: the whole connect phase has one
// deadline, and a write that the peer does not take within its limit drops
// the connection, so a silent or stalled backend ends in a failure the caller
// reports instead of a task that hangs on for ever.
//
// Threading: connect() must be awaited on a strand; the connection, its
// reader and every later call stay on that strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tuvra::net {

struct WsCloseFrame {
  std::uint16_t code;
  std::string reason;
};

struct WsLimits {
  // The whole connect phase: name look-up, TCP, TLS and the upgrade.
  rt::Duration connect = std::chrono::seconds(15);
  // Each message, ping or close frame written; running out drops the connection.
  rt::Duration write = std::chrono::seconds(90);
};

// The description of a connect phase or a write that ran out of time.
inline constexpr std::string_view kWsTimedOut = "timed out";

struct WsEvent {
  enum class Kind { Text, Binary, Close, Eof, Error };
  Kind kind;
  std::string data;                   // the message, or the error's description
  std::optional<WsCloseFrame> close;  // Close: nullopt when the frame had no status code
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // TCP to the target, TLS with `tls` (host name checked, SNI sent) for a
  // secure target, then the opening handshake with the Origin header (left
  // out when nullopt) and the extra headers, all within limits.connect
  // (kWsTimedOut when it passes; nothing of the attempt is left open). Any
  // other error is the failing layer's description.
  static rt::Task<std::expected<std::shared_ptr<WsConnection>, std::string>> connect(
      UrlTarget target, std::optional<std::string> origin, std::shared_ptr<boost::asio::ssl::context> tls,
      WsLimits limits, std::vector<std::pair<std::string, std::string>> headers = {});

  virtual rt::Task<std::expected<void, std::string>> send_text(std::string text) = 0;
  virtual rt::Task<std::expected<void, std::string>> ping(std::string payload) = 0;
  // Sends a Close (no status code when frame is empty) and waits for the
  // closing handshake for at most `limit`; the outcome is not reported.
  virtual rt::Task<void> close(std::optional<WsCloseFrame> frame, rt::Duration limit) = 0;
  // Ends the connection at once, without a closing handshake.
  virtual void drop() = 0;
  // Messages and the one final event (Close, Eof or Error), in order.
  virtual rt::Receiver<WsEvent>& events() = 0;
  // When the last Pong arrived; nullopt before the first one.
  virtual std::optional<std::chrono::steady_clock::time_point> last_pong() const = 0;

 private:
  // Reading starts once the caller has the connection, so one that nobody
  // took is simply destroyed.
  virtual void start_reader() = 0;
};

}  // namespace tuvra::net

/*
 * Reads and writes the signalling frames as JSON text. deserialize_incoming parses with a depth
 * cap, then read_incoming dispatches on the "type" tag and checks that variant's fields, returning
 * the first problem found as a message. serialize_outgoing writes each outgoing variant through
 * tagged_frame with its one field. Length limits are checked through text::first_scalars.
 */
#include "session/signaling_frames.hpp"

#include <fmt/format.h>

#include "json/tagged_frame.hpp"
#include "text/unicode.hpp"

namespace tuvra {
namespace {

// The frame's own object is the first level.
constexpr std::size_t kMaxFrameDepth = 127;

template <class T>
using Read = std::expected<T, std::string>;

Read<std::string> string_field(const json::Json& frame, std::string_view name) {
  auto it = frame.find(name);
  // The message has the form "missing field `name`" for each absent field.
  if (it == frame.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  auto value = json::as_string(*it);
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

// Counts no further than the limit, so a text of megabytes costs no more.
bool longer_than(std::string_view text, std::size_t limit) {
  // first_scalars yields a prefix of at most limit characters. When that prefix differs in size
  // from the whole text, the text is longer. A 40-character code against the limit of 32 gives a
  // shorter prefix and so true.
  return text::first_scalars(text, limit).size() != text.size();
}

// At most `limit` characters: the text itself, or its first limit - 1 and "…".
std::string cut_to(std::string text, std::size_t limit) {
  // For the 256 limit and a 300-character message, the first 255 characters are kept and "…" is
  // appended, giving 256. A text of at most 256 characters is returned unchanged.
  if (!longer_than(text, limit)) return text;
  std::string cut(text::first_scalars(text, limit - 1));
  cut += "…";
  return cut;
}

Read<ViewerInfo> read_viewer_info(const json::Json& frame) {
  auto it = frame.find("viewerInfo");
  if (it == frame.end()) return std::unexpected("missing field `viewerInfo`");
  // viewerInfo must be an object, and ipPrefix inside it must be a string.
  if (!it->is_object()) return std::unexpected("invalid type, expected struct ViewerInfo");
  ViewerInfo info;
  auto prefix = string_field(*it, "ipPrefix");
  if (!prefix) return std::unexpected(prefix.error());
  info.ip_prefix = std::move(*prefix);
  auto country = it->find("country");
  // An absent or null country leaves the field empty. Any other non-string value fails the whole
  // frame.
  if (country != it->end() && !country->is_null()) {
    auto text = json::as_string(*country);
    if (!text) return std::unexpected(text.error().message());
    info.country = std::move(*text);
  }
  return info;
}

Read<Incoming> read_incoming(const json::Json& frame) {
  if (!frame.is_object()) return std::unexpected("frame is not an object");
  // tag_of reads the "type" member. Its error, for example a missing or non-string tag, is
  // returned as it is.
  auto type = json::tag_of(frame, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "code-assigned") {
    auto code = string_field(frame, "code");
    if (!code) return std::unexpected(code.error());
    // An over-long code rejects the frame, just as a wrong type would.
    if (longer_than(*code, kMaxCodeLength)) {
      return std::unexpected(fmt::format("code longer than {} characters", kMaxCodeLength));
    }
    auto expires = frame.find("expiresInSec");
    if (expires == frame.end()) return std::unexpected("missing field `expiresInSec`");
    // expiresInSec must pass as_u64. A negative number, a string or a fraction fails the frame.
    auto seconds = json::as_u64(*expires);
    if (!seconds) return std::unexpected(seconds.error().message());
    return Incoming{Incoming::CodeAssigned{std::move(*code), *seconds}};
  }
  if (*type == "peer-joined") {
    auto info = read_viewer_info(frame);
    if (!info) return std::unexpected(info.error());
    return Incoming{Incoming::PeerJoined{std::move(*info)}};
  }
  if (*type == "relay") {
    auto payload = frame.find("payload");
    if (payload == frame.end()) return std::unexpected("missing field `payload`");
    // The payload is copied as any JSON value without further checks. The page receives it as it
    // came.
    return Incoming{Incoming::Relay{*payload}};
  }
  if (*type == "error") {
    auto code = string_field(frame, "code");
    if (!code) return std::unexpected(code.error());
    auto message = string_field(frame, "message");
    if (!message) return std::unexpected(message.error());
    // The code and message are each cut to kMaxErrorTextLength rather than rejected, so a long
    // error still reaches the page.
    return Incoming{Incoming::Error{cut_to(std::move(*code), kMaxErrorTextLength),
                                    cut_to(std::move(*message), kMaxErrorTextLength)}};
  }
  return std::unexpected("unknown variant");
}

}  // namespace

std::expected<std::string, std::string> serialize_outgoing(const Outgoing& frame) {
  struct Writer {
    std::expected<std::string, std::string> operator()(const Outgoing::Register& f) const {
      return tagged_frame("register", "role", json::Json(f.role));
    }
    std::expected<std::string, std::string> operator()(const Outgoing::Confirm& f) const {
      return tagged_frame("confirm", "accepted", json::Json(f.accepted));
    }
    std::expected<std::string, std::string> operator()(const Outgoing::Relay& f) const {
      return tagged_frame("relay", "payload", f.payload);
    }
  };
  return std::visit(Writer{}, frame.frame);
}

std::expected<Incoming, std::string> deserialize_incoming(std::string_view text) {
  // The depth cap counts the frame's own object as level 1. A parse failure carries its message
  // and drops the frame.
  auto parsed = json::parse(text, kMaxFrameDepth);
  if (!parsed) return std::unexpected(parsed.error().message());
  return read_incoming(*parsed);
}

}  // namespace tuvra

/*
 * Parses backend frames and writes outgoing ones. An incoming frame is either an object with a
 * "type" member or an array whose first element is the type and whose other elements are the
 * fields in a fixed order. read_frame finds the matching entry in kVariants, checks an array's
 * length, then calls that variant's reader, which fetches fields through FrameFields by name or
 * position. Every failure is a message naming the bad or missing field. Outgoing frames are
 * written by a visitor over OutgoingBackendFrame, mostly through tagged_frame.
 */
#include "unattended/frames.hpp"

#include <fmt/format.h>

#include <array>
#include <span>

#include "json/tagged_frame.hpp"

namespace tuvra {
namespace {

// JSON nested deeper than this is refused by the parser before any frame is read.
constexpr std::size_t kMaxFrameDepth = 128;

template <class T>
using Read = std::expected<T, std::string>;

// The fields of one variant, looked up by name in the object form or by
// position (after the type) in the array form.
class FrameFields {
 public:
  FrameFields(const json::Json& frame, std::span<const std::string_view> names)
      : frame_(frame), names_(names) {}

  // Absent: nullptr. A null value counts as present here; optional fields
  // treat it as absent themselves.
  const json::Json* get(std::string_view name) const {
    if (frame_.is_object()) {
      auto it = frame_.find(name);
      return it == frame_.end() ? nullptr : &*it;
    }
    for (std::size_t i = 0; i < names_.size(); ++i) {
      // Field i maps to element i + 1 because element 0 holds the type: for pw-check "attemptId"
      // is element 3, so a 3-element array has none.
      if (names_[i] == name) return i + 1 < frame_.size() ? &frame_[i + 1] : nullptr;
    }
    return nullptr;
  }

  // The array form holds every field; only a trailing "attemptId" may be left out.
  Read<void> check_length() const {
    if (!frame_.is_array()) return {};
    std::size_t most = names_.size() + 1;
    // Only a variant whose last field is "attemptId" may omit it: pw-check arrays of 3 or 4
    // elements pass, error arrays must have exactly 3.
    std::size_t least = !names_.empty() && names_.back() == "attemptId" ? most - 1 : most;
    if (frame_.size() < least || frame_.size() > most)
      return std::unexpected(fmt::format("invalid length {}, expected {} elements", frame_.size(), most));
    return {};
  }

 private:
  const json::Json& frame_;
  std::span<const std::string_view> names_;
};

std::string field_error(std::string_view name, const std::string& message) {
  return fmt::format("{} for field `{}`", message, name);
}

Read<const json::Json*> required(const FrameFields& fields, std::string_view name) {
  const json::Json* v = fields.get(name);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", name));
  return v;
}

Read<std::string> required_string(const FrameFields& fields, std::string_view name) {
  auto v = required(fields, name);
  if (!v) return std::unexpected(v.error());
  auto text = json::as_string(**v);
  // The converter's message gets the field name appended, e.g. "... for field `attempt`".
  if (!text) return std::unexpected(field_error(name, text.error().message()));
  return std::move(*text);
}

Read<BackendFrame> read_hello(const FrameFields& f) {
  auto id = required_string(f, "deviceId");
  if (!id) return std::unexpected(id.error());
  return BackendFrame{BackendFrame::UnattendedHello{std::move(*id)}};
}

Read<BackendFrame> read_pw_check(const FrameFields& f) {
  auto attempt = required_string(f, "attempt");
  if (!attempt) return std::unexpected(attempt.error());
  auto auto_accept = required(f, "autoAccept");
  if (!auto_accept) return std::unexpected(auto_accept.error());
  auto flag = json::as_bool(**auto_accept);
  if (!flag) return std::unexpected(field_error("autoAccept", flag.error().message()));
  BackendFrame::PwCheck check{std::move(*attempt), *flag, std::nullopt};
  // A null attemptId counts as absent, so the check carries no id and its answer frame leaves
  // attemptId out as well.
  if (const json::Json* id = f.get("attemptId"); id && !id->is_null()) {
    auto value = json::as_u64(*id);
    if (!value) return std::unexpected(field_error("attemptId", value.error().message()));
    check.attempt_id = *value;
  }
  return BackendFrame{std::move(check)};
}

Read<BackendFrame> read_relay(const FrameFields& f) {
  auto payload = required(f, "payload");
  if (!payload) return std::unexpected(payload.error());
  // The payload is taken as any JSON value without checks; what it means is left to the event task
  // and the page.
  return BackendFrame{BackendFrame::Relay{**payload}};
}

Read<BackendFrame> read_turn(const FrameFields& f) {
  BackendFrame::TurnCredentials turn;
  // Absent or null credentials leave the field empty, which the event task passes on to a waiting
  // request as an empty answer.
  if (const json::Json* c = f.get("credentials"); c && !c->is_null()) {
    auto credentials = deserialize_turn_credentials(*c);
    if (!credentials) return std::unexpected(field_error("credentials", credentials.error()));
    turn.credentials = std::move(*credentials);
  }
  return BackendFrame{std::move(turn)};
}

Read<BackendFrame> read_error(const FrameFields& f) {
  auto code = required_string(f, "code");
  if (!code) return std::unexpected(code.error());
  auto message = required_string(f, "message");
  if (!message) return std::unexpected(message.error());
  return BackendFrame{BackendFrame::BackendError{std::move(*code), std::move(*message)}};
}

struct Variant {
  std::string_view type;
  std::span<const std::string_view> fields;
  Read<BackendFrame> (*read)(const FrameFields&);
};

constexpr std::array<std::string_view, 1> kHelloFields = {"deviceId"};
constexpr std::array<std::string_view, 3> kPwCheckFields = {"attempt", "autoAccept", "attemptId"};
constexpr std::array<std::string_view, 1> kRelayFields = {"payload"};
constexpr std::array<std::string_view, 1> kTurnFields = {"credentials"};
constexpr std::array<std::string_view, 2> kErrorFields = {"code", "message"};

// peer-joined has no fields, so its array form must be exactly one element long.
Read<BackendFrame> read_peer_joined(const FrameFields&) { return BackendFrame{BackendFrame::PeerJoined{}}; }

const std::array<Variant, 6> kVariants = {{
    {"unattended-hello", kHelloFields, read_hello},
    {"pw-check", kPwCheckFields, read_pw_check},
    {"peer-joined", {}, read_peer_joined},
    {"relay", kRelayFields, read_relay},
    {"turn-credentials", kTurnFields, read_turn},
    {"error", kErrorFields, read_error},
}};

Read<BackendFrame> read_frame(const json::Json& frame) {
  std::string type;
  if (frame.is_object()) {
    auto tag = json::tag_of(frame, "type");
    if (!tag) return std::unexpected(tag.error());
    type = std::move(*tag);
  } else if (frame.is_array()) {
    // An empty array has no type element, so it is refused before frame[0] is read.
    if (frame.empty()) return std::unexpected("invalid length 0, expected a tagged frame");
    auto tag = json::as_string(frame[0]);
    if (!tag) return std::unexpected(tag.error().message());
    type = std::move(*tag);
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected a tagged frame", json::kind_of(frame)));
  }
  // The first entry whose type matches decides, and only that variant's length rule applies.
  for (const Variant& v : kVariants) {
    if (v.type != type) continue;
    FrameFields fields(frame, v.fields);
    if (auto length = fields.check_length(); !length) return std::unexpected(length.error());
    return v.read(fields);
  }
  // The unknown value is not repeated: the message goes to the log.
  return std::unexpected(
      "unknown variant, expected one of `unattended-hello`, `pw-check`, `peer-joined`, `relay`, "
      "`turn-credentials`, `error`");
}

}  // namespace

std::string_view connection_type_wire(ConnectionType type) {
  // Any type other than Relay is written as "p2p".
  return type == ConnectionType::Relay ? "relay" : "p2p";
}

std::string_view pw_check_outcome_wire(PwCheckOutcome outcome) {
  switch (outcome) {
    case PwCheckOutcome::Ok:
      return "ok";
    case PwCheckOutcome::Fail:
      return "fail";
    case PwCheckOutcome::Rejected:
      // Rejected leaves the switch and reaches the return below, which also covers a value outside
      // the three enumerators.
      break;
  }
  return "rejected";
}

std::expected<BackendFrame, std::string> deserialize_backend_frame(std::string_view text) {
  auto parsed = json::parse(text, kMaxFrameDepth);
  if (!parsed) return std::unexpected(parsed.error().message());
  return read_frame(*parsed);
}

std::expected<std::string, std::string> serialize_outgoing_backend_frame(const OutgoingBackendFrame& frame) {
  struct Writer {
    // Built directly so attemptId can be left out when absent; an ordered object keeps the members
    // as type, attemptId, result.
    std::expected<std::string, std::string> operator()(const OutgoingBackendFrame::PwCheckResult& f) const {
      json::OrderedJson out;
      out["type"] = "pw-check-result";
      if (f.attempt_id) out["attemptId"] = *f.attempt_id;
      out["result"] = pw_check_outcome_wire(f.result);
      return out.dump();
    }
    std::expected<std::string, std::string> operator()(const OutgoingBackendFrame::Relay& f) const {
      return tagged_frame("relay", "payload", f.payload);
    }
    std::expected<std::string, std::string> operator()(
        const OutgoingBackendFrame::TurnCredentialsRequest&) const {
      return tagged_frame("turn-credentials-request");
    }
    std::expected<std::string, std::string> operator()(
        const OutgoingBackendFrame::ConnectionStarted& f) const {
      return tagged_frame("connection-started", "connectionType",
                          json::Json(connection_type_wire(f.connection_type)));
    }
    std::expected<std::string, std::string> operator()(const OutgoingBackendFrame::ConnectionEnded& f) const {
      return tagged_frame("connection-ended", "bytesRelayed", json::Json(f.bytes_relayed));
    }
  };
  return std::visit(Writer{}, frame.frame);
}

}  // namespace tuvra

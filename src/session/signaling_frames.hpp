// The frames of the ad-hoc signalling connection both ways, as text: what
// the sharer sends the server and what the server's texts may say. No
// connection and no page here; the client (signaling.hpp) uses both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"

namespace tuvra {

// Sharer to server.
struct Outgoing {
  struct Register {
    std::string role;
  };
  struct Confirm {
    bool accepted;
  };
  struct Relay {
    json::Json payload;
  };
  std::variant<Register, Confirm, Relay> frame;
};

struct ViewerInfo {
  std::string ip_prefix;
  std::optional<std::string> country;
};

// Server to sharer.
struct Incoming {
  struct CodeAssigned {
    std::string code;
    std::uint64_t expires_in_sec;
  };
  struct PeerJoined {
    ViewerInfo viewer_info;
  };
  struct Relay {
    json::Json payload;
  };
  struct Error {
    std::string code;
    std::string message;
  };
  std::variant<CodeAssigned, PeerJoined, Relay, Error> frame;
};

// A code is read aloud and typed by a person: the backend's codes are about a
// dozen characters, and one beyond 32 is no code anyone could pass on. A
// "code-assigned" frame with a longer code is dropped like a malformed one.
inline constexpr std::size_t kMaxCodeLength = 32;
// An error frame's code and its message each reach the page cut to this many
// characters, the last one "…": more than any real error says.
inline constexpr std::size_t kMaxErrorTextLength = 256;
inline constexpr std::string_view kSharerRole = "sharer";

// Compact JSON, "type" first. Fails only for texts that are not UTF-8.
std::expected<std::string, std::string> serialize_outgoing(const Outgoing& frame);
// Strict: one object, known "type", every field of the right kind, no
// duplicate members, at most 127 levels deep, a code of at most
// kMaxCodeLength characters. The error only drops the frame.
std::expected<Incoming, std::string> deserialize_incoming(std::string_view text);

}  // namespace tuvra

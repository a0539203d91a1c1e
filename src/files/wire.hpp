// The wire format of the "files" data channel, both directions: one
// FileEvent per text message (offer, accept, reject, done, error) and one
// chunk per binary message (an 8-byte little-endian header of id hash and
// sequence number, then a piece of the file). A chunk belongs to the
// transfer whose identifier hashes (FNV-1a, 32 bits) to its id_hash.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tuvra {

struct FileOffer {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  bool operator==(const FileOffer&) const = default;
};
struct FileAccept {
  std::string id;
  bool operator==(const FileAccept&) const = default;
};
struct FileReject {
  std::string id;
  bool operator==(const FileReject&) const = default;
};
struct FileDone {
  std::string id;
  bool operator==(const FileDone&) const = default;
};
struct FileError {
  std::string id;
  std::string message;
  bool operator==(const FileError&) const = default;
};

struct FileEvent {
  std::variant<FileOffer, FileAccept, FileReject, FileDone, FileError> value;

  template <class T>
  requires std::is_constructible_v<decltype(value), T> FileEvent(T v) : value(std::move(v)) {}
  const std::string& id() const;
  bool operator==(const FileEvent&) const = default;
};

// One message: exactly one event (object in any member order, or the array
// form [kind, fields...]), white space around it allowed.
std::expected<FileEvent, std::string> read_file_event(std::string_view text);
// Compact, "kind" first, the fields in their fixed order. Fails only on text
// that is not UTF-8.
std::expected<std::string, std::string> write_file_event(const FileEvent& event);

inline constexpr std::size_t kChunkHeaderSize = 8;
// The largest payload of a chunk the sharer sends; a viewer's may be longer.
inline constexpr std::size_t kMaxChunkPayload = 16384;

std::uint32_t fnv1a32(std::string_view bytes);

struct FileChunk {
  std::uint32_t id_hash = 0;
  std::uint32_t seq = 0;
  std::span<const std::uint8_t> payload;  // borrowed from the message
};

// Fails with "chunk too short: {} bytes (need ≥ 8)" below the header size.
std::expected<FileChunk, std::string> read_file_chunk(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> write_file_chunk(std::uint32_t id_hash, std::uint32_t seq,
                                           std::span<const std::uint8_t> payload);

}  // namespace tuvra

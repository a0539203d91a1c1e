/*
 * Converts file events to and from the JSON text messages of the files channel, and chunks to and
 * from their binary form. read_file_event parses with a depth limit, reads the "kind" tag and
 * hands the document to the reader for that kind. Each reader allows only that kind's field names,
 * requires every one, and returns the first missing or mistyped field's error. write_file_event
 * builds an insertion-ordered object, kind first, and dumps it. A chunk is an 8-byte header of id
 * hash and sequence number, each little-endian, followed by the payload.
 */
#include "files/wire.hpp"

#include <fmt/format.h>

#include <array>

#include "json/strict.hpp"

namespace tuvra {

namespace {

// Nesting limit handed to the parser for every event message.
constexpr std::size_t kMaxDepth = 128;

constexpr std::string_view kOfferKind = "file-offer";
constexpr std::string_view kAcceptKind = "file-accept";
constexpr std::string_view kRejectKind = "file-reject";
constexpr std::string_view kDoneKind = "file-done";
constexpr std::string_view kErrorKind = "file-error";
// Used only in the error for an unknown kind.
constexpr std::string_view kKinds = "`file-offer`, `file-accept`, `file-reject`, `file-done`, `file-error`";

// The field names each kind may carry, "kind" included, passed to json::Fields::of with the array
// form allowed.
constexpr std::array<std::string_view, 5> kOfferFields = {"kind", "id", "name", "size", "mime"};
constexpr std::array<std::string_view, 2> kIdFields = {"kind", "id"};
constexpr std::array<std::string_view, 3> kErrorFields = {"kind", "id", "message"};

std::expected<FileEvent, std::string> read_offer(const json::Json& v) {
  auto f = json::Fields::of(v, kOfferFields, /*allow_array=*/true);
  if (!f) return std::unexpected(f.error());
  auto id = f->required("id", json::as_string);
  if (!id) return std::unexpected(id.error());
  auto name = f->required("name", json::as_string);
  if (!name) return std::unexpected(name.error());
  auto size = f->required("size", json::as_u64);
  if (!size) return std::unexpected(size.error());
  auto mime = f->required("mime", json::as_string);
  if (!mime) return std::unexpected(mime.error());
  return FileOffer{std::move(*id), std::move(*name), *size, std::move(*mime)};
}

// One reader serves accept, reject and done, which carry only the id.
template <class T>
std::expected<FileEvent, std::string> read_id_only(const json::Json& v) {
  auto f = json::Fields::of(v, kIdFields, /*allow_array=*/true);
  if (!f) return std::unexpected(f.error());
  auto id = f->required("id", json::as_string);
  if (!id) return std::unexpected(id.error());
  return T{std::move(*id)};
}

std::expected<FileEvent, std::string> read_error(const json::Json& v) {
  auto f = json::Fields::of(v, kErrorFields, /*allow_array=*/true);
  if (!f) return std::unexpected(f.error());
  auto id = f->required("id", json::as_string);
  if (!id) return std::unexpected(id.error());
  auto message = f->required("message", json::as_string);
  if (!message) return std::unexpected(message.error());
  return FileError{std::move(*id), std::move(*message)};
}

}  // namespace

// Every alternative has an id member, so the visit needs no per-type case.
const std::string& FileEvent::id() const {
  return std::visit([](const auto& e) -> const std::string& { return e.id; }, value);
}

std::expected<FileEvent, std::string> read_file_event(std::string_view text) {
  auto doc = json::parse(text, kMaxDepth);
  // A parse failure returns only the parser's message text.
  if (!doc) return std::unexpected(doc.error().message());
  auto kind = json::tag_of(*doc, "kind", /*allow_array=*/true);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == kOfferKind) return read_offer(*doc);
  if (*kind == kAcceptKind) return read_id_only<FileAccept>(*doc);
  if (*kind == kRejectKind) return read_id_only<FileReject>(*doc);
  if (*kind == kDoneKind) return read_id_only<FileDone>(*doc);
  if (*kind == kErrorKind) return read_error(*doc);
  // Example: kind "file-ping" gives "unknown variant `file-ping`, expected one of" followed by the
  // five kinds.
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", *kind, kKinds));
}

std::expected<std::string, std::string> write_file_event(const FileEvent& event) {
  // An ordered object keeps insertion order, which is what puts "kind" first.
  json::OrderedJson out = json::OrderedJson::object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, FileOffer>) {
          out["kind"] = kOfferKind;
          out["id"] = e.id;
          out["name"] = e.name;
          out["size"] = e.size;
          out["mime"] = e.mime;
        } else if constexpr (std::is_same_v<T, FileError>) {
          out["kind"] = kErrorKind;
          out["id"] = e.id;
          out["message"] = e.message;
        } else {
          // Accept, reject and done differ only in their kind string.
          if constexpr (std::is_same_v<T, FileAccept>) out["kind"] = kAcceptKind;
          if constexpr (std::is_same_v<T, FileReject>) out["kind"] = kRejectKind;
          if constexpr (std::is_same_v<T, FileDone>) out["kind"] = kDoneKind;
          out["id"] = e.id;
        }
      },
      event.value);
  // dump may throw; the exception text becomes the error.
  try {
    return out.dump();
  } catch (const json::OrderedJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t hash = 0x811c9dc5u;
  // XOR then multiply, wrapping mod 2^32 through uint32_t arithmetic. An empty string returns the
  // starting value unchanged.
  for (unsigned char b : bytes) hash = (hash ^ b) * 0x01000193u;
  return hash;
}

namespace {
std::uint32_t read_le32(const std::uint8_t* p) {
  // Byte 0 is least significant: bytes 01 00 00 00 read as 1.
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  // v = 0x0102 is stored as bytes 02 01 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

std::expected<FileChunk, std::string> read_file_chunk(std::span<const std::uint8_t> message) {
  if (message.size() < kChunkHeaderSize) {
    return std::unexpected(fmt::format("chunk too short: {} bytes (need ≥ 8)", message.size()));
  }
  // An 8-byte message yields an empty payload. No upper bound is checked here.
  return FileChunk{read_le32(message.data()), read_le32(message.data() + 4),
                   message.subspan(kChunkHeaderSize)};
}

std::vector<std::uint8_t> write_file_chunk(std::uint32_t id_hash, std::uint32_t seq,
                                           std::span<const std::uint8_t> payload) {
  // No payload limit is applied here, so callers keep to kMaxChunkPayload themselves.
  std::vector<std::uint8_t> out(kChunkHeaderSize + payload.size());
  put_le32(out.data(), id_hash);
  put_le32(out.data() + 4, seq);
  std::copy(payload.begin(), payload.end(), out.begin() + kChunkHeaderSize);
  return out;
}

}  // namespace tuvra

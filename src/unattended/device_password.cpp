/*
 * Stores and checks the device password as an argon2id hash in PHC string form, kept in one file.
 * set_device_password checks the length in scalar values, draws a random salt, hashes with fixed
 * costs and replaces the file. verify_device_password reads and trims the file, checks the
 * string's shape with parse_phc and leaves the comparison to argon2id_verify, which takes
 * parameters and salt from the string itself. Failures are sorted into kinds that display turns
 * into text.
 */
#include "unattended/device_password.hpp"

#include <argon2.h>
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <system_error>
#include <vector>

#include "platform/random.hpp"
#include "platform/small_file.hpp"
#include "text/unicode.hpp"

namespace tuvra {
namespace {

// Costs written into each new hash: 3 passes over 64 MiB with one lane. A stored hash carries its
// own parameters, so changing these affects only passwords set afterwards.
constexpr std::uint32_t kTimeCost = 3;
constexpr std::uint32_t kMemoryKib = 65536;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

DevicePasswordError io_error(std::string text) { return {DevicePasswordError::Kind::Io, std::move(text)}; }
DevicePasswordError corrupt() { return {DevicePasswordError::Kind::Corrupt, {}}; }

// The fields of a PHC string "$id[$v=N][$params][$salt[$hash]]". Only the
// shape is checked here; the verifier reads the values.
struct PhcFields {
  std::string_view id;
  bool has_salt = false;
  bool has_hash = false;
};

bool phc_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool phc_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '.';
}
bool phc_param_char(char c) { return phc_b64_char(c) || c == '=' || c == ',' || c == '-'; }

// Splits on every '$' after the leading one. "$argon2id$v=19$m=65536,t=3,p=1$S$H" gives id
// "argon2id", skips the version and takes the part with '=' as parameters, leaving two parts: salt
// and hash. More than two remaining parts, an empty one, or a character outside the base64 set
// fails.
std::optional<PhcFields> parse_phc(std::string_view text) {
  if (!text.starts_with('$')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = text.find('$', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  PhcFields out;
  out.id = parts[0];
  if (out.id.empty() || out.id.size() > 32) return std::nullopt;
  for (char c : out.id)
    if (!phc_id_char(c)) return std::nullopt;
  std::size_t i = 1;
  if (i < parts.size() && parts[i].starts_with("v=")) ++i;
  // Only a part containing '=' counts as parameters; otherwise the parts after the id and version
  // are read as salt and hash.
  if (i < parts.size() && parts[i].find('=') != std::string_view::npos) {
    for (char c : parts[i])
      if (!phc_param_char(c)) return std::nullopt;
    ++i;
  }
  std::size_t rest = parts.size() - i;
  if (rest > 2) return std::nullopt;
  for (; i < parts.size(); ++i) {
    if (parts[i].empty()) return std::nullopt;
    for (char c : parts[i])
      if (!phc_b64_char(c)) return std::nullopt;
  }
  out.has_salt = rest >= 1;
  out.has_hash = rest == 2;
  return out;
}

}  // namespace

// Hash, and any value outside the enum, end after the switch.
std::string DevicePasswordError::display() const {
  switch (kind) {
    case Kind::TooShort:
      return fmt::format("password is shorter than {} characters", kDevicePasswordMinChars);
    case Kind::Io:
      return "device-password file IO failed: " + detail;
    case Kind::Corrupt:
      return "device-password file is corrupt or not an argon2id hash";
    case Kind::Hash:
      break;
  }
  return "argon2 hashing failed: " + detail;
}

std::expected<std::filesystem::path, std::string> device_password_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("app data dir unavailable: " + dir.error());
  return *dir / kDevicePasswordFileName;
}

bool device_password_is_set(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::expected<void, DevicePasswordError> set_device_password(std::string_view password,
                                                             const std::filesystem::path& path) {
  // Length is counted in scalar values, so a multi-byte character counts once; the hash is taken
  // over the raw bytes.
  if (text::scalar_count(password) < kDevicePasswordMinChars)
    return std::unexpected(DevicePasswordError{DevicePasswordError::Kind::TooShort, {}});

  std::array<std::byte, kSaltBytes> salt;
  if (auto drawn = platform::try_fill_random(salt); !drawn)
    return std::unexpected(DevicePasswordError{DevicePasswordError::Kind::Hash, drawn.error()});

  // The buffer is sized for the longest encoding; argon2 writes a NUL-terminated string, and the
  // resize cuts at that NUL.
  std::size_t encoded_len =
      argon2_encodedlen(kTimeCost, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(encoded_len, '\0');
  int rc = argon2id_hash_encoded(kTimeCost, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                                 salt.size(), kHashBytes, encoded.data(), encoded.size());
  if (rc != ARGON2_OK)
    return std::unexpected(DevicePasswordError{DevicePasswordError::Kind::Hash, argon2_error_message(rc)});
  encoded.resize(encoded.find('\0'));

  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec.message()));
  }
  if (!path.has_filename())
    return std::unexpected(io_error("device-password path has no filename component"));
  if (auto written = platform::replace_file(path, encoded); !written)
    return std::unexpected(io_error(written.error().message()));
  return {};
}

std::expected<bool, DevicePasswordError> verify_device_password(std::string_view attempt,
                                                                const std::filesystem::path& path) {
  auto text = platform::read_text_file(path);
  if (!text) return std::unexpected(io_error(text.error().message()));
  // Surrounding white space, such as a trailing newline, is trimmed before parsing.
  std::string phc(text::trim_white_space(*text));
  auto fields = parse_phc(phc);
  // A file that is not a PHC string, or names another algorithm, is Corrupt; a well-formed
  // argon2id string lacking salt or hash is a plain mismatch.
  if (!fields || fields->id != "argon2id") return std::unexpected(corrupt());
  if (!fields->has_salt || !fields->has_hash) return false;
  // Any other argon2 result, a decoding error for example, is reported as Corrupt.
  int rc = argon2id_verify(phc.c_str(), attempt.data(), attempt.size());
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return std::unexpected(corrupt());
}

}  // namespace tuvra

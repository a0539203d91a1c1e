#include "session/backend_url.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "json/utf8.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kSecurePrefix = "wss://";
constexpr std::string_view kInsecurePrefix = "ws://";

// A variable counts only when it is set and holds valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !json::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool insecure_allowed() {
  auto value = env_text("TUVRA_ALLOW_INSECURE");
  return value && *value == "1";
}

// Decodes one code point of valid UTF-8 at s[i]; advances i. Invalid input
// yields the byte itself with `valid` cleared.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  auto c = static_cast<unsigned char>(s[i]);
  // n is the number of continuation bytes the lead byte announces: 0xC3 gives 1, 0xE2 gives 2,
  // 0xF0 gives 3. A stray continuation byte (0x80–0xBF) or a byte from 0xF8 up gives 4, which
  // always counts as invalid.
  std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
  // The whole sequence must fit inside s and be accepted by json::valid_utf8. Otherwise the single
  // byte is returned for escaping.
  valid = n == 0 || (n < 4 && i + n < s.size() && json::valid_utf8(s.substr(i, n + 1)));
  if (n == 0 || !valid) {
    ++i;
    return c;
  }
  // Keeps the lead byte's payload bits; for n = 1 the mask is 0x7F >> 2 = 0x1F. Example: C3 A9
  // gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> (n + 1));
  for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n + 1;
  return cp;
}

// Controls, separators and invisible format characters are escaped;
// everything else is shown as it is.
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x61C || cp == 0x70F || cp == 0x180E || cp == 0xFEFF) return false;
  if ((cp >= 0x600 && cp <= 0x605) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E))
    return false;
  if ((cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF)
    return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xE0000) return false;
  return true;
}

}  // namespace

std::expected<std::string, std::string> backend_ws_url() {
  // A variable that is set but not valid UTF-8 falls back to the built-in URL, just like an unset
  // one.
  std::string candidate = env_text("TUVRA_BACKEND_WS").value_or(std::string(kBuiltinBackendWsUrl));
  bool insecure = insecure_allowed();
  if (candidate.starts_with(kSecurePrefix)) return candidate;
  if (candidate.starts_with(kInsecurePrefix)) {
    if (insecure) return candidate;
    return std::unexpected(
        fmt::format("Unsicheres Backend-URL abgelehnt: {}. Setze TUVRA_ALLOW_INSECURE=1 für lokale "
                    "Entwicklungsumgebungen.",
                    quoted_literal(candidate)));
  }
  return std::unexpected(fmt::format("Ungültige Backend-URL {}: erwartet wird eine WebSocket-URL (wss://…).",
                                     quoted_literal(candidate)));
}

std::string origin_from_ws_url(std::string_view url) {
  auto keep = [&](std::string_view prefix, std::string_view scheme) {
    std::string_view rest = url.substr(prefix.size());
    return std::string(scheme) + std::string(rest.substr(0, rest.find('/')));
  };
  if (url.starts_with(kSecurePrefix)) return keep(kSecurePrefix, "https://");
  if (url.starts_with(kInsecurePrefix)) return keep(kInsecurePrefix, "http://");
  // Any scheme other than the two WebSocket prefixes yields kFallbackOrigin.
  return std::string(kFallbackOrigin);
}

std::string sharer_origin(std::string_view url) {
  // The override wins whatever url holds, provided it is set and valid UTF-8.
  if (auto value = env_text("TUVRA_SHARER_ORIGIN")) return *value;
  return origin_from_ws_url(url);
}

std::expected<std::string, std::string> backend_http_url() {
  auto url = backend_ws_url();
  if (!url) return std::unexpected(url.error());
  return origin_from_ws_url(*url);
}

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    bool valid = true;
    std::size_t start = i;
    char32_t cp = next_code_point(text, i, valid);
    if (!valid) {
      // An undecodable byte is shown as \x plus two lowercase hex digits; a lone 0xFF becomes
      // \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(cp)) {
          // Printable code points are copied as their original bytes, from start up to the already
          // advanced i.
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out += '"';
  return out;
}

std::string url_for_log(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  std::string_view auth =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  // rfind takes the last '@' in the authority, so an '@' inside the password is removed along with
  // the rest of the user info.
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += auth.substr(at + 1);
  if (authority_end != std::string_view::npos) out += url.substr(authority_end);
  return out;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Rejects C0 controls other than tab, and DEL; bytes from 0x80 up pass.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace tuvra

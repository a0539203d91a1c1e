/*
 * Serves page files from the embedded table to the web view, with their content type and a
 * Content-Security-Policy value. serve maps "/" to "/index.html", looks the path up and
 * decompresses the entry. For an .html path it draws one nonce, writes it over every placeholder
 * in the page and into the policy's style-src; other files and both errors get the policy without
 * a nonce. A missing entry gives 404 and a failed decompression 500, each with an empty body and
 * content type.
 */
#include "shell/asset_server.hpp"

#include <array>
#include <cstddef>

#include "platform/random.hpp"

namespace tuvra::shell {

namespace {

// The head stops inside style-src so a nonce source can be appended there before the tail begins
// with "; ".
constexpr std::string_view kPolicyHead =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
// The page reaches the native side only through the script message handler,
// which is no network request: connect-src needs no source beyond 'self'.
constexpr std::string_view kPolicyTail =
    "; style-src-attr 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; "
    "base-uri 'self'; form-action 'none'; object-src 'none'; worker-src 'self'; media-src 'self'";

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check comes first so substr never starts before the string; a path shorter than the
  // suffix is simply no match.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Standard alphabet with padding. The 16 nonce bytes make five full groups (20 characters) and one
// leftover byte (two characters and "=="), 24 characters in all.
std::string base64(std::span<const std::byte> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (std::to_integer<unsigned>(bytes[i]) << 16) |
                 (std::to_integer<unsigned>(bytes[i + 1]) << 8) | std::to_integer<unsigned>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = std::to_integer<unsigned>(bytes[i]) << 16;
    if (rest == 2) v |= std::to_integer<unsigned>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text is not matched again.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

std::string content_security_policy(std::string_view style_nonce) {
  std::string policy(kPolicyHead);
  // An empty nonce adds no nonce source, giving the plain policy used for errors and non-HTML
  // files.
  if (!style_nonce.empty()) {
    policy += " 'nonce-";
    policy += style_nonce;
    policy += '\'';
  }
  policy += kPolicyTail;
  return policy;
}

std::string new_style_nonce() {
  std::array<std::byte, 16> bytes;
  platform::fill_random(bytes);
  return base64(bytes);
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Matching is a case-sensitive suffix test and the first entry that fits wins; "app.mjs" already
  // matches ".js", with the same type, and "INDEX.HTML" falls through to application/octet-stream.
  for (const auto& k : kKinds) {
    if (ends_with(path, k.extension)) return k.type;
  }
  return "application/octet-stream";
}

AssetServer::AssetServer(EmbeddedTable table, NonceSource nonces)
    : table_(table), nonces_(std::move(nonces)) {}

AssetResponse AssetServer::serve(std::string_view path) const {
  if (path == "/") path = "/index.html";
  AssetResponse response;
  const EmbeddedFile* file = table_.find(path);
  if (!file) {
    response.status = 404;
    response.policy = content_security_policy();
    return response;
  }
  auto body = decompress(*file);
  if (!body) {
    response.status = 500;
    response.policy = content_security_policy();
    return response;
  }
  response.content_type = content_type_for(path);
  if (ends_with(path, ".html")) {
    // One nonce per response, used for both the page and the policy, so the two always agree.
    std::string nonce = nonces_();
    response.body = replace_all(std::move(*body), kStyleNoncePlaceholder, nonce);
    response.policy = content_security_policy(nonce);
  } else {
    response.body = std::move(*body);
    response.policy = content_security_policy();
  }
  return response;
}

}  // namespace tuvra::shell

/*
 * Redeems a pairing code for a device identity, and revokes that identity again. unattended_pair
 * resolves the data folder and backend base, builds a normalised redeem request and posts it
 * within pair_limit. It then checks the answer, stores the token through the blocking pool, and
 * only after that writes the identifier file. unattended_unpair reads the stored token and
 * identifier, sends a best-effort DELETE when it has both, and then deletes both locally. Every
 * error reaches the caller as display text.
 */
#include "unattended/pairing.hpp"

#include <fmt/format.h>

#include <array>

#include "json/strict.hpp"
#include "log/logger.hpp"
#include "net/backend_url.hpp"
#include "net/http_client.hpp"
#include "text/unicode.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kAccountTarget = "tuvra_sharer::account";
constexpr std::string_view kEmptyPairing = "device_id oder token leer";

// Built outside the co_await: docs/coroutines.md.
AccountError invalid_code(std::string text) { return {AccountError::Kind::InvalidCode, std::move(text), 0}; }
AccountError unreachable(std::string text) {
  return {AccountError::Kind::BackendUnreachable, std::move(text), 0};
}
AccountError unexpected_response(std::string text) {
  return {AccountError::Kind::UnexpectedResponse, std::move(text), 0};
}
AccountError backend_status(unsigned status, std::string body) {
  // Statuses 400, 404 and 410 become InvalidCode with the body as text, so they format as an
  // invalid pairing code; any other status keeps its number for the "Backend-Fehler (N)" text.
  if (status == 400 || status == 404 || status == 410) return invalid_code(std::move(body));
  return {AccountError::Kind::BackendStatus, std::move(body), static_cast<std::uint16_t>(status)};
}

// Only upper-case ASCII letters and digits; normalize_pairing_code upper-cases first, so
// lower-case input still passes.
bool code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The HTTP base of pairing: the backend's web origin without trailing slashes.
std::expected<std::string, std::string> pairing_base() {
  auto url = backend_ws_url();
  if (!url) return std::unexpected(url.error());
  std::string base = origin_from_ws_url(*url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The identifier is one path segment: anything but letters, digits, "-", "_"
// and "~" is percent-encoded, so an identifier can never reach another path.
std::string path_segment(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      // Each byte that is not kept becomes %XX in upper-case hex, so a multi-byte UTF-8 character
      // yields one escape per byte; e.g. "a/b" becomes "a%2Fb".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct PairingResponse {
  std::string device_id;
  std::string token;
};

std::expected<PairingResponse, std::string> read_pairing_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().message());
  // The order matters: in the loop below, index 0 fills device_id and index 1 fills token.
  static constexpr std::array<std::string_view, 2> kNames = {"deviceId", "token"};
  // Only objects and arrays reach Fields::of; any other JSON value is rejected here with its kind
  // named.
  if (!parsed->is_object() && !parsed->is_array()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct PairingResponse", json::kind_of(*parsed)));
  }
  auto fields = json::Fields::of(*parsed, kNames, true);
  if (!fields) return std::unexpected(fields.error() + ", expected struct PairingResponse");
  PairingResponse out;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const json::Json* v = fields->get(kNames[i]);
    // An absent field fails with its JSON name, e.g. "missing field `token`".
    if (!v) return std::unexpected(fmt::format("missing field `{}`", kNames[i]));
    auto text = json::as_string(*v);
    // A non-string value fails with the parser's message followed by the field name.
    if (!text) return std::unexpected(fmt::format("{} for field `{}`", text.error().message(), kNames[i]));
    (i == 0 ? out.device_id : out.token) = std::move(*text);
  }
  return out;
}

// The redeem request for the normalised code and name.
std::expected<net::HttpRequest, AccountError> pair_request(const std::string& base, std::string_view code,
                                                           std::string_view alias) {
  // The code is checked before the name, so when both are bad only the code's error is returned.
  auto normalized_code = normalize_pairing_code(code);
  if (!normalized_code) return std::unexpected(normalized_code.error());
  auto normalized_alias = normalize_device_name(alias);
  if (!normalized_alias) return std::unexpected(normalized_alias.error());
  json::OrderedJson body;
  body["code"] = *normalized_code;
  body["alias"] = *normalized_alias;
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/devices/redeem";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump();
  return request;
}

std::expected<PairingResponse, AccountError> pairing_answer(const net::HttpResponse& response) {
  // A body that could not be read counts as an unreachable backend; this is checked before the
  // status, so it wins even over a success status.
  if (response.body_error) return std::unexpected(unreachable(*response.body_error));
  // Any status outside 200–299 carries the body, decoded lossily as UTF-8 and cut to 200 bytes.
  if (response.status < 200 || response.status > 299)
    return std::unexpected(
        backend_status(response.status, truncate_with_ellipsis(text::lossy_utf8(response.body))));
  auto paired = read_pairing_response(response.body);
  if (!paired) return std::unexpected(unexpected_response(paired.error()));
  // A well-formed answer with an empty identifier or token is still rejected, so neither is ever
  // stored empty.
  if (paired->device_id.empty() || paired->token.empty())
    return std::unexpected(unexpected_response(std::string(kEmptyPairing)));
  return std::move(*paired);
}

rt::Task<std::expected<PairingResponse, AccountError>> redeem(net::HttpRequest request, rt::Duration limit) {
  net::HttpOptions options;
  options.total_limit = limit;
  auto response = co_await net::http_request(std::move(request), options);
  // A request that returns an error instead of a response is reported as unreachable with that
  // error's text.
  if (!response) co_return std::unexpected(unreachable(response.error()));
  co_return pairing_answer(*response);
}

// Built outside the co_await: docs/coroutines.md.
auto store_token_job(std::string token) {
  // The job owns its token, so it does not depend on the caller's frame while it runs on the
  // blocking pool.
  return [token = std::move(token)] { return store_device_token(device_token_coordinates(), token); };
}

}  // namespace

std::string map_dash_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = text::next_code_point(text, i);
    // U+2012 is not in this list; inside a pairing code it is later dropped as non-ASCII rather
    // than read as a separator.
    bool dash = cp == 0x2010 || cp == 0x2011 || cp == 0x2013 || cp == 0x2014 || cp == 0x2212;
    text::append_utf8(out, dash ? U'-' : cp);
  }
  return out;
}

std::expected<std::string, AccountError> normalize_pairing_code(std::string_view code) {
  std::string mapped = map_dash_characters(code);
  std::string kept;
  for (std::size_t i = 0; i < mapped.size();) {
    char32_t cp = text::next_code_point(mapped, i);
    // White space and every non-ASCII code point are dropped before case folding. Other ASCII,
    // such as ".", passes here but fails the code_char test below.
    if (text::is_white_space(cp) || cp >= 0x80) continue;
    char c = static_cast<char>(cp);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (code_char(c) || c == '-') kept += c;
  }
  std::string collapsed;
  for (char c : kept) {
    // Runs of dashes collapse to one. For example, "ab3 – x7k -- 9q" maps and filters to
    // "AB3-X7K--9Q", which collapses to the valid "AB3-X7K-9Q".
    if (c == '-' && collapsed.ends_with('-')) continue;
    collapsed += c;
  }
  // The result must be exactly 10 characters with dashes at 3 and 7, which means three, three and
  // two code characters; a leading or trailing dash makes it invalid.
  bool valid = collapsed.size() == 10 && collapsed[3] == '-' && collapsed[7] == '-';
  for (std::size_t i = 0; valid && i < collapsed.size(); ++i) {
    if (i != 3 && i != 7) valid = code_char(collapsed[i]);
  }
  if (!valid)
    return std::unexpected(invalid_code("Code muss Form XXX-XXX-XX haben (bekam \"" + collapsed + "\")"));
  return collapsed;
}

std::expected<std::string, AccountError> normalize_device_name(std::string_view name) {
  std::string visible;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = text::next_code_point(name, i);
    // Control characters are removed everywhere in the name, not only at its ends, and this
    // happens before trimming.
    if (!text::is_control(cp)) text::append_utf8(visible, cp);
  }
  std::string_view trimmed = text::trim_white_space(visible);
  if (trimmed.empty()) return std::unexpected(invalid_code("Gerätename darf nicht leer sein"));
  // The cut is made after trimming, so white space that the cut leaves at the end stays there.
  return std::string(text::first_scalars(trimmed, kDeviceNameMaxChars));
}

std::string truncate_with_ellipsis(std::string_view text) {
  if (text.size() <= kErrorBodyMaxBytes) return std::string(text);
  std::size_t cut = kErrorBodyMaxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string http_client_error(std::string_view error) { return "http client: " + std::string(error); }

rt::Task<std::expected<std::string, std::string>> unattended_pair(App app, std::string code,
                                                                  std::string alias, PairingTimings timings) {
  using Result = std::expected<std::string, std::string>;
  // The folder and base are resolved before any network call, so a bad configuration fails without
  // contacting the backend.
  auto dir = app_data_dir(*app);
  if (!dir) co_return Result(std::unexpect, dir.error());
  auto base = pairing_base();
  if (!base) co_return Result(std::unexpect, base.error());
  auto request = pair_request(*base, code, alias);
  if (!request) co_return Result(std::unexpect, fmt_account_error(request.error()));
  auto paired = co_await redeem(std::move(*request), timings.pair_limit);
  if (!paired) co_return Result(std::unexpect, fmt_account_error(paired.error()));
  // The token is stored before the identifier file is written; if the write then fails, the token
  // already in the keyring stays there.
  auto stored = co_await rt::spawn_blocking(store_token_job(paired->token));
  if (!stored) co_return Result(std::unexpect, fmt_account_error(stored.error()));
  if (auto written = write_device_id(*dir, paired->device_id); !written)
    co_return Result(std::unexpect, fmt_account_error(AccountError::config_io(written.error())));
  // Returns the identifier exactly as the backend sent it.
  co_return std::move(paired->device_id);
}

rt::Task<std::expected<void, std::string>> unattended_unpair(App app, PairingTimings timings) {
  using Result = std::expected<void, std::string>;
  auto dir = app_data_dir(*app);
  if (!dir) co_return Result(std::unexpect, dir.error());
  auto base = pairing_base();
  if (!base) co_return Result(std::unexpect, base.error());

  std::optional<std::string> token;
  // A failed keyring read only skips the revoke; unpairing still goes on to delete the local data.
  if (auto loaded = co_await load_stored_device_token(); loaded) {
    token = std::move(*loaded);
  } else {
    TLOG_WARN(kAccountTarget, "[unpair] keyring read failed, skipping backend revoke: {}",
              fmt_account_error(loaded.error()));
  }
  std::optional<std::string> device_id;
  if (auto read = read_device_id(*dir); read) {
    device_id = std::move(*read);
  } else {
    TLOG_WARN(kAccountTarget, "[unpair] device_id read failed, skipping backend revoke: {}",
              fmt_account_error(read.error()));
  }

  // The revoke needs both values, because the request carries the token as bearer and the
  // identifier in the path and header.
  if (token && device_id) {
    net::HttpRequest request;
    request.method = "DELETE";
    request.url = *base + "/api/devices/" + path_segment(*device_id);
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.headers.emplace_back("X-Tuvra-Device-Id", *device_id);
    net::HttpOptions options;
    options.total_limit = timings.unpair_limit;
    // The revoke is best effort: the local data goes whatever the backend says.
    (void)co_await net::http_request(std::move(request), options);
  }

  // Both deletions run before either result is checked, so a keyring failure does not keep the
  // identifier file. When both fail, the keyring error is reported.
  auto deleted = co_await rt::spawn_blocking([] { return delete_device_token(device_token_coordinates()); });
  auto removed = remove_device_id(*dir);
  if (!deleted) co_return Result(std::unexpect, fmt_account_error(deleted.error()));
  if (!removed) co_return Result(std::unexpect, fmt_account_error(AccountError::config_io(removed.error())));
  co_return Result();
}

}  // namespace tuvra

/*
 * Checks a feedback submission and posts it to the backend. The category must be one of four fixed
 * names, the rating 1 to 5 and the body non-empty once trimmed. The device's stored credentials
 * then authorize a JSON POST to /api/feedback under a total time limit. Each failure comes back as
 * text, in this order: input checks, data folder and credentials, backend URL, transport, and
 * finally a non-2xx status with the start of the answer's body.
 */
#include "unattended/feedback.hpp"

#include <fmt/format.h>

#include <array>

#include "json/strict.hpp"
#include "net/backend_url.hpp"
#include "net/http_client.hpp"
#include "text/unicode.hpp"
#include "unattended/identity_store.hpp"

namespace tuvra {
namespace {

constexpr std::array<std::string_view, 4> kCategories = {"bug", "feature", "praise", "other"};
constexpr std::string_view kSource = "sharer";

// Members in byte order of their names: body, category, rating, source.
std::string feedback_body_json(const std::string& body, const std::string& category, std::uint32_t rating) {
  json::Json out;
  // rating goes out as a JSON number and source is always "sharer"; the body is the trimmed text.
  out["body"] = body;
  out["category"] = category;
  out["rating"] = rating;
  out["source"] = kSource;
  return out.dump();
}

}  // namespace

std::expected<std::string, std::string> validate_feedback_body(std::string_view body) {
  std::string_view trimmed = text::trim_white_space(body);
  if (trimmed.empty()) return std::unexpected(std::string("body must not be empty"));
  // Counted in UTF-16 code units, so a character outside the Basic Multilingual Plane counts twice
  // toward the 4000.
  if (text::utf16_length(trimmed) > kFeedbackMaxUtf16)
    return std::unexpected(fmt::format("body too long (max {} chars)", kFeedbackMaxUtf16));
  return std::string(trimmed);
}

rt::Task<std::expected<void, std::string>> unattended_submit_feedback(App app, std::string category,
                                                                      std::uint32_t rating, std::string body,
                                                                      FeedbackTimings timings) {
  using Result = std::expected<void, std::string>;
  bool known = false;
  // Exact, case-sensitive comparison: "Bug" is rejected.
  for (auto c : kCategories) known = known || c == category;
  if (!known) co_return Result(std::unexpect, "invalid category");
  // The rating is unsigned, so 0 is the only low value to refuse; 6 and above fail too.
  if (rating == 0 || rating > 5) co_return Result(std::unexpect, "rating must be 1..5");
  auto text = validate_feedback_body(body);
  if (!text) co_return Result(std::unexpect, text.error());

  auto dir = app_data_dir(*app);
  if (!dir) co_return Result(std::unexpect, dir.error());
  auto credentials = co_await load_device_credentials(*dir);
  if (!credentials) co_return Result(std::unexpect, credentials.error());

  std::string json_body = feedback_body_json(*text, category, rating);
  auto base = backend_http_url();
  if (!base) co_return Result(std::unexpect, base.error());

  net::HttpRequest request;
  request.method = "POST";
  request.url = *base + "/api/feedback";
  request.headers.emplace_back("Authorization", "Bearer " + credentials->token);
  request.headers.emplace_back("X-Tuvra-Device-Id", credentials->device_id);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json_body);
  net::HttpOptions options;
  options.total_limit = timings.limit;
  auto response = co_await net::http_request(std::move(request), options);
  if (!response) co_return Result(std::unexpect, "Senden fehlgeschlagen: " + response.error());
  if (response->status >= 200 && response->status <= 299) co_return Result();
  // An unreadable body is shown as empty; the message keeps at most the first 200 scalar values,
  // e.g. "Backend 403: " followed by up to 200 characters.
  std::string answer = response->body_error ? std::string() : text::lossy_utf8(response->body);
  co_return Result(std::unexpect, fmt::format("Backend {}: {}", response->status,
                                              text::first_scalars(answer, kFeedbackErrorBodyChars)));
}

}  // namespace tuvra

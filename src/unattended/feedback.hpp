// Feedback from a paired device: a category, a rating and a short text,
// checked here and posted to the backend with the device's credentials.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

inline constexpr std::size_t kFeedbackMaxUtf16 = 4000;
inline constexpr std::size_t kFeedbackErrorBodyChars = 200;

struct FeedbackTimings {
  rt::Duration limit = std::chrono::seconds(10);
};

// The text trimmed of white space; not empty, at most 4000 UTF-16 code units.
std::expected<std::string, std::string> validate_feedback_body(std::string_view body);

// The command body: null on a 2xx answer, otherwise the error's text.
rt::Task<std::expected<void, std::string>> unattended_submit_feedback(App app, std::string category,
                                                                      std::uint32_t rating, std::string body,
                                                                      FeedbackTimings timings = {});

}  // namespace tuvra

// Calls a page command through the dispatcher and waits for its answer, as
// the shell would; a command that does not answer in time fails the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string_view>

#include "session/dispatcher.hpp"
#include "support/patience.hpp"

namespace tuvra::test {

// The answer, or nothing when the command did not answer in time.
inline std::optional<CommandResult> try_call_command(const CommandContext& ctx, std::string_view name,
                                                     const json::Json& args,
                                                     std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  auto future = answer->get_future();
  dispatch(ctx, name, args, [answer](CommandResult r) { answer->set_value(std::move(r)); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

inline CommandResult call_command(const CommandContext& ctx, std::string_view name,
                                  const json::Json& args = json::Json::object(),
                                  std::chrono::milliseconds limit = kPatience) {
  auto answer = try_call_command(ctx, name, args, limit);
  if (!answer) {
    ADD_FAILURE() << "command " << name << " did not answer within " << limit.count() << " ms";
    return std::unexpected("no answer");
  }
  return std::move(*answer);
}

}  // namespace tuvra::test

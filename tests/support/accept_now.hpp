// The person's acceptance of an offer, answered by the table, from a test's
// own thread.
#pragma once

#include <optional>
#include <string>

#include "files/transfers.hpp"
#include "rt/runtime.hpp"

namespace tuvra::test {

inline FileEvent accept_now(IncomingTransfers& table, const std::string& id) {
  return rt::block_on([&]() -> rt::Task<std::optional<FileEvent>> { co_return co_await table.accept(id); })
      .value();
}

}  // namespace tuvra::test

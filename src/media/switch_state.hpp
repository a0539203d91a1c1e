// The managed state through which commands reach the running streaming loop:
// a plain mutex over the optional sender of its switch channel.
#pragma once

#include <mutex>
#include <optional>

#include "rt/channel.hpp"

namespace tuvra {

struct SwitchMessage;  // media/streaming_loop.hpp

struct SwitchState {
  std::mutex mutex;
  std::optional<rt::Sender<SwitchMessage>> sender;
};

}  // namespace tuvra

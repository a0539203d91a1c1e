// How the input controller gets its injection engine. The engine itself, and
// the keys and buttons it speaks of, are the desktop's (platform/input_engine.hpp).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/input_engine.hpp"

namespace tuvra {

using platform::InjectResult;
using platform::InputEngine;
using platform::WheelAxis;

using InputEngineFactory = std::function<std::expected<std::unique_ptr<InputEngine>, std::string>()>;

}  // namespace tuvra

// Where a module sends named events for the page. The application handle is
// one; modules below the session take this instead of the handle, so they do
// not depend on what else the application offers.
#pragma once

#include <string_view>

#include "json/strict.hpp"

namespace tuvra {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Broadcasts a page event. Never blocks; callable from any thread; events
  // reach the page in the order they were emitted, each payload with its
  // members in the order they were written.
  virtual void emit(std::string_view event, const json::OrderedJson& payload) = 0;
};

}  // namespace tuvra

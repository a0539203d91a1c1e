/*
 * Emits a page event and turns a thrown std::exception into a warning, or into nothing when no
 * target is given. The caller carries on either way.
 */
#include "log/emit_or_warn.hpp"

#include <exception>

#include "log/logger.hpp"

namespace tuvra {

void emit_or_warn(EventSink& sink, std::string_view event, const json::OrderedJson& payload,
                  std::string_view warn_target) {
  try {
    sink.emit(event, payload);
  } catch (const std::exception& e) {
    if (!warn_target.empty()) TLOG_WARN(warn_target, "{} emit failed: {}", event, e.what());
  }
}

}  // namespace tuvra

// A page event sent where the page may already be gone: the sender's work
// goes on whether the event reached it or not.
#pragma once

#include <string_view>

#include "json/event_sink.hpp"
#include "json/strict.hpp"

namespace tuvra {

// Emits the event; a failed emit is logged as a warning under `warn_target`
// ("<event> emit failed: <why>"), or dropped without a line when no target
// is given, for events whose loss says nothing the log needs.
void emit_or_warn(EventSink& sink, std::string_view event, const json::OrderedJson& payload,
                  std::string_view warn_target = {});

}  // namespace tuvra

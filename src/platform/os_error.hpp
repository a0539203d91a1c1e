// How the screen helper describes a failed system call and where it reports
// one: a line on the standard error stream, which the service manager keeps
// in the journal.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tuvra::platform {

// "<the system's message> (os error <n>)".
std::string os_error_text(int error);
// The same text as the error of a failed call.
inline std::unexpected<std::string> os_failure(int error) { return std::unexpected(os_error_text(error)); }

// The text and a line feed in one write, the text's control characters and
// line separators escaped as in the diagnostic log, so a line never ends or
// starts inside it. A closed or missing stream is no error: nothing else is
// reported.
void write_stderr_line(std::string_view text);

}  // namespace tuvra::platform

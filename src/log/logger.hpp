// The leveled logging facade. Records carry a level and a target (the module
// path of the code that logged, e.g. "tuvra_sharer::files"); the installed
// logger decides where they go. Formatting happens only for enabled records.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tuvra::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };
// The most verbose level let through; Off lets nothing through.
enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view text;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// The logger lives for the rest of the process.
void set_logger(Logger* logger);
void set_max_level(LevelFilter filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view text);

}  // namespace tuvra::log

#define TLOG_AT(level, target, ...)                                   \
  do {                                                                \
    if (::tuvra::log::enabled(level, target))                         \
      ::tuvra::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG_AT(::tuvra::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tuvra::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tuvra::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tuvra::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG_AT(::tuvra::log::Level::Trace, target, __VA_ARGS__)

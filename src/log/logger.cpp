/*
 * Keeps the process-wide logger pointer and level ceiling in atomics. enabled checks the cheap
 * ceiling before asking the installed logger, and write hands a Record to that logger when one is
 * set. The release store in set_logger pairs with the acquire loads, so a logger built before it
 * is installed is seen complete.
 */
#include "log/logger.hpp"

#include <atomic>

namespace tuvra::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
// Starts at Off, so enabled answers false for every level until set_max_level raises it.
std::atomic<int> g_max_level{static_cast<int>(LevelFilter::Off)};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

void set_logger(Logger* logger) { g_logger.store(logger, std::memory_order_release); }
void set_max_level(LevelFilter filter) {
  g_max_level.store(static_cast<int>(filter), std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  // Level and filter share numbering (Error = 1 … Trace = 5); e.g. Debug (4) against filter Info
  // (3) is dropped here without touching the logger.
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view text) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) logger->log(Record{level, target, text});
}

}  // namespace tuvra::log

// A process logger for tests that keeps every record as "LEVEL target: text".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace tuvra::test {

class RecordingLogger final : public log::Logger {
 public:
  // Installs one logger for the whole test process and empties it.
  static RecordingLogger& install() {
    static RecordingLogger logger;
    log::set_logger(&logger);
    log::set_max_level(log::LevelFilter::Debug);
    logger.clear();
    return logger;
  }
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.target) + ": " +
                     std::string(r.text));
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tuvra::test

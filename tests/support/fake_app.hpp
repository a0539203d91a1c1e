// A recording application handle for tests: emitted events are kept in order
// and can be awaited; the data folder is a temporary directory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/app_handle.hpp"
#include "shell/bridge.hpp"
#include "support/patience.hpp"

namespace tuvra::test {

struct EmittedEvent {
  std::string name;
  json::Json payload;
  std::string text;  // the payload's text as the shell hands it to the page
};

class FakeApp final : public AppHandle {
 public:
  explicit FakeApp(std::filesystem::path data_dir = {}) : data_dir_(std::move(data_dir)) {}

  void emit(std::string_view event, const json::OrderedJson& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload, shell::json_text(payload)});
    }
    cv_.notify_all();
  }
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shown_;
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (data_dir_.empty()) return std::unexpected("no data folder in this test");
    return data_dir_;
  }
  // The person's choice is `picked_file`; with `picker_closes` set, the picker
  // stays open until that future is ready, as long as a person may take.
  // Both are read as the picker opens.
  rt::Task<std::optional<std::filesystem::path>> pick_file() override {
    std::optional<std::filesystem::path> file;
    std::shared_future<void> closes;
    {
      std::lock_guard lock(mutex_);
      file = picked_file;
      closes = picker_closes;
    }
    ++pickers_opened;
    if (closes.valid()) {
      auto wait = [closes] { closes.wait(); };
      co_await rt::spawn_blocking(std::move(wait));
    }
    co_return file;
  }
  // Sets what the next picker answers, for a test that opens pickers while
  // others are still open.
  void script_picker(std::optional<std::filesystem::path> file, std::shared_future<void> closes = {}) {
    std::lock_guard lock(mutex_);
    picked_file = std::move(file);
    picker_closes = std::move(closes);
  }
  std::expected<void, std::string> open_path(const std::string& path) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    return {};
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<EmittedEvent> events_named(std::string_view name) const {
    std::vector<EmittedEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits until an event with this name has been emitted `count` times.
  bool wait_for(std::string_view name, std::size_t count = 1,
                std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }
  // Forgets the events so far, so a long run keeps only its latest ones.
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  int shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  std::optional<std::filesystem::path> picked_file;
  std::shared_future<void> picker_closes;
  std::atomic<int> pickers_opened{0};

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> opened_;
  int shown_ = 0;
  std::optional<int> exit_code_;
};

// An application whose page is gone: every emission throws, as the shell's
// does once the window has been destroyed.
class GoneApp final : public AppHandle {
 public:
  void emit(std::string_view, const json::OrderedJson&) override { throw std::runtime_error("window gone"); }
  void show_main_window() override {}
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return std::unexpected("none");
  }
  rt::Task<std::optional<std::filesystem::path>> pick_file() override { co_return std::nullopt; }
  std::expected<void, std::string> open_path(const std::string&) override { return {}; }
  void exit(int) override {}
};

}  // namespace tuvra::test

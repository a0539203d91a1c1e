// The local stream socket between the desktop program and the screen helper's
// agent: its one path, and the client side's connect and bounded write.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tuvra::platform {

// The agent listens here; the desktop program is its only client.
inline constexpr std::string_view kHelperSocketPath = "/run/morvik_vodar_davezevo/MorvikVodarGirdi";

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Connects without waiting: a missing, refusing or busy server fails at once
// with the system's text. A server whose owner is neither root nor this
// process's user is refused, since it would receive every keystroke.
std::expected<UniqueFd, std::string> connect_helper_socket(const std::string& path);

// Writes every byte (never raising SIGPIPE) or fails with a text; a peer that
// does not take the bytes within `limit` counts as a failure.
std::expected<void, std::string> write_all_within(int fd, std::string_view bytes,
                                                  std::chrono::milliseconds limit);

}  // namespace tuvra::platform

// The local stream socket between the desktop program and the screen helper's
// agent: its one path, the agent's one answer, and the client side's connect
// and bounded write.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tuvra::platform {

// The agent listens in its user's own runtime folder, which logind makes for
// that user alone; the desktop program, its only client, runs as the same
// user and looks there. Nothing of one user's is then in another's way, and
// the service (root) never has to clear a folder that a user has written.
inline constexpr std::string_view kHelperSocketName = "MorvikVodarGirdi";
// logind's runtime folder of the user: /run/user/<uid>.
std::string user_runtime_dir(uid_t uid);
// The socket for this process's user: in $XDG_RUNTIME_DIR when that is an
// absolute path (the service hands the agent user_runtime_dir), else in
// user_runtime_dir of the effective user.
std::string helper_socket_path();
// A socket path longer than an address can hold.
inline constexpr std::string_view kSocketPathTooLong = "soket yolu çok uzun";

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

// A connect succeeds before the agent has looked at the client, and a refused
// client's lines would be dropped unread. So the agent sends this one byte
// once the client has passed its checks, and sends nothing else ever.
inline constexpr char kHelperAdmitted = 0x06;
// How long a client waits for that byte before it takes the agent for absent.
inline constexpr std::chrono::milliseconds kHelperAdmissionWait{500};

// Connects without waiting: a missing, refusing or busy server fails at once
// with the system's text. A server whose owner is neither root nor this
// process's user is refused, since it would receive every keystroke. Then
// waits up to `admission_wait` for the agent's admission; a client that the
// agent closes or leaves unanswered fails with a text.
std::expected<UniqueFd, std::string> connect_helper_socket(
    const std::string& path, std::chrono::milliseconds admission_wait = kHelperAdmissionWait);

// Writes every byte (never raising SIGPIPE) or fails with a text; a peer that
// does not take the bytes within `limit` counts as a failure.
std::expected<void, std::string> write_all_within(int fd, std::string_view bytes,
                                                  std::chrono::milliseconds limit);

}  // namespace tuvra::platform

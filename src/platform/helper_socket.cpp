#include "platform/helper_socket.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace tuvra::platform {

namespace {

constexpr std::string_view kUntrustedOwner = "yardımcı soketinin sahibi güvenilir değil (uid {})";
constexpr std::string_view kWriteTimedOut = "yazma {} ms içinde tamamlanamadı";
constexpr std::string_view kNotAdmitted = "yardımcı bağlantıyı kabul etmedi";
constexpr std::string_view kAdmissionTimedOut = "yardımcı {} ms içinde yanıt vermedi";

std::string system_text(int error) { return std::system_category().message(error); }

using Clock = std::chrono::steady_clock;

// After a non-blocking call failed with `errno`: waits until `events` may
// succeed or the deadline passes. Nothing means "try the call again".
std::optional<std::string> wait_to_retry(int fd, short events, Clock::time_point deadline,
                                         std::string_view timed_out, std::chrono::milliseconds limit) {
  if (errno == EINTR) return std::nullopt;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return system_text(errno);
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return fmt::format(fmt::runtime(timed_out), limit.count());
  pollfd p{fd, events, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return system_text(errno);
  return std::nullopt;
}

std::expected<void, std::string> await_admission(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    char answer = 0;
    ssize_t n = ::recv(fd, &answer, 1, MSG_DONTWAIT);
    if (n == 1) {
      if (answer != kHelperAdmitted) return std::unexpected(std::string(kNotAdmitted));
      return {};
    }
    // The agent closed the connection without a word: it refused this client.
    if (n == 0 || errno == ECONNRESET) return std::unexpected(std::string(kNotAdmitted));
    if (auto failed = wait_to_retry(fd, POLLIN, deadline, kAdmissionTimedOut, limit)) {
      return std::unexpected(std::move(*failed));
    }
  }
}

}  // namespace

std::string user_runtime_dir(uid_t uid) { return "/run/user/" + std::to_string(uid); }

std::string helper_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime && runtime[0] == '/' ? std::string(runtime) : user_runtime_dir(::geteuid());
  return folder + "/" + std::string(kHelperSocketName);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, std::string> connect_helper_socket(const std::string& path,
                                                           std::chrono::milliseconds admission_wait) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::unexpected(std::string(kSocketPathTooLong));
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_text(errno));
  // A non-blocking connect on a local socket never waits: a server whose
  // backlog is full (busy with another client) fails with EAGAIN.
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(system_text(errno));

  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::unexpected(system_text(errno));
  }
  if (peer.uid != 0 && peer.uid != ::geteuid()) {
    return std::unexpected(fmt::format(fmt::runtime(kUntrustedOwner), peer.uid));
  }
  if (auto admitted = await_admission(fd.get(), admission_wait); !admitted) {
    return std::unexpected(admitted.error());
  }
  return fd;
}

std::expected<void, std::string> write_all_within(int fd, std::string_view bytes,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(system_text(EPIPE));
    if (auto failed = wait_to_retry(fd, POLLOUT, deadline, kWriteTimedOut, limit)) {
      return std::unexpected(std::move(*failed));
    }
  }
  return {};
}

}  // namespace tuvra::platform

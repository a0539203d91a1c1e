#include "platform/helper_listener.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os_error.hpp"

namespace tuvra::platform {

namespace {}  // namespace

std::expected<UniqueFd, std::string> listen_helper_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return std::unexpected(std::string(kSocketPathTooLong));
  std::memcpy(address.sun_path, path.data(), path.size());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_failure(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return os_failure(errno);
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 0) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return os_failure(error);
  }
  return fd;
}

std::expected<UniqueFd, int> accept_helper_client(int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<void, std::string> admit_helper_client(int fd) {
  for (;;) {
    ssize_t n = ::send(fd, &kHelperAdmitted, 1, MSG_NOSIGNAL);
    if (n == 1) return {};
    if (n < 0 && errno == EINTR) continue;
    return os_failure(n < 0 ? errno : EPIPE);
  }
}

void remove_helper_socket(const std::string& path) { ::unlink(path.c_str()); }

std::expected<PeerCredentials, std::string> peer_credentials(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return os_failure(errno);
  return PeerCredentials{peer.pid, peer.uid, peer.gid};
}

std::expected<std::string, std::string> process_executable(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return os_failure(errno);
    if (static_cast<std::size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<UniqueFd, SessionLockError> acquire_session_lock(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(SessionLockError::Failed);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    return std::unexpected(errno == EWOULDBLOCK ? SessionLockError::AlreadyHeld : SessionLockError::Failed);
  }
}

}  // namespace tuvra::platform

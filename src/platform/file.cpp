/*
 * Wraps one owned descriptor: the factories open it, moves hand it over and leave -1 behind, and
 * close or the destructor release it. Calls on a closed or moved-from File fail with the EBADF
 * text.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace tuvra::platform {

std::expected<File, File::CreateFailure> File::create_new(const std::filesystem::path& path) {
  // With O_EXCL, any existing name, a symbolic link included, fails with EEXIST, which sets
  // exists; the 0666 mode is narrowed by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    int error = errno;
    return std::unexpected(CreateFailure{error == EEXIST, os_error_text(error)});
  }
  return File(fd);
}

std::expected<File, std::string> File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this check a self-move would close the descriptor and then take back -1.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::string> File::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    // A short write moves past the bytes written, and the loop sends the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::string> File::read(std::span<std::uint8_t> out) {
  if (fd_ < 0) return std::unexpected(os_error_text(EBADF));
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error_text(errno));
    return static_cast<std::size_t>(n);
  }
}

}  // namespace tuvra::platform

/*
 * Replaces a file by writing a hidden temporary file in the same folder, flushing it to disk and
 * renaming it over the target, then flushing the folder so that the rename is also durable.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/small_file.hpp"

namespace tuvra::platform {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, mode_t mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // The temporary file sits in the target's own folder so the rename stays within one filesystem;
  // mkostemp fills the six X's with a unique suffix.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("create temporary file"));
  // The error text is taken before close and unlink run, since either could overwrite errno.
  auto fail = [&](const char* what) {
    std::string text = errno_text(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  };
  if (::fchmod(fd, mode) != 0) return fail("set file mode");
  if (!write_all(fd, content)) return fail("write");  // errno still holds the cause
  if (::fsync(fd) != 0) return fail("flush");
  // close can report a write error that was deferred until then, so the temporary file is removed
  // in that case too.
  if (::close(fd) != 0) {
    std::string text = errno_text("close");
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string text = errno_text("rename");
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(text));
  }
  // The rename itself must reach the disk too.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tuvra::platform

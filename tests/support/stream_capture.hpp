// One of the test process's own standard streams sent to a file of the test's
// own until restore(): what the process, or a child it starts meanwhile,
// writes there. The service's stderr is the root unit's journal, where a line
// feed starts a record of its own and a "<0>" at its start is read as an
// emergency.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tuvra::test {

class StreamCapture {
 public:
  explicit StreamCapture(int stream = STDERR_FILENO) : stream_(stream) {
    file_ = std::filesystem::temp_directory_path() /
            ("stream-capture-" + std::to_string(::getpid()) + "-" + std::to_string(stream));
    saved_ = ::fcntl(stream_, F_DUPFD_CLOEXEC, 0);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, stream_);
    ::close(fd);
  }
  ~StreamCapture() {
    restore();
    std::filesystem::remove(file_);
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, stream_);
    ::close(saved_);
    saved_ = -1;
  }
  std::string written() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int stream_;
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace tuvra::test

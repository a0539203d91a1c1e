// Plain files by descriptor: creating a file only when its name is still
// free, reading and writing whole buffers, with the system's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tuvra::platform {

class File {
 public:
  struct CreateFailure {
    bool exists = false;  // the name was taken; nothing was opened
    std::string text;
  };

  // Creates path for writing only if nothing of that name exists (the check
  // and the creation are one step; a symbolic link counts as taken).
  static std::expected<File, CreateFailure> create_new(const std::filesystem::path& path);
  static std::expected<File, std::string> open_read(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  // Everything or an error; interrupted calls are resumed.
  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes);
  // Up to out.size() bytes; 0 at the end of the file.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out);
  void close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tuvra::platform

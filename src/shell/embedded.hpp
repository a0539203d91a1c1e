// Files compiled into the program, Brotli-compressed, in tables sorted by
// request path: the page (dist/ and its fonts) and the program's own pictures.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tuvra::shell {

struct EmbeddedFile {
  std::string_view path;        // request path with a leading "/"
  std::string_view compressed;  // Brotli stream
  std::size_t size;             // bytes after decompression
};

class EmbeddedTable {
 public:
  constexpr explicit EmbeddedTable(std::span<const EmbeddedFile> files) : files_(files) {}
  std::span<const EmbeddedFile> files() const { return files_; }
  // nullptr when the path is not in the table.
  const EmbeddedFile* find(std::string_view path) const;

 private:
  std::span<const EmbeddedFile> files_;
};

// The page: every file of dist/ plus the fonts.
EmbeddedTable page_files();
// The tray picture and the window icon.
EmbeddedTable program_resources();

std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

}  // namespace tuvra::shell

/*
 * Finds embedded files by binary search over their path-sorted table and inflates each Brotli
 * stream into a buffer of its recorded size.
 */
#include "shell/embedded.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tuvra::shell {

const EmbeddedFile* EmbeddedTable::find(std::string_view path) const {
  // lower_bound needs files_ sorted ascending by path; the equality test then rejects the nearest
  // larger path.
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(file.compressed.size(),
                                        reinterpret_cast<const uint8_t*>(file.compressed.data()), &size,
                                        reinterpret_cast<uint8_t*>(out.data()));
  // A decoder failure or a shorter output than recorded both count as damage.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    return std::unexpected("embedded file " + std::string(file.path) + " is damaged");
  }
  return out;
}

}  // namespace tuvra::shell

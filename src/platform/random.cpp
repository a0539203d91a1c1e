/*
 * Fills buffers from the kernel's getrandom source through one loop that keeps asking until every
 * byte has come, and builds the aborting fill and the 64-bit number on top of that loop.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tuvra::platform {

std::expected<void, std::string> try_fill_random(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may hand back fewer bytes than asked, so each call asks only for the rest from
    // `done` on; EINTR retries without moving on, and any other error ends the fill with
    // strerror's text.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void fill_random(std::span<std::byte> out) {
  if (auto filled = try_fill_random(out); !filled) {
    std::fprintf(stderr, "getrandom failed: %s\n", filled.error().c_str());
    std::abort();
  }
}

std::expected<std::uint64_t, std::string> random_u64() {
  std::byte bytes[8];
  if (auto filled = try_fill_random(bytes); !filled) return std::unexpected(filled.error());
  std::uint64_t value = 0;
  // Walking from bytes[7] down leaves bytes[0] lowest: bytes 01 00 00 00 00 00 00 00 give 1,
  // whatever the host's byte order.
  for (int i = 7; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  return value;
}

}  // namespace tuvra::platform

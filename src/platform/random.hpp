// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tuvra::platform {

// Fills out completely; aborts the process when the kernel's source fails,
// since no caller can go on safely without randomness.
void fill_random(std::span<std::byte> out);
// Fills out completely, or fails with the system's error text, for callers
// that can go on without it (back-off jitter) or report it (password salts).
std::expected<void, std::string> try_fill_random(std::span<std::byte> out);
// Eight bytes read as a little-endian number.
std::expected<std::uint64_t, std::string> random_u64();

}  // namespace tuvra::platform

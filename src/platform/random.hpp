// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <span>

namespace tuvra::platform {

// Fills out completely; aborts the process when the kernel's source fails,
// since no caller can go on safely without randomness.
void fill_random(std::span<std::byte> out);

}  // namespace tuvra::platform

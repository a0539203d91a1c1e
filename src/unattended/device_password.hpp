// The device password of unattended access. Only an Argon2id hash of it is
// stored: one PHC string in "device_password.phc" in the application data
// folder, replaced whole (temporary file, flush, rename). Hashing and
// verifying take 64 MiB and three passes each, so both run on the blocking
// pool. The password itself is never written anywhere nor logged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"

namespace tuvra {

inline constexpr std::string_view kDevicePasswordFileName = "device_password.phc";
inline constexpr std::size_t kDevicePasswordMinChars = 8;

struct DevicePasswordError {
  enum class Kind { TooShort, Io, Corrupt, Hash };
  Kind kind;
  std::string detail;  // Io: the file error's text; Hash: the cause
  std::string display() const;
};

// The path in the application data folder, or "app data dir unavailable: ...".
std::expected<std::filesystem::path, std::string> device_password_path(const AppHandle& app);
// True exactly when a regular file (not a folder) exists at path.
bool device_password_is_set(const std::filesystem::path& path);

// At least 8 Unicode scalar values; Argon2id v19, m=65536 KiB, t=3, p=1,
// 32-byte hash, fresh 16-byte salt. Blocking.
std::expected<void, DevicePasswordError> set_device_password(std::string_view password,
                                                             const std::filesystem::path& path);
// True on a match, false on a mismatch. Blocking; uses the parameters, version
// and salt stored in the file.
std::expected<bool, DevicePasswordError> verify_device_password(std::string_view attempt,
                                                                const std::filesystem::path& path);

}  // namespace tuvra

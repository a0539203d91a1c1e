// What the unattended tests need of a paired device: one private Secret
// Service for the whole test process, and a device password file hashed once
// (64 MiB per Argon2id run) and copied wherever a test needs one.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "support/private_keyring.hpp"
#include "support/temp_dir.hpp"
#include "unattended/device_password.hpp"
#include "unattended/identity_store.hpp"

namespace tuvra::test {

inline constexpr const char* kDevicePassword = "richtig-123";

// Started on first use, before any credential call of the process.
inline PrivateKeyring& shared_keyring() {
  static PrivateKeyring instance;
  return instance;
}

inline const std::filesystem::path& hashed_device_password() {
  static TempDir dir("tuvra-password");
  static const std::filesystem::path file = [] {
    std::filesystem::path p = dir.path() / "device_password.phc";
    if (!set_device_password(kDevicePassword, p))
      throw std::runtime_error("hashing the device password failed");
    return p;
  }();
  return file;
}

// device_id.txt, the token in the keyring and the password file, as after
// pairing and setting a password.
inline void pair_device(const std::filesystem::path& data_dir, const std::string& device_id,
                        const std::string& token) {
  if (!write_device_id(data_dir, device_id)) throw std::runtime_error("writing device_id.txt failed");
  if (!store_device_token(device_token_coordinates(), token))
    throw std::runtime_error("storing the token failed");
  std::filesystem::copy_file(hashed_device_password(), data_dir / "device_password.phc",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace tuvra::test

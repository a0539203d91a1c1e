// The identity that pairing gives a device: the device identifier in
// "device_id.txt" in the application data folder, and the bearer access token
// in the desktop's Secret Service (never in a file, never in a log). Also
// AccountError, the error of pairing, unpairing and these stores, whose
// display texts reach the page.
//
// The token operations are blocking D-Bus calls; asynchronous callers run
// them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/app_handle.hpp"
#include "platform/secret_store.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

inline constexpr std::string_view kDeviceIdFileName = "device_id.txt";
inline constexpr std::string_view kTokenService = "tuvra-sharer";
inline constexpr std::string_view kTokenUser = "device-token";
inline constexpr std::string_view kNotPaired = "Gerät nicht gepaart";
inline constexpr std::string_view kTokenMissing = "Token fehlt im Keyring";

struct AccountError {
  enum class Kind {
    InvalidCode,
    BackendUnreachable,
    BackendStatus,
    ConfigIo,
    CredentialStore,
    UnexpectedResponse
  };
  Kind kind;
  std::string text;          // the payload's text (ConfigIo: the system's error text)
  std::uint16_t status = 0;  // BackendStatus only

  static AccountError config_io(const std::error_code& ec) { return {Kind::ConfigIo, ec.message()}; }
};

// "ungültiger Pairing-Code: ...", "Backend nicht erreichbar: ...", "Backend-Fehler (N): ...",
// "Konfig-Datei-IO fehlgeschlagen: ...", "Schlüsselbund-Zugriff fehlgeschlagen: ...",
// "unerwartete Backend-Antwort: ...".
std::string fmt_account_error(const AccountError& error);

// The application data folder (not created here), or "app data dir unavailable: ...".
std::expected<std::filesystem::path, std::string> app_data_dir(const AppHandle& app);

// The stored identifier with white space trimmed at both ends (possibly
// empty); nullopt when the file does not exist.
std::expected<std::optional<std::string>, AccountError> read_device_id(const std::filesystem::path& dir);
// Creates the folder, then replaces the file whole with exactly the identifier's bytes.
std::expected<void, std::error_code> write_device_id(const std::filesystem::path& dir, std::string_view id);
// A missing file counts as removed.
std::expected<void, std::error_code> remove_device_id(const std::filesystem::path& dir);

platform::SecretCoordinates device_token_coordinates();
std::expected<std::optional<std::string>, AccountError> load_device_token(
    const platform::SecretCoordinates& at);
// load_device_token of device_token_coordinates, run on the blocking pool.
rt::Task<std::expected<std::optional<std::string>, AccountError>> load_stored_device_token();
std::expected<void, AccountError> store_device_token(const platform::SecretCoordinates& at,
                                                     std::string_view token);
// A missing credential counts as deleted.
std::expected<void, AccountError> delete_device_token(const platform::SecretCoordinates& at);

struct DeviceCredentials {
  std::string device_id;
  std::string token;
};
// The stored identifier, then the stored token, as a paired device's requests
// need them; each failure as its text ("Gerät nicht gepaart", "Token fehlt im
// Keyring", or an AccountError's display text).
rt::Task<std::expected<DeviceCredentials, std::string>> load_device_credentials(std::filesystem::path dir);

std::expected<std::string, std::string> require_device_id(std::optional<std::string> id);
std::expected<std::string, std::string> require_token(std::optional<std::string> token);

}  // namespace tuvra

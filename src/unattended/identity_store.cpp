/*
 * Stores the unattended device's identifier in a file under the app data directory and its token
 * in the platform secret store, then combines them into DeviceCredentials. The token is read,
 * stored and cleared at fixed service and user coordinates. load_device_credentials reads the
 * identifier first and then, on a blocking worker, the token. It reports each failure as a message
 * string, with missing pieces mapped to kNotPaired or kTokenMissing.
 */
#include "unattended/identity_store.hpp"

#include <fmt/format.h>

#include "platform/small_file.hpp"
#include "text/unicode.hpp"

namespace tuvra {

std::string fmt_account_error(const AccountError& error) {
  // Each kind has a German message for the user; UnexpectedResponse, and any kind not listed,
  // falls through to the last return.
  switch (error.kind) {
    case AccountError::Kind::InvalidCode:
      return "ungültiger Pairing-Code: " + error.text;
    case AccountError::Kind::BackendUnreachable:
      return "Backend nicht erreichbar: " + error.text;
    case AccountError::Kind::BackendStatus:
      return fmt::format("Backend-Fehler ({}): {}", error.status, error.text);
    case AccountError::Kind::ConfigIo:
      return "Konfig-Datei-IO fehlgeschlagen: " + error.text;
    case AccountError::Kind::CredentialStore:
      return "Schlüsselbund-Zugriff fehlgeschlagen: " + error.text;
    case AccountError::Kind::UnexpectedResponse:
      break;
  }
  return "unerwartete Backend-Antwort: " + error.text;
}

std::expected<std::filesystem::path, std::string> app_data_dir(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected("app data dir unavailable: " + dir.error());
  return *dir;
}

std::expected<std::optional<std::string>, AccountError> read_device_id(const std::filesystem::path& dir) {
  auto text = platform::read_text_file(dir / kDeviceIdFileName);
  if (!text) {
    // A missing file means the device is not paired (an empty optional), not an error; other read
    // failures become ConfigIo.
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(AccountError::config_io(text.error()));
  }
  // Surrounding white space is trimmed, so an identifier followed by a newline reads back without
  // it.
  return std::optional<std::string>(text::trim_white_space(*text));
}

std::expected<void, std::error_code> write_device_id(const std::filesystem::path& dir, std::string_view id) {
  std::error_code ec;
  // An existing directory is not an error; only a failure to create it stops the write.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec);
  return platform::replace_file(dir / kDeviceIdFileName, id);
}

std::expected<void, std::error_code> remove_device_id(const std::filesystem::path& dir) {
  std::error_code ec;
  // Under std::filesystem, removing a file that does not exist succeeds, so deleting an absent
  // identifier returns success.
  std::filesystem::remove(dir / kDeviceIdFileName, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

platform::SecretCoordinates device_token_coordinates() {
  return {std::string(kTokenService), std::string(kTokenUser)};
}

std::expected<std::optional<std::string>, AccountError> load_device_token(
    const platform::SecretCoordinates& at) {
  auto token = platform::secret_lookup(at);
  // Any failure of the secret store becomes CredentialStore, carrying the store's error text.
  if (!token) return std::unexpected(AccountError{AccountError::Kind::CredentialStore, token.error()});
  return std::move(*token);
}

rt::Task<std::expected<std::optional<std::string>, AccountError>> load_stored_device_token() {
  // The secret-store lookup runs on a blocking worker, so this coroutine's thread is not held
  // while it waits.
  co_return co_await rt::spawn_blocking([] { return load_device_token(device_token_coordinates()); });
}

std::expected<void, AccountError> store_device_token(const platform::SecretCoordinates& at,
                                                     std::string_view token) {
  // The label is what a keyring manager shows; it names the entry, never the secret.
  std::string label = at.user + "." + at.service;
  auto stored = platform::secret_store(at, label, token);
  if (!stored) return std::unexpected(AccountError{AccountError::Kind::CredentialStore, stored.error()});
  return {};
}

std::expected<void, AccountError> delete_device_token(const platform::SecretCoordinates& at) {
  auto cleared = platform::secret_clear(at);
  if (!cleared) return std::unexpected(AccountError{AccountError::Kind::CredentialStore, cleared.error()});
  return {};
}

rt::Task<std::expected<DeviceCredentials, std::string>> load_device_credentials(std::filesystem::path dir) {
  using Result = std::expected<DeviceCredentials, std::string>;
  auto stored_id = read_device_id(dir);
  if (!stored_id) co_return Result(std::unexpect, fmt_account_error(stored_id.error()));
  // The identifier is checked first, so an unpaired device reports kNotPaired without touching the
  // secret store.
  auto device_id = require_device_id(std::move(*stored_id));
  if (!device_id) co_return Result(std::unexpect, device_id.error());
  auto stored_token = co_await load_stored_device_token();
  if (!stored_token) co_return Result(std::unexpect, fmt_account_error(stored_token.error()));
  auto token = require_token(std::move(*stored_token));
  if (!token) co_return Result(std::unexpect, token.error());
  co_return DeviceCredentials{std::move(*device_id), std::move(*token)};
}

std::expected<std::string, std::string> require_device_id(std::optional<std::string> id) {
  if (!id) return std::unexpected(std::string(kNotPaired));
  return std::move(*id);
}

std::expected<std::string, std::string> require_token(std::optional<std::string> token) {
  if (!token) return std::unexpected(std::string(kTokenMissing));
  return std::move(*token);
}

}  // namespace tuvra

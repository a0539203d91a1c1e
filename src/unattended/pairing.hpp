// Pairing registers this device with the backend: a pairing code and a
// device name are redeemed over HTTPS for a device identifier and an access
// token, which go into the identity store. Unpairing revokes the device on the
// backend where it can and always removes the local pairing data (unless the
// backend address itself is unusable). Neither touches a running unattended
// session or the mode file.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "rt/runtime.hpp"
#include "unattended/identity_store.hpp"

namespace tuvra {

inline constexpr std::size_t kDeviceNameMaxChars = 80;
inline constexpr std::size_t kErrorBodyMaxBytes = 200;

struct PairingTimings {
  rt::Duration pair_limit = std::chrono::seconds(10);
  rt::Duration unpair_limit = std::chrono::seconds(5);
};

// U+2010, U+2011, U+2013, U+2014 and U+2212 become "-"; U+2012 stays.
std::string map_dash_characters(std::string_view text);
// XXX-XXX-XX of A-Z and 0-9, after mapping dashes, dropping white space,
// upper-casing ASCII, dropping everything else and collapsing dash runs.
std::expected<std::string, AccountError> normalize_pairing_code(std::string_view code);
// Control characters removed, white space trimmed, not empty, at most 80 characters.
std::expected<std::string, AccountError> normalize_device_name(std::string_view name);
// At most 200 bytes, cut at a character boundary, with "…" appended when cut.
std::string truncate_with_ellipsis(std::string_view text);
// "http client: " and the client's error.
std::string http_client_error(std::string_view error);

// The command bodies: the new device identifier, or the error's text.
rt::Task<std::expected<std::string, std::string>> unattended_pair(App app, std::string code,
                                                                  std::string alias,
                                                                  PairingTimings timings = {});
rt::Task<std::expected<void, std::string>> unattended_unpair(App app, PairingTimings timings = {});

}  // namespace tuvra

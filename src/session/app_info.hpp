// The program's identity and the addresses fixed by the build settings
// TUVRA_WEB_HOST, TUVRA_SOURCE_URL and TUVRA_APP_IDENTIFIER.
#pragma once

#include <string_view>

namespace tuvra {

inline constexpr std::string_view kProductName = "Morvik Vodar";
inline constexpr std::string_view kVersion = TUVRA_VERSION;
// Names the per-user data folder; must never change between versions.
inline constexpr std::string_view kAppIdentifier = TUVRA_APP_IDENTIFIER;
inline constexpr std::string_view kWebHost = TUVRA_WEB_HOST;
// The service's viewer page, also the update check's download address.
inline constexpr std::string_view kViewerPageUrl = "https://" TUVRA_WEB_HOST "/vodar";
// The public source page of the project.
inline constexpr std::string_view kSourceUrl = TUVRA_SOURCE_URL;

}  // namespace tuvra

/*
 * Assembles the AppContext: fixed identity strings, the default window and page table, then the
 * two pictures decompressed from the program's resources; the first failed check returns its
 * message.
 */
#include "shell/context.hpp"

#include "session/app_info.hpp"

namespace tuvra::shell {

namespace {

std::expected<std::string, std::string> resource(std::string_view path) {
  const EmbeddedFile* file = program_resources().find(path);
  if (!file) return std::unexpected("missing embedded resource " + std::string(path));
  return decompress(*file);
}

}  // namespace

std::expected<AppContext, std::string> generate_context() {
  AppContext ctx{
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = std::string(kAppIdentifier),
      .package_name = "tuvra-sharer",
      .window = {},
      .page_files = page_files(),
      .window_icon_rgba = {},
      .tray_png = {},
  };
  // The window's page path, "/index.html" by default, must be in the page table.
  if (!ctx.page_files.find(ctx.window.page))
    return std::unexpected("the embedded page has no " + ctx.window.page);
  auto icon = resource("/window-icon.rgba");
  if (!icon) return std::unexpected(icon.error());
  // Raw RGBA at 32 x 32 is 32 * 32 * 4 = 4,096 bytes; any other length is rejected.
  if (icon->size() != kIconSide * kIconSide * 4)
    return std::unexpected(std::string("window icon has the wrong size"));
  ctx.window_icon_rgba = std::move(*icon);
  auto tray = resource("/tray.png");
  if (!tray) return std::unexpected(tray.error());
  ctx.tray_png = std::move(*tray);
  return ctx;
}

}  // namespace tuvra::shell

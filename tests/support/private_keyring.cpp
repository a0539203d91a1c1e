#include "support/private_keyring.hpp"

#include <utility>

namespace tuvra::test {

PrivateKeyring::PrivateKeyring() {
  auto made = TempDir::make("tuvra-keyring");
  if (!made) {
    error_ = made.error();
    return;
  }
  dir_.emplace(std::move(*made));
  const std::filesystem::path& dir = dir_->path();
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);

  PrivateBusOptions options;
  // The secret service with the login keyring created and unlocked, once it
  // owns its bus name; ended with the session.
  options.start =
      "printf %s tuvra-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets "
      ">/dev/null 2>&1 & keyring=$!; "
      "gdbus wait --session --timeout 15 org.freedesktop.secrets >/dev/null 2>&1 || echo FAILED";
  options.failure = "the secret service did not appear on the private bus";
  options.stop = "kill $keyring; wait $keyring";
  options.env = {"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                 "XDG_RUNTIME_DIR=" + (dir / "run").string()};
  bus_ = std::make_unique<PrivateBus>(std::move(options));
}

// The bus and its keyring daemon end before their folder goes.
PrivateKeyring::~PrivateKeyring() { bus_.reset(); }

}  // namespace tuvra::test

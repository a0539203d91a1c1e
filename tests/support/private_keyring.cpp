#include "support/private_keyring.hpp"

#include <stdlib.h>

namespace tuvra::test {

PrivateKeyring::PrivateKeyring() {
  char pattern[] = "/tmp/tuvra-keyring-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);

  PrivateBusOptions options;
  // The secret service with the login keyring created and unlocked, once it
  // owns its bus name; ended with the session.
  options.start =
      "printf %s tuvra-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets "
      ">/dev/null 2>&1 & keyring=$!; "
      "gdbus wait --session --timeout 15 org.freedesktop.secrets >/dev/null 2>&1 || echo FAILED";
  options.failure = "the secret service did not appear on the private bus";
  options.stop = "kill $keyring; wait $keyring";
  options.env = {"HOME=" + dir_.string(), "XDG_DATA_HOME=" + (dir_ / "data").string(),
                 "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
  bus_ = std::make_unique<PrivateBus>(std::move(options));
}

PrivateKeyring::~PrivateKeyring() {
  bus_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace tuvra::test

// A TURN server (Debian's coturn) for one test, listening on one address of a
// network namespace the test created. Long-term credentials, UDP only, no
// TLS, no command line interface; its log and database live in a private
// temporary folder. Stopped and the folder removed on destruction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tuvra::test {

class TurnServer {
 public:
  struct Options {
    std::string address;  // listening and relay address
    std::uint16_t port = 3478;
    std::string user = "tuvra";
    std::string password = "turn-secret";
    std::string realm = "tuvra.test";
  };
  // Returns once the server listens, or the reason it does not.
  static std::expected<std::unique_ptr<TurnServer>, std::string> start(Options options);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  const Options& options() const { return options_; }
  // "turn:<address>:<port>?transport=udp"
  std::string url() const;
  // What the server wrote to its log, for failure messages.
  std::string log() const;

 private:
  TurnServer() = default;
  Options options_;
  pid_t pid_ = -1;
  std::optional<TempDir> dir_;
};

}  // namespace tuvra::test

// A folder whose disk stops answering, as a network home whose server went
// away: a file system of the test's own (FUSE, served by threads of this
// process) on which making a folder or a file waits until release(). After
// release() it is an ordinary folder tree held in memory.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace tuvra::test {

class HungFolder {
 public:
  // Mounted on a new temporary folder, or why it cannot be here (no FUSE,
  // no right to mount).
  static std::expected<std::unique_ptr<HungFolder>, std::string> mount();
  // Releases what waits, unmounts and ends its threads.
  ~HungFolder();
  HungFolder(const HungFolder&) = delete;
  HungFolder& operator=(const HungFolder&) = delete;

  const std::filesystem::path& path() const;
  // From now on nothing waits, and what waited goes on.
  void release();
  // How many requests to make a folder or a file have come, answered or not.
  int makes() const;

  struct State;

 private:
  explicit HungFolder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tuvra::test

// A child process whose /run is a fresh, empty tmpfs in a mount namespace of
// its own, so a test can lay out what logind keeps there (seats, sessions)
// and call the real libsystemd on it without touching the machine's.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace tuvra::test {

// Runs `body` in such a child and answers the text it returned, or why the
// child could not be set up (not root, no mount namespaces).
std::expected<std::string, std::string> run_with_private_run(const std::function<std::string()>& body);

// Writes `text` to `path`, making its folders; for the body.
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace tuvra::test

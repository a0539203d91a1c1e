// Whether this process still holds a TCP connection to a loopback port:
// the kernel's table of this network namespace's TCP sockets, counting those
// whose far end is that port and that a file descriptor still owns (a socket
// the kernel is still closing on its own has no inode there).
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace tuvra::test {

inline std::size_t sockets_held_to(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::size_t held = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && inode != "0") ++held;
  }
  return held;
}

}  // namespace tuvra::test

// Test helper: whether a file system is mounted at a folder now.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace testbed {

// Whether a file system is mounted at path now (read from the kernel's mount table, whose
// paths escape spaces and other characters as octal).
inline bool mountedAt(const std::string& path) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, dev, root, mp;
    in >> id >> parent >> dev >> root >> mp;
    std::string decoded;
    for (size_t i = 0; i < mp.size(); i++) {
      if (mp[i] == '\\' && i + 3 < mp.size()) {
        decoded += static_cast<char>(std::stoi(mp.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += mp[i];
      }
    }
    if (decoded == path) return true;
  }
  return false;
}

}  // namespace testbed

#include "LinuxHost/MountTable.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace vantu::host {
namespace {

// The kernel writes a space, tab, newline and backslash in a field as an octal escape ("\040").
std::string unescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

}  // namespace

std::optional<MountEntry> mountAt(const std::string& path, const std::string& table) {
  std::ifstream lines(table);
  std::optional<MountEntry> found;
  std::string line;
  // "36 35 98:0 /root /mnt/point rw,noatime master:1 - ext4 /dev/sda1 rw": the mount point is
  // the fifth field; the type and the source follow the lone "-" after the optional fields.
  // Later lines are mounts made later, so the last match is the one on top.
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() < 5 || unescaped(words[4]) != path) continue;
    MountEntry entry;
    for (size_t i = 5; i < words.size(); ++i) {
      if (words[i] != "-") continue;
      if (i + 1 < words.size()) entry.type = unescaped(words[i + 1]);
      if (i + 2 < words.size()) entry.source = unescaped(words[i + 2]);
      break;
    }
    found = entry;
  }
  return found;
}

}  // namespace vantu::host

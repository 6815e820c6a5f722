/*
 * Finds the CapEff line in a process's /proc status and tests one capability bit in its
 * hexadecimal mask.
 */
#include "LinuxHost/CallerPrivilege.h"

#include <linux/capability.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vantu::host {

bool keepsSetIdBits(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    try {
      // stoull skips the tab after the colon; a malformed mask throws and counts as no capability.
      const uint64_t effective = std::stoull(line.substr(7), nullptr, 16);
      return (effective >> CAP_FSETID) & 1;
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace vantu::host

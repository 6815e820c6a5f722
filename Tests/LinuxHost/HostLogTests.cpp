// The syslog check a starting daemon makes: only a socket with a listener behind it counts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "LinuxHost/HostLog.h"

namespace vantu::host {
namespace {

// A Unix socket of `type` bound at `path`; -1 when it cannot be made.
int boundSocket(int type, const std::string& path) {
  const int fd = socket(AF_UNIX, type, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(SyslogListening, OnlyASocketWithAListenerCounts) {
  char pattern[] = "/tmp/syslog-check-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;

  EXPECT_FALSE(syslogListening((directory + "/missing").c_str()));
  EXPECT_FALSE(syslogListening(directory.c_str()));  // a directory, not a socket

  const std::string datagram = directory + "/datagram";
  const int datagramFd = boundSocket(SOCK_DGRAM, datagram);
  ASSERT_GE(datagramFd, 0);
  EXPECT_TRUE(syslogListening(datagram.c_str()));
  // A syslog daemon that went away leaves its socket file behind, with nobody reading.
  close(datagramFd);
  EXPECT_FALSE(syslogListening(datagram.c_str()));

  const std::string stream = directory + "/stream";
  const int streamFd = boundSocket(SOCK_STREAM, stream);
  ASSERT_GE(streamFd, 0);
  ASSERT_EQ(listen(streamFd, 1), 0);
  EXPECT_TRUE(syslogListening(stream.c_str()));
  close(streamFd);

  std::system(("rm -rf " + directory).c_str());
}

}  // namespace
}  // namespace vantu::host

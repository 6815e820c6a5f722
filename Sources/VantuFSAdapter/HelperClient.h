// Owns the helper process and the strictly sequential line exchange with it, and offers the typed
// helper operations. Safe for concurrent use from any number of threads: requestLock serialises
// whole exchanges (one request outstanding); result parsing and base64 run outside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VantuFSAdapter/Date.h"
#include "VantuFSAdapter/HelperRequest.h"
#include "VantuFSAdapter/HelperResponse.h"
#include "VantuFSAdapter/JSONValue.h"
#include "VantuFSAdapter/ProtocolRecords.h"

namespace vantu {

class HelperProcess;
class LineReader;

class HelperClient {
 public:
  // Creates the pipes; launches nothing.
  HelperClient(std::string helperPath, std::map<std::string, std::string> environment);
  // A client over descriptors that are already connected to a peer (no process is launched and
  // start() does nothing). Takes ownership of both descriptors. Used by in-process peers.
  static std::unique_ptr<HelperClient> connected(int toHelperFd, int fromHelperFd);
  // Closes the pipe ends; neither signals nor waits for the helper. A helper that was never
  // stopped is reaped in the background so it leaves no zombie.
  ~HelperClient();

  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  const std::string& helperPath() const { return helperPath_; }
  const std::map<std::string, std::string>& environment() const { return environment_; }

  // Launches `/usr/bin/env node <helperPath>` with exactly `environment`. Throws the launch error
  // (a std::system_error).
  void start();
  // Closes the helper's input and waits for it to exit. A second call returns at once.
  void stop();

  std::optional<JSONValue> ping();
  // One exchange: lock, next id, one line out, one line in, id check, success or error.
  // request.id is filled here.
  HelperResponse exchange(HelperRequest request);

  VantuStatFS statfs();
  std::vector<VantuDirEntry> readdir(const std::string& path);
  VantuFileStat getattr(const std::string& path);
  int64_t open(const std::string& path, const std::vector<std::string>& flags);
  std::vector<uint8_t> read(int64_t handle, int64_t offset, int64_t length);
  // The same request as read(), decoding the answer straight into `into`: returns the number of
  // bytes copied, the smaller of into.size() and the count the helper returned.
  size_t read(int64_t handle, int64_t offset, int64_t length, std::span<uint8_t> into);
  void write(int64_t handle, int64_t offset, std::span<const uint8_t> data);
  void flush(int64_t handle);
  void release(int64_t handle);
  void mkdir(const std::string& path);
  void unlink(const std::string& path);
  void rename(const std::string& oldPath, const std::string& newPath);
  void chmod(const std::string& path, int64_t mode);
  void utimes(const std::string& path, Date mtime);

 private:
  HelperClient(int toHelperFd, int fromHelperFd);

  std::string helperPath_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<HelperProcess> process_;
  std::unique_ptr<LineReader> output_;  // guarded by requestLock_
  int inputFd_ = -1;                    // write end of the helper's standard input
  int64_t nextID_ = 1;                  // guarded by requestLock_
  std::mutex requestLock_;

  int outputFd_ = -1;      // read end of the helper's standard output
  int childInputFd_ = -1;  // the helper's ends of the pipes, until start() hands them over
  int childOutputFd_ = -1;
  std::atomic<bool> started_{false};
  std::atomic<bool> inputClosed_{false};  // set by stop(); later exchanges fail at once
};

}  // namespace vantu

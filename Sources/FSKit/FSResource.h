// The resource a file system serves. A path-URL resource names a directory on the local disk and
// offers security-scoped access as a start/stop pair; on Linux access needs no grant, so starting
// always succeeds, and the counts let callers and tests see that every start was stopped.
#pragma once

#include <atomic>
#include <string>

namespace fskit {

class FSResource {
 public:
  virtual ~FSResource() = default;
  // A description for logs.
  virtual std::string description() const = 0;
};

class FSPathURLResource : public FSResource {
 public:
  explicit FSPathURLResource(std::string url) : url_(std::move(url)) {}
  // The directory's path.
  const std::string& url() const { return url_; }
  std::string description() const override { return "FSPathURLResource " + url_; }

  // True when access was started (and must then be stopped).
  bool startAccessingSecurityScopedResource() {
    ++starts_;
    return true;
  }
  void stopAccessingSecurityScopedResource() { ++stops_; }
  int startCount() const { return starts_; }
  int stopCount() const { return stops_; }

 private:
  std::string url_;
  std::atomic<int> starts_{0};
  std::atomic<int> stops_{0};
};

}  // namespace fskit

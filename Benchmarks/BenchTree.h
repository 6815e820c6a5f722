// One temporary tree served by the reference Node helper, with its client and volume, shared by
// every benchmark of a run that needs the real helper. Created on first use; main thread only.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "FSKit/Logger.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSExtension/VantuItem.h"
#include "VantuFSExtension/VantuVolume.h"

// Declared at global scope on purpose: inside namespace bench this would name another variable,
// not the C library's environment array.
extern char** environ;

namespace bench {

inline constexpr int kListingSize = 1000;
inline constexpr int64_t kReadSize = 1 << 20;

// Installed before the client and volume exist, so what they log through fskit costs no output
// during timed calls.
class DiscardingLogSink : public fskit::LogSink {
 public:
  void write(const fskit::LogRecord&) override {}
};

// One temporary tree, one helper and one volume for the whole run.
class BenchTree {
 public:
  // Built by the first caller and destroyed at exit, so a benchmark that does not touch the tree
  // starts no helper.
  static BenchTree& shared() {
    static BenchTree tree;
    return tree;
  }

  vantu::HelperClient& client() { return *client_; }
  vantu::VantuVolume& volume() { return *volume_; }
  std::shared_ptr<vantu::VantuVolume> sharedVolume() const { return volume_; }
  fskit::FSItemPtr root() const { return root_; }
  fskit::FSItemPtr listingDirectory() const { return listingDirectory_; }
  fskit::FSItemPtr bigFile() const { return bigFile_; }

  // The helper is stopped before its directory is removed. An exception leaving a destructor would
  // end the process, hence the catch and the error_code form of remove_all.
  ~BenchTree() {
    volume_.reset();
    try {
      client_->stop();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_path_, ignored);
  }

 private:
  // The order matters: files first, then the helper that serves them, then the volume, whose
  // activation supplies the root that each lookup needs.
  BenchTree() {
    fskit::setLogSink(std::make_shared<DiscardingLogSink>());
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantu-volume-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_path_ = pattern;

    std::ofstream(root_path_ / "file.txt") << "hello";
    std::filesystem::create_directory(root_path_ / "listing");
    for (int i = 0; i < kListingSize; ++i) {
      std::ofstream(root_path_ / "listing" / ("entry-" + std::to_string(i) + ".txt")) << i;
    }
    std::string bytes(kReadSize, '\0');
    // The pattern shifts by one every 1024 bytes, so neighbouring blocks differ: byte 0 is 0,
    // while byte 1024 is 31744 + 1, which is 1 modulo 256.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 10));
    std::ofstream(root_path_ / "big.bin", std::ios::binary) << bytes;

    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // Split at the first "=", so a value may contain more of them: "A=b=c" gives "A" and "b=c".
      const size_t equals = text.find('=');
      if (equals != std::string::npos)
        environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Set after the copy, so these three replace inherited values.
    environment["VANTU_DRIVE_ID"] = "bench";
    environment["VANTU_HOME"] = root_path_.string();
    environment["VANTU_REPO_ROOT"] = root_path_.string();
    client_ = std::make_shared<vantu::HelperClient>(
        std::string(VANTUFS_SOURCE_DIR) + "/helpers/directory-helper.js", environment);
    client_->start();
    client_->ping();
    volume_ = std::make_shared<vantu::VantuVolume>(fskit::FSVolumeIdentifier{fskit::UUID()},
                                                   fskit::FSFileName("bench"), client_);
    // The reply must have run by the time activate returns, because the lookups below pass root_.
    volume_->activate({}, [&](fskit::FSItemPtr item, fskit::MaybeError) { root_ = item; });
    listingDirectory_ = lookup("listing");
    bigFile_ = lookup("big.bin");
    // The read benchmarks reuse one recorded handle, as steady-state reads do.
    volume_->openItem(bigFile_, {fskit::FSVolumeOpenModes::read}, [](fskit::MaybeError) {});
  }

  // Relies on the reply running before lookupItem returns. An error aborts the run, since the
  // benchmarks would otherwise work on a null item.
  fskit::FSItemPtr lookup(const std::string& name) {
    fskit::FSItemPtr found;
    volume_->lookupItem(
        fskit::FSFileName::fromString(name), root_,
        [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName>, fskit::MaybeError error) {
          if (error) {
            std::fprintf(stderr, "lookup %s: %s\n", name.c_str(), error->what());
            std::abort();
          }
          found = std::move(item);
        });
    return found;
  }

  std::filesystem::path root_path_;
  std::shared_ptr<vantu::HelperClient> client_;
  std::shared_ptr<vantu::VantuVolume> volume_;
  fskit::FSItemPtr root_;
  fskit::FSItemPtr listingDirectory_;
  fskit::FSItemPtr bigFile_;
};

}  // namespace bench

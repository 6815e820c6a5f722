// The volume against the reference Node helper serving a temporary directory, each next to the
// bare client call it is built on, so that the volume's own cost shows as the difference:
//   BM_LookupGetattr            / BM_LookupGetattrClientOnly
//   BM_EnumerateDirectory/1000  / BM_EnumerateDirectoryClientOnly/1000
//   BM_VolumeRead/1048576       / BM_VolumeReadClientOnly/1048576
// Separate runs drift with the machine's load by more than the volume costs, so the
// BM_VolumeOverhead benchmarks alternate the two calls within one loop and report the volume's
// own share of the exchange as the counter overhead_pct ((volume - client) / client * 100).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FSKit/Logger.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSExtension/VantuItem.h"
#include "VantuFSExtension/VantuVolume.h"

extern char** environ;

namespace {

constexpr int kListingSize = 1000;
constexpr int64_t kReadSize = 1 << 20;

class DiscardingLogSink : public fskit::LogSink {
 public:
  void write(const fskit::LogRecord&) override {}
};

// One temporary tree, one helper and one volume for the whole run.
class BenchTree {
 public:
  static BenchTree& shared() {
    static BenchTree tree;
    return tree;
  }

  vantu::HelperClient& client() { return *client_; }
  vantu::VantuVolume& volume() { return *volume_; }
  fskit::FSItemPtr root() const { return root_; }
  fskit::FSItemPtr listingDirectory() const { return listingDirectory_; }
  fskit::FSItemPtr bigFile() const { return bigFile_; }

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
  BenchTree() {
    fskit::setLogSink(std::make_shared<DiscardingLogSink>());
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vantu-volume-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_path_ = pattern;

    std::ofstream(root_path_ / "file.txt") << "hello";
    std::filesystem::create_directory(root_path_ / "listing");
    for (int i = 0; i < kListingSize; ++i) {
      std::ofstream(root_path_ / "listing" / ("entry-" + std::to_string(i) + ".txt")) << i;
    }
    std::string bytes(kReadSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 10));
    std::ofstream(root_path_ / "big.bin", std::ios::binary) << bytes;

    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const size_t equals = text.find('=');
      if (equals != std::string::npos)
        environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment["VANTU_DRIVE_ID"] = "bench";
    environment["VANTU_HOME"] = root_path_.string();
    environment["VANTU_REPO_ROOT"] = root_path_.string();
    client_ = std::make_shared<vantu::HelperClient>(
        std::string(VANTUFS_SOURCE_DIR) + "/helpers/directory-helper.js", environment);
    client_->start();
    client_->ping();
    volume_ = std::make_shared<vantu::VantuVolume>(fskit::FSVolumeIdentifier{fskit::UUID()},
                                                   fskit::FSFileName("bench"), client_);
    volume_->activate({}, [&](fskit::FSItemPtr item, fskit::MaybeError) { root_ = item; });
    listingDirectory_ = lookup("listing");
    bigFile_ = lookup("big.bin");
    // The read benchmarks reuse one recorded handle, as steady-state reads do.
    volume_->openItem(bigFile_, {fskit::FSVolumeOpenModes::read}, [](fskit::MaybeError) {});
  }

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

class CountingPacker : public fskit::FSDirectoryEntryPacker {
 public:
  bool packEntry(const fskit::FSFileName&, fskit::FSItemType, fskit::FSItemIdentifier,
                 fskit::FSDirectoryCookie, const fskit::FSItemAttributes* attributes) override {
    ++count;
    benchmark::DoNotOptimize(attributes);
    return true;
  }
  int64_t count = 0;
};

void BM_LookupGetattr(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  const fskit::FSFileName name = fskit::FSFileName::fromString("file.txt");
  fskit::FSVolumeOperations& operations = tree.volume();
  for (auto _ : state) {
    operations.lookupItem(name, tree.root(),
                          [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> found,
                              fskit::MaybeError error) {
                            if (error) state.SkipWithError(error->what());
                            benchmark::DoNotOptimize(item);
                            benchmark::DoNotOptimize(found);
                          });
  }
}
BENCHMARK(BM_LookupGetattr);

void BM_LookupGetattrClientOnly(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  for (auto _ : state) benchmark::DoNotOptimize(tree.client().getattr("/file.txt"));
}
BENCHMARK(BM_LookupGetattrClientOnly);

void BM_EnumerateDirectory(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  fskit::FSVolumeOperations& operations = tree.volume();
  const fskit::FSItemGetAttributesRequest attributes;
  for (auto _ : state) {
    CountingPacker packer;
    operations.enumerateDirectory(tree.listingDirectory(), fskit::FSDirectoryCookieInitial, 0,
                                  &attributes, packer,
                                  [&](fskit::FSDirectoryVerifier, fskit::MaybeError error) {
                                    if (error) state.SkipWithError(error->what());
                                  });
    if (packer.count != state.range(0) + 2) state.SkipWithError("listing has the wrong size");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnumerateDirectory)->Arg(kListingSize);

void BM_EnumerateDirectoryClientOnly(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  for (auto _ : state) {
    const std::vector<vantu::VantuDirEntry> entries = tree.client().readdir("/listing");
    if (static_cast<int64_t>(entries.size()) != state.range(0)) {
      state.SkipWithError("listing has the wrong size");
    }
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnumerateDirectoryClientOnly)->Arg(kListingSize);

void BM_VolumeRead(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  fskit::FSVolumeReadWriteOperations& readWrite = tree.volume();
  std::vector<uint8_t> storage(static_cast<size_t>(state.range(0)));
  fskit::FSMutableFileDataBuffer buffer(storage.data(), storage.size());
  for (auto _ : state) {
    readWrite.read(tree.bigFile(), 0, state.range(0), buffer,
                   [&](int64_t count, fskit::MaybeError error) {
                     if (error) state.SkipWithError(error->what());
                     if (count != state.range(0)) state.SkipWithError("short read");
                   });
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VolumeRead)->Arg(kReadSize);

void BM_VolumeReadClientOnly(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  vantu::HelperClient& client = tree.client();
  const int64_t handle = client.open("/big.bin", {"read"});
  std::vector<uint8_t> storage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const size_t count = client.read(handle, 0, state.range(0), storage);
    if (static_cast<int64_t>(count) != state.range(0)) state.SkipWithError("short read");
    benchmark::ClobberMemory();
  }
  client.release(handle);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VolumeReadClientOnly)->Arg(kReadSize);

// Nanoseconds of the monotonic clock, cheap enough to read around every call.
int64_t nowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Alternates volumeCall and clientCall, timing each; which goes first alternates as well.
template <typename VolumeCall, typename ClientCall>
void measureOverhead(benchmark::State& state, VolumeCall volumeCall, ClientCall clientCall) {
  int64_t volumeTotal = 0;
  int64_t clientTotal = 0;
  bool volumeFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool volumeTurn = (turn == 0) == volumeFirst;
      const int64_t start = nowNanoseconds();
      if (volumeTurn) {
        volumeCall();
      } else {
        clientCall();
      }
      (volumeTurn ? volumeTotal : clientTotal) += nowNanoseconds() - start;
    }
    volumeFirst = !volumeFirst;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["volume_us"] = static_cast<double>(volumeTotal) / iterations / 1000;
  state.counters["client_us"] = static_cast<double>(clientTotal) / iterations / 1000;
  state.counters["overhead_pct"] =
      100.0 * static_cast<double>(volumeTotal - clientTotal) / static_cast<double>(clientTotal);
}

void BM_VolumeOverheadLookupGetattr(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  const fskit::FSFileName name = fskit::FSFileName::fromString("file.txt");
  fskit::FSVolumeOperations& operations = tree.volume();
  measureOverhead(
      state,
      [&] {
        operations.lookupItem(
            name, tree.root(),
            [&](fskit::FSItemPtr item, std::optional<fskit::FSFileName> found, fskit::MaybeError) {
              benchmark::DoNotOptimize(item);
              benchmark::DoNotOptimize(found);
            });
      },
      [&] { benchmark::DoNotOptimize(tree.client().getattr("/file.txt")); });
}
BENCHMARK(BM_VolumeOverheadLookupGetattr);

void BM_VolumeOverheadEnumerateDirectory(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  fskit::FSVolumeOperations& operations = tree.volume();
  const fskit::FSItemGetAttributesRequest attributes;
  measureOverhead(
      state,
      [&] {
        CountingPacker packer;
        operations.enumerateDirectory(tree.listingDirectory(), fskit::FSDirectoryCookieInitial, 0,
                                      &attributes, packer,
                                      [](fskit::FSDirectoryVerifier, fskit::MaybeError) {});
        benchmark::DoNotOptimize(packer.count);
      },
      [&] { benchmark::DoNotOptimize(tree.client().readdir("/listing")); });
}
BENCHMARK(BM_VolumeOverheadEnumerateDirectory)->Arg(kListingSize);

void BM_VolumeOverheadRead(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  fskit::FSVolumeReadWriteOperations& readWrite = tree.volume();
  vantu::HelperClient& client = tree.client();
  const int64_t handle = client.open("/big.bin", {"read"});
  std::vector<uint8_t> storage(static_cast<size_t>(state.range(0)));
  fskit::FSMutableFileDataBuffer buffer(storage.data(), storage.size());
  measureOverhead(
      state,
      [&] {
        readWrite.read(tree.bigFile(), 0, state.range(0), buffer,
                       [](int64_t count, fskit::MaybeError) { benchmark::DoNotOptimize(count); });
        benchmark::ClobberMemory();
      },
      [&] {
        benchmark::DoNotOptimize(client.read(handle, 0, state.range(0), storage));
        benchmark::ClobberMemory();
      });
  client.release(handle);
}
BENCHMARK(BM_VolumeOverheadRead)->Arg(kReadSize);

}  // namespace

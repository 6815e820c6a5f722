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

#include "BenchTree.h"

namespace {

using bench::BenchTree;
using bench::kListingSize;
using bench::kReadSize;

// Accepts every entry, so a listing is never cut short for lack of room and one enumerateDirectory
// call can deliver it whole. Passing the attributes pointer to DoNotOptimize keeps the compiler
// from discarding it.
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

// Calls through the FSVolumeOperations interface rather than the concrete volume type. The tree is
// fetched before the loop, so the first use, which starts the helper, is not timed.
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

// The baseline for BM_LookupGetattr: one getattr by path for the same file, with no item or reply
// callback involved.
void BM_LookupGetattrClientOnly(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  for (auto _ : state) benchmark::DoNotOptimize(tree.client().getattr("/file.txt"));
}
BENCHMARK(BM_LookupGetattrClientOnly);

void BM_EnumerateDirectory(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  fskit::FSVolumeOperations& operations = tree.volume();
  // Passing a request, not null, asks for attributes with each entry, which makes the work
  // comparable to readdir's full records.
  const fskit::FSItemGetAttributesRequest attributes;
  for (auto _ : state) {
    // A new packer for each iteration, so the count starts from 0.
    CountingPacker packer;
    operations.enumerateDirectory(tree.listingDirectory(), fskit::FSDirectoryCookieInitial, 0,
                                  &attributes, packer,
                                  [&](fskit::FSDirectoryVerifier, fskit::MaybeError error) {
                                    if (error) state.SkipWithError(error->what());
                                  });
    // The volume's listing is expected to hold two entries more than the directory has files: 1002
    // for an argument of 1000. The client's own readdir is checked against exactly 1000.
    if (packer.count != state.range(0) + 2) state.SkipWithError("listing has the wrong size");
  }
  // Counts only the files, without the two extra entries, so that the item rate compares directly
  // with the client-only benchmark.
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

// Reads the whole file from offset 0 into one reused buffer, so allocation stays outside the loop.
// The item was already opened for reading when the tree was built, so opening is not timed either.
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
    // Makes the compiler assume that memory was observed, so writes into storage cannot be dropped
    // as unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VolumeRead)->Arg(kReadSize);

void BM_VolumeReadClientOnly(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  vantu::HelperClient& client = tree.client();
  // Opened once before the loop and released after it, so that only reads are timed, as in
  // BM_VolumeRead.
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
  // Wall time, not CPU time: the wait for the helper process is part of each exchange. The
  // monotonic clock does not jump when the system time is set.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005, which would not fit the
  // next sum in 32 bits for long.
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Alternates volumeCall and clientCall, timing each; which goes first alternates as well.
template <typename VolumeCall, typename ClientCall>
void measureOverhead(benchmark::State& state, VolumeCall volumeCall, ClientCall clientCall) {
  // Nanoseconds summed over the whole loop. The time the library itself reports for an iteration
  // covers both calls and the clock reads, so the counters are the figures to compare.
  int64_t volumeTotal = 0;
  int64_t clientTotal = 0;
  bool volumeFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      // With volumeFirst true, turn 0 is the volume's and turn 1 the client's. With it false, turn
      // 0 compares true with false and goes to the client, and turn 1 to the volume. Each
      // iteration therefore runs both calls exactly once.
      const bool volumeTurn = (turn == 0) == volumeFirst;
      const int64_t start = nowNanoseconds();
      if (volumeTurn) {
        volumeCall();
      } else {
        clientCall();
      }
      (volumeTurn ? volumeTotal : clientTotal) += nowNanoseconds() - start;
    }
    // Swapping the order spreads any advantage of running second, such as warm caches, over both
    // sides.
    volumeFirst = !volumeFirst;
  }
  const double iterations = static_cast<double>(state.iterations());
  // Total nanoseconds per iteration, then divided by 1000 for microseconds: 3000000 ns over 100
  // iterations is 30 µs.
  state.counters["volume_us"] = static_cast<double>(volumeTotal) / iterations / 1000;
  state.counters["client_us"] = static_cast<double>(clientTotal) / iterations / 1000;
  // The iteration count cancels out, so the totals are enough: 5500000 ns against 5000000 ns gives
  // 10. A negative figure means that the volume's calls took less time in this run.
  state.counters["overhead_pct"] =
      100.0 * static_cast<double>(volumeTotal - clientTotal) / static_cast<double>(clientTotal);
}

// Both calls ask about the same file, so the difference is what the volume adds to the client's
// exchange.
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
        // Built inside the timed call, so it counts towards the volume, just as building and
        // freeing the vector from readdir counts towards the client.
        CountingPacker packer;
        operations.enumerateDirectory(tree.listingDirectory(), fskit::FSDirectoryCookieInitial, 0,
                                      &attributes, packer,
                                      [](fskit::FSDirectoryVerifier, fskit::MaybeError) {});
        benchmark::DoNotOptimize(packer.count);
      },
      [&] { benchmark::DoNotOptimize(tree.client().readdir("/listing")); });
}
// The argument only labels the result with the listing size; the body does not read it, and the
// tree decides how many entries there are.
BENCHMARK(BM_VolumeOverheadEnumerateDirectory)->Arg(kListingSize);

void BM_VolumeOverheadRead(benchmark::State& state) {
  BenchTree& tree = BenchTree::shared();
  fskit::FSVolumeReadWriteOperations& readWrite = tree.volume();
  vantu::HelperClient& client = tree.client();
  const int64_t handle = client.open("/big.bin", {"read"});
  // Both sides read into this one block, so neither gains from a different memory placement. The
  // buffer is made from its pointer and size, so the vector must not be resized while the calls
  // run.
  std::vector<uint8_t> storage(static_cast<size_t>(state.range(0)));
  fskit::FSMutableFileDataBuffer buffer(storage.data(), storage.size());
  measureOverhead(
      state,
      [&] {
        readWrite.read(tree.bigFile(), 0, state.range(0), buffer,
                       [](int64_t count, fskit::MaybeError) { benchmark::DoNotOptimize(count); });
        // Done inside the timed call on both sides, so that it weighs equally.
        benchmark::ClobberMemory();
      },
      [&] {
        benchmark::DoNotOptimize(client.read(handle, 0, state.range(0), storage));
        benchmark::ClobberMemory();
      });
  // The client is shared by the whole run, so a handle left open here would stay open for the
  // benchmarks that follow.
  client.release(handle);
}
BENCHMARK(BM_VolumeOverheadRead)->Arg(kReadSize);

}  // namespace

// What the host asks of the volume for an entry reply, against the reference Node helper:
//   BM_EntryLookup  a lookup of a name the kernel does not know yet, with the reply's attributes
//   BM_EntryCreate  create(2) of a new file and its close (removed again outside the timing)
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "BenchTree.h"
#include "FSKit/FSFileName.h"
#include "LinuxHost/Creation.h"
#include "LinuxHost/MountedVolume.h"
#include "LinuxHost/NodeItems.h"

namespace {

using bench::BenchTree;
using vantu::host::MountedVolume;

MountedVolume& mounted() {
  static MountedVolume volume(BenchTree::shared().sharedVolume());
  return volume;
}

void BM_EntryLookup(benchmark::State& state) {
  MountedVolume& volume = mounted();
  const fskit::FSItemPtr root = BenchTree::shared().root();
  for (auto _ : state) {
    const fskit::FSItemPtr found = vantu::host::lookupIfPresent(volume, "file.txt", root);
    benchmark::DoNotOptimize(vantu::host::entryAttributes(volume, found));
  }
}
BENCHMARK(BM_EntryLookup)->UseRealTime();

void BM_EntryCreate(benchmark::State& state) {
  MountedVolume& volume = mounted();
  const fskit::FSItemPtr root = BenchTree::shared().root();
  const fskit::FSVolumeOpenModes write{fskit::FSVolumeOpenModes::write};
  int64_t next = 0;
  for (auto _ : state) {
    const std::string name = "created-" + std::to_string(next++);
    const vantu::host::CreatedFile created =
        vantu::host::createOrOpenFile(volume, name, root, O_CREAT | O_WRONLY, 0644);
    volume.open(created.item, write);
    volume.close(created.item, fskit::FSVolumeOpenModes{});
    state.PauseTiming();
    volume.remove(created.item, fskit::FSFileName(name), root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EntryCreate)->UseRealTime();

}  // namespace

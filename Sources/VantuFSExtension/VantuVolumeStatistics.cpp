// The volume's statistics: fixed figures, or the storage's own from a helper that offers
// "space", asked for afresh on every call.
#include <algorithm>

#include "VantuFSExtension/VantuVolume.h"

namespace vantu {
namespace {

// Room enough that nothing is refused for want of it: 4 TiB free in 4 KiB blocks, a billion
// files. What stands behind the helper may hold more or less; only a helper knows.
fskit::FSStatFSResult fixedStatistics() {
  fskit::FSStatFSResult statistics("vantufs");
  statistics.blockSize = 4096;
  statistics.ioSize = 1048576;
  statistics.totalBlocks = 1073741824;
  statistics.freeBlocks = 1073741824;
  statistics.availableBlocks = 1073741824;
  statistics.usedBlocks = 0;
  statistics.totalBytes = statistics.totalBlocks * statistics.blockSize;
  statistics.freeBytes = statistics.freeBlocks * statistics.blockSize;
  statistics.availableBytes = statistics.freeBytes;
  statistics.usedBytes = 0;
  statistics.totalFiles = 1000000000;
  statistics.freeFiles = 999999999;
  return statistics;
}

// The helper's figures over the fixed ones: a figure it leaves out keeps its fixed value, and
// available <= free <= total holds whatever it sends, as programs that subtract them expect.
// Blocks are whole blocks of the helper's block size.
void applySpace(fskit::FSStatFSResult& statistics, const VantuSpace& space) {
  auto figure = [](const std::optional<int64_t>& value, uint64_t otherwise) {
    return value ? static_cast<uint64_t>(*value) : otherwise;
  };
  const uint64_t blockSize = space.blockSize.value_or(0) > 0
                                 ? static_cast<uint64_t>(*space.blockSize)
                                 : statistics.blockSize;
  const uint64_t total = figure(space.totalBytes, statistics.totalBytes);
  const uint64_t free = std::min(figure(space.freeBytes, statistics.freeBytes), total);
  const uint64_t available = std::min(figure(space.availableBytes, free), free);
  statistics.blockSize = blockSize;
  statistics.totalBytes = total;
  statistics.freeBytes = free;
  statistics.availableBytes = available;
  statistics.usedBytes = total - free;
  statistics.totalBlocks = total / blockSize;
  statistics.freeBlocks = free / blockSize;
  statistics.availableBlocks = available / blockSize;
  statistics.usedBlocks = statistics.totalBlocks - statistics.freeBlocks;
  statistics.totalFiles = figure(space.totalFiles, statistics.totalFiles);
  statistics.freeFiles =
      std::min(figure(space.freeFiles, statistics.freeFiles), statistics.totalFiles);
}

}  // namespace

fskit::FSStatFSResult VantuVolume::volumeStatistics() const {
  fskit::FSStatFSResult statistics = fixedStatistics();
  if (extensions.space && client) applySpace(statistics, client->statfs().space);
  return statistics;
}

}  // namespace vantu

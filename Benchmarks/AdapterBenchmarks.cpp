// Adapter benchmarks: the bare pipe round trip to Node as the floor, the same through the client,
// large reads and writes, and decoding a read response without any process.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileDescriptors.h"
#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/ExchangeTrace.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/HelperExtensions.h"
#include "VantuFSAdapter/HelperProcess.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/RequestWriter.h"

namespace {

// As the vantufs command does: its writes to the helper then need no signal mask around them.
[[maybe_unused]] const bool kPipeSignalIgnored = (platform::ignorePipeSignal(), true);

std::string benchHelper() {
  return std::string(VANTUFS_SOURCE_DIR) + "/Benchmarks/bench-helper.js";
}

// VANTU_PIPE_LOOK_ADDON set (empty: none) is passed on, to measure the helper without its addon.
std::map<std::string, std::string> benchEnvironment() {
  const char* path = getenv("PATH");
  std::map<std::string, std::string> environment{
      {"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"}};
  if (const char* addon = getenv("VANTU_PIPE_LOOK_ADDON")) {
    environment["VANTU_PIPE_LOOK_ADDON"] = addon;
  }
  return environment;
}

// The floor: one request line written and one answer line read over two plain pipes, with no
// request writer, no JSON reader, no lock and no signal handling. With `spin`, the answer is
// first looked for without sleeping for that long (a poll that does not wait), as the client's
// first wait for an answer does: the floor that the client's own exchange is compared with.
// Without it the thread sleeps in read(2) and is woken, which on most machines costs more than
// the whole exchange of a client that looks first.
void rawPipePing(benchmark::State& state, std::chrono::microseconds spin) {
  platform::Pipe input = vantu::makeHelperPipe();
  platform::Pipe output = vantu::makeHelperPipe();
  vantu::HelperProcess process;
  process.start(benchHelper(), benchEnvironment(), input.readEnd, output.writeEnd);
  const std::string request = "{\"op\":\"ping\",\"id\":\"1\"}\n";
  char buffer[4096];
  for (auto _ : state) {
    if (::write(input.writeEnd, request.data(), request.size()) != ssize_t(request.size())) {
      state.SkipWithError("write failed");
      break;
    }
    if (spin.count() > 0) {
      const auto spinEnd = std::chrono::steady_clock::now() + spin;
      pollfd answer{output.readEnd, POLLIN, 0};
      while (poll(&answer, 1, 0) == 0 && std::chrono::steady_clock::now() < spinEnd) {
      }
    }
    // Node answers a ping in one write, so one line arrives whole or in few pieces.
    size_t got = 0;
    while (got == 0 || buffer[got - 1] != '\n') {
      ssize_t count = ::read(output.readEnd, buffer + got, sizeof buffer - got);
      if (count <= 0) {
        state.SkipWithError("read failed");
        return;
      }
      got += size_t(count);
    }
    benchmark::DoNotOptimize(buffer);
  }
  close(input.writeEnd);
  process.wait();
  close(output.readEnd);
}

void BM_RawPipePing(benchmark::State& state) { rawPipePing(state, std::chrono::microseconds{0}); }
BENCHMARK(BM_RawPipePing)->UseRealTime();

// The client looks for an answer for 50 µs before it sleeps (kAnswerSpin in HelperClient.cpp).
void BM_RawPipePingSpin(benchmark::State& state) {
  rawPipePing(state, std::chrono::microseconds{50});
}
BENCHMARK(BM_RawPipePingSpin)->UseRealTime();

struct RunningClient {
  vantu::HelperClient client{benchHelper(), benchEnvironment()};
  // `binaryData`: file data as raw bytes after the line, as with a helper that offers it.
  // `concurrent`: requests go out through the exchange of "concurrent", as with a helper that
  // offers it (the bench helper answers in order all the same).
  explicit RunningClient(bool binaryData = false, bool concurrent = false) {
    vantu::HelperExtensions extensions;
    extensions.binaryData = binaryData;
    extensions.concurrent = concurrent;
    extensions.concurrency = concurrent ? 64 : 0;
    client.setExtensions(extensions);
    client.start();
    client.ping();
  }
  ~RunningClient() { client.stop(); }
};

void BM_HelperPing(benchmark::State& state) {
  RunningClient running;
  for (auto _ : state) benchmark::DoNotOptimize(running.client.ping());
}
BENCHMARK(BM_HelperPing)->UseRealTime();

// The same ping through the exchange of "concurrent": one caller, so it reads its own answer.
void BM_HelperPingConcurrent(benchmark::State& state) {
  RunningClient running(false, true);
  for (auto _ : state) benchmark::DoNotOptimize(running.client.ping());
}
BENCHMARK(BM_HelperPingConcurrent)->UseRealTime();

// The volume's read path: decoded straight into the caller's buffer (second argument 0), or with
// "binary-data" read raw straight into it (1).
void BM_HelperRead(benchmark::State& state) {
  RunningClient running(state.range(1) != 0);
  const auto length = static_cast<int64_t>(state.range(0));
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  for (auto _ : state) {
    size_t count = running.client.read(1, 0, length, buffer);
    if (count != size_t(length)) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_HelperRead)
    ->Args({131072, 0})
    ->Args({1048576, 0})
    ->Args({131072, 1})
    ->Args({1048576, 1})
    ->UseRealTime();

// The cost of -o trace=FILE: a ping and a 1 MiB read with every line appended to a file (the read
// answer shown by its length). Compare with BM_HelperPing and BM_HelperRead, which trace nothing.
void BM_HelperTraced(benchmark::State& state) {
  char path[] = "/tmp/vantufs-bench-trace-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("no trace file");
    return;
  }
  ::close(fd);
  {
    vantu::HelperClient client(benchHelper(), benchEnvironment());
    client.setTrace(vantu::ExchangeTrace::open(path));
    client.start();
    const auto length = static_cast<int64_t>(state.range(0));
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    for (auto _ : state) {
      if (length == 0) {
        benchmark::DoNotOptimize(client.ping());
      } else if (client.read(1, 0, length, buffer) != size_t(length)) {
        state.SkipWithError("short read");
      }
    }
    state.SetBytesProcessed(state.iterations() * length);
    client.stop();
  }
  ::unlink(path);
}
BENCHMARK(BM_HelperTraced)->Arg(0)->Arg(1048576)->UseRealTime();

// Resident memory of this process in MiB, from /proc/self/statm.
double residentMebibytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What one very large answer leaves behind on the thread that read it and in the client: an
// answer line of 200 MiB (a string result, which the parser unescapes) followed in the same
// stream by one of 10 MiB, from an in-process writer, read on a thread that then stays alive.
// Not a speed measurement: the counter is the figure.
void BM_MemoryAfterLargeAnswer(benchmark::State& state) {
  const platform::Pipe toHelper = vantu::makeHelperPipe();
  const platform::Pipe fromHelper = vantu::makeHelperPipe();
  auto client = vantu::HelperClient::connected(toHelper.writeEnd, fromHelper.readEnd);
  std::thread drain([&] {
    char sink[4096];
    while (::read(toHelper.readEnd, sink, sizeof sink) > 0) {
    }
  });
  const std::string answers =
      "{\"id\":\"1\",\"ok\":true,\"result\":\"" + std::string(size_t(200) << 20, 'x') +
      "\"}\n{\"id\":\"2\",\"ok\":true," + std::string(size_t(10) << 20, ' ') + "\"result\":1}\n";
  double held = 0;
  for (auto _ : state) {
    std::thread writer([&] { platform::writeAll(fromHelper.writeEnd, answers, "answering"); });
    const double before = residentMebibytes();
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool measured = false;
    std::thread reader([&] {
      client->ping();
      client->ping();
      std::unique_lock lock(mutex);
      done = true;
      changed.notify_all();
      changed.wait(lock, [&] { return measured; });  // the thread outlives the measurement
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done; });
      held = residentMebibytes() - before;
      measured = true;
      changed.notify_all();
    }
    reader.join();
    writer.join();
  }
  state.counters["held_MiB"] = held;
  close(toHelper.readEnd);
  client.reset();
  drain.join();
  close(fromHelper.writeEnd);
}
BENCHMARK(BM_MemoryAfterLargeAnswer)->Iterations(1)->UseRealTime();

// Peak resident memory of this process in bytes since the last resetPeakResident(), from
// /proc/self/status.
double peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      double kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024.0;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A readdir of N entries (records as the reference helper writes them, 8-byte names), answered
// by an in-process writer over pipes: the client's reading, decoding and record building, with
// the peak memory it takes above what was resident before (bytes per entry; the answer line
// itself is about 115 bytes an entry).
void BM_ClientListing(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::string listing = "[";
  for (size_t i = 0; i < count; ++i) {
    char name[24];
    snprintf(name, sizeof name, "f%07zu", i);
    if (i != 0) listing += ',';
    listing += std::string("{\"path\":\"/big/") + name + "\",\"name\":\"" + name +
               "\",\"isDirectory\":false,\"size\":4096,"
               "\"modifiedAt\":\"2025-01-02T03:04:05.678Z\"}";
  }
  listing += "]";
  const platform::Pipe toHelper = vantu::makeHelperPipe();
  const platform::Pipe fromHelper = vantu::makeHelperPipe();
  auto client = vantu::HelperClient::connected(toHelper.writeEnd, fromHelper.readEnd);
  // Answers each request line with the listing, under the id the client counts from 1.
  std::thread answering([&] {
    char byte;
    int64_t id = 0;
    while (::read(toHelper.readEnd, &byte, 1) == 1) {
      if (byte != '\n') continue;
      // In pieces, so that no copy of the listing counts in the peak.
      const std::string head = "{\"id\":\"" + std::to_string(++id) + "\",\"ok\":true,\"result\":";
      const std::string_view pieces[] = {head, listing, "}\n"};
      size_t written = 0;
      platform::writeAll(fromHelper.writeEnd, std::span<const std::string_view>(pieces),
                         "answering", {}, written);
    }
  });
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = residentMebibytes() * 1024.0 * 1024.0;
    resetPeakResident();
    state.ResumeTiming();
    const std::vector<vantu::VantuDirEntry> entries = client->readdir("/big");
    state.PauseTiming();
    if (entries.size() != count) state.SkipWithError("wrong count");
    peak = std::max(peak, peakResidentBytes() - before);
    state.ResumeTiming();
  }
  state.counters["peak_bytes_per_entry"] = peak / double(count);
  state.SetItemsProcessed(state.iterations() * int64_t(count));
  close(toHelper.readEnd);
  client.reset();
  answering.join();
  close(fromHelper.writeEnd);
}
BENCHMARK(BM_ClientListing)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Base64 in the line (second argument 0) or, with "binary-data", raw bytes after it (1).
void BM_HelperWrite(benchmark::State& state) {
  RunningClient running(state.range(1) != 0);
  std::vector<uint8_t> data(size_t(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 % 251);
  for (auto _ : state) running.client.write(1, 0, data);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HelperWrite)->Args({1048576, 0})->Args({1048576, 1})->UseRealTime();

// Parsing a read response line and decoding its data, as the client does after the exchange.
void BM_DecodeReadResponse(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 % 251);
  const std::string line =
      "{\"id\":\"1\",\"ok\":true,\"dataBase64\":\"" + vantu::base64::encode(data) + "\"}";
  std::vector<uint8_t> decoded(data.size());
  for (auto _ : state) {
    // A fresh line each time, as each exchange reads one; making it is not what is measured.
    state.PauseTiming();
    std::string copy;
    copy.reserve(line.size() + vantu::json::paddingBytes());
    copy = line;
    state.ResumeTiming();
    vantu::HelperResponse response = vantu::json::decodeResponse(std::move(copy));
    if (!vantu::base64::decode(*response.dataBase64, decoded.data())) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeReadResponse)->Arg(1048576);

// Writing a write request line: base64 straight into the line, slashes escaped. Second argument:
// 0 for a fixed pattern, 1 for random bytes (a "/" in every 64 characters, at random places).
void BM_EncodeWriteRequest(benchmark::State& state) {
  std::vector<uint8_t> data(size_t(state.range(0)));
  std::mt19937 random(7);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = state.range(1) != 0 ? uint8_t(random()) : uint8_t(i * 7 % 251);
  }
  vantu::HelperRequest request;
  request.id = "1";
  request.op = "write";
  request.handle = 1;
  request.offset = 0;
  request.dataBase64 = std::span<const uint8_t>(data);
  for (auto _ : state) benchmark::DoNotOptimize(vantu::requestwriter::line(request));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeWriteRequest)->Args({1048576, 0})->Args({1048576, 1});

}  // namespace

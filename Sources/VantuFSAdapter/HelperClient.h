// Owns the helper process and the strictly sequential line exchange with it, and offers the typed
// helper operations. Safe for concurrent use from any number of threads: requestLock serialises
// whole exchanges (one request outstanding); result parsing and base64 run outside it, while the
// raw bytes of the "binary-data" extension cross under it, straight between the pipe and the
// caller's memory. stop() may run on any thread while exchanges wait: it makes them fail at once.
// setLimits(), setDiagnostics() and setTrace() belong before start(), and setExtensions() before
// the client is shared, on the thread that made the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VantuFSAdapter/Date.h"
#include "VantuFSAdapter/HelperDiagnostics.h"
#include "VantuFSAdapter/HelperExtensions.h"
#include "VantuFSAdapter/HelperRequest.h"
#include "VantuFSAdapter/HelperResponse.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/JSONValue.h"
#include "VantuFSAdapter/ProtocolRecords.h"

namespace vantu {

class ExchangeTrace;
class HelperProcess;
class LineReader;
class StopFlag;

class HelperClient {
 public:
  // Time limits; zero means none.
  struct Limits {
    // How long an exchange waits for its answer. One that waits longer fails with EIO, and the
    // late answer is skipped when it comes.
    std::chrono::milliseconds request{0};
    // How long stop() lets the helper exit on its own once its input is closed, before SIGTERM.
    std::chrono::milliseconds stopGrace{5000};
  };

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

  void setLimits(Limits limits) { limits_ = limits; }
  // The extensions the helper offered at its ping: read and write then use "binary-data" and
  // utimes "nanoseconds" where offered. The base protocol until this is called.
  void setExtensions(const HelperExtensions& extensions) { extensions_ = extensions; }
  // Where skipped lines, protocol errors, time limits, the helper's exit and the steps of
  // stopping are reported.
  void setDiagnostics(HelperDiagnostics diagnostics);
  // Where every request and answer line goes, with skipped lines, time limits and the helper's
  // exit; none (the default) costs one branch per exchange.
  void setTrace(std::shared_ptr<ExchangeTrace> trace);

  // Launches `/usr/bin/env node <helperPath>` with exactly `environment`. Throws the launch error
  // (a std::system_error).
  void start();
  // Makes every waiting and later exchange fail at once with EIO, closes the helper's input, and
  // returns once the helper has exited: after the stop grace it is sent SIGTERM, and SIGKILL
  // after that. A call while another runs waits for it; later calls return at once.
  void stop();

  std::optional<JSONValue> ping();
  // A ping that waits at most timeLimit (zero: no limit) for its answer.
  std::optional<JSONValue> ping(std::chrono::milliseconds timeLimit);
  // One exchange: lock, next id, one line out, then lines in until the one that carries this
  // request's id. A line that is not a response, or the late answer to an earlier request, is
  // skipped and reported; an answer with any other id fails the exchange. request.id is filled
  // here.
  //
  // With "binary-data", every line is first asked how many raw bytes follow it, whatever it turns
  // out to be (this request's answer, a late one, one with a wrong id, an error, a line that is no
  // valid response): a JSON object whose own "dataLength" is a non-negative integer has exactly
  // that many bytes taken off the stream before anything else is read. A line that names a
  // "dataLength" that cannot be read (not a non-negative integer, given twice, or a line that is
  // not JSON at all but holds the word or a \u escape) ends the stream: see outOfStep(). So does
  // a line that is no response but holds the start of this request's answer past its own start
  // (what a count too small left over, run together with the answer). Without "binary-data",
  // "dataLength" is a key like any unknown one, and such a line fails only its exchange.
  HelperResponse exchange(HelperRequest request);
  // How many requests have been numbered so far (each exchange takes the next number before it
  // writes): unchanged between two reads, no request of any caller was sent meanwhile.
  int64_t requestsNumbered() const { return numbered_.load(std::memory_order_acquire); }

  VantuStatFS statfs();
  std::vector<VantuDirEntry> readdir(const std::string& path);
  VantuFileStat getattr(const std::string& path);
  // `mode`: the permission bits to create with, sent only to a helper that offers "mode".
  int64_t open(const std::string& path, const std::vector<std::string>& flags,
               std::optional<uint32_t> mode = std::nullopt);
  // open, also returning the record an "open-record" helper answers with (none from others).
  struct OpenedFile {
    int64_t handle;
    std::optional<VantuFileStat> record;
  };
  OpenedFile openFile(const std::string& path, const std::vector<std::string>& flags,
                      std::optional<uint32_t> mode = std::nullopt);
  // Decodes the answer (or, with "binary-data", reads its raw bytes) straight into `into`: returns
  // the number of bytes copied, the smaller of into.size() and the count the helper returned.
  size_t read(int64_t handle, int64_t offset, int64_t length, std::span<uint8_t> into);
  void write(int64_t handle, int64_t offset, std::span<const uint8_t> data);
  void flush(int64_t handle);
  void release(int64_t handle);
  void mkdir(const std::string& path, std::optional<uint32_t> mode = std::nullopt);
  void unlink(const std::string& path);
  void rename(const std::string& oldPath, const std::string& newPath);
  void chmod(const std::string& path, int64_t mode);
  void utimes(const std::string& path, Date mtime);
  // Of the "truncate" extension: only for a helper that offered it.
  void truncate(const std::string& path, int64_t size);
  // Of the "symlink" extension: a new link at path holding target; the target of the link at
  // path.
  void symlink(const std::string& path, const std::string& target);
  std::string readlink(const std::string& path);

 private:
  HelperClient(int toHelperFd, int fromHelperFd);

  // Where the raw bytes of a binary read answer go, and how many of them were copied there.
  struct RawAnswer {
    std::span<uint8_t> into;
    size_t copied = 0;
  };

  // `raw`: the request asks for a binary answer, read into raw->into under the lock.
  HelperResponse exchange(HelperRequest request, std::chrono::milliseconds timeLimit,
                          RawAnswer* raw = nullptr);
  // Writes what an earlier request left unwritten, then the line and its raw bytes.
  void writeRequest(const std::string& line, std::span<const uint8_t> payload);
  // Reads lines until the answer to `request` (number `number`); returns it decoded, or nothing
  // when the line in `answer` is that answer and is left to decode outside the lock.
  std::optional<HelperResponse> readAnswer(const HelperRequest& request, int64_t number,
                                           std::string& answer, RawAnswer* raw);
  // Decodes the line of this request's answer, reporting a line that does not decode.
  HelperResponse decodeAnswer(const HelperRequest& request, std::string answer) const;
  // Reads the raw bytes that follow this read's answer line into raw (those of an error answer are
  // dropped).
  void readRawBytes(const HelperResponse& response, RawAnswer* raw);
  // Takes the raw bytes a line that is no valid response counts, or, when its count cannot be
  // read, ends the stream through outOfStep().
  void takeAnnouncedBytes(const HelperRequest& request, const std::string& line);
  // The stream is not where the line breaks say. With "binary-data" no later line can be trusted:
  // the stream ends (the helper's input is closed, every waiting and later exchange fails with EIO
  // at once) and this is reported once. Without it the next line is still found at the next
  // newline, so only this exchange fails. Throws the protocol error either way.
  [[noreturn]] void outOfStep(const HelperRequest& request, const std::string& why,
                              std::string_view line);
  json::DataLength dataLengthKey() const {
    return extensions_.binaryData ? json::DataLength::counted : json::DataLength::ignored;
  }
  // Drops the raw bytes an earlier exchange gave up reading.
  void skipLeftoverBytes();
  // Waits, for the exchange under way, until fd is ready; throws EIO when the client stops or the
  // exchange's time limit passes.
  void waitForHelper(int fd, short events);
  void reportSkippedLine(const HelperRequest& request, std::string_view why, std::string_view line);
  // Reports a protocol error of an operation (`what`: its op, or the request described), with
  // the start of the line it came from.
  void reportProtocolError(std::string_view what, std::string_view id, std::string_view message,
                           std::string_view line) const;
  // Runs the reading of an operation's answer, reporting a protocol error it throws before
  // passing it on.
  template <typename Read>
  auto readResult(std::string_view op, const HelperResponse& response, Read read) const;

  std::string helperPath_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<HelperProcess> process_;
  std::unique_ptr<StopFlag> stopFlag_;
  std::unique_ptr<LineReader> output_;  // guarded by requestLock_
  int inputFd_ = -1;                    // write end of the helper's standard input, non-blocking
  int64_t nextID_ = 1;                  // guarded by requestLock_
  std::atomic<int64_t> numbered_{0};    // nextID_ - 1, written under requestLock_
  std::mutex requestLock_;
  // The exchange under way, for the waits: guarded by requestLock_.
  const HelperRequest* currentRequest_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> currentDeadline_;
  std::chrono::milliseconds currentLimit_{0};
  uint64_t skippedLines_ = 0;  // guarded by requestLock_
  // What an exchange that failed part-way left of its request unwritten (the helper is already
  // reading it: the next request must not start in its place), and of a binary answer unread.
  std::vector<uint8_t> unwrittenRequest_;  // guarded by requestLock_
  uint64_t unreadAnswerBytes_ = 0;         // guarded by requestLock_
  // Why the stream ended (see outOfStep()); empty while it is in step. Guarded by requestLock_.
  std::string brokenReason_;
  HelperExtensions extensions_;

  // Whether the wait for an answer first looks without sleeping. It pays when the helper answers
  // from another core within the look; when the helper runs on this core the looking only keeps
  // it from running (a ping then takes 60 µs in place of 6), and a slow answer is missed anyway.
  // So after a few looks that found nothing it looks only once in a while, to notice when
  // looking pays again. Guarded by requestLock_.
  struct AnswerSpin {
    static constexpr int kMissesBeforePause = 2;
    static constexpr uint32_t kTryEvery = 256;
    int misses = 0;
    uint32_t skipped = 0;
    bool worthTrying();
    void record(bool caught);
  };
  AnswerSpin answerSpin_;
  bool answerAwaited_ = false;  // a request was just written; guarded by requestLock_

  Limits limits_;
  HelperDiagnostics diagnostics_;
  std::shared_ptr<ExchangeTrace> trace_;  // null when not tracing; set before start()

  int outputFd_ = -1;      // read end of the helper's standard output
  int childInputFd_ = -1;  // the helper's ends of the pipes, until start() hands them over
  int childOutputFd_ = -1;
  std::atomic<bool> started_{false};
  std::atomic<bool> inputClosed_{false};  // set by stop()
};

// What a request is about, for messages: "getattr /a/b", "read of handle 3", "the ping".
std::string describeRequest(const HelperRequest& request);

}  // namespace vantu

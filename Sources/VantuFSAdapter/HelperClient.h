// Owns the helper process and the line exchange with it, and offers the typed helper operations.
// Safe for concurrent use from any number of threads. With the base protocol, requestLock
// serialises whole exchanges (one request outstanding). With "concurrent", requests are written
// without waiting for earlier answers, up to the helper's limit: a request joins a queue, and the
// exchange that finds nobody writing writes everything queued in one writev while the others go on
// to wait for their answers. Whichever waiting exchange finds nobody reading reads answers for all
// of them, handing each to the exchange of its id (requestLock is then held only briefly, around
// the queue and the table of exchanges in flight). Result parsing and base64 run outside the lock,
// while the raw bytes of "binary-data" cross straight between the pipe and the caller's memory.
// stop() may run on any thread while exchanges wait: it makes them fail at once. setLimits(),
// setDiagnostics() and setTrace() belong before start(), and setExtensions() before the client is
// shared, on the thread that made the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "Platform/ErrorObject.h"
#include "Platform/ProcessDescriptors.h"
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
  // The extensions the helper offered at its ping: read and write then use "binary-data", utimes
  // "nanoseconds", and every exchange "concurrent" where offered. The base protocol until this is
  // called.
  void setExtensions(const HelperExtensions& extensions);
  // The most requests in flight at once: min(the helper's concurrency, kMostInFlight) with
  // "concurrent", else 1.
  size_t requestsAtOnce() const { return inFlightLimit_.load(std::memory_order_relaxed); }
  static constexpr size_t kMostInFlight = 256;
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
  // How many requests are written (or about to be) and not answered yet, the late ones of
  // exchanges that gave up included: with "concurrent", not zero means a request sent earlier may
  // still change something at the helper. Read after requestsNumbered(), it counts every request
  // numbered by then that is still unanswered.
  size_t requestsUnanswered() const { return unanswered_.load(std::memory_order_acquire); }

  VantuStatFS statfs();
  std::vector<VantuDirEntry> readdir(const std::string& path);
  // readdir's records as read from the answer, packed when the listing is long, to be made into
  // records a batch at a time.
  PackedDirEntries listDirectory(const std::string& path);
  VantuFileStat getattr(const std::string& path);
  // getattr, with the helper's ENOENT given back in `missing` and no record, rather than thrown:
  // a missing name is the most frequent answer of all, and a throw its dearest part (the unwinder
  // takes a lock). Other failures throw.
  std::optional<VantuFileStat> getattrIfPresent(const std::string& path,
                                                platform::ErrorObject& missing);
  // `mode`: the permission bits to create with, sent only to a helper that offers "mode".
  // `caller`: the user to create for, sent only to a helper that offers "owner" (the volume
  // passes it only then).
  int64_t open(const std::string& path, const std::vector<std::string>& flags,
               std::optional<uint32_t> mode = std::nullopt,
               std::optional<VantuCaller> caller = std::nullopt);
  // open, also returning the record an "open-record" helper answers with (none from others),
  // and the helper's own descriptor of the file that a "shared-descriptors" helper names (read
  // only once that extension is set; an answer's "descriptor" that is no descriptor number is
  // none).
  struct OpenedFile {
    int64_t handle;
    std::optional<VantuFileStat> record;
    std::optional<int> descriptor;
  };
  OpenedFile openFile(const std::string& path, const std::vector<std::string>& flags,
                      std::optional<uint32_t> mode = std::nullopt,
                      std::optional<VantuCaller> caller = std::nullopt);
  // Decodes the answer (or, with "binary-data", reads its raw bytes) straight into `into`: returns
  // the number of bytes copied, the smaller of into.size() and the count the helper returned.
  size_t read(int64_t handle, int64_t offset, int64_t length, std::span<uint8_t> into);
  void write(int64_t handle, int64_t offset, std::span<const uint8_t> data);
  void flush(int64_t handle);
  void release(int64_t handle);
  // The new directory's record, where the answer carries one (a "setattr" helper's "record").
  std::optional<VantuFileStat> mkdir(const std::string& path,
                                     std::optional<uint32_t> mode = std::nullopt,
                                     std::optional<VantuCaller> caller = std::nullopt);
  void unlink(const std::string& path);
  void rename(const std::string& oldPath, const std::string& newPath);
  void chmod(const std::string& path, int64_t mode);
  void utimes(const std::string& path, Date mtime);
  // Of the "times" extension: either time alone, or both (at least one).
  void utimes(const std::string& path, std::optional<Date> mtime, std::optional<Date> atime);
  // Of the "owner" extension: the owner, the group or both (at least one), never through a link.
  void chown(const std::string& path, std::optional<uint32_t> uid, std::optional<uint32_t> gid);
  // Of the "setattr" extension: every change at once, each member only where its own request
  // would be sent (size with "truncate", owner with "owner", atime with "times"). Answers the
  // item's record after the change, or none when the answer carries no record of that path.
  struct AttributeChange {
    std::optional<int64_t> size;
    std::optional<int64_t> mode;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    std::optional<Date> mtime;
    std::optional<Date> atime;
  };
  std::optional<VantuFileStat> setattr(const std::string& path, const AttributeChange& change);
  // Of the "truncate" extension: only for a helper that offered it.
  void truncate(const std::string& path, int64_t size);
  // Of the "symlink" extension: a new link at path holding target; the target of the link at
  // path.
  void symlink(const std::string& path, const std::string& target,
               std::optional<VantuCaller> caller = std::nullopt);
  std::string readlink(const std::string& path);
  // Of the "link" extension: path becomes a new name of the file at target.
  void link(const std::string& path, const std::string& target,
            std::optional<VantuCaller> caller = std::nullopt);
  // Of the "xattr" extension: the value of the item's extended attribute `name`; its names; the
  // attribute set (created only where missing, or replaced only where present, as `mode` says);
  // the attribute removed.
  enum class XattrSetMode { createOrReplace, create, replace };
  std::vector<uint8_t> getxattr(const std::string& path, const std::string& name);
  std::vector<std::string> listxattr(const std::string& path);
  void setxattr(const std::string& path, const std::string& name, std::span<const uint8_t> value,
                XattrSetMode mode);
  void removexattr(const std::string& path, const std::string& name);

  // Of the "shared-descriptors" extension: the pidfd of the launched helper (for an in-process
  // peer, of the process given to setPeerProcess), when `offeredProcessId` names that very
  // process and the system gave a pidfd for it; else none, with why in `refusal`. A proxy that
  // passes on another process's ping answer names that other process, and is refused.
  std::shared_ptr<const platform::ProcessDescriptors> sharedDescriptors(int64_t offeredProcessId,
                                                                        std::string& refusal) const;
  // For an in-process peer: the process whose descriptors its answers name (before sharing).
  void setPeerProcess(pid_t pid);
  // Notes in the trace a read of the handle served from a copy of its descriptor, without an
  // exchange ("# local read of handle 3 at 0: 4096 bytes"); nothing when not tracing.
  void traceLocalRead(int64_t handle, int64_t offset, size_t count) const;

 private:
  HelperClient(int toHelperFd, int fromHelperFd);

  // Where the raw bytes of a binary read answer go, and how many of them were copied there.
  struct RawAnswer {
    std::span<uint8_t> into;
    size_t copied = 0;
  };

  // The exchange a wait on the pipes is for: what to name in messages, and when it gives up.
  struct WaitContext {
    const HelperRequest* request = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds limit{0};
    bool timedOut = false;  // set by the wait that found the deadline passed
  };
  static WaitContext waitContext(const HelperRequest& request, std::chrono::milliseconds limit);

  // `raw`: the request asks for a binary answer, read into raw->into by whoever reads it.
  HelperResponse exchange(HelperRequest request, std::chrono::milliseconds timeLimit,
                          RawAnswer* raw = nullptr);
  // The base protocol's exchange, under requestLock for the whole of it. Leaves the answer in
  // `response`, or its line in `answer` to decode outside the lock.
  void exchangeAlone(HelperRequest& request, std::string& line, std::chrono::milliseconds timeLimit,
                     RawAnswer* raw, std::string& answer, std::optional<HelperResponse>& response);
  // Writes what an earlier request left unwritten, then the line and its raw bytes. `begun`
  // tells, when it throws, whether any byte of this request went out.
  void writeRequest(const std::string& line, std::span<const uint8_t> payload,
                    const WaitContext& wait, bool& begun);

  // "concurrent" (ConcurrentExchange.cpp). One exchange in flight, on its caller's stack; shared
  // with the reader through pendingExchanges_ under requestLock.
  struct Pending;
  void exchangeConcurrently(HelperRequest& request, std::string& line,
                            std::chrono::milliseconds timeLimit, RawAnswer* raw,
                            std::string& answer, std::optional<HelperResponse>& response);
  // Writes the queued requests, this exchange's among them, in as few writes as they take, until
  // the queue is empty or a write fails; under requestLock, let go of while writing.
  void writeQueued(Pending& pending, const WaitContext& wait, std::unique_lock<std::mutex>& state);
  // After a failed write: the requests of `batch` that went out whole wait for their answers, the
  // one cut short fails (its rest goes out before anything else), and those not begun are queued
  // again for the next writer. `written`: the bytes that went out, past unwrittenRequest_.
  void afterFailedWrite(const std::vector<Pending*>& batch, size_t written,
                        const std::exception_ptr& error);
  // Takes a request that was never begun out of the queue and fails its exchange; under
  // requestLock.
  void dropQueued(Pending& pending, std::exception_ptr error);
  // Waits (as writer, reader or follower) until the exchange is answered or failed, or throws.
  void awaitAnswer(Pending& pending, WaitContext& wait, std::unique_lock<std::mutex>& state);
  // Holds the reader role until this exchange is answered or the reading fails.
  void readAsLeader(Pending& pending, WaitContext& wait, std::unique_lock<std::mutex>& state,
                    bool justWrote);
  // Reads one line (and the bytes it counts) and hands it to its exchange. Throws only what
  // ends the reading: this reader's time limit, or the end of the stream.
  void readOneAnswer();
  // Reads the rest of the raw bytes of a binary answer into its exchange's buffer.
  void receiveRawBytes();
  // Settles an exchange and takes it out of the table; under requestLock. With `wakeLater`, the
  // thread of an exchange that sleeps is not woken but its condition put there, for the caller to
  // notify once it has let go of requestLock.
  void settle(Pending& pending, bool answered, std::exception_ptr error = nullptr,
              std::shared_ptr<std::condition_variable>* wakeLater = nullptr);
  // Fails every exchange in flight with `error`; under requestLock.
  void failEveryExchange(std::exception_ptr error);
  // Wakes an exchange to take over reading, when someone whose request is written waits and
  // nobody reads; under requestLock.
  void handOffReading();
  // Wakes an exchange whose request is queued to write the queue, when nobody writes; under
  // requestLock.
  void handOffWriting();
  // The exchange whose answer starts inside a line past its start, if any; under requestLock.
  Pending* heldAnswerStart(const std::string& line) const;
  // Ends the stream for good (as outOfStep() with "binary-data" does) and throws.
  [[noreturn]] void endStream(const std::string& why, std::string_view line);
  // Wakes every exchange that waits on a condition, so it sees a stop.
  void wakeWaiters();
  // Reports a passed time limit and returns the error it fails with.
  platform::ErrorObject timeLimitPassed(const WaitContext& wait) const;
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
  // Waits, for the exchange `wait` describes, until fd is ready; throws EIO when the client stops
  // or the exchange's time limit passes.
  void waitForHelper(int fd, short events, WaitContext& wait);
  void reportSkippedLine(const HelperRequest& request, std::string_view why, std::string_view line);
  // Reports a protocol error of an operation (`what`: its op, or the request described), with
  // the start of the line it came from.
  void reportProtocolError(std::string_view what, std::string_view id, std::string_view message,
                           std::string_view line) const;
  // The exchange's answer, a failure answer included (exchange throws it); protocol errors,
  // time limits and a helper that has gone throw.
  HelperResponse answerOf(HelperRequest& request, std::chrono::milliseconds timeLimit,
                          RawAnswer* raw = nullptr);
  // Runs the reading of an operation's answer, reporting a protocol error it throws before
  // passing it on.
  template <typename Read>
  auto readResult(std::string_view op, const HelperResponse& response, Read read) const;
  // A time as the protocol writes it: nine fractional digits with "nanoseconds", three without.
  std::string dateText(Date date) const;

  std::string helperPath_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<HelperProcess> process_;
  std::unique_ptr<StopFlag> stopFlag_;
  // Reading state: guarded by requestLock_ with the base protocol, by the reader role with
  // "concurrent": output_, skippedLines_, unreadAnswerBytes_, answerSpin_, answerAwaited_,
  // readerWait_ and the raw answer under way.
  std::unique_ptr<LineReader> output_;
  int inputFd_ = -1;                  // write end of the helper's standard input, non-blocking
  int64_t nextID_ = 1;                // guarded by requestLock_
  std::atomic<int64_t> numbered_{0};  // nextID_ - 1, written under requestLock_
  std::mutex requestLock_;
  // The exchange whose waits the reading goes through (its time limit, its name in messages).
  WaitContext* readerWait_ = nullptr;
  uint64_t skippedLines_ = 0;
  // What an exchange that failed part-way left of its request unwritten (the helper is already
  // reading it: the next request must not start in its place): guarded by requestLock_, or
  // the writer role with "concurrent". And what is left unread of an answer's raw bytes.
  std::vector<uint8_t> unwrittenRequest_;
  uint64_t unreadAnswerBytes_ = 0;

  // "concurrent", guarded by requestLock_. inFlight_ counts the exchanges in pendingExchanges_,
  // the late answers awaited in lateAnswers_, and the places taken by exchanges about to queue.
  // writeQueue_ holds the requests numbered and not yet taken by a writer, in the order of their
  // ids; the writer takes them all at once and writes them outside the lock.
  std::atomic<size_t> inFlightLimit_{1};
  std::deque<Pending*> writeQueue_;
  bool writerActive_ = false;  // an exchange holds the writer role
  std::map<int64_t, Pending*> pendingExchanges_;
  std::set<int64_t> lateAnswers_;  // the requests of exchanges that gave up waiting
  size_t inFlight_ = 0;
  std::atomic<size_t> unanswered_{0};  // inFlight_, for requestsUnanswered()
  bool readerActive_ = false;          // an exchange holds the reader role
  std::condition_variable placeFree_;  // inFlight_ went down, or the stream ended
  // The binary answer being read (reader role): its exchange, its count, how many bytes go to
  // its buffer, and how many of the counted bytes have come (those into the buffer first, then the
  // ones dropped past it).
  Pending* rawTarget_ = nullptr;
  uint64_t rawLength_ = 0;
  size_t rawCopied_ = 0;
  uint64_t rawDone_ = 0;
  // Why the stream ended (see outOfStep(), endStream()); empty while it is in step. Guarded by
  // requestLock_.
  std::string brokenReason_;
  HelperExtensions extensions_;

  // Whether the wait for an answer first looks without sleeping. It pays when the helper answers
  // from another core within the look; when the helper runs on this core the looking only keeps
  // it from running (a ping then takes 60 µs in place of 6), and a slow answer is missed anyway.
  // So after a few looks that found nothing it looks only once in a while, to notice when
  // looking pays again. Reading state (above).
  struct AnswerSpin {
    static constexpr int kMissesBeforePause = 2;
    static constexpr uint32_t kTryEvery = 256;
    int misses = 0;
    uint32_t skipped = 0;
    bool worthTrying();
    void record(bool caught);
  };
  AnswerSpin answerSpin_;
  bool answerAwaited_ = false;  // a request was just written; reading state

  Limits limits_;
  HelperDiagnostics diagnostics_;
  std::shared_ptr<ExchangeTrace> trace_;  // null when not tracing; set before start()
  // An in-process peer's process (setPeerProcess), or its refusal's errno; before sharing.
  pid_t peerProcess_ = -1;
  std::shared_ptr<const platform::ProcessDescriptors> peerDescriptors_;
  int peerDescriptorsRefusal_ = 0;

  int outputFd_ = -1;      // read end of the helper's standard output
  int childInputFd_ = -1;  // the helper's ends of the pipes, until start() hands them over
  int childOutputFd_ = -1;
  std::atomic<bool> started_{false};
  std::atomic<bool> inputClosed_{false};  // set by stop()
};

// What a request is about, for messages: "getattr /a/b", "read of handle 3", "the ping".
std::string describeRequest(const HelperRequest& request);

}  // namespace vantu

// A record of the traffic with the helper, for debugging a helper (vantufs -o trace=FILE): every
// request and answer line with the time of day and the exchange's duration, file data shown by
// its length only, and notes in order with them (skipped lines, time limits, the helper's exit).
// Safe for concurrent use: an entry is formatted on the calling thread and appended in one write
// under the trace's own lock, which is held for nothing else. Writes go to the page cache (no
// fsync), so a reply never waits for a disk, and someone following the file sees each line as it
// happens.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "VantuFSAdapter/HelperDiagnostics.h"

namespace vantu {

class ExchangeTrace {
 public:
  // Appends to `path`, created with mode 0600 (the trace holds file names). Throws
  // std::system_error. A failing write (a full disk) is reported once through `diagnostics`;
  // the trace goes on trying.
  static std::shared_ptr<ExchangeTrace> open(const std::string& path,
                                             HelperDiagnostics diagnostics = {});
  // Traces into fd, which the trace takes over.
  explicit ExchangeTrace(int fd, HelperDiagnostics diagnostics = {});
  ~ExchangeTrace();
  ExchangeTrace(const ExchangeTrace&) = delete;
  ExchangeTrace& operator=(const ExchangeTrace&) = delete;

  // A request line as written; a newline at its end is not shown. For a request followed by raw
  // bytes, pass the JSON line alone: its "dataLength" already says how many followed.
  void request(std::string_view line);
  // The line that answered, and how long after its request was written it came.
  void answer(std::string_view line, std::chrono::nanoseconds duration);
  // The same with "concurrent", where exchanges overlap: each shows how many requests were in
  // flight at that moment, this one included ("> [3] {...}", "< 0.120 ms [3] {...}").
  void request(std::string_view line, size_t inFlight);
  void answer(std::string_view line, std::chrono::nanoseconds duration, size_t inFlight);
  // A line read from the helper that answered nothing; `why` says what it was.
  void skipped(std::string_view why, std::string_view line);
  void note(std::string_view text);

  // A line as the trace shows it: each "dataBase64" string replaced by its decoded length
  // ("dataBase64":"<4096 bytes>"), control bytes and bytes that are not ASCII as \xNN.
  static std::string withoutData(std::string_view line);

 private:
  void append(std::string_view marker, std::string_view text);

  int fd_;
  HelperDiagnostics diagnostics_;
  std::mutex lock_;               // one entry at a time, in order
  bool failureReported_ = false;  // guarded by lock_
};

}  // namespace vantu

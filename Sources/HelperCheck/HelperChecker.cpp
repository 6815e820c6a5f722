// The exchange and its framing checks, the typed steps the checks are built of, and the run.
#include "HelperCheck/HelperChecker.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/HelperDiagnostics.h"
#include "VantuFSAdapter/HelperExtensions.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/RequestWriter.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu::helpercheck {
namespace {

// Sends requests to a helper one at a time and records, reliance by reliance, what held and what
// failed. Requests go out through ask, which numbers them, judges the framing of the answer and
// hands the exchange to a typed step such as open or read. A step records the failure of its
// reliance and returns an empty value, so a check can simply return early, while most steps leave
// recording success to their caller. The ping comes first because it fills in the offers and the
// concurrency that later checks depend on. When no answer comes, Stopped unwinds to run, which
// still closes the helper's input and looks at its exit.
constexpr int64_t kBytesShownInFull = 40;

// A POSIX code name as vantufs matches it: "E" and upper-case letters or digits.
bool isCodeName(std::string_view code) {
  // The size test rejects a bare "E". "E2BIG" passes, while "enoent" and "EAccess" do not, since
  // lower-case letters fail the test below.
  if (code.size() < 2 || code[0] != 'E') return false;
  return std::all_of(code.begin(), code.end(),
                     [](unsigned char c) { return std::isupper(c) != 0 || std::isdigit(c) != 0; });
}

// Forty bytes or fewer are quoted after the count, as in 3 bytes "abc"; 41 bytes give the count
// alone, which keeps reports on large blocks short.
std::string bytesText(std::span<const uint8_t> bytes) {
  std::string text = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
  if (bytes.size() <= kBytesShownInFull) {
    text += " \"" +
            shownLine(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      kBytesShownInFull) +
            "\"";
  }
  return text;
}

// What a report expects in place of a stray line, naming an answer to an earlier request as such.
std::string strayExpectation(const std::string& stray) {
  // The stray line {"id":"3","ok":true} parses and has both members, so the text names request 3.
  // Plain log text throws in the parser, and JSON without a string id or without "ok" falls
  // through; both end in the hint about standard error.
  std::string expected = "the answer to this request and nothing else";
  try {
    const JSONValue value = json::parse(stray);
    const JSONValue* id = value.member("id");
    if (id != nullptr && id->asString() && value.member("ok") != nullptr) {
      return expected + ", not a second or late answer to request " + *id->asString();
    }
  } catch (const JSONDecodingError&) {
  }
  return expected + " (logs go to standard error)";
}

// The high four bits pick the first digit and the low four the second: 31 is 1 and 15, giving
// "0x1F".
std::string hexByte(uint8_t byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("0x") + kHex[byte >> 4] + kHex[byte & 15];
}

}  // namespace

HelperChecker::HelperChecker(HelperSession& session, CheckReport& report)
    : session_(session), report_(report) {}

void HelperChecker::run() {
  try {
    // The report, not the helper, decides which run is made, so its read-only setting must be in
    // place before run is called.
    if (report_.readOnly()) {
      runReadOnly();
    } else {
      runWritable();
    }
  } catch (const Stopped&) {
    // Remembered for checkExit, which then does not judge the exit of a helper already reported as
    // stopped.
    stopped_ = true;
  }
  checkExit();
}

void HelperChecker::runWritable() {
  // Must stay first: the offers asked about below and concurrency_ are set from its answer.
  checkPing();
  checkStatfs();
  checkDirectories();
  checkFileData();
  checkLargeBlock();
  checkOpenFlags();
  checkListing();
  checkNames();
  checkAttributes();
  checkRenames();
  checkRemovals();
  checkErrors();
  // From here on a check runs only if its extension was offered, so a helper without extensions is
  // held to the base protocol alone.
  if (report_.offers("truncate")) checkTruncate();
  if (report_.offers("mode")) checkMode();
  if (report_.offers("symlink")) checkSymlinks();
  if (report_.offers("binary-data")) checkBinaryData();
  if (report_.offers("exclusive")) checkExclusive();
  if (report_.offers("open-record")) checkOpenRecord();
  if (report_.offers("shared-descriptors")) checkSharedDescriptors();
  if (report_.offers("link")) checkLinks();
  if (report_.offers("owner")) checkOwner();
  if (report_.offers("times")) checkTimes();
  if (report_.offers("xattr")) checkXattr();
  if (report_.offers("setattr")) checkSetattr();
  // An offer without a usable number leaves concurrency_ at 0. The ping has already recorded that
  // failure, so the check is skipped here.
  if (report_.offers("concurrent") && concurrency_ >= 2) checkConcurrent();
}

Exchange HelperChecker::ask(HelperRequest request, std::string_view extraMembers,
                            std::span<const uint8_t> rawBytes) {
  // Ids count up and are not reused, which lets the session tell a late or second answer to an
  // earlier request from the answer to this one.
  const std::string id = std::to_string(nextId_++);
  std::string line = requestwriter::body(request);
  // Inserted between the body and its end, so the extra members become part of the same JSON
  // object as the id.
  line += extraMembers;
  requestwriter::finish(line, id);
  Exchange exchange = session_.exchange(id, line, rawBytes);

  const std::string sent = shownLine(exchange.sent);
  // Stored before anything below can throw or fail. The expectation stays empty because failLast
  // supplies it.
  last_ = {sent, exchange.end == Exchange::End::answered ? got(exchange) : exchange.endText, ""};
  for (size_t i = 0; i < exchange.strayCount; ++i) {
    // strayCount counts every stray line, but the session keeps only the first ten. With 12
    // strays, the last two rounds both show the line at index 9, so the number of failures still
    // matches the count.
    const std::string& stray = exchange.strayLines[std::min(i, exchange.strayLines.size() - 1)];
    report_.failed(Reliance::onlyAnswersOnOutput,
                   {sent, shownLine(stray), strayExpectation(stray)});
  }
  if (exchange.strayCount == 0) report_.held(Reliance::onlyAnswersOnOutput);
  // Covers a timeout, closed input, ended output and output out of step alike. No further request
  // can be matched to an answer reliably, so the run is abandoned rather than this one check.
  if (exchange.end != Exchange::End::answered) {
    report_.failed(
        Reliance::answersInTime,
        {sent, exchange.endText, "one answer line within " + secondsText(session_.limit())});
    report_.setStopped(exchange.end == Exchange::End::outOfStep
                           ? "the helper's output is out of step"
                           : "the helper stopped answering");
    throw Stopped{};
  }
  report_.held(Reliance::answersInTime);

  if (exchange.decodingError.empty()) {
    report_.held(Reliance::answersDecode);
  } else {
    report_.failed(Reliance::answersDecode,
                   {sent, shownLine(exchange.answerLine),
                    "a JSON object with \"id\" a string, \"ok\" a boolean, and an \"error\" with a "
                    "\"message\" when there is one (vantufs's reader says: " +
                        exchange.decodingError + ")"});
  }
  // The id is compared in the answer as it was sent, not in the decoded response: when an id is
  // missing or not a string, the session decodes the answer again with the expected id put in,
  // which would hide the mistake.
  const JSONValue* idMember = exchange.answer ? exchange.answer->member("id") : nullptr;
  if (idMember != nullptr && idMember->asString() && *idMember->asString() == id) {
    report_.held(Reliance::copiesId);
  } else {
    report_.failed(Reliance::copiesId,
                   {sent, shownLine(exchange.answerLine), "\"id\":\"" + id + "\" in the answer"});
  }
  // Judged for every decoded failure, including those a check provokes on purpose, so each refused
  // operation also tests the form of its code.
  if (exchange.response && !exchange.response->ok && exchange.response->error) {
    const auto& code = exchange.response->error->code;
    if (code && isCodeName(*code)) {
      report_.held(Reliance::codeNames);
    } else {
      report_.failed(Reliance::codeNames,
                     {sent, shownLine(exchange.answerLine),
                      code ? "a code such as \"ENOENT\": vantufs matches codes exactly, so \"" +
                                 *code + "\" reaches programs as EIO"
                           : "a \"code\" in the error: without one, programs see EIO"});
    }
  }
  return exchange;
}

std::string HelperChecker::excerpt(std::string_view line) { return shownLine(line); }

std::string HelperChecker::got(const Exchange& exchange) { return shownLine(exchange.answerLine); }

void HelperChecker::fail(Reliance reliance, const Exchange& exchange, std::string expected) {
  report_.failed(reliance, {shownLine(exchange.sent), got(exchange), std::move(expected)});
}

// For checks that hold only the value a step returned and no longer its exchange. Any request sent
// in between replaces last_, so call this before the next one.
void HelperChecker::failLast(Reliance reliance, std::string expected) {
  report_.failed(reliance, {last_.sent, last_.got, std::move(expected)});
}

// The pointer refers into the exchange, which must outlive it. Success is not recorded here: the
// caller does that once it has also looked at the result.
const HelperResponse* HelperChecker::succeeded(const Exchange& exchange, Reliance reliance) {
  if (exchange.response && exchange.response->ok) return &*exchange.response;
  // An answer that cannot be decoded is reported once, as such, and not again for each operation.
  if (exchange.response) fail(reliance, exchange, "success: \"ok\":true");
  return nullptr;
}

// Unlike succeeded, this records the success too, so callers must not record it again. A success
// answer, a missing error and a missing code all count as the wrong outcome.
bool HelperChecker::failsWith(const Exchange& exchange, Reliance reliance, std::string_view code) {
  const auto& response = exchange.response;
  if (response && !response->ok && response->error && response->error->code == code) {
    report_.held(reliance);
    return true;
  }
  if (response) fail(reliance, exchange, "a failure with the code \"" + std::string(code) + "\"");
  return false;
}

std::optional<int64_t> HelperChecker::open(const std::string& path, std::vector<std::string> flags,
                                           Reliance reliance, std::string_view extraMembers) {
  const Exchange exchange =
      ask({.op = "open", .path = path, .flags = std::move(flags)}, extraMembers);
  const HelperResponse* response = succeeded(exchange, reliance);
  if (response == nullptr) return std::nullopt;
  try {
    // The answer may say "ok":true and still carry no usable handle; that throws and is recorded
    // under the same reliance as a refused open.
    return results::handle(response->result);
  } catch (const AdapterError& error) {
    fail(reliance, exchange,
         "a result {\"handle\": N} with N a number (vantufs says: " + error.message() + ")");
    return std::nullopt;
  }
}

// Returns the record undecoded, for checks that need the members as the helper wrote them; getattr
// builds its typed form on this.
std::optional<JSONValue> HelperChecker::getattrValue(const std::string& path, Reliance reliance) {
  const Exchange exchange = ask({.op = "getattr", .path = path});
  const HelperResponse* response = succeeded(exchange, reliance);
  if (response == nullptr) return std::nullopt;
  if (!response->result || !response->result->asObject()) {
    fail(reliance, exchange, "a status record (an object) as result");
    return std::nullopt;
  }
  return response->result;
}

std::optional<VantuFileStat> HelperChecker::getattr(const std::string& path, Reliance reliance) {
  const std::optional<JSONValue> value = getattrValue(path, reliance);
  if (!value) return std::nullopt;
  return results::fileStat(*value);
}

// A refused read counts against the caller's reliance, but a success whose bytes are missing or
// not decodable counts against readDataTopLevel. The number of bytes returned is not compared with
// length here.
std::optional<std::vector<uint8_t>> HelperChecker::read(int64_t handle, int64_t offset,
                                                        int64_t length, Reliance reliance) {
  const Exchange exchange =
      ask({.op = "read", .handle = handle, .offset = offset, .length = length});
  const HelperResponse* response = succeeded(exchange, reliance);
  if (response == nullptr) return std::nullopt;
  std::optional<std::vector<uint8_t>> bytes;
  if (response->dataBase64) bytes = base64::decode(*response->dataBase64);
  if (!bytes) {
    fail(Reliance::readDataTopLevel, exchange,
         response->dataBase64
             ? "standard base64 with \"=\" padding, no line breaks"
             : "the bytes base64-encoded in \"dataBase64\" beside \"id\" and \"ok\", not in "
               "\"result\"");
    return std::nullopt;
  }
  report_.held(Reliance::readDataTopLevel);
  // Kept apart from last_ because the handle is often released before the bytes are compared, and
  // a report on bytes should show the read, not the release.
  lastReadSent_ = shownLine(exchange.sent);
  return bytes;
}

bool HelperChecker::write(int64_t handle, int64_t offset, std::span<const uint8_t> bytes,
                          Reliance reliance) {
  return simple({.op = "write", .handle = handle, .offset = offset, .dataBase64 = bytes}, reliance);
}

// The temporary exchange lives until the end of this statement, which is enough because the
// pointer into it is only compared with null.
bool HelperChecker::simple(HelperRequest request, Reliance reliance) {
  return succeeded(ask(std::move(request)), reliance) != nullptr;
}

// Returns nothing, so a failed release is recorded but does not change the outcome of the step
// that used the handle.
void HelperChecker::release(int64_t handle) {
  if (simple({.op = "release", .handle = handle}, Reliance::releaseAnswers)) {
    report_.held(Reliance::releaseAnswers);
  }
}

bool HelperChecker::makeFile(const std::string& path, std::span<const uint8_t> bytes,
                             Reliance reliance) {
  const std::optional<int64_t> handle = open(path, {"write", "create", "truncate"}, reliance);
  if (!handle) return false;
  // Empty contents need no write, since opening with create and truncate already leaves an empty
  // file. The handle is released even when the write failed.
  const bool written = bytes.empty() || write(*handle, 0, bytes, reliance);
  release(*handle);
  return written;
}

std::optional<std::vector<uint8_t>> HelperChecker::contents(const std::string& path,
                                                            Reliance reliance) {
  const std::optional<VantuFileStat> stat = getattr(path, reliance);
  if (!stat) return std::nullopt;
  const std::optional<int64_t> handle = open(path, {"read"}, reliance);
  if (!handle) return std::nullopt;
  // One more than the size, so a file longer than its record says shows.
  std::optional<std::vector<uint8_t>> bytes = read(*handle, 0, stat->size + 1, reliance);
  release(*handle);
  return bytes;
}

// Call it after the read that gave the bytes and before another successful one, because the report
// takes its request from lastReadSent_.
void HelperChecker::compareBytes(Reliance reliance, const std::string& what,
                                 std::span<const uint8_t> got, std::span<const uint8_t> expected) {
  if (std::equal(got.begin(), got.end(), expected.begin(), expected.end())) {
    report_.held(reliance);
    return;
  }
  std::string gotText = bytesText(got);
  const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
  const size_t offset = static_cast<size_t>(at - got.begin());
  // False when one side is the start of the other: 3 bytes got of 5 expected stop matching at
  // offset 3, where got has no byte to show. The two lengths then tell the difference.
  if (offset < got.size() && offset < expected.size()) {
    gotText += ", first different at byte " + std::to_string(offset) + ": " + hexByte(got[offset]) +
               " where " + hexByte(expected[offset]) + " was expected";
  }
  report_.failed(reliance, {lastReadSent_ + " (" + what + ")", gotText, bytesText(expected)});
}

void HelperChecker::checkPing() {
  const Exchange exchange = ask({.op = "ping"});
  const HelperResponse* response = succeeded(exchange, Reliance::ping);
  if (response == nullptr) return;
  report_.held(Reliance::ping);

  std::vector<std::string> offered;
  std::vector<std::string> unknown;
  // A missing result or list, or one that is not an array, means no extensions and is not a
  // failure.
  const JSONValue* list = response->result ? response->result->member("extensions") : nullptr;
  if (const JSONValue::Array* names = list ? list->asArray() : nullptr) {
    for (const JSONValue& name : *names) {
      const std::string* text = name.asString();
      if (text == nullptr) continue;
      if (isKnownExtension(*text)) {
        // A name offered twice is kept once, so the note and the offers list it a single time.
        if (std::find(offered.begin(), offered.end(), *text) == offered.end()) {
          offered.push_back(*text);
        }
      } else {
        unknown.push_back(*text);
      }
    }
  }
  std::string note = "offers ";
  if (offered.empty()) note += "no extensions";
  for (size_t i = 0; i < offered.size(); ++i) note += (i ? ", " : "") + offered[i];
  for (size_t i = 0; i < unknown.size(); ++i) {
    note += (i ? ", " : "; ignored as unknown: ") + unknown[i];
  }
  report_.note(Reliance::ping, note);
  // Changes how the session reads every following answer, so it has to happen before the next
  // request. It also has to precede the next line, which moves the list away.
  session_.setBinaryData(std::find(offered.begin(), offered.end(), "binary-data") != offered.end());
  report_.setOffered(std::move(offered));
  if (report_.offers("shared-descriptors")) {
    // A proxy or a wrapper that passes another process's answer on names that process.
    const std::optional<int64_t> processId =
        results::integer(response->result->member("processId"));
    if (processId && *processId == session_.processId()) {
      report_.held(Reliance::sharedDescriptorsOwnProcess);
    } else {
      fail(Reliance::sharedDescriptorsOwnProcess, exchange,
           "\"processId\": " + std::to_string(session_.processId()) +
               " beside \"extensions\", the helper's own process id (vantufs declines the "
               "offer otherwise)");
    }
  }
  if (!report_.offers("concurrent")) return;
  // Without a usable number beside it, vantufs takes "concurrent" as not offered.
  const JSONValue* concurrency = response->result->member("concurrency");
  const double* number = concurrency != nullptr ? concurrency->asNumber() : nullptr;
  // The upper bound keeps the cast to an integer in range, and the trunc test rejects fractions: 8
  // is taken, while 1 and 2.5 are refused.
  if (number != nullptr && *number >= 2 && *number <= 1e9 && std::trunc(*number) == *number) {
    concurrency_ = static_cast<int64_t>(*number);
    report_.held(Reliance::concurrencyOffered);
  } else {
    fail(Reliance::concurrencyOffered, exchange,
         "\"concurrency\": N beside \"extensions\", N a whole number of at least 2 (without "
         "it vantufs sends one request at a time)");
  }
}

void HelperChecker::checkStatfs() {
  const Exchange exchange = ask({.op = "statfs"});
  const HelperResponse* response = succeeded(exchange, Reliance::statfs);
  if (response == nullptr) return;
  try {
    results::statFS(response->result);
    report_.held(Reliance::statfs);
  } catch (const AdapterError& error) {
    fail(Reliance::statfs, exchange, "an object as result (vantufs says: " + error.message() + ")");
    // Leaves before the space check, which needs a record that statFS has accepted.
    return;
  }
  if (report_.offers("space")) checkSpace(*response->result);
}

// Sends no request, so it cannot throw Stopped and is fit to run after the catch in run. Lines
// left over in the output are reported even when the run was stopped.
void HelperChecker::checkExit() {
  const HelperExit exit = session_.finish();
  const std::string sent = "(its standard input closed)";
  for (size_t i = 0; i < exit.strayCount; ++i) {
    report_.failed(Reliance::onlyAnswersOnOutput,
                   {sent, shownLine(exit.strayLines[std::min(i, exit.strayLines.size() - 1)]),
                    "nothing more on standard output"});
  }
  if (stopped_) return;
  if (exit.inTime && exit.statusZero) {
    report_.held(Reliance::exitsAtEndOfInput);
    return;
  }
  // A helper that outstays the limit is made to exit by the session, so its exit text describes
  // that forced end and is shown only after "no exit within".
  report_.failed(Reliance::exitsAtEndOfInput,
                 {sent,
                  exit.inTime ? exit.text
                              : "no exit within " + secondsText(session_.limit()) + " (then " +
                                    exit.text + ")",
                  "an exit with status 0 within " + secondsText(session_.limit())});
}

}  // namespace vantu::helpercheck

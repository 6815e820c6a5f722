// Strict JSON reading: a whole text as one JSONValue, and one helper response line as a
// HelperResponse. Pure functions, safe on any number of threads at once (each thread parses with
// a parser of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "VantuFSAdapter/HelperResponse.h"
#include "VantuFSAdapter/JSONValue.h"

namespace vantu {

inline constexpr const char* kJSONDecodingErrorDomain = "VantuFSAdapter.JSONDecodingError";

// Text that is not the JSON expected. Handed over as an error object in its own domain, with the
// kind's ordinal as code and the message as description.
class JSONDecodingError : public std::exception {
 public:
  enum class Kind : int64_t {
    typeMismatch = 0,   // a value of the wrong JSON kind, e.g. an id sent as a number
    valueNotFound = 1,  // a required value given as null
    keyNotFound = 2,    // a required key missing
    dataCorrupted = 3,  // not JSON at all, or an unsupported value
  };

  JSONDecodingError(Kind kind, std::string message);

  const char* domain() const { return kJSONDecodingErrorDomain; }
  Kind kind() const { return kind_; }
  int64_t code() const { return static_cast<int64_t>(kind_); }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
};

namespace json {

// The deepest nesting of arrays and objects read, the outermost value counting as level 1. No
// answer of the protocol needs more than a handful; the bound keeps the recursive walk, and the
// recursive destruction of the tree it builds, to about 100 KiB of stack in optimised builds
// (about 2 MiB under the address sanitizer), well inside a worker thread's default 8 MiB.
inline constexpr size_t kMaxNestingDepth = 256;

// The spare bytes a buffer must hold past the end of the text it passes to the parser.
size_t paddingBytes();

// The whole of text as one JSON value; anything else (empty text, trailing bytes, malformed JSON
// anywhere, nesting deeper than kMaxNestingDepth) throws JSONDecodingError. Every number becomes a
// double.
JSONValue parse(std::string_view text);

// While one lives, decodeResponse on this thread reads a `result` that is an array straight into
// directory records (HelperResponse::listing) in place of a value tree: a listing's tree takes many
// times the memory of its line and its records. Elements are read by the same rules as
// results::fileStat, and a line fails exactly as it would without. For the thread that runs a
// readdir exchange; scopes may nest.
class ListingScope {
 public:
  ListingScope();
  ~ListingScope();
  ListingScope(const ListingScope&) = delete;
  ListingScope& operator=(const ListingScope&) = delete;

 private:
  bool outer_;
};

// Whether a response's "dataLength" is a key of the protocol: only the "binary-data" extension
// defines it. Where it is not, it is ignored like any other unknown key.
enum class DataLength { ignored, counted };

// Decodes one response line (without its newline). line.capacity() should be at least
// line.size() + paddingBytes(). On success the line moves into the response, whose dataBase64 then
// views it; on failure it is left as it was. Throws JSONDecodingError, also for a counted
// "dataLength" that is not a non-negative integer or that appears twice.
HelperResponse decodeResponse(std::string&& line, DataLength dataLength = DataLength::ignored);

// What a line from a helper that uses "binary-data" says of the raw bytes after it, whatever else
// the line is: they must be taken before the next line can be found.
struct AnnouncedBytes {
  enum class Kind {
    none,        // the line names no "dataLength" of its own: nothing follows it
    counted,     // exactly `count` bytes follow it
    unreadable,  // it names one that cannot be read: where the next line starts is unknown
  };
  Kind kind = Kind::none;
  int64_t count = 0;
  std::string problem;  // for unreadable: why
};

// False when the line cannot name "dataLength": it holds neither the word nor a \u escape that
// could spell it. Cheap; a line it passes needs announcedBytes().
bool mayNameDataLength(std::string_view line);
// A line counts bytes when it is a JSON object whose own "dataLength" is a non-negative integer
// (its other members need not make a valid response). The count is unreadable when that member
// is anything else or appears twice, or when the line is not JSON at all (a NUL, bad UTF-8,
// nesting too deep, a syntax error) and mayNameDataLength() holds for it.
AnnouncedBytes announcedBytes(std::string_view line);

}  // namespace json
}  // namespace vantu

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

// Decodes one response line (without its newline). line.capacity() must be at least
// line.size() + paddingBytes(); the line moves into the response, whose dataBase64 then views it.
// Throws JSONDecodingError.
HelperResponse decodeResponse(std::string line);

}  // namespace json
}  // namespace vantu

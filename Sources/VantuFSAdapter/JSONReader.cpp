// The only file that includes the JSON parser. Every value is walked, those under unknown keys
// included, because the parser validates lazily: a value that is never visited is never checked.
// The walk is recursive and the parser checks no depth of its own, so the walk counts the levels
// it is in and refuses text nested deeper than kMaxNestingDepth before the stack runs out.
#include "VantuFSAdapter/JSONReader.h"

#include <simdjson.h>

#include <cstring>
#include <optional>
#include <utility>

#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu {

JSONDecodingError::JSONDecodingError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

namespace json {
namespace {

namespace od = simdjson::ondemand;
using Kind = JSONDecodingError::Kind;

[[noreturn]] void fail(simdjson::error_code error) {
  throw JSONDecodingError(Kind::dataCorrupted, std::string("The given data was not valid JSON: ") +
                                                   simdjson::error_message(error));
}

template <typename T>
T check(simdjson::simdjson_result<T>&& result) {
  T value;
  if (auto error = std::move(result).get(value)) fail(error);
  return value;
}

// One parser per thread: a parser is not safe to share, and keeping it avoids reallocating its
// buffers for every line.
od::parser& threadParser() {
  thread_local od::parser parser;
  return parser;
}

// The thread's parser for one document. Its buffers grow to the largest document it has seen;
// past a few MiB they are given back afterwards, or one huge answer would stay held by every
// thread that ever read one. Declared before the document, so that it ends after it.
class ParserUse {
 public:
  ParserUse() : parser_(threadParser()) {}
  ~ParserUse() {
    if (parser_.capacity() > kKeptCapacity) parser_ = od::parser{};
  }
  ParserUse(const ParserUse&) = delete;
  ParserUse& operator=(const ParserUse&) = delete;
  od::parser& operator*() const { return parser_; }

 private:
  static constexpr size_t kKeptCapacity = 4 * 1024 * 1024;
  od::parser& parser_;
};

// Called on entering an array or object at `depth` (the outermost value is at depth 1).
void enterContainer(size_t depth) {
  if (depth > kMaxNestingDepth) {
    throw JSONDecodingError(Kind::dataCorrupted,
                            "The given data was not valid JSON: nested deeper than " +
                                std::to_string(kMaxNestingDepth) + " levels");
  }
}

JSONValue readValue(od::value value, size_t depth);

JSONValue readArray(od::array array, size_t depth) {
  enterContainer(depth);
  JSONValue::Array elements;
  for (auto element : array) elements.push_back(readValue(check(std::move(element)), depth + 1));
  return JSONValue(std::move(elements));
}

JSONValue readObject(od::object object, size_t depth) {
  enterContainer(depth);
  JSONValue::Object members;
  for (auto field : object) {
    od::field member = check(std::move(field));
    std::string key(check(member.unescaped_key()));
    members.insert_or_assign(std::move(key), readValue(member.value(), depth + 1));
  }
  return JSONValue(std::move(members));
}

// `depth` is the level the value stands at.
JSONValue readValue(od::value value, size_t depth) {
  switch (check(value.type())) {
    case od::json_type::null:
      if (!check(value.is_null())) fail(simdjson::INCORRECT_TYPE);
      return JSONValue(nullptr);
    case od::json_type::boolean:
      return JSONValue(check(value.get_bool()));
    case od::json_type::number:
      return JSONValue(check(value.get_double()));
    case od::json_type::string:
      return JSONValue(std::string(check(value.get_string())));
    case od::json_type::array:
      return readArray(check(value.get_array()), depth);
    case od::json_type::object:
      return readObject(check(value.get_object()), depth);
  }
  throw JSONDecodingError(Kind::dataCorrupted, "Unsupported JSON value");
}

// The document itself is not an od::value; reach its root through a one-element view.
JSONValue readDocument(od::document& document) {
  switch (check(document.type())) {
    case od::json_type::array:
      return readArray(check(document.get_array()), 1);
    case od::json_type::object:
      return readObject(check(document.get_object()), 1);
    case od::json_type::null:
      if (!check(document.is_null())) fail(simdjson::INCORRECT_TYPE);
      return JSONValue(nullptr);
    case od::json_type::boolean:
      return JSONValue(check(document.get_bool()));
    case od::json_type::number:
      return JSONValue(check(document.get_double()));
    case od::json_type::string:
      return JSONValue(std::string(check(document.get_string())));
  }
  throw JSONDecodingError(Kind::dataCorrupted, "Unsupported JSON value");
}

// The whole text must be one value: past it, the parser has no token left.
void requireEnd(od::document& document) {
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    fail(simdjson::TRAILING_CONTENT);
  }
}

[[noreturn]] void typeMismatch(const std::string& key, const char* expected) {
  throw JSONDecodingError(Kind::typeMismatch,
                          "Expected " + std::string(expected) + " for key \"" + key + "\"");
}

[[noreturn]] void keyNotFound(const std::string& key) {
  throw JSONDecodingError(Kind::keyNotFound, "No value associated with key \"" + key + "\"");
}

// A string member that may be absent or null.
std::optional<std::string> optionalString(od::value value, const std::string& key) {
  if (check(value.is_null())) return std::nullopt;
  if (check(value.type()) != od::json_type::string) typeMismatch(key, "a string");
  return std::string(check(value.get_string()));
}

// A "dataLength" value: the count of raw bytes after the line.
int64_t readByteCount(od::value value) {
  int64_t count = 0;
  if (check(value.type()) != od::json_type::number ||
      value.get_int64().get(count) != simdjson::SUCCESS || count < 0) {
    typeMismatch("dataLength", "a non-negative integer");
  }
  return count;
}

std::optional<HelperResponse::Failure> readFailure(od::value value) {
  if (check(value.is_null())) return std::nullopt;
  if (check(value.type()) != od::json_type::object) typeMismatch("error", "an object");
  std::optional<std::string> message;
  std::optional<std::string> code;
  std::optional<std::string> name;
  for (auto field : check(value.get_object())) {
    od::field member = check(std::move(field));
    std::string_view key = check(member.unescaped_key());
    if (key == "message") {
      od::value messageValue = member.value();
      if (check(messageValue.is_null())) {
        throw JSONDecodingError(Kind::valueNotFound, "Expected a string for key \"message\"");
      }
      message = optionalString(messageValue, "message");
    } else if (key == "code") {
      code = optionalString(member.value(), "code");
    } else if (key == "name") {
      name = optionalString(member.value(), "name");
    } else {
      readValue(member.value(), 3);
    }
  }
  if (!message) keyNotFound("message");
  return HelperResponse::Failure{std::move(*message), std::move(code), std::move(name)};
}

// Where dataBase64 stands in the line, as offsets, so the view can be made once the line has
// moved into the response. Text with escapes (a helper may write "\/") is unescaped into place:
// unescaping only shrinks it.
struct Base64Location {
  size_t offset = 0;
  size_t length = 0;
  std::optional<std::string> unescaped;
};

std::optional<Base64Location> readBase64(od::value value, const char* lineStart) {
  if (check(value.is_null())) return std::nullopt;
  if (check(value.type()) != od::json_type::string) typeMismatch("dataBase64", "a string");
  std::string_view token = value.raw_json_token();
  // The token runs from the opening quote to the closing quote plus any blanks after it.
  size_t closing = token.find_last_of('"');
  if (closing == std::string_view::npos || closing == 0) fail(simdjson::STRING_ERROR);
  std::string_view content = token.substr(1, closing - 1);
  Base64Location location;
  location.offset = static_cast<size_t>(content.data() - lineStart);
  if (std::memchr(content.data(), '\\', content.size()) == nullptr) {
    check(value.get_raw_json_string());
    location.length = content.size();
  } else {
    location.unescaped = std::string(check(value.get_string()));
    location.length = location.unescaped->size();
  }
  return location;
}

// Whether decodeResponse reads an array result as a listing, on this thread.
thread_local bool listingsAsRecords = false;

// Thrown when a line fails while its result is read as a listing: the line is then decoded again
// the plain way, so that it fails, or decodes, exactly as it would without a listing scope.
struct ListingNotRead {};

// A string token's text: a view into the line where it holds no escape (the parser would only
// copy it), else unescaped by the parser, valid while the document lives.
std::string_view stringText(od::value value) {
  const std::string_view token = value.raw_json_token();
  // The token runs from the opening quote to the closing quote plus any blanks after it.
  const size_t closing = token.find_last_of('"');
  if (closing == std::string_view::npos || closing == 0) fail(simdjson::STRING_ERROR);
  const std::string_view content = token.substr(1, closing - 1);
  if (std::memchr(content.data(), '\\', content.size()) != nullptr) {
    return check(value.get_string());
  }
  check(value.get_raw_json_string());
  return content;
}

// A member's key, unescaped by the parser only where it holds an escape. Every string token is
// closed, or the parser would not have indexed the text.
std::string_view keyText(od::field& field) {
  const char* start = field.key().raw();
  const char* end = start;
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '"') return std::string_view(start, static_cast<size_t>(end - start));
  return check(field.unescaped_key());
}

// The members of a record, each kept only when of its kind; any other value is still read, and
// so checked, as the tree would read it. `depth` is the level the values stand at.
std::optional<std::string_view> stringMember(od::value value, size_t depth) {
  if (check(value.type()) == od::json_type::string) return stringText(value);
  readValue(value, depth);
  return std::nullopt;
}

std::optional<double> numberMember(od::value value, size_t depth) {
  if (check(value.type()) == od::json_type::number) return check(value.get_double());
  readValue(value, depth);
  return std::nullopt;
}

std::optional<bool> booleanMember(od::value value, size_t depth) {
  if (check(value.type()) == od::json_type::boolean) return check(value.get_bool());
  readValue(value, depth);
  return std::nullopt;
}

// One element of a listing at `depth`, already known to be an object, as a record.
VantuFileStat readEntry(od::object object, size_t depth) {
  enterContainer(depth);
  results::StatMembers members;
  for (auto field : object) {
    od::field member = check(std::move(field));
    const std::string_view key = keyText(member);
    od::value value = member.value();
    // A repeated key counts as its last value, as in a tree.
    if (key == "path") {
      members.path = stringMember(value, depth + 1);
    } else if (key == "name") {
      members.name = stringMember(value, depth + 1);
    } else if (key == "isDirectory") {
      members.isDirectory = booleanMember(value, depth + 1);
    } else if (key == "size") {
      members.size = numberMember(value, depth + 1);
    } else if (key == "modifiedAt") {
      members.modifiedAt = stringMember(value, depth + 1);
    } else if (key == "mode") {
      members.mode = numberMember(value, depth + 1);
    } else if (key == "type") {
      members.type = stringMember(value, depth + 1);
    } else if (key == "links") {
      members.links = numberMember(value, depth + 1);
    } else if (key == "fileId") {
      members.fileId = numberMember(value, depth + 1);
    } else if (key == "allocatedBytes") {
      members.allocatedBytes = numberMember(value, depth + 1);
    } else if (key == "uid") {
      members.uid = numberMember(value, depth + 1);
    } else if (key == "gid") {
      members.gid = numberMember(value, depth + 1);
    } else if (key == "accessedAt") {
      members.accessedAt = stringMember(value, depth + 1);
    } else if (key == "changedAt") {
      members.changedAt = stringMember(value, depth + 1);
    } else {
      readValue(value, depth + 1);
    }
  }
  return results::fileStat(members);
}

// A listing at level 2 (the response's member) straight into records. After an element that is
// no record, the rest is still read, so that a JSON fault further on fails the line as it would
// otherwise; the records are dropped then, as readdir returns none.
HelperResponse::Listing readListing(od::array array) {
  enterContainer(2);
  HelperResponse::Listing listing;
  // Counting takes one pass over the parser's index, and spares the records' vector the room
  // that growing by doubling leaves unused.
  listing.entries.reserve(check(array.count_elements()));
  for (auto element : array) {
    od::value value = check(std::move(element));
    if (listing.error || check(value.type()) != od::json_type::object) {
      readValue(value, 3);
      if (!listing.error) listing.error = "file stat was not an object";
    } else {
      try {
        listing.entries.add(readEntry(check(value.get_object()), 3));
      } catch (const AdapterError& error) {
        listing.error = error.message();
      }
    }
    if (listing.error) listing.entries.clear();
  }
  return listing;
}

// The response's "result": absent when null; an array under a listing scope as records.
void readResult(od::value value, HelperResponse& response, bool listings) {
  // A repeated key counts as its last value.
  response.result.reset();
  response.listing.reset();
  if (listings && check(value.type()) == od::json_type::array) {
    try {
      response.listing = readListing(check(value.get_array()));
    } catch (const JSONDecodingError&) {
      throw ListingNotRead{};
    }
    return;
  }
  JSONValue result = readValue(value, 2);
  if (result.kind() != JSONValue::Kind::null) response.result = std::move(result);
}

// Decodes `line`, moving it into the response only once it has decoded; `listings`: as under a
// ListingScope.
HelperResponse decodeLine(std::string& line, bool listings, DataLength dataLength);

}  // namespace

ListingScope::ListingScope() : outer_(listingsAsRecords) { listingsAsRecords = true; }

ListingScope::~ListingScope() { listingsAsRecords = outer_; }

size_t paddingBytes() { return simdjson::SIMDJSON_PADDING; }

JSONValue parse(std::string_view text) {
  simdjson::padded_string padded(text);
  const ParserUse parser;
  od::document document = check((*parser).iterate(padded));
  JSONValue value = readDocument(document);
  requireEnd(document);
  return value;
}

HelperResponse decodeResponse(std::string&& line, DataLength dataLength) {
  if (listingsAsRecords) {
    try {
      return decodeLine(line, true, dataLength);
    } catch (const ListingNotRead&) {
    }
  }
  return decodeLine(line, false, dataLength);
}

namespace {

HelperResponse decodeLine(std::string& line, bool listings, DataLength dataLength) {
  if (line.capacity() < line.size() + paddingBytes()) line.reserve(line.size() + paddingBytes());
  const ParserUse parser;
  od::document document = check((*parser).iterate(line.data(), line.size(), line.capacity()));
  if (check(document.type()) != od::json_type::object) {
    throw JSONDecodingError(Kind::typeMismatch, "Expected a response object");
  }

  HelperResponse response;
  std::optional<std::string> id;
  std::optional<bool> ok;
  std::optional<Base64Location> base64;
  for (auto field : check(document.get_object())) {
    od::field member = check(std::move(field));
    std::string_view key = check(member.unescaped_key());
    od::value value = member.value();
    if (key == "id") {
      if (check(value.type()) != od::json_type::string) typeMismatch("id", "a string");
      id = std::string(check(value.get_string()));
    } else if (key == "ok") {
      if (check(value.type()) != od::json_type::boolean) typeMismatch("ok", "a boolean");
      ok = check(value.get_bool());
    } else if (key == "result") {
      readResult(value, response, listings);
    } else if (key == "dataBase64") {
      base64 = readBase64(value, line.data());
    } else if (key == "dataLength" && dataLength == DataLength::counted) {
      // The count of raw bytes that follow the line: it frames the stream, so only one exact
      // non-negative integer will do.
      if (response.dataLength) typeMismatch("dataLength", "one non-negative integer, not two");
      response.dataLength = readByteCount(value);
    } else if (key == "error") {
      response.error = readFailure(value);
    } else {
      readValue(value, 2);
    }
  }
  requireEnd(document);
  if (!id) keyNotFound("id");
  if (!ok) keyNotFound("ok");
  response.id = std::move(*id);
  response.ok = *ok;

  if (base64 && base64->unescaped) {
    std::memcpy(line.data() + base64->offset, base64->unescaped->data(), base64->length);
  }
  auto owned = std::make_shared<const std::string>(std::move(line));
  if (base64)
    response.dataBase64 = std::string_view(owned->data() + base64->offset, base64->length);
  response.line = std::move(owned);
  return response;
}

}  // namespace

bool mayNameDataLength(std::string_view line) {
  return line.find("dataLength") != std::string_view::npos ||
         line.find("\\u") != std::string_view::npos;
}

AnnouncedBytes announcedBytes(std::string_view line) {
  if (!mayNameDataLength(line)) return {};
  simdjson::padded_string padded(line);
  AnnouncedBytes announced;
  try {
    const ParserUse parser;
    od::document document = check((*parser).iterate(padded));
    if (check(document.type()) != od::json_type::object) {
      readDocument(document);
      requireEnd(document);
      return {};
    }
    bool seen = false;
    for (auto field : check(document.get_object())) {
      od::field member = check(std::move(field));
      std::string_view key = check(member.unescaped_key());
      if (key != "dataLength") {
        readValue(member.value(), 2);
        continue;
      }
      if (seen) {
        return {AnnouncedBytes::Kind::unreadable, 0, "\"dataLength\" appears twice"};
      }
      seen = true;
      announced.kind = AnnouncedBytes::Kind::counted;
      announced.count = readByteCount(member.value());
    }
    requireEnd(document);
  } catch (const JSONDecodingError& error) {
    return {AnnouncedBytes::Kind::unreadable, 0, error.message()};
  }
  return announced;
}

}  // namespace json
}  // namespace vantu

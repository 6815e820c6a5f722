// Fuzzes the decoding of one helper response line and the typed readers of its result. A line
// the decoder accepts must say the same as the same text read as a plain JSON tree (the decoder
// takes its own paths for id, ok, error and the base64 view into the line), and no result shape
// may do anything worse than throw the protocol error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/Base64.h"
#include "VantuFSAdapter/JSONReader.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace {

using vantu::AdapterError;
using vantu::HelperResponse;
using vantu::JSONValue;
using vantu::fuzz::require;

// A member that is absent or null counts as absent, as in the response.
const JSONValue* present(const JSONValue& object, const std::string& key) {
  const JSONValue* member = object.member(key);
  return member != nullptr && member->kind() != JSONValue::Kind::null ? member : nullptr;
}

std::optional<std::string> optionalText(const JSONValue& object, const std::string& key) {
  const JSONValue* member = present(object, key);
  if (member == nullptr) return std::nullopt;
  require(member->asString() != nullptr, "an accepted optional text is a string in the tree");
  return *member->asString();
}

void compareWithTree(const std::string& line, const HelperResponse& response) {
  JSONValue tree;
  try {
    tree = vantu::json::parse(line);
  } catch (const vantu::JSONDecodingError&) {
    require(false, "a line accepted as a response is valid JSON");
  }
  require(tree.asObject() != nullptr, "an accepted response is an object");
  const JSONValue* id = tree.member("id");
  require(id != nullptr && id->asString() && *id->asString() == response.id, "id as in the tree");
  const JSONValue* ok = tree.member("ok");
  require(ok != nullptr && ok->asBool() && *ok->asBool() == response.ok, "ok as in the tree");

  const JSONValue* result = present(tree, "result");
  require(result ? response.result && *response.result == *result : !response.result,
          "result as in the tree");

  std::optional<std::string> base64 = optionalText(tree, "dataBase64");
  require(base64 ? response.dataBase64 && *response.dataBase64 == *base64 : !response.dataBase64,
          "dataBase64 as in the tree, escapes undone");

  const JSONValue* error = present(tree, "error");
  require(error ? response.error.has_value() : !response.error, "error as in the tree");
  if (error) {
    require(optionalText(*error, "message") == response.error->message, "error message");
    require(optionalText(*error, "code") == response.error->code, "error code");
    require(optionalText(*error, "name") == response.error->name, "error name");
  }
}

template <typename Reader>
void readOrRefuse(Reader&& reader) {
  try {
    reader();
  } catch (const AdapterError& error) {
    require(error.errorCase() == AdapterError::Case::protocolError, "only protocol errors");
  }
}

void readResults(const HelperResponse& response) {
  if (response.result) {
    (void)response.result->text();
    readOrRefuse([&] { (void)vantu::results::statFS(response.result); });
    readOrRefuse([&] { (void)vantu::results::dirEntries(response.result); });
    readOrRefuse([&] { (void)vantu::results::getattr(response.result); });
    readOrRefuse([&] { (void)vantu::results::handle(response.result); });
    readOrRefuse([&] { (void)vantu::results::linkTarget(response.result); });
  }
  // A ping result of any shape is the base protocol at worst: reading its extensions never fails.
  (void)vantu::results::extensions(response.result);
  if (response.dataBase64) (void)vantu::base64::decode(*response.dataBase64);
  if (response.error) (void)response.error->posixError();
}

// What readdir makes of a response: its records, or the message it fails with.
std::string listingOutcome(HelperResponse& response, std::vector<vantu::VantuDirEntry>& entries) {
  try {
    entries = response.listing ? vantu::results::dirEntries(std::move(*response.listing))
                               : vantu::results::dirEntries(response.result);
    return "records";
  } catch (const AdapterError& error) {
    return error.message();
  }
}

// The same line read straight into records, as readdir reads it, must decode or fail as the
// plain line does and give the same records or the same protocol error.
void compareListing(const std::string& line, HelperResponse& plain) {
  std::optional<HelperResponse> listed;
  try {
    const vantu::json::ListingScope scope;
    listed = vantu::json::decodeResponse(std::string(line));
  } catch (const vantu::JSONDecodingError&) {
    require(false, "a line that decodes also decodes under a listing scope");
  }
  require(listed->id == plain.id && listed->ok == plain.ok, "id and ok as without a scope");
  const bool array = plain.result && plain.result->asArray() != nullptr;
  require(array ? listed->listing && !listed->result : !listed->listing,
          "an array result, and only that, read as a listing");
  std::vector<vantu::VantuDirEntry> straight;
  std::vector<vantu::VantuDirEntry> tree;
  require(listingOutcome(*listed, straight) == listingOutcome(plain, tree),
          "the same outcome as from the tree");
  require(straight == tree, "the same records as from the tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  HelperResponse response;
  try {
    response = vantu::json::decodeResponse(std::string(line));
  } catch (const vantu::JSONDecodingError&) {
    try {
      const vantu::json::ListingScope scope;
      (void)vantu::json::decodeResponse(std::string(line));
      require(false, "a line that does not decode does not decode under a listing scope");
    } catch (const vantu::JSONDecodingError&) {
    }
    return 0;
  }
  compareWithTree(line, response);
  readResults(response);
  compareListing(line, response);
  return 0;
}

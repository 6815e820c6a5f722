// The checks of "xattr", run only when the helper's ping offers it: on a file and a directory of
// their own in /check, with names of the user namespace, which every helper that offers the
// extension serves. The codes are those Linux gives.
#include <algorithm>
#include <string>
#include <vector>

#include "HelperCheck/HelperChecker.h"
#include "HelperCheck/TestData.h"
#include "VantuFSAdapter/AdapterError.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu::helpercheck {
namespace {

using R = Reliance;

const std::string kFile = "/check/attributes";
const std::string kDirectory = "/check/dir-b";
const std::string kOne = "user.check.one";
const std::string kEmpty = "user.check.empty";
const std::string kBinary = "user.check.binary";
const std::string kFresh = "user.check.fresh";
const std::string kMissing = "user.check.missing";
// The largest value Linux takes is 64 KiB.
constexpr size_t kLargestValue = 65536;

}  // namespace

// Gives nullopt when succeeded() yields no response or the result does not parse, so a caller that
// holds a value knows it was decoded. Parsing goes through vantufs's own results::attributeValue;
// its AdapterError is caught here and becomes a failed reliance, so that one malformed answer does
// not end the checks.
std::optional<std::vector<uint8_t>> HelperChecker::getxattr(const std::string& path,
                                                            const std::string& name,
                                                            Reliance reliance) {
  const Exchange exchange = ask({.op = "getxattr", .path = path, .name = name});
  const HelperResponse* response = succeeded(exchange, reliance);
  if (response == nullptr) return std::nullopt;
  try {
    return results::attributeValue(response->result);
  } catch (const AdapterError& error) {
    fail(reliance, exchange,
         "a result {\"valueBase64\": \"...\"}, standard base64 (vantufs says: " + error.message() +
             ")");
    return std::nullopt;
  }
}

// Handles failure as getxattr does. Whether the right names are there, and how often, is left to
// expectNames in checkXattr.
std::optional<std::vector<std::string>> HelperChecker::listxattr(const std::string& path,
                                                                 Reliance reliance) {
  const Exchange exchange = ask({.op = "listxattr", .path = path});
  const HelperResponse* response = succeeded(exchange, reliance);
  if (response == nullptr) return std::nullopt;
  try {
    return results::attributeNames(response->result);
  } catch (const AdapterError& error) {
    fail(reliance, exchange,
         "a result {\"names\": [...]}, each a non-empty text (vantufs says: " + error.message() +
             ")");
    return std::nullopt;
  }
}

// The steps build on one another, so their order matters: kOne goes from "hi" to "replaced",
// kFresh is created and removed again, and the rename at the end carries along what is left. A
// failed step skips the checks nested under it, and the later ones still run. kDirectory must
// exist beforehand, as only kFile is made here.
void HelperChecker::checkXattr() {
  const auto set = [&](const std::string& path, const std::string& name,
                       std::span<const uint8_t> value, std::vector<std::string> flags) {
    return ask({.op = "setxattr",
                .path = path,
                .name = name,
                .flags = std::move(flags),
                .valueBase64 = value});
  };
  const auto expectValue = [&](const std::string& path, const std::string& name,
                               std::span<const uint8_t> value, Reliance reliance) {
    if (const auto got = getxattr(path, name, reliance)) {
      lastReadSent_ = last_.sent;
      compareBytes(reliance, "the value of " + name, *got, value);
    }
  };
  // Each of `names` listed once, and none of `absent`.
  const auto expectNames = [&](const std::string& path, const std::vector<std::string>& names,
                               const std::vector<std::string>& absent, Reliance reliance) {
    const auto listed = listxattr(path, reliance);
    if (!listed) return;
    // Names outside both lists are accepted, as a system may add attributes of its own to a file.
    for (const std::string& name : names) {
      if (std::count(listed->begin(), listed->end(), name) != 1) {
        return failLast(reliance, "\"" + name + "\" among the names, once");
      }
    }
    for (const std::string& name : absent) {
      if (std::count(listed->begin(), listed->end(), name) != 0) {
        return failLast(reliance, "no \"" + name + "\" among the names");
      }
    }
    report_.held(reliance);
  };

  // Every later step but those on kDirectory needs this file, so without it the whole check stops.
  if (!makeFile(kFile, bytesOf("attributes"), R::xattrSetGet)) return;
  const std::vector<uint8_t> hi = bytesOf("hi");
  // Bytes that are not text, to show that values survive their trip as base64: these 300 make 400
  // characters without padding, while "hi" makes "aGk=" with it.
  const std::vector<uint8_t> binary = patternBytes(300, 4);
  if (succeeded(set(kFile, kOne, hi, {}), R::xattrSetGet))
    expectValue(kFile, kOne, hi, R::xattrSetGet);
  // An empty value is still an attribute: reading it has to succeed with zero bytes, not fail as a
  // missing name does.
  if (succeeded(set(kFile, kEmpty, {}, {}), R::xattrSetGet)) {
    expectValue(kFile, kEmpty, {}, R::xattrSetGet);
  }
  if (succeeded(set(kFile, kBinary, binary, {}), R::xattrSetGet)) {
    expectValue(kFile, kBinary, binary, R::xattrSetGet);
  }

  // "create" of a taken name and "replace" of a missing one change nothing.
  failsWith(set(kFile, kOne, bytesOf("no"), {"create"}), R::xattrFlags, "EEXIST");
  // The error code alone is not enough: a helper that answers EEXIST but stores "no" anyway is
  // caught by reading "hi" back.
  expectValue(kFile, kOne, hi, R::xattrFlags);
  failsWith(set(kFile, kMissing, bytesOf("no"), {"replace"}), R::xattrFlags, "ENODATA");
  // Also shows that the refused "replace" just before did not create the name.
  failsWith(ask({.op = "getxattr", .path = kFile, .name = kMissing}), R::xattrMissingIsENODATA,
            "ENODATA");
  const std::vector<uint8_t> replaced = bytesOf("replaced");
  // The same two flags where they must succeed: "replace" on a name that is there, "create" on one
  // that is not. Later steps expect the value "replaced".
  if (succeeded(set(kFile, kOne, replaced, {"replace"}), R::xattrFlags)) {
    expectValue(kFile, kOne, replaced, R::xattrFlags);
  }
  if (succeeded(set(kFile, kFresh, hi, {"create"}), R::xattrFlags)) {
    expectValue(kFile, kFresh, hi, R::xattrFlags);
  }

  // The four names set so far, the one with the empty value included; kMissing must not have
  // slipped in through the refused "replace".
  expectNames(kFile, {kOne, kEmpty, kBinary, kFresh}, {kMissing}, R::xattrList);
  const std::string onDirectory = "user.check.directory";
  if (succeeded(set(kDirectory, onDirectory, hi, {}), R::xattrList)) {
    expectNames(kDirectory, {onDirectory}, {}, R::xattrList);
  }

  if (succeeded(ask({.op = "removexattr", .path = kFile, .name = kFresh}), R::xattrRemove)) {
    failsWith(ask({.op = "getxattr", .path = kFile, .name = kFresh}), R::xattrRemove, "ENODATA");
    // Removing one name must leave the others, for which kOne stands here.
    expectNames(kFile, {kOne}, {kFresh}, R::xattrRemove);
  }
  // A second removal finds nothing and has to say so instead of succeeding quietly.
  failsWith(ask({.op = "removexattr", .path = kFile, .name = kFresh}), R::xattrRemove, "ENODATA");

  failsWith(ask({.op = "getxattr", .path = kFile, .name = ""}), R::xattrNameIsERANGE, "ERANGE");
  // "user." and 251 letters make 256 bytes, one more than the 255 Linux allows in an attribute
  // name.
  failsWith(set(kFile, "user." + std::string(251, 'n'), hi, {}), R::xattrNameIsERANGE, "ERANGE");
  // 65537 bytes, one past the largest value, so a helper whose limit is off by one shows.
  const std::vector<uint8_t> big = patternBytes(kLargestValue + 1, 5);
  failsWith(set(kFile, "user.check.big", big, {}), R::xattrValueIsE2BIG, "E2BIG");
  // After the refusal the name must be missing altogether, not hold a shortened value.
  failsWith(ask({.op = "getxattr", .path = kFile, .name = "user.check.big"}), R::xattrValueIsE2BIG,
            "ENODATA");
  // The namespace has to be judged before the lookup: answering ENODATA, as for a missing user
  // name, fails here.
  for (const char* op : {"getxattr", "removexattr"}) {
    failsWith(ask({.op = op, .path = kFile, .name = "nonesuch.check"}), R::xattrNamespaceIsENOTSUP,
              "ENOTSUP");
  }
  failsWith(set(kFile, "nonesuch.check", hi, {}), R::xattrNamespaceIsENOTSUP, "ENOTSUP");

  // The attributes are the file's: they move with it, and a new file at a freed name has none.
  const std::string moved = "/check/attributes-moved";
  if (simple({.op = "rename", .oldPath = kFile, .newPath = moved}, R::xattrBelongsToFile)) {
    // Expects the value the "replace" step stored, now under the new path.
    expectValue(moved, kOne, replaced, R::xattrBelongsToFile);
    if (makeFile(kFile, {}, R::xattrBelongsToFile)) {
      // With no names required, this tests absence only. A helper that stores attributes by path
      // and forgets them on rename would show the old ones on this new file.
      expectNames(kFile, {}, {kOne, kEmpty, kBinary}, R::xattrBelongsToFile);
      simple({.op = "unlink", .path = kFile}, R::unlinkFile);
    }
    // The same question for a name freed by unlink instead of rename: attributes left behind by
    // the removed file would turn up on its successor.
    if (simple({.op = "unlink", .path = moved}, R::unlinkFile) &&
        makeFile(moved, {}, R::xattrBelongsToFile)) {
      expectNames(moved, {}, {kOne, kEmpty, kBinary}, R::xattrBelongsToFile);
      simple({.op = "unlink", .path = moved}, R::unlinkFile);
    }
  }
  // Stands outside the rename's block, so the directory loses its attribute even when the rename
  // failed.
  simple({.op = "removexattr", .path = kDirectory, .name = onDirectory}, R::xattrRemove);
}

}  // namespace vantu::helpercheck

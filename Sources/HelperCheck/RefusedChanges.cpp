// The changes a read-only helper must refuse with EROFS: every kind its extensions allow, asked on
// an item that is there, each made so that it changes nothing even where a helper makes it (the
// mode, times, size and owner it has already), or at a name that nothing has. A change made all
// the same is a failure, and is undone.
#include <algorithm>
#include <string>
#include <vector>

#include "HelperCheck/HelperChecker.h"
#include "HelperCheck/TestData.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu::helpercheck {
namespace {

using R = Reliance;

}  // namespace

void HelperChecker::checkChangesRefused(const Walked& walked) {
  const VantuDirEntry& file = walked.files.front();
  const std::string& missing = walked.missing;
  const auto before = getattr(file.path, R::changesRefused);
  if (!before) return;

  // `undo` puts back what a change the helper made all the same changed. Codes in `alsoAccepted`
  // are right answers too: the item named is missing, which the helper may say first.
  const auto refused = [&](HelperRequest request, std::string_view extra,
                           std::vector<std::string> alsoAccepted, auto undo) {
    const Exchange exchange = ask(std::move(request), extra);
    const auto& response = exchange.response;
    if (!response) return;
    if (response->ok) {
      fail(R::changesRefused, exchange,
           "a failure with \"EROFS\"; the helper made the change (check-helper undoes it)");
      undo(*response);
      return;
    }
    const std::optional<std::string> code = response->error ? response->error->code : std::nullopt;
    if (code == "EROFS" || (code && std::find(alsoAccepted.begin(), alsoAccepted.end(), *code) !=
                                        alsoAccepted.end())) {
      report_.held(R::changesRefused);
    } else {
      fail(R::changesRefused, exchange, "a failure with \"EROFS\": the tree is read-only");
    }
  };
  const auto nothing = [](const HelperResponse&) {};
  const auto removeMissing = [&](const HelperResponse&) {
    simple({.op = "unlink", .path = missing}, R::changesRefused);
  };
  const auto releaseThen = [&](auto after) {
    return [&, after](const HelperResponse& response) {
      if (const auto handle =
              results::integer(response.result ? response.result->member("handle") : nullptr)) {
        release(*handle);
      }
      after(response);
    };
  };

  refused({.op = "mkdir", .path = missing}, {}, {}, removeMissing);
  refused({.op = "open",
           .path = missing,
           .flags = std::vector<std::string>{"write", "create", "truncate"}},
          {}, {}, releaseThen(removeMissing));
  // No "truncate": a helper that opens all the same has changed nothing yet.
  refused({.op = "open", .path = file.path, .flags = std::vector<std::string>{"write", "create"}},
          {}, {}, releaseThen(nothing));
  refused({.op = "rename", .oldPath = file.path, .newPath = missing}, {}, {},
          [&](const HelperResponse&) {
            simple({.op = "rename", .oldPath = missing, .newPath = file.path}, R::changesRefused);
          });
  refused({.op = "unlink", .path = missing}, {}, {"ENOENT"}, nothing);
  // Changes to what the item already has, so that a helper that makes them changes nothing.
  if (report_.offers("mode") && before->mode) {
    refused({.op = "chmod", .path = file.path, .mode = int64_t{*before->mode}}, {}, {}, nothing);
  }
  const bool nanoseconds = report_.offers("nanoseconds");
  const auto dateText = [&](const Date& date) {
    return nanoseconds ? vantuFs().nanosecondString(date) : vantuFs().string(date);
  };
  if (before->modifiedAt) {
    std::optional<std::string> atime;
    if (report_.offers("times") && before->ownerAndTimes.accessedAt) {
      atime = dateText(*before->ownerAndTimes.accessedAt);
    }
    refused(
        {.op = "utimes", .path = file.path, .mtime = dateText(*before->modifiedAt), .atime = atime},
        {}, {}, nothing);
  }
  if (report_.offers("truncate")) {
    refused({.op = "truncate", .path = file.path, .size = before->size}, {}, {}, nothing);
  }
  if (report_.offers("exclusive")) {
    refused({.op = "open",
             .path = missing,
             .flags = std::vector<std::string>{"write", "create", "exclusive"}},
            {}, {}, releaseThen(removeMissing));
  }
  if (report_.offers("symlink")) {
    refused({.op = "symlink", .path = missing, .target = "check-helper"}, {}, {}, removeMissing);
  }
  if (report_.offers("link")) {
    refused({.op = "link", .path = missing, .target = file.path}, {}, {}, removeMissing);
  }
  const VantuOwnerAndTimes& owner = before->ownerAndTimes;
  if (report_.offers("owner") && owner.uid && owner.gid) {
    refused(
        {.op = "chown", .path = file.path, .uid = int64_t{*owner.uid}, .gid = int64_t{*owner.gid}},
        {}, {}, nothing);
  }
  if (report_.offers("xattr")) {
    const std::string name = "user.check-helper";
    const std::vector<uint8_t> value = bytesOf("check-helper");
    refused({.op = "setxattr",
             .path = file.path,
             .name = name,
             .flags = std::vector<std::string>{"create"},
             .valueBase64 = value},
            {}, {"EEXIST"}, [&](const HelperResponse&) {
              simple({.op = "removexattr", .path = file.path, .name = name}, R::changesRefused);
            });
    refused({.op = "removexattr", .path = file.path, .name = "user.check-helper.missing"}, {},
            {"ENODATA"}, nothing);
  }

  // And nothing changed: the file and the missing name are as they were.
  if (const auto after = getattr(file.path, R::changesRefused)) {
    if (after->size != before->size || after->modifiedAt != before->modifiedAt) {
      failLast(R::changesRefused, "the record of " + file.path + " as before the changes");
    }
  }
  failsWith(ask({.op = "getattr", .path = missing}), R::missingIsENOENT, "ENOENT");
}

}  // namespace vantu::helpercheck

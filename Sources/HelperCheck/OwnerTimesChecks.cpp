// The checks of "owner" and "times", each run only when the helper's ping offers it, after the
// base checks (which leave /check, /check/block.bin and /check/dir-b/inner). Each works on items
// of its own and removes them again.
#include <unistd.h>

#include <string>
#include <vector>

#include "HelperCheck/HelperChecker.h"
#include "HelperCheck/TestData.h"
#include "VantuFSAdapter/ISO8601DateFormatter.h"
#include "VantuFSAdapter/ResultParsing.h"

namespace vantu::helpercheck {
namespace {

using R = Reliance;

struct Owner {
  uint32_t uid;
  uint32_t gid;
  bool operator==(const Owner&) const = default;
};

std::optional<Owner> ownerOf(const VantuOwnerAndTimes& record) {
  if (!record.uid || !record.gid) return std::nullopt;
  return Owner{*record.uid, *record.gid};
}

std::string ownerText(const Owner& owner) {
  return "\"uid\":" + std::to_string(owner.uid) + ", \"gid\":" + std::to_string(owner.gid);
}

// An id that is neither of `a` and `b`: another user, as far as the helper knows.
uint32_t otherId(uint32_t a, uint32_t b) {
  uint32_t id = 65534;
  while (id == a || id == b) --id;
  return id;
}

// The times utimes sets: distinct, long past, in the form vantufs writes (nine digits with
// nanoseconds).
std::string timeText(int which, bool nanoseconds) {
  static constexpr std::string_view kTimes[] = {
      "2018-01-01T00:00:00.125", "2019-02-03T04:05:06.789", "2020-03-04T05:06:07.250",
      "2021-04-05T06:07:08.500"};
  return std::string(kTimes[which]) + (nanoseconds ? "456789Z" : "Z");
}

// Two dates the same to `digits` fractional digits (3, 6 or 9).
bool sameTime(const std::optional<Date>& got, const Date& set, int digits) {
  if (!got) return false;
  int64_t unit = 1;
  for (int i = digits; i < 9; ++i) unit *= 10;
  return got->seconds() == set.seconds() && got->nanoseconds() / unit == set.nanoseconds() / unit;
}

}  // namespace

void HelperChecker::checkOwner() {
  // Records of a directory, a file and a listing carry both ids.
  for (const std::string& path : {std::string("/check"), std::string("/check/block.bin")}) {
    if (const auto stat = getattr(path, R::ownerInRecords)) {
      if (ownerOf(stat->ownerAndTimes)) {
        report_.held(R::ownerInRecords);
      } else {
        failLast(R::ownerInRecords, "\"uid\" and \"gid\", whole numbers from 0 to 4294967294");
      }
    }
  }
  if (const auto entries = readdir("/check", R::ownerInRecords)) {
    for (const VantuDirEntry& entry : *entries) {
      if (!ownerOf(entry.ownerAndTimes)) {
        failLast(R::ownerInRecords, "\"uid\" and \"gid\" in every entry, also " + entry.name);
      }
    }
  }

  // A file made for the helper's own user, whom it can always give its own items to.
  const Owner self{static_cast<uint32_t>(geteuid()), static_cast<uint32_t>(getegid())};
  const std::string file = "/check/owned";
  const auto handle =
      open(file, {"write", "create", "truncate"}, R::chownEitherAbsent,
           "\"uid\":" + std::to_string(self.uid) + ",\"gid\":" + std::to_string(self.gid) + ",");
  if (!handle) return;
  release(*handle);
  const auto ownerNow = [&](Reliance reliance) -> std::optional<Owner> {
    const auto stat = getattr(file, reliance);
    if (!stat) return std::nullopt;
    return ownerOf(stat->ownerAndTimes);
  };
  const std::optional<Owner> before = ownerNow(R::chownEitherAbsent);
  if (!before) return;
  // Each id alone, left as it is: the other must stay, and not become 0 or -1.
  const auto chownAlone = [&](std::optional<int64_t> uid, std::optional<int64_t> gid,
                              const Owner& expected) {
    if (!simple({.op = "chown", .path = file, .uid = uid, .gid = gid}, R::chownEitherAbsent)) {
      return false;
    }
    const auto after = ownerNow(R::chownEitherAbsent);
    if (!after) return false;
    if (*after == expected) return true;
    failLast(R::chownEitherAbsent, ownerText(expected));
    return false;
  };
  if (chownAlone(before->uid, std::nullopt, *before) &&
      chownAlone(std::nullopt, before->gid, *before)) {
    report_.held(R::chownEitherAbsent);
  }

  // To another owner: done (a helper running as root), or refused with EPERM, the item unchanged.
  const uint32_t other = otherId(before->uid, before->gid);
  const Owner given{other, other};
  const Exchange away =
      ask({.op = "chown", .path = file, .uid = int64_t{other}, .gid = int64_t{other}});
  bool givesAway = false;
  bool refuses = false;
  if (away.response && away.response->ok) {
    const auto after = ownerNow(R::chownToAnother);
    if (after && *after == given) {
      givesAway = true;
      report_.held(R::chownToAnother);
      report_.note(R::chownToAnother, "gives items away");
      // Now that the two differ from the helper's, each alone again.
      const uint32_t next = otherId(other, before->uid);
      if (chownAlone(int64_t{next}, std::nullopt, Owner{next, other}) &&
          chownAlone(std::nullopt, int64_t{next}, Owner{next, next})) {
        report_.held(R::chownEitherAbsent);
      }
    } else if (after) {
      failLast(R::chownToAnother, ownerText(given) + " after the chown was answered with success");
    }
  } else if (away.response && away.response->error && away.response->error->code == "EPERM") {
    const auto after = ownerNow(R::chownToAnother);
    if (after && *after == *before) {
      refuses = true;
      report_.held(R::chownToAnother);
      report_.note(R::chownToAnother, "EPERM: may not give items away");
    } else if (after) {
      failLast(R::chownToAnother, ownerText(*before) + ", unchanged after the EPERM");
    }
  } else {
    fail(R::chownToAnother, away, "success, or a failure with \"EPERM\" when it may not");
  }
  simple({.op = "unlink", .path = file}, R::unlinkFile);
  if (!givesAway && !refuses) return;

  // Creations made for another user: theirs when the helper can give items away, else its own.
  // A set-group-id directory gives its own group instead, as the kernel does.
  const auto parent = getattr("/check", R::creationsOwned);
  if (!parent) return;
  const std::optional<Owner> parentOwner = ownerOf(parent->ownerAndTimes);
  const Owner expected = givesAway ? given : *before;
  const std::string ids =
      "\"uid\":" + std::to_string(other) + ",\"gid\":" + std::to_string(other) + ",";
  const auto expectOwner = [&](const std::string& path) {
    const auto stat = getattr(path, R::creationsOwned);
    if (!stat) return;
    const std::optional<Owner> owner = ownerOf(stat->ownerAndTimes);
    if (owner && owner->uid == expected.uid &&
        (owner->gid == expected.gid || (parentOwner && owner->gid == parentOwner->gid))) {
      report_.held(R::creationsOwned);
    } else {
      failLast(R::creationsOwned,
               ownerText(expected) + (givesAway ? ", the ids the creation named"
                                                : ", the helper's own, as for a "
                                                  "creation it may not give away"));
    }
  };
  const std::string newFile = "/check/owned-file";
  const std::string newDirectory = "/check/owned-directory";
  const std::string newLink = "/check/owned-link";
  if (const auto created = open(newFile, {"write", "create", "truncate"}, R::creationsOwned, ids)) {
    release(*created);
    expectOwner(newFile);
    simple({.op = "unlink", .path = newFile}, R::unlinkFile);
  }
  if (succeeded(ask({.op = "mkdir", .path = newDirectory}, ids), R::creationsOwned)) {
    expectOwner(newDirectory);
    simple({.op = "unlink", .path = newDirectory}, R::unlinkEmptyDirectory);
  }
  if (report_.offers("symlink") &&
      succeeded(ask({.op = "symlink", .path = newLink, .target = "owned-file"}, ids),
                R::creationsOwned)) {
    expectOwner(newLink);
    simple({.op = "unlink", .path = newLink}, R::unlinkRemovesLink);
  }
}

void HelperChecker::checkTimes() {
  const bool nanoseconds = report_.offers("nanoseconds");
  const std::string file = "/check/timed";
  if (!makeFile(file, bytesOf("times"), R::utimesBoth)) return;

  struct Times {
    std::optional<Date> accessed;
    std::optional<Date> modified;
    std::optional<Date> changed;
  };
  const auto record = [&](Reliance reliance) -> std::optional<Times> {
    const auto value = getattrValue(file, reliance);
    if (!value) return std::nullopt;
    const VantuFileStat stat = results::fileStat(*value);
    if (!stat.ownerAndTimes.accessedAt || !stat.ownerAndTimes.changedAt) {
      failLast(R::timesInRecords,
               "\"accessedAt\" and \"changedAt\" in the date form, such as "
               "\"2025-03-04T05:06:07.890Z\"");
      return std::nullopt;
    }
    report_.held(R::timesInRecords);
    return Times{stat.ownerAndTimes.accessedAt, stat.modifiedAt, stat.ownerAndTimes.changedAt};
  };
  if (const auto entries = readdir("/check", R::timesInRecords)) {
    for (const VantuDirEntry& entry : *entries) {
      if (!entry.ownerAndTimes.accessedAt || !entry.ownerAndTimes.changedAt) {
        failLast(R::timesInRecords,
                 "\"accessedAt\" and \"changedAt\" in every entry, also " + entry.name);
      }
    }
  }

  // Sets what it is given, then expects both times: `atime` and `mtime` as last set. A time set
  // is compared to the millisecond, or with nanoseconds offered to the nanosecond; the one left
  // out must stay as it was, to the microsecond at least (what a helper that can set times only
  // through microseconds keeps of it). The change time is the store's own, the time of the change:
  // never one of the times set.
  std::optional<Date> atime;
  std::optional<Date> mtime;
  const int setDigits = nanoseconds ? 9 : 3;
  const int keptDigits = nanoseconds ? 6 : 3;
  const auto shown = [&](const std::optional<Date>& date) {
    if (!date) return std::string("no date");
    return nanoseconds ? vantuFs().nanosecondString(*date) : vantuFs().string(*date);
  };
  const auto utimes = [&](Reliance reliance, std::optional<std::string> setAtime,
                          std::optional<std::string> setMtime) {
    if (!simple({.op = "utimes", .path = file, .mtime = setMtime, .atime = setAtime}, reliance)) {
      return;
    }
    if (setAtime) atime = vantuFs().date(*setAtime);
    if (setMtime) mtime = vantuFs().date(*setMtime);
    const auto times = record(reliance);
    if (!times) return;
    if (!(!atime || sameTime(times->accessed, *atime, setAtime ? setDigits : keptDigits)) ||
        !(!mtime || sameTime(times->modified, *mtime, setMtime ? setDigits : keptDigits))) {
      failLast(reliance, "\"accessedAt\" at " + shown(atime) + " and \"modifiedAt\" at " +
                             shown(mtime) + " (vantufs reads " + shown(times->accessed) + " and " +
                             shown(times->modified) + ")");
    } else if ((atime && sameTime(times->changed, *atime, 3)) ||
               (mtime && sameTime(times->changed, *mtime, 3))) {
      failLast(reliance, "\"changedAt\" the time of the change, not a time utimes set (" +
                             shown(times->changed) + ")");
    } else {
      report_.held(reliance);
    }
  };
  utimes(R::utimesBoth, timeText(0, nanoseconds), timeText(1, nanoseconds));
  if (atime && mtime) {
    utimes(R::utimesAtimeAlone, timeText(2, nanoseconds), std::nullopt);
    utimes(R::utimesMtimeAlone, std::nullopt, timeText(3, nanoseconds));
  }
  simple({.op = "unlink", .path = file}, R::unlinkFile);
}

}  // namespace vantu::helpercheck

/*
 * Matches one -o option against a constant table, checks its value and writes it through the row's
 * member pointer into the command line or the load options inside it. The type of that pointer
 * selects the parser: plain seconds, milliseconds, a switch or text. Bad input leaves as a
 * UsageError before the field is assigned, so the field keeps what it had. The help text walks the
 * same rows and reads the defaults out of a freshly made CommandLine.
 */
#include "LinuxHost/OwnOptions.h"

#include <cmath>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>

namespace vantu::host {
namespace {

using std::chrono::milliseconds;

// Infinity lets the check against the maximum stay as it is, since no value exceeds it;
// parseSeconds tells such rows apart with isfinite.
constexpr double kNoBound = std::numeric_limits<double>::infinity();
// The count goes into a row's maximumSeconds, so the limit has to be a duration counted in
// seconds.
constexpr double kLongestTimeLimit = VantuLoadOptions::kLongestTimeLimit.count();

// The exact types are listed so that a row built with a field of another type fails to compile
// instead of reaching store.
template <typename Field>
concept SecondsField = std::same_as<Field, double CommandLine::*> ||
    std::same_as<Field, milliseconds VantuLoadOptions::*>;
template <typename Field>
concept FileField = std::same_as<Field, std::string CommandLine::*> ||
    std::same_as<Field, std::string VantuLoadOptions::*>;

constexpr OwnOption seconds(std::string_view name, SecondsField auto field, double maximum,
                            std::string_view zeroMeans, std::string_view help) {
  // The initializers are positional and follow the member order of OwnOption, here and in the two
  // builders below. Each builder also ties the kind to a matching field type, which store relies
  // on.
  return {name, OwnOption::Kind::seconds, field, "SECONDS", maximum, zeroMeans, help};
}
constexpr OwnOption flag(std::string_view name, bool CommandLine::*field, std::string_view help) {
  // The empty placeholder is what keeps "=" out of the flag's help line.
  return {name, OwnOption::Kind::flag, field, "", 0, "", help};
}
constexpr OwnOption file(std::string_view name, std::string_view placeholder, FileField auto field,
                         std::string_view help) {
  return {name, OwnOption::Kind::file, field, placeholder, 0, "", help};
}

// The kernel takes any cache time; the helper's limits are counted in milliseconds up to a year.
constexpr OwnOption kOwnOptions[] = {
    seconds("attr_timeout", &CommandLine::attributeTimeout, kNoBound, "",
            "how long the kernel keeps attributes"),
    seconds("entry_timeout", &CommandLine::entryTimeout, kNoBound, "",
            "how long the kernel keeps names"),
    seconds("ping_timeout", &VantuLoadOptions::pingTimeout, kLongestTimeLimit, "no limit",
            "how long to wait for the helper's first answer"),
    seconds("request_timeout", &VantuLoadOptions::requestTimeout, kLongestTimeLimit, "no limit",
            "how long a request may wait for the helper; a slower one fails with EIO"),
    seconds("stop_timeout", &VantuLoadOptions::stopTimeout, kLongestTimeLimit, "SIGTERM at once",
            "how long a stopping helper may take to exit before SIGTERM, and SIGKILL 2 s later"),
    flag("writeback_cache", &CommandLine::writebackCache,
         "the kernel caches writes and sends them later (fewer, larger writes; see the README)"),
    flag("gather_writes", &CommandLine::gatherWrites,
         "answer a write-only descriptor's writes at once and send them together (fewer requests "
         "for tar; a failure shows at close or fsync; see the README)"),
    file("trace", "FILE", &VantuLoadOptions::traceFile,
         "append every request to the helper and its answer to FILE, with times (file data by "
         "its length only)"),
    file("logfile", "PATH", &CommandLine::logFile,
         "append the log to PATH instead of syslog or standard error"),
    flag("allow_stacking", &CommandLine::allowStacking,
         "mount even where MOUNTPOINT already is a mount point, hiding what is mounted there"),
    flag("debug", &CommandLine::debug, "FUSE debug output, as -d (implies -f)"),
};

// The field a row stores into, in `commandLine` or in the load options it carries.
template <typename Value>
Value& at(CommandLine& commandLine, Value CommandLine::*field) {
  return commandLine.*field;
}
// Overload resolution picks this one by the class in the member pointer, which is how a
// std::string field of either struct finds its owner.
template <typename Value>
Value& at(CommandLine& commandLine, Value VantuLoadOptions::*field) {
  return commandLine.load.*field;
}

// Seconds as people read them: "30", "2.5", "31536000".
std::string secondsText(double seconds) {
  // 15 significant digits in %g form, with sign, point and exponent, fit well within 32
  // characters, and a value such as 0.1 prints without binary rounding noise.
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", seconds);
  return text;
}

double parseSeconds(const OwnOption& row, std::string_view option, std::string_view value) {
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  const std::string text(value);
  const bool bounded = std::isfinite(row.maximumSeconds);
  char* end = nullptr;
  // strtod's overflow gives infinity, which is then too large, and its underflow a number near 0,
  // which is taken as it is.
  const double seconds = text.empty() ? NAN : std::strtod(text.c_str(), &end);
  // The empty check comes first because end is still null then. Text left over after the number is
  // refused, as in "30s", and so is "nan". An infinite value is refused here only for a row
  // without a bound; in a bounded row it falls to the range checks below, so "1e999" is reported
  // as too large.
  if (text.empty() || *end != '\0' || std::isnan(seconds) || (!bounded && std::isinf(seconds))) {
    throw UsageError(std::string(option) + ": not a number of seconds (" +
                     (bounded ? "0 to " + secondsText(row.maximumSeconds) : "0 or more") + ")");
  }
  if (seconds < 0) throw UsageError(std::string(option) + ": at least 0 seconds");
  if (seconds > row.maximumSeconds) {
    throw UsageError(std::string(option) + ": at most " + secondsText(row.maximumSeconds) +
                     " seconds");
  }
  return seconds;
}

// A limit counted in milliseconds: a positive value that would round to 0 would turn "a moment"
// into "no limit" (or "at once"), so it is refused.
milliseconds parseMilliseconds(const OwnOption& row, std::string_view option,
                               std::string_view value) {
  const double seconds = parseSeconds(row, option, value);
  // The result of llround is defined only for values that fit a long long, so a field in
  // milliseconds needs a row with a finite maximum. 0.0004 seconds gives 0.4, rounds to 0 and is
  // refused below, while 0.0006 rounds to 1 ms and is taken.
  const milliseconds rounded(std::llround(seconds * 1000));
  if (seconds > 0 && rounded.count() == 0) {
    throw UsageError(std::string(option) + ": 0 or at least 0.001 seconds");
  }
  return rounded;
}

// The value as written, without the backslashes that kept its commas in it.
std::string unescaped(std::string_view value) {
  std::string text;
  for (size_t i = 0; i < value.size(); ++i) {
    // The character after a backslash is taken literally, so "a\,b" becomes "a,b" and a doubled
    // backslash becomes one. A backslash at the very end has nothing to protect and stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  return text;
}

// Checks that a value is present or absent as the kind demands, then converts and assigns it. An
// option given twice keeps the later value, since each call overwrites the field.
void store(CommandLine& commandLine, const OwnOption& row, std::string_view option,
           std::optional<std::string_view> value) {
  if (row.kind == OwnOption::Kind::flag) {
    // Even "debug=" is refused: its value is empty but present, which differs from no "=" at all.
    if (value) {
      throw UsageError(std::string(option) + ": " + std::string(row.name) + " takes no value");
    }
  } else if (!value || (row.kind == OwnOption::Kind::file && value->empty())) {
    // An empty number is a malformed one, said as such below; an empty file name is none.
    throw UsageError("option " + std::string(row.name) + " needs a value: " +
                     std::string(row.name) + "=" + std::string(row.placeholder));
  }
  // The lambda is compiled for each field type, and the constexpr branches keep only the
  // conversion that fits. Dereferencing the value is sound in the non-bool branches because the
  // checks above let only a flag through without one.
  std::visit(
      [&](auto field) {
        auto& destination = at(commandLine, field);
        using Value = std::remove_reference_t<decltype(destination)>;
        if constexpr (std::is_same_v<Value, double>) {
          destination = parseSeconds(row, option, *value);
        } else if constexpr (std::is_same_v<Value, milliseconds>) {
          destination = parseMilliseconds(row, option, *value);
        } else if constexpr (std::is_same_v<Value, bool>) {
          destination = true;
        } else {
          destination = unescaped(*value);
        }
      },
      row.field);
}

// "(default 30; 0: no limit)", "(default 0: no limit)", "(default 1)"; nothing for a flag or a
// file, which are off or none by default.
std::string defaultText(const OwnOption& row) {
  if (row.kind != OwnOption::Kind::seconds) return "";
  // Reading a default-constructed CommandLine through the row's own field means a changed default
  // shows up in the help with no edit here.
  CommandLine defaults;
  const double seconds = std::visit(
      [&](auto field) -> double {
        const auto& value = at(defaults, field);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, milliseconds>) {
          // Dividing by 1000 as a double keeps fractions: 2500 ms is shown as 2.5.
          return static_cast<double>(value.count()) / 1000;
        } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, double>) {
          return value;
        } else {
          // Flag and file rows returned above, so this branch only gives the visitor a double
          // result for their field types.
          return 0;
        }
      },
      row.field);
  std::string text = " (default " + secondsText(seconds);
  // When the default is itself 0 the meaning follows it directly, otherwise it is added as a
  // separate case; a row with an empty zeroMeans shows the number alone.
  if (!row.zeroMeans.empty()) text += (seconds == 0 ? ": " : "; 0: ") + std::string(row.zeroMeans);
  return text + ")";
}

constexpr size_t kOptionIndent = 7;
constexpr size_t kDescriptionColumn = 30;
constexpr size_t kLineWidth = 79;

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the life of the
// program.
std::span<const OwnOption> ownOptions() { return kOwnOptions; }

bool parseOwnOption(CommandLine& commandLine, std::string_view option) {
  // Only the first "=" splits, so "trace=a=b" names trace with the value "a=b". Without one, find
  // returns npos and substr takes the whole option as the name.
  const size_t equals = option.find('=');
  const std::string_view name = option.substr(0, equals);
  for (const OwnOption& row : kOwnOptions) {
    if (row.name != name) continue;
    // npos is tested before 1 is added to it, since npos + 1 wraps to 0 and would pass the whole
    // option as its own value.
    store(
        commandLine, row, option,
        equals == std::string_view::npos ? std::nullopt : std::optional(option.substr(equals + 1)));
    return true;
  }
  return false;
}

std::string ownOptionsHelp() {
  std::string help;
  for (const OwnOption& row : kOwnOptions) {
    std::string line(kOptionIndent, ' ');
    line += row.name;
    if (!row.placeholder.empty()) line += "=" + std::string(row.placeholder);
    // Pads to column 30 but leaves at least two spaces. "attr_timeout=SECONDS" ends at 27 and gets
    // three; "request_timeout=SECONDS" already ends at 30, so its description starts at 32 on that
    // first line.
    line += std::string(
        line.size() + 2 <= kDescriptionColumn ? kDescriptionColumn - line.size() : 2, ' ');
    // The description, wrapped at spaces into the description column.
    const std::string description = std::string(row.help) + defaultText(row);
    bool lineHasWords = false;
    size_t start = 0;
    while (start < description.size()) {
      size_t end = description.find(' ', start);
      if (end == std::string::npos) end = description.size();
      const std::string_view word = std::string_view(description).substr(start, end - start);
      // The extra 1 is the space before the word, so a line may fill all 79 columns. Requiring a
      // word on the line keeps an overlong word whole and prevents a continuation line with
      // nothing on it.
      if (lineHasWords && line.size() + 1 + word.size() > kLineWidth) {
        help += line + "\n";
        line.assign(kDescriptionColumn, ' ');
        lineHasWords = false;
      }
      if (lineHasWords) line += ' ';
      line += word;
      lineHasWords = true;
      // Steps over the space; after the last word this passes the end of the text and stops the
      // loop.
      start = end + 1;
    }
    // The last line of a row is still pending when the loop ends, as the loop writes a line out
    // only when it wraps.
    help += line + "\n";
  }
  return help;
}

}  // namespace vantu::host

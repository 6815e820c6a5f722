// The vantufs command's own -o options, one row each: name, kind, bounds, help line and the field
// of the command line the value is stored in; the default is that field's value in a new
// CommandLine, so that the help cannot state another. Every other -o option is FUSE's. Parsing
// and --help both read this one table. Pure; any thread.
//
// The table lives in the host because the host owns the command line and most of these options
// (the kernel's cache times, writeback_cache, debug, logfile) mean something only to it. The
// load's options are fields of the extension's VantuLoadOptions, which the command line carries
// as `load` and the host hands to the load as it is, typed, in the task options.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "LinuxHost/CommandLine.h"
#include "VantuFSExtension/VantuLoadOptions.h"

namespace vantu::host {

struct OwnOption {
  enum class Kind { seconds, flag, file };

  // Where the value goes: a field of the command line, or of the load options it carries.
  using Field = std::variant<double CommandLine::*, std::chrono::milliseconds VantuLoadOptions::*,
                             bool CommandLine::*, std::string CommandLine::*,
                             std::string VantuLoadOptions::*>;

  std::string_view name;
  Kind kind;
  Field field;
  // The value's name in --help and in the "needs a value" error: SECONDS, FILE, PATH; empty for
  // a flag.
  std::string_view placeholder;
  // Seconds: the largest value taken (the smallest is 0), infinity for no bound.
  double maximumSeconds = 0;
  // Seconds: what 0 means, shown in --help; empty where 0 is simply no time.
  std::string_view zeroMeans;
  // The description in --help, wrapped there.
  std::string_view help;
};

// Every row, in the order --help lists them.
std::span<const OwnOption> ownOptions();

// Stores one -o option given as `option` (NAME or NAME=VALUE, as split at the commas, backslash
// escapes kept) into `commandLine` when it is ours. Returns false for an option that is not ours.
// Throws UsageError quoting `option` and stating the limit for a value out of bounds or of the
// wrong form.
bool parseOwnOption(CommandLine& commandLine, std::string_view option);

// The --help lines of every row, each indented by 7 spaces, descriptions in a column of their
// own.
std::string ownOptionsHelp();

}  // namespace vantu::host

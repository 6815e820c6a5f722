/*
 * Gathers findings for each reliance and turns them into the printed report and the overall
 * verdict. During the checks, findings are counted in outcomes_, indexed by the reliance's enum
 * value. Afterwards text and allHold walk the reliance table and judge only the entries that
 * belong to this run, so the mode and the offered extensions must be set before either is called.
 */
#include "HelperCheck/CheckReport.h"

#include <algorithm>

namespace vantu::helpercheck {
namespace {

size_t indexOf(Reliance reliance) { return static_cast<size_t>(reliance); }

// The label is padded to 10 columns: "sent" gets 6 spaces, "expected" 2. A label longer than 10
// would wrap the unsigned subtraction.
void appendDetail(std::string& text, std::string_view label, const std::string& words) {
  text += "        ";
  text += label;
  text.append(10 - label.size(), ' ');
  text += words;
  text += '\n';
}

}  // namespace

// The limit counts bytes of the input, so the result can be longer: each escaped byte takes four
// characters, as 0xC3 becomes \xC3. The bytes are read as unsigned because the shifts and
// comparisons would go wrong with negative values.
std::string shownLine(std::string_view line, size_t limit) {
  std::string text;
  for (unsigned char byte : line.substr(0, limit)) {
    if (byte >= 0x20 && byte < 0x7F) {
      text += static_cast<char>(byte);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
  }
  if (line.size() > limit) text += "...";
  return text;
}

void CheckReport::held(Reliance reliance) { ++outcomes_.at(indexOf(reliance)).holds; }

void CheckReport::failed(Reliance reliance, Failure failure) {
  Outcome& outcome = outcomes_.at(indexOf(reliance));
  // Keeps only the first failure's details and counts the rest.
  if (outcome.failures++ == 0) outcome.firstFailure = std::move(failure);
}

void CheckReport::note(Reliance reliance, std::string words) {
  outcomes_.at(indexOf(reliance)).note = std::move(words);
}

void CheckReport::nothingToCheck(Reliance reliance, std::string why) {
  // The reason must not be empty, since an empty one means that nothing was said.
  outcomes_.at(indexOf(reliance)).nothingToCheck = std::move(why);
}

void CheckReport::setOffered(std::vector<std::string> offered) { offered_ = std::move(offered); }

bool CheckReport::offers(std::string_view extension) const {
  return std::find(offered_.begin(), offered_.end(), extension) != offered_.end();
}

void CheckReport::setStopped(std::string reason) {
  // The first reason wins, as later ones may only follow from it.
  if (stopped_.empty()) stopped_ = std::move(reason);
}

bool CheckReport::checked(const RelianceEntry& entry) const {
  // In a read-only run the entries for writable runs drop out, and the other way round.
  const bool inThisRun = entry.runs == Runs::every || (entry.runs == Runs::readOnly) == readOnly_;
  return inThisRun && (entry.extension.empty() || offers(entry.extension));
}

bool CheckReport::allHold() const {
  for (const RelianceEntry& entry : relianceTable()) {
    if (!checked(entry)) continue;
    const Outcome& outcome = outcomes_.at(indexOf(entry.reliance));
    if (outcome.failures > 0) return false;
    // Neither held nor excused means not checked, and that is no pass.
    if (outcome.holds == 0 && outcome.nothingToCheck.empty()) return false;
  }
  return true;
}

std::string CheckReport::text() const {
  std::string text;
  int holding = 0;
  int failing = 0;
  int unchecked = 0;
  int inapplicable = 0;
  for (const RelianceEntry& entry : relianceTable()) {
    if (!checked(entry)) continue;
    const Outcome& outcome = outcomes_.at(indexOf(entry.reliance));
    std::string line;
    // One failure outweighs any number of holds.
    if (outcome.failures > 0) {
      ++failing;
      line = "FAIL  " + std::string(entry.text);
      if (outcome.failures > 1) {
        line += " (failed " + std::to_string(outcome.failures) + " times; the first:)";
      }
    } else if (outcome.holds > 0) {
      ++holding;
      line = "ok    " + std::string(entry.text);
    } else if (!outcome.nothingToCheck.empty()) {
      ++inapplicable;
      line = "--    " + std::string(entry.text) + " (nothing to check: " + outcome.nothingToCheck +
             ")";
    } else {
      ++unchecked;
      line = "--    " + std::string(entry.text) + " (not checked)";
    }
    if (!outcome.note.empty() && outcome.failures == 0) line += " (" + outcome.note + ")";
    text += line + '\n';
    if (const auto& failure = outcome.firstFailure) {
      appendDetail(text, "sent", failure->sent);
      appendDetail(text, "got", failure->got);
      appendDetail(text, "expected", failure->expected);
    }
  }
  // Inapplicable reliances stay out of the total: 30 holding, 1 failing and 2 unchecked give "30
  // of 33".
  const int total = holding + failing + unchecked;
  const std::string besides =
      inapplicable == 0 ? "" : " (" + std::to_string(inapplicable) + " with nothing to check)";
  if (failing == 0 && unchecked == 0) {
    text += "all " + std::to_string(total) + " reliances hold" + besides + "\n";
  } else {
    text += std::to_string(holding) + " of " + std::to_string(total) + " reliances hold, " +
            std::to_string(failing) + (failing == 1 ? " fails" : " fail");
    if (unchecked > 0) {
      text += ", " + std::to_string(unchecked) +
              " not checked: " + (stopped_.empty() ? "a step they need failed" : stopped_);
    }
    text += besides + '\n';
  }
  return text;
}

}  // namespace vantu::helpercheck

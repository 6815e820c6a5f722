// What a check of a helper found for each reliance: held, failed (the first failure shown in
// full, with what was sent, what came back and what was expected), or not checked. Filled and
// printed by the one thread that runs the check.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "HelperCheck/Reliance.h"

namespace vantu::helpercheck {

// The first `limit` bytes of a line as a report shows them: printable ASCII as it is (so JSON
// reads as written), other bytes as \xNN, a cut marked with "...".
std::string shownLine(std::string_view line, size_t limit = 240);

class CheckReport {
 public:
  struct Failure {
    std::string sent;      // the request, or what the step was ("the end of its input")
    std::string got;       // the answer line, or what happened instead
    std::string expected;  // what vantufs relies on here
  };

  // Each check of a reliance ends in one of these two.
  void held(Reliance reliance);
  void failed(Reliance reliance, Failure failure);
  // Words shown after a reliance's line, such as the extensions a ping offers.
  void note(Reliance reliance, std::string words);
  // The served tree gives nothing to check this reliance on (a read-only tree without links):
  // shown as not checked, with the reason, and no failure.
  void nothingToCheck(Reliance reliance, std::string why);

  // Whether the run is that of a read-only helper: it decides which reliances are checked.
  void setReadOnly(bool readOnly) { readOnly_ = readOnly; }
  bool readOnly() const { return readOnly_; }

  // The extensions whose reliances are checked (the ones the helper offers and the checks know).
  void setOffered(std::vector<std::string> offered);
  bool offers(std::string_view extension) const;
  // Why the reliances not checked were not: the run stopped early.
  void setStopped(std::string reason);

  // True when every reliance of the base protocol and of the offered extensions held.
  bool allHold() const;
  // One line per reliance, the details of a failure indented below it, and a summary line.
  std::string text() const;

 private:
  struct Outcome {
    int holds = 0;
    int failures = 0;
    std::optional<Failure> firstFailure;
    std::string note;
    std::string nothingToCheck;
  };
  bool checked(const RelianceEntry& entry) const;

  std::array<Outcome, kRelianceCount> outcomes_{};
  std::vector<std::string> offered_;
  std::string stopped_;
  bool readOnly_ = false;
};

}  // namespace vantu::helpercheck

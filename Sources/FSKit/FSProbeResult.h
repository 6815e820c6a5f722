// The answer to a probe: whether the resource can be used, under what name, in which container.
#pragma once

#include <string>

#include "FSKit/FSIdentifiers.h"

namespace fskit {

class FSProbeResult {
 public:
  enum class Result { notRecognized, recognized, usableButLimited, usable };

  static FSProbeResult usable(std::string name, FSContainerIdentifier containerID) {
    return FSProbeResult(Result::usable, std::move(name), containerID);
  }

  Result result() const { return result_; }
  const std::string& name() const { return name_; }
  const FSContainerIdentifier& containerID() const { return containerID_; }

 private:
  FSProbeResult(Result result, std::string name, FSContainerIdentifier containerID)
      : result_(result), name_(std::move(name)), containerID_(containerID) {}
  Result result_;
  std::string name_;
  FSContainerIdentifier containerID_;
};

}  // namespace fskit

// The "shared-descriptors" extension on the client's side: whose descriptors an offer may make
// vantufs copy, and the trace of the reads served from such copies.
#include <cstring>
#include <string>
#include <system_error>

#include "VantuFSAdapter/ExchangeTrace.h"
#include "VantuFSAdapter/HelperClient.h"
#include "VantuFSAdapter/HelperProcess.h"

namespace vantu {

std::shared_ptr<const platform::ProcessDescriptors> HelperClient::sharedDescriptors(
    int64_t offeredProcessId, std::string& refusal) const {
  // Only the process this side launched (or was given) is trusted to name descriptors: anything
  // in between that forwards answers (a proxy, a wrapper script that spawned the real helper)
  // would otherwise make vantufs read whatever another process holds open.
  const pid_t own = process_ ? process_->pid() : peerProcess_;
  const std::shared_ptr<const platform::ProcessDescriptors> descriptors =
      process_ ? process_->descriptors() : peerDescriptors_;
  const int systemRefusal = process_ ? process_->descriptorsRefusal() : peerDescriptorsRefusal_;
  if (own <= 0) {
    refusal = "no helper process is known";
  } else if (offeredProcessId != own) {
    refusal = offeredProcessId == 0
                  ? "the offer names no process id"
                  : "the offer names process " + std::to_string(offeredProcessId) +
                        ", not the helper's own " + std::to_string(own);
  } else if (!descriptors) {
    refusal = std::string("the system gave no pidfd for the helper: ") +
              std::strerror(systemRefusal != 0 ? systemRefusal : ENOSYS);
  } else {
    return descriptors;
  }
  return nullptr;
}

void HelperClient::setPeerProcess(pid_t pid) {
  peerProcess_ = pid;
  try {
    peerDescriptors_ = std::make_shared<const platform::ProcessDescriptors>(pid);
  } catch (const std::system_error& refused) {
    peerDescriptors_.reset();
    peerDescriptorsRefusal_ = refused.code().value();
  }
}

void HelperClient::traceLocalRead(int64_t handle, int64_t offset, size_t count) const {
  if (!trace_) return;
  trace_->note("local read of handle " + std::to_string(handle) + " at " + std::to_string(offset) +
               ": " + std::to_string(count) + " bytes");
}

}  // namespace vantu

#include "ulvoxen_app/finding/finding_directory.h"

namespace ulvox::finding {

std::string findingAccessStamp(const FindingAccessRevision& revision) {
    // Lengths first, so that no two revisions give the same text.
    return std::to_string(revision.localDeviceId.size()) + ":" + revision.localDeviceId + "|" +
           std::to_string(revision.conversation) + "|" + std::to_string(revision.meshIdentityId.size()) + ":" +
           revision.meshIdentityId + "|" + std::to_string(revision.contactPolicy) + "|" +
           std::to_string(revision.verification);
}

}  // namespace ulvox::finding

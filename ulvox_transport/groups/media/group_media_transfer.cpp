#include "ulvox_transport/groups/media/group_media_transfer.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/groups/media/group_media_ports.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox {

namespace {

const GroupMediaTransferInputs& checked(const GroupMediaTransferInputs& inputs) {
    if (!inputs.engine || !inputs.files || !inputs.journal) throw ArgumentError("Group media collaborators incomplete");
    return inputs;
}

}  // namespace

GroupMediaTransfer::GroupMediaTransfer(GroupMediaTransferInputs inputs)
    : m_inputs(std::move(inputs)),
      m_state(*checked(m_inputs).engine, *m_inputs.journal, *m_inputs.files) {}

GroupMediaTransfer::~GroupMediaTransfer() = default;

bool GroupMediaTransfer::live(const GroupMediaHeader& header) const {
    if (m_state.closing() || m_state.closed() || m_state.restoring() || m_inputs.engine->closed()) return false;
    return m_inputs.current && m_inputs.current(header);
}

bool GroupMediaTransfer::dataCancelled(const GroupMediaHeader& header) const {
    const auto job = m_state.dataJobKey(header);
    return job && m_state.stoppedJobs.contains(*job);
}

}  // namespace ulvox

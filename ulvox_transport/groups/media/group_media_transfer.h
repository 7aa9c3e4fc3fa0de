// GroupMediaTransfer: moves the attachments of group posts between members
// as sealed and signed media parcels, relayed hop by hop, and journals its
// work so that transfers resume after a restart. The group media service
// builds it over the group engine, the local files and the journal, with
// the member links of the transport and its own checks.
//
// The transfer is a coordinator: its works, journal and budgets are the
// state companion's (GroupMediaTransferState), and every change of the
// works goes through that companion's serial save.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_transport/groups/media/group_media_link.h"
#include "ulvox_transport/groups/media/group_media_transfer_state.h"

namespace ulvox {

class GroupMediaFiles;
class GroupMediaJournal;
class PrivateGroupEngine;

struct GroupMediaTransferInputs {
    std::shared_ptr<PrivateGroupEngine> engine;
    std::shared_ptr<GroupMediaFiles> files;
    std::shared_ptr<GroupMediaJournal> journal;
    // At most one link per group contact, in group-contact order.
    std::function<std::vector<GroupMediaLink>()> links;
    // Whether the media service still admits work for the header.
    std::function<bool(const GroupMediaHeader& header)> current;
    // Logs a failure of background work as a warning.
    std::function<void(std::exception_ptr error)> report;
    // Transfer state shown on screen changed.
    std::function<void()> changed;
};

class GroupMediaTransfer {
public:
    explicit GroupMediaTransfer(GroupMediaTransferInputs inputs);
    ~GroupMediaTransfer();
    GroupMediaTransfer(const GroupMediaTransfer&) = delete;
    GroupMediaTransfer& operator=(const GroupMediaTransfer&) = delete;

    // False while closing, closed or restoring, or once the engine closed;
    // otherwise the media service's answer for the header.
    bool live(const GroupMediaHeader& header) const;
    // The header's data job was ended by a stop.
    bool dataCancelled(const GroupMediaHeader& header) const;
    // The works still to be sent.
    std::size_t pending() const { return m_state.pending(); }

    GroupMediaTransferState& state() { return m_state; }
    const GroupMediaTransferState& state() const { return m_state; }

private:
    GroupMediaTransferInputs m_inputs;
    GroupMediaTransferState m_state;
};

}  // namespace ulvox

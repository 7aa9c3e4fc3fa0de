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

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"

#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_transport/groups/media/group_media_context.h"
#include "ulvox_transport/groups/media/group_media_link.h"
#include "ulvox_transport/groups/media/group_media_preparation.h"
#include "ulvox_transport/groups/media/group_media_pumps.h"
#include "ulvox_transport/groups/media/group_media_reception.h"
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
    // Stands in for the transfer's own flush when a kick comes; none runs
    // the transfer's own.
    std::function<QCoro::Task<void>()> flush;
    // Draws `count` secure random bytes; by default the system's source.
    std::function<Bytes(std::size_t count)> random;
};

class GroupMediaTransfer {
public:
    explicit GroupMediaTransfer(GroupMediaTransferInputs inputs);
    ~GroupMediaTransfer();
    GroupMediaTransfer(const GroupMediaTransfer&) = delete;
    GroupMediaTransfer& operator=(const GroupMediaTransfer&) = delete;

    // Restores the journal once; a call while a restore runs gets one more
    // restore after it and after every queued save. A failed start is tried
    // again by the next call.
    QCoro::Task<void> start();
    // Once: every call gets the same outcome, also after a failure. Waits for
    // the start, the receptions, the flush, the link writes and the saves in
    // flight; a save queued before it does nothing.
    QCoro::Task<void> close();
    // Gives up the sends in flight under a header passing the test (the
    // work goes, so its receipt would settle nothing), waits for them, for
    // the receptions under such headers, the preparing pass and the saves,
    // then removes the works under such headers from memory and journal
    // together. A receipt that never comes does not hold it up.
    QCoro::Task<void> retireWhere(std::function<bool(const GroupMediaHeader& header)> test);
    // This device's stop of one post's file: to every recipient still
    // pending when it wrote the post, else to the post's author. A stop
    // already journaled is sent again as it was. GroupAdmissionCancelled
    // without the group or post, or once the stop is no longer admitted.
    QCoro::Task<void> stopFile(std::string groupId, std::string postId);

    // The preparing pass, then one pump per current link and priority.
    // Fails only when the transfer cannot start; the rest is reported.
    QCoro::Task<void> flush();
    // A flush started without waiting for it; its failure is reported.
    void kick();
    // One parcel from a member link: the parcel's format errors at once,
    // then the outcome of its handling.
    QCoro::Task<void> receive(GroupMediaLink link, Bytes bytes);
    // Queues the read acknowledgements of the received copies of a post's
    // attachment, once the local copy was marked read.
    QCoro::Task<void> markRead(std::string groupId, std::string postId);

    GroupMediaPreparation& preparation() { return m_preparation; }
    GroupMediaPumps& pumps() { return m_pumps; }
    GroupMediaReception& reception() { return m_reception; }

    // Runs one reception of a parcel read from a link, tracked under its
    // header until it ends, so that close and retireWhere wait for it.
    SharedResult<void> trackReception(GroupMediaHeader header, QCoro::Task<void> work);
    // Runs one send of a parcel, tracked under its header until it ends. Its
    // wait ends with OperationCancelled once `cancellation` is cancelled:
    // by the close of the transfer, or by a retirement covering the header.
    // The link's own send runs on; the caller keeps the source to tell a
    // send given up from a failed one.
    SharedResult<void> trackSend(GroupMediaHeader header, CancellationSource cancellation, QCoro::Task<void> work);
    SharedResult<void> trackLinkWrite(std::string peerId, TransmissionPriority priority, QCoro::Task<void> work);
    std::size_t linkWritesInFlight() const { return m_linkWrites.size(); }

    // The tests a reception asks before it commits to the journal, and
    // again at the commit.
    bool linkTest(const GroupMediaLink& link, const GroupMediaHeader& header) const;
    bool scopeTest(const GroupMediaLink& link, const GroupMediaHeader& header,
                   const std::function<bool()>& scopeCurrent) const;
    // For a "query": false when none is journaled for the parcel and a newer
    // query supersedes it; when one is, only through the same peer as the link.
    bool replyTest(const GroupMediaLink& link, const GroupMediaParcel& parcel,
                   const std::function<bool()>& scopeCurrent, const std::function<bool()>& replyCurrent) const;
    // The work being changed is still the journaled one for its parcel.
    bool requeueTest(const GroupMediaLink& link, const std::shared_ptr<const GroupMediaWork>& work) const;
    // The journaled acknowledgement of a parcel, if any.
    std::shared_ptr<const GroupMediaWork> acknowledgementOf(const GroupMediaParcel& parcel) const;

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
    QCoro::Task<void> restart();
    QCoro::Task<void> closeSteps();
    QCoro::Task<void> stopSteps(std::string groupId, std::string postId);
    QCoro::Task<void> retireSteps(std::function<bool(const GroupMediaHeader& header)> test);
    QCoro::Task<void> kickSteps();
    SharedResult<void> track(std::map<std::uint64_t, GroupMediaHeader>& headers, std::uint64_t token,
                             GroupMediaHeader header, QCoro::Task<void> work);
    std::string localId() const;

    GroupMediaTransferInputs m_inputs;
    GroupMediaTransferState m_state;
    std::optional<SharedResult<void>> m_start;
    std::optional<SharedResult<void>> m_restart;
    std::optional<SharedResult<void>> m_flush;
    std::optional<SharedResult<void>> m_close;
    // Futures of the receptions and sends in flight, under the same tokens
    // as their headers in the state.
    std::map<std::uint64_t, SharedResult<void>> m_inFlight;
    // What ends the wait of each send in flight, under its token: its own
    // source, cancelled by a retirement, and its link to the close.
    struct SendCancellation {
        CancellationSource source;
        CancellationToken::Registration onClose;
    };
    std::map<std::uint64_t, SendCancellation> m_sendCancellations;
    // The writer of each peer and priority, under its token.
    std::map<std::pair<std::string, TransmissionPriority>, std::pair<std::uint64_t, SharedResult<void>>> m_linkWrites;
    std::uint64_t m_nextToken = 0;
    // Detaches the kick on a member's receipt of an own post.
    std::function<void()> m_unwatchReceipts;
    GroupMediaContext m_context;
    GroupMediaPreparation m_preparation;
    GroupMediaPumps m_pumps;
    GroupMediaReception m_reception;
    // Kicks, pumps and preparing passes; last, so that it goes first.
    TaskOwner m_tasks{"Group media closed"};
};

}  // namespace ulvox

// FindingRingReceiver: the rung device's handler of the "ring" and
// "ringStop" controls a contact sends. It checks the sender against the
// permission this device gave that contact, admits the command through the
// ring journal, makes the device ring through a leased native ring driven
// by a FindingRingOperation, stops rings on request, and answers every
// decided command with one "ringAck". Activations run one at a time, and
// activating a ring stops the one that sounds first, so at most one ring
// sounds at a time.
//
// Every background step (stops, record updates, activations and their
// replies, the replies) is tracked and its failure reported; a stop or a
// record update that failed stays listed until retryCleanup() runs it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/native/finding_ring_operation.h"
#include "ulvoxen_app/finding/ring/finding_ring_journal.h"

namespace ulvox {
class StorageOwnership;
}

namespace ulvox::finding {

inline constexpr const char* kNotAFindingRingRequest = "Not a finding ring request";
inline constexpr const char* kFindingNativePreparationUnavailable = "Finding native preparation unavailable";
inline constexpr const char* kFindingReceiverProfileUnavailable = "Finding receiver profile unavailable";
inline constexpr const char* kFindingCleanupRemainsOwned = "Finding cleanup remains owned";

class FindingRingReceiver {
public:
    static constexpr std::size_t kReplyLimit = 1000;
    static constexpr std::size_t kRepliesPerPeer = 100;

    // Reserves the native ring of a work; the callback runs when the native
    // side ends the ring. Fails, or answers none, when it cannot.
    using Reserver = std::function<std::shared_ptr<NativeFindingRing>(std::shared_ptr<FindingRingWork> work,
                                                                      FindingNativeCallback nativeEnded)>;

    // StateError kFindingReceiverProfileUnavailable unless the ownership is
    // held and the repository and the journal are of one account.
    FindingRingReceiver(Reserver reserver, std::shared_ptr<FindingRingJournal> journal,
                        std::function<bool()> nativeAvailable, FindingErrorReporter& reporter,
                        FindingPermissionRepository& permissions, std::shared_ptr<StorageOwnership> ownership);
    ~FindingRingReceiver();
    FindingRingReceiver(const FindingRingReceiver&) = delete;
    FindingRingReceiver& operator=(const FindingRingReceiver&) = delete;

    // Completes once the command is decided; the ring and the replies go on
    // in the background. FeatureAdmissionCancelled, ArgumentError
    // kNotAFindingRingRequest, StateError kFindingNativePreparationUnavailable
    // and the journal's errors.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl control);
    bool available() const;
    // Stops every live ring that may no longer run.
    void retireInvalid();
    // Runs every failed clean-up again and waits for all work; StateError
    // kFindingCleanupRemainsOwned when something is still owned.
    QCoro::Task<void> retryCleanup();
    // Completes when no background step, receive or activation is left.
    QCoro::Task<void> idle() { return drain(); }
    // Stops every ring and waits for all work; nothing is admitted after.
    QCoro::Task<void> close();
    bool closed() const { return m_closed; }

    std::size_t liveOperations() const { return m_live.size(); }
    std::shared_ptr<FindingRingOperation> currentOperation() const { return m_current; }
    std::size_t waitingWorks() const { return m_waiting.size(); }

private:
    struct Operation {
        std::shared_ptr<FindingRingWork> work;
        FindingContactPort port;
    };
    using ReplyKey = std::tuple<std::string, std::string, std::string, std::string, std::uint32_t, std::uint32_t, bool>;

    bool ownershipHeld() const;
    bool liveFor(const FindingContactPort& port) const;
    std::function<bool()> liveCheck(const FindingContactPort& port) const;
    bool stopMatches(const Operation& operation, const FindingContactPort& port, const FindingControl& stop) const;
    std::vector<std::shared_ptr<FindingRingOperation>> matchingOperations(const FindingContactPort& port,
                                                                          const FindingControl& stop) const;
    SharedResult<void> stopOnce(const std::shared_ptr<FindingRingOperation>& operation);
    QCoro::Task<void> stopRun(std::shared_ptr<FindingRingOperation> operation, SharedResult<void> result);
    SharedResult<void> recordUpdate(const std::shared_ptr<FindingRingWork>& work);
    QCoro::Task<void> updateRun(std::shared_ptr<FindingRingWork> work, FindingContactPort port,
                                SharedResult<void> result);
    QCoro::Task<std::optional<bool>> activate(std::shared_ptr<FindingRingOperation> operation);
    QCoro::Task<void> activateAndReply(std::shared_ptr<FindingRingOperation> operation, FindingContactPort port,
                                       FindingControl control);
    void reply(const FindingContactPort& port, const FindingControl& command, bool state);
    QCoro::Task<void> replyRun(FindingContactPort port, FindingControl answer, ReplyKey key);
    void drop(const std::shared_ptr<FindingRingOperation>& operation);
    void track(SharedResult<void> task);
    QCoro::Task<void> trackRun(SharedResult<void> task, SharedResult<void> done);
    QCoro::Task<void> drain();
    void receiveEnded();

    Reserver m_reserver;
    std::shared_ptr<FindingRingJournal> m_journal;
    std::function<bool()> m_nativeAvailable;
    FindingErrorReporter& m_reporter;
    FindingPermissionRepository& m_permissions;
    std::shared_ptr<StorageOwnership> m_ownership;

    std::map<std::shared_ptr<FindingRingOperation>, Operation> m_live;
    std::shared_ptr<FindingRingOperation> m_current;
    std::map<std::shared_ptr<FindingRingWork>, FindingContactPort> m_waiting;
    std::map<std::shared_ptr<FindingRingOperation>, SharedResult<void>> m_stops;
    std::map<std::shared_ptr<FindingRingWork>, SharedResult<void>> m_updates;
    std::set<std::shared_ptr<FindingRingOperation>> m_failedStops;
    std::set<std::shared_ptr<FindingRingWork>> m_failedUpdates;
    std::vector<std::pair<SharedResult<void>, SharedResult<void>>> m_tracked;
    std::size_t m_receiving = 0;
    std::optional<SharedResult<void>> m_receivesIdle;
    std::map<ReplyKey, SharedResult<void>> m_replies;
    std::map<std::string, std::size_t> m_peerReplies;
    OperationChain m_native;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_closed = false;
};

}  // namespace ulvox::finding

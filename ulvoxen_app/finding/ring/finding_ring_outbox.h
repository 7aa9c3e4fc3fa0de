// FindingRingOutbox: the ringing side's durable queue. For each contact it
// holds at most one command ("ring", or "ringStop" for a ring already sent)
// that this device wants the contact's device to carry out, until the
// contact acknowledges it, the contact's standing changes, or its day runs
// out. Next to each queued row a counter row remembers the last command
// issued to the contact, so that the next ring under the same grant and
// revision continues its sequence; an enqueue writes both in one
// transaction, so neither is ever durable without the other.
//
// Loads, enqueues, acknowledgements and retirements run one at a time on
// one chain; every transaction asks the outbox's checks again after its
// reads and after its writes. Any storage failure leaves the outbox
// unavailable until the next ready() or retryStorage() loads it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_directory.h"
#include "ulvoxen_app/finding/ring/finding_ring_records.h"

namespace ulvox {
class FeatureStore;
}

namespace ulvox::finding {

inline constexpr const char* kInvalidFindingOutboxOwner = "Invalid finding outbox owner";
inline constexpr const char* kFindingOutboxClosed = "Finding outbox closed";
inline constexpr const char* kForeignFindingOutboxRecord = "Foreign finding outbox record";
inline constexpr const char* kForeignFindingRetirement = "Foreign finding retirement";
inline constexpr const char* kForeignFindingSourceIntent = "Foreign finding source intent";
inline constexpr const char* kInconsistentFindingSourceCounter = "Inconsistent finding source counter";
inline constexpr const char* kUnboundFindingSourceCounter = "Unbound finding source counter";

class FindingRingOutbox : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kLimit = 1000;

    // ArgumentError kInvalidFindingOutboxOwner unless the account is 64
    // lowercase hexadecimal characters.
    FindingRingOutbox(std::function<bool()> current, FeatureStore& store, FindingContactDirectory& directory,
                      ProtocolClockFunction clock, std::string account, std::function<std::string()> newToken = {});
    ~FindingRingOutbox() override;

    const std::string& account() const { return m_owner; }
    std::string nameSpace() const { return kFindingRingOutboxPrefix + m_owner; }
    std::string sourceNameSpace() const { return kFindingRingSourcePrefix + m_owner; }

    bool available() const;
    // StateError kFindingOutboxClosed when closed; else loads, or joins the
    // load in flight.
    SharedResult<void> ready();
    // Loads again; a load in flight is joined.
    SharedResult<void> retryStorage();
    // What may still be sent: empty while unavailable. Fails when the
    // contacts' standing cannot be read.
    std::vector<QueuedFindingRing> pending() const;
    // Every queued command held, unfiltered.
    std::vector<QueuedFindingRing> ownedIntents() const;

    // Queues a ring for the port's contact under the grant and revision; a
    // live ring already queued under them is returned unchanged.
    // FeatureAdmissionCancelled, FindingRingOutboxFull, and the format
    // errors of the binding and of stored rows.
    QCoro::Task<QueuedFindingRing> ring(FindingContactPort port, std::function<bool()> check, std::string grant,
                                        std::int64_t revision);
    // Queues the stop of `original`; none when the contact's last command
    // already was its stop.
    QCoro::Task<std::optional<QueuedFindingRing>> stop(QueuedFindingRing original, FindingContactPort port,
                                                       std::function<bool()> check);
    bool canSend(const QueuedFindingRing& ring, const FindingContactPort& port) const;

    // Whether a queued command was removed by this "ringAck".
    QCoro::Task<bool> acknowledge(FindingContactPort port, FindingControl control);
    // Forgets the contact's queued command in memory at once, then in
    // storage. FormatError kForeignFindingRetirement.
    QCoro::Task<void> retirePeer(std::string peer);

    // Changes at every reload; a send started before it is stale.
    std::uint64_t generation() const { return m_loads; }
    std::uint64_t changeCounter(const std::string& peer) const;
    bool overflow() const { return m_overflow; }
    bool retired(const std::string& peer) const { return m_retired.contains(peer); }
    ProtocolTime now() const { return m_clock(); }

    void close();
    bool closed() const { return m_closed; }
    SharedResult<void> drained() const { return m_chain.drained(); }

Q_SIGNALS:
    void changed();

private:
    struct Enqueued;

    QCoro::Task<std::optional<QueuedFindingRing>> enqueue(FindingContactPort port, std::string grant,
                                                          std::int64_t revision, std::function<bool()> check,
                                                          std::optional<QueuedFindingRing> original);
    QCoro::Task<void> load();
    SharedResult<void> startLoad();
    bool open() const;
    bool standsUnder(const std::string& peer, const std::string& fingerprint) const;
    void fail();

    FeatureStore& m_store;
    std::string m_owner;
    std::function<bool()> m_current;
    FindingContactDirectory& m_directory;
    ProtocolClockFunction m_clock;
    std::function<std::string()> m_newToken;
    std::map<std::string, QueuedFindingRing> m_pending;
    std::set<std::string> m_retired;
    std::map<std::string, std::uint64_t> m_changes;
    std::uint64_t m_loads = 0;
    OperationChain m_chain;
    std::optional<SharedResult<void>> m_loading;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_loaded = false;
    bool m_available = false;
    bool m_closed = false;
    bool m_overflow = false;
};

}  // namespace ulvox::finding

// MomentDatabaseStore: the journal of the moments of one account in the
// history database: the own publications (one record per audience
// contact), the moments received from contacts, and the withdrawals,
// expiries and erasures of both. Every operation that touches records runs
// as one step of a first-in, first-out chain; each step reads its rows,
// decides on the event loop, and writes in one transaction whose last
// checks are asked on the loop just before the commit. Every packet handed
// out is verified again against its record.
//
// What a contact can make the journal hold is bounded: active moments
// received per contact and in all (count and packet bytes), retired rows a
// contact's withdrawals leave behind, and the rows in all. An admission
// beyond a bound stops quietly (false, nothing written). Rows without a
// packet are deleted a day past their deadline: by then an honest sender
// holds no live copy that the tombstone would have to refuse.
//
// The store takes part in every erasure of private message history
// through a storage guard, and lends own records to the delivery code under
// leases that any rewrite of the record with other bytes revokes.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social/signed_moment.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/social/moments/moment_record.h"

namespace ulvox {

class DatabaseService;
class MessageHistoryGuards;

struct StoredMoment {
    std::optional<std::string> recipientFingerprint;
    std::string authorFingerprint;
    std::string id;
    MomentContent content;
    SignedMoment packet;
    ProtocolTime deadline;
};

struct MomentPage {
    std::vector<StoredMoment> items;
    std::optional<std::string> cursor;
};

struct MomentPublicationEntry {
    SignedMoment moment;
    PeerProfile author;
    MomentAudience audience;
    std::string recipientFingerprint;
};

// A publication whose transaction failed without telling whether its
// records landed; reconcilePublication() settles it.
class MomentPublicationUncertain : public Error {
public:
    static constexpr const char* kMessage = "Moment publication uncertain";
    MomentPublicationUncertain(const void* store, std::vector<MomentRecord> records)
        : Error(kMessage), m_store(store), m_records(std::move(records)) {}
    const void* store() const { return m_store; }
    const std::vector<MomentRecord>& records() const { return m_records; }

private:
    const void* m_store;
    std::vector<MomentRecord> m_records;
};

struct MomentJournalBounds {
    // Active moments received from one contact, and their packet bytes.
    std::size_t activePerContact = 100;
    std::size_t activeBytesPerContact = 512 * 1024;
    // Active received moments of all contacts together.
    std::size_t activeReceived = 2000;
    std::size_t activeReceivedBytes = 8 * 1024 * 1024;
    // Retired rows one contact's moments left (expired, or withdrawn),
    // while they are kept.
    std::size_t retiredPerContact = 200;
    // Every row of the journal; received admissions stop at it.
    std::size_t rows = 10000;
    // How long a row without packet outlives its deadline.
    std::chrono::microseconds retiredKept = std::chrono::hours(24);
};

class MomentDatabaseStore : public QObject, public std::enable_shared_from_this<MomentDatabaseStore> {
    Q_OBJECT
public:
    using Current = std::function<bool()>;
    using ErrorReport = std::function<void(std::exception_ptr error)>;
    using Remaining = std::function<std::chrono::microseconds()>;
    using DeliveryBody = std::function<QCoro::Task<void>(Current current)>;

    static constexpr int kPageRows = 50;
    static constexpr const char* kNamespacePrefix = "private_moments:";

    // FormatError "Invalid moment contact" for an owner outside the peer-id
    // rule; StateError "Message history is closed" when the guards are.
    // The first maintenance pass starts at once (ready()).
    static std::shared_ptr<MomentDatabaseStore> create(std::string owner, DatabaseService& database,
                                                       MessageHistoryGuards& guards, ErrorReport onError,
                                                       TimerFactory& timers, MomentJournalBounds bounds = {});
    ~MomentDatabaseStore() override;

    const std::string& owner() const { return m_owner; }
    const std::string& nameSpace() const { return m_namespace; }
    DatabaseService& database() const { return m_database; }
    SharedResult<void> ready() const { return m_ready; }
    bool isClosed() const { return m_closed; }
    bool isFailed() const { return m_failed; }

    QCoro::Task<MomentPage> page(std::optional<std::string> cursor);
    QCoro::Task<MomentPage> outgoingPage(std::optional<std::string> cursor);
    QCoro::Task<void> withOutgoing(StoredMoment moment, DeliveryBody body);
    QCoro::Task<void> refresh();
    QCoro::Task<void> close();

    QCoro::Task<bool> admit(MomentAudience audience, PeerProfile author, Current current, SignedMoment packet,
                            Remaining remaining, std::optional<std::string> recipientFingerprint = std::nullopt);
    QCoro::Task<void> publish(Current current, ProtocolTime deadline, std::vector<MomentPublicationEntry> entries);
    QCoro::Task<bool> reconcilePublication(MomentPublicationUncertain uncertainty);
    QCoro::Task<bool> withdrawalApplied(StoredMoment stored);
    QCoro::Task<void> setHidden(std::string key, bool hidden, Current current);

    // What the bounds count now (rebuilt by every maintenance pass).
    std::size_t rowCount() const { return m_rowCount; }
    std::size_t activeReceivedCount() const;

Q_SIGNALS:
    // One event after every change of the journal; none after close.
    void changed();

private:
    struct Lease;
    struct Usage {
        std::size_t count = 0;
        std::size_t bytes = 0;
    };

    MomentDatabaseStore(std::string owner, DatabaseService& database, ErrorReport onError, TimerFactory& timers,
                        MomentJournalBounds bounds);

    template <typename Step>
    auto serial(Step step) {
        return m_chain.run(std::move(step));
    }
    void check(const Current& extra = {}) const;
    Current admissionCheck(Current current);
    Current erasureFree();
    ProtocolTime now();
    void checkTime(const MomentRecord& record, ProtocolTime at);
    void failClock();
    void emitChanged();
    void arm(ProtocolTime deadline);
    void cancelTimer();
    void revoke(const std::string& key, const MomentRecord* next);

    QCoro::Task<std::optional<MomentRecord>> lookUp(std::string key);
    // Writes the records in one transaction; `beforeCommit` is asked on the
    // loop just before the commit (false rolls back with
    // MomentOperationCancelled); `remove` lists rows to delete in it.
    QCoro::Task<void> writeRecords(std::vector<MomentRecord> records, Current beforeCommit,
                                   std::vector<std::string> remove = {});
    QCoro::Task<MomentPage> pageStep(std::optional<std::string> cursor, bool includeHidden, bool outgoing);
    QCoro::Task<void> maintenance();
    QCoro::Task<bool> admitStep(MomentAudience audience, PeerProfile author, Current check, SignedMoment packet,
                                Remaining remaining, std::optional<std::string> fingerprint);
    QCoro::Task<void> publishStep(Current check, ProtocolTime deadline, std::vector<MomentPublicationEntry> entries);
    QCoro::Task<bool> publicationStatus(const MomentPublicationUncertain& uncertainty);
    QCoro::Task<void> eraseHistory(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next);
    QCoro::Task<void> eraseStep(MessageHistoryScope scope);
    bool covers(const MessageHistoryScope& scope, const std::string& counterpart) const;
    static QCoro::Task<void> firstPass(std::shared_ptr<MomentDatabaseStore> self);
    static QCoro::Task<void> closeSteps(std::shared_ptr<MomentDatabaseStore> self);

    // The accounting behind the bounds.
    void countRecord(const MomentRecord& record, int sign);
    bool admissible(const std::string& author, std::size_t bytes, bool withdrawal, ProtocolTime now) const;

    std::string m_owner;
    std::string m_namespace;
    DatabaseService& m_database;
    ErrorReport m_onError;
    TimerFactory& m_timers;
    MomentJournalBounds m_bounds;
    std::function<void()> m_unregister;
    SharedResult<void> m_ready;
    OperationChain m_chain;
    std::set<std::shared_ptr<Lease>> m_leases;
    std::optional<SharedResult<void>> m_closing;
    std::unique_ptr<Timer> m_timer;
    std::optional<ProtocolTime> m_lastNow;
    std::optional<ProtocolTime> m_armedAt;
    std::uint64_t m_generation = 0;
    int m_erasing = 0;
    bool m_closed = false;
    bool m_failed = false;

    std::size_t m_rowCount = 0;
    std::map<std::string, Usage> m_activeByContact;
    Usage m_activeReceived;
    // When the retired rows each contact's moments left are deleted, for
    // as long as they are kept (not rebuilt after a restart: the row bound
    // covers that).
    std::map<std::string, std::multiset<ProtocolTime>> m_retiredByContact;
};

}  // namespace ulvox

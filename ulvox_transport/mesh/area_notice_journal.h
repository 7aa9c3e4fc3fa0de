// AreaNoticeJournal: the durable memory of this device's notice board: the
// notices it shows and passes on, the withdrawals it passes on, and a witness
// of every notice it accepted. A witness is a notice's fingerprint (author and
// digest); it outlives the notice frame until the end of the notice's full
// lifetime, so that a withdrawal is believed only when author and digest match
// it, and a notice id once seen cannot come back with another body or author.
//
// Changes run one at a time in the journal's queue; each is one guarded
// commit of the "area_notices" store, and memory follows only a commit that
// succeeded. The caller's admission is asked before the work and again
// inside the commit, because the caller may have stopped while the journal
// waited. Refusals are answers (none), never errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

class GuardedMeshStore;

class AreaNoticeJournal {
public:
    static constexpr const char* kNameSpace = "area_notices";
    static constexpr std::size_t kCapacity = 8192;
    static constexpr std::size_t kWitnessesPerAuthor = 5;
    static constexpr std::size_t kNoticeLimit = 200;
    static constexpr std::size_t kOwnNoticeLimit = 5;
    static constexpr std::size_t kUnanchoredLimit = 100;
    static constexpr std::size_t kUnanchoredPerAuthor = 5;
    static constexpr std::size_t kAnchoredLimit = 200;

    using Record = std::shared_ptr<const AreaNoticeRecord>;
    using Admitted = std::function<bool()>;

    // `capacity` is the number of witnesses held at most.
    AreaNoticeJournal(std::shared_ptr<GuardedMeshStore> store, ProtocolClockFunction now,
                      std::size_t capacity = kCapacity);
    ~AreaNoticeJournal();
    AreaNoticeJournal(const AreaNoticeJournal&) = delete;
    AreaNoticeJournal& operator=(const AreaNoticeJournal&) = delete;

    // Reloads what the store holds; entries not taken back stay in the store.
    QCoro::Task<void> restore();
    // Keeps a notice or a withdrawal; none when refused or not kept. A
    // `preparedWithdrawal` marks an own notice.
    QCoro::Task<Record> retain(ValueMap frame, AreaNoticeEnvelope envelope, PeerProfile author,
                               ProtocolTime receivedAt, ProtocolTime deadline, Admitted admitted,
                               std::optional<ValueMap> preparedWithdrawal = std::nullopt);
    // Drops what expired; true when at least one notice went.
    QCoro::Task<bool> prune();
    // Refuses further work at once; completes when the running work ended.
    QCoro::Task<void> close();

    // The live notice of that id, whoever wrote it.
    Record post(const std::string& id) const;
    // The live notice, or else the live withdrawal, of that id.
    Record offered(const std::string& id) const;
    // A notice's own deadline; for a withdrawal that matches its notice's
    // witness the earlier of its own and the notice's.
    ProtocolTime deadline(const AreaNoticeRecord& record) const;
    // Whether a witness of that notice id is held (live or withdrawn).
    bool knows(const std::string& id) const { return m_witnesses.contains(id); }
    // Live withdrawals, then live notices, each oldest first.
    std::vector<std::string> liveIds() const;
    std::vector<AreaNotice> notices() const;

    std::size_t witnessCount() const { return m_witnesses.size(); }
    bool isClosed() const { return m_closed; }

private:
    struct Witness {
        std::string id;
        std::string alias;
        std::string digest;
        ProtocolTime expires;
        ProtocolTime horizon;
        bool withdrawn = false;

        std::string encode() const;
    };

    QCoro::Task<Record> retainPost(Record record, Admitted guard);
    QCoro::Task<Record> retainWithdrawal(Record record, Admitted guard);
    QCoro::Task<void> restoreEntries();
    Record restoreRecord(const ValueMap& stored) const;
    bool matches(const AreaNoticeRecord& withdrawal) const;
    bool anchored(const AreaNoticeRecord& withdrawal) const { return matches(withdrawal); }
    bool live(const AreaNoticeRecord& record) const;
    // Whether a prune would remove anything now.
    bool anythingToPrune() const;
    std::size_t witnessesOf(const std::string& alias) const;

    std::shared_ptr<GuardedMeshStore> m_store;
    ProtocolClockFunction m_now;
    std::size_t m_capacity;
    MeshOrderedMap<std::string, Record> m_posts;
    MeshOrderedMap<std::string, Record> m_withdrawals;
    MeshOrderedMap<std::string, Witness> m_witnesses;
    OperationChain m_chain;
    bool m_closed = false;
};

}  // namespace ulvox

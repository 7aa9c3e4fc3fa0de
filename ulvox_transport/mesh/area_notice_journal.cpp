/*
 * Keeps area notices and their withdrawals in memory and in a guarded store, with a witness for a
 * notice that remembers its author and digest after the notice itself is gone. retain(), prune()
 * and restore() do their work on one chain, deciding from the maps; the first two commit to the
 * store and touch the maps only once it has taken the commit. The read methods answer from the
 * maps and the clock alone. restore() reads the witnesses first, since notices and withdrawals are
 * judged against them. close() makes queued work give up, then waits for the chain.
 */
#include "ulvox_transport/mesh/area_notice_journal.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox {

namespace {

// Notices and withdrawals share this prefix, each under its own id. The other prefix lets a
// notice's witness outlive its frame: id "a1" has "frame:a1" and "witness:a1", removed separately.
std::string noticeJournalFrameKey(const std::string& id) { return "frame:" + id; }
std::string noticeJournalWitnessKey(const std::string& id) { return "witness:" + id; }

// An empty function admits. One that throws a standard exception counts as a refusal, so the error
// does not escape into the chain or the store's commit.
bool noticeJournalAsk(const AreaNoticeJournal::Admitted& admitted) {
    try {
        return !admitted || admitted();
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "notice admission failed:" << error.what();
        return false;
    }
}

// A stored integer, or FormatError for a field of the wrong type.
std::int64_t noticeJournalInteger(const ValueMap& map, std::string_view key) {
    const auto* value = map.get(key).integer();
    if (value == nullptr) throw FormatError("Invalid saved notice field");
    return *value;
}

// The reference points into `map`, so the map has to outlive its use.
const std::string& noticeJournalText(const ValueMap& map, std::string_view key) {
    const auto* value = map.get(key).text();
    if (value == nullptr) throw FormatError("Invalid saved notice field");
    return *value;
}

}  // namespace

// Times are stored as epoch milliseconds. `withdrawn` is written only when set, and `type` is what
// restoreEntries() sorts saved entries by.
std::string AreaNoticeJournal::Witness::encode() const {
    ValueMap stored;
    stored.append("type", "witness");
    stored.append("id", id);
    stored.append("alias", alias);
    stored.append("digest", digest);
    stored.append("expires", areaNoticeEpochMs(expires));
    stored.append("horizon", areaNoticeEpochMs(horizon));
    if (withdrawn) stored.append("withdrawn", true);
    return toJsonText(Value(std::move(stored)));
}

AreaNoticeJournal::AreaNoticeJournal(std::shared_ptr<GuardedMeshStore> store, ProtocolClockFunction now,
                                     std::size_t capacity)
    : m_store(std::move(store)), m_now(std::move(now)), m_capacity(capacity) {}

AreaNoticeJournal::~AreaNoticeJournal() = default;

// A withdrawal counts only against a witness: it must come from the notice's author and carry the
// digest of exactly that notice. Without a witness the answer is false, which means "not known
// yet" as well as "wrong"; callers that must tell these apart look the witness up themselves.
bool AreaNoticeJournal::matches(const AreaNoticeRecord& withdrawal) const {
    if (!withdrawal.envelope.reference || !withdrawal.envelope.withdrawal) return false;
    const auto* witness = m_witnesses.find(*withdrawal.envelope.reference);
    return witness != nullptr && witness->alias == withdrawal.author.id &&
           witness->digest == withdrawal.envelope.withdrawal->digest;
}

// A matched withdrawal is needed no longer than its notice could live. With its own deadline at
// 18:00 and the witness expiring at 14:00, it ends at 14:00; unmatched, it runs to 18:00. The
// result can therefore change when a witness is added or removed.
ProtocolTime AreaNoticeJournal::deadline(const AreaNoticeRecord& record) const {
    if (!record.envelope.isWithdrawal() || !matches(record)) return record.deadline;
    // matches() has just found this witness, so the pointer is not null.
    const auto* witness = m_witnesses.find(*record.envelope.reference);
    return std::min(record.deadline, witness->expires);
}

// The comparison is strict: at the very moment of its deadline a record is already dead. The
// pruning tests use the same boundary.
bool AreaNoticeJournal::live(const AreaNoticeRecord& record) const { return deadline(record) > m_now(); }

std::size_t AreaNoticeJournal::witnessesOf(const std::string& alias) const {
    return static_cast<std::size_t>(std::count_if(m_witnesses.begin(), m_witnesses.end(),
                                                  [&](const auto& entry) { return entry.second.alias == alias; }));
}

// Expired notices stay in the map until a prune, so the deadline is tested on each lookup.
AreaNoticeJournal::Record AreaNoticeJournal::post(const std::string& id) const {
    const auto* record = m_posts.find(id);
    if (record == nullptr || !((*record)->deadline > m_now())) return nullptr;
    return *record;
}

// Looks up an id of either kind, notices first. An expired entry gives null even while it is still
// held.
AreaNoticeJournal::Record AreaNoticeJournal::offered(const std::string& id) const {
    if (auto notice = post(id)) return notice;
    const auto* record = m_withdrawals.find(id);
    if (record == nullptr || !live(**record)) return nullptr;
    return *record;
}

std::vector<std::string> AreaNoticeJournal::liveIds() const {
    std::vector<std::string> ids;
    for (const auto& [id, record] : m_withdrawals) {
        if (live(*record)) ids.push_back(id);
    }
    for (const auto& [id, record] : m_posts) {
        if (live(*record)) ids.push_back(id);
    }
    return ids;
}

// The clock is read once, so the whole board is judged at one moment.
std::vector<AreaNotice> AreaNoticeJournal::notices() const {
    std::vector<AreaNotice> board;
    const auto now = m_now();
    for (const auto& [id, record] : m_posts) {
        if (record->deadline > now && record->envelope.content) board.push_back(record->notice());
    }
    return board;
}

// Gives the record as kept, or null when it was refused, already held, expired, or cancelled by an
// earlier withdrawal. The work waits its turn on the chain, so conditions true at the call are
// tested again when it runs.
QCoro::Task<AreaNoticeJournal::Record> AreaNoticeJournal::retain(ValueMap frame, AreaNoticeEnvelope envelope,
                                                                 PeerProfile author, ProtocolTime receivedAt,
                                                                 ProtocolTime deadline, Admitted admitted,
                                                                 std::optional<ValueMap> preparedWithdrawal) {
    auto retained = m_chain.run([this, frame = std::move(frame), envelope = std::move(envelope),
                                 author = std::move(author), receivedAt, deadline, admitted = std::move(admitted),
                                 prepared = std::move(preparedWithdrawal)]() -> QCoro::Task<Record> {
        Record none;
        const auto lifetime = noticeLifetimeDuration(envelope.lifetime);
        // The caller's deadline can shorten the lifetime, never extend it: received at 10:00 with
        // a one-hour lifetime, a deadline of 12:00 becomes 11:00 and one of 10:30 stays.
        const auto recordDeadline = std::min(deadline, receivedAt + lifetime);
        auto record = std::make_shared<const AreaNoticeRecord>(
            AreaNoticeRecord{frame, envelope, author, receivedAt, recordDeadline, prepared});
        // Asked here and handed to the store with the commit, because closing, expiry or a change
        // of admission can happen while the commit is pending.
        const Admitted guard = [this, recordDeadline, admitted] {
            return !m_closed && recordDeadline > m_now() && noticeJournalAsk(admitted);
        };
        if (!guard()) co_return none;
        if (record->envelope.isWithdrawal()) {
            auto keeping = retainWithdrawal(std::move(record), guard);
            auto kept = co_await keeping;
            co_return kept;
        }
        // A notice already held is refused here, so a known witness in retainPost() belongs to a
        // notice that is no longer in m_posts.
        if (m_posts.contains(record->envelope.id) || !record->envelope.content) co_return none;
        auto keeping = retainPost(std::move(record), guard);
        auto kept = co_await keeping;
        co_return kept;
    });
    auto kept = co_await retained;
    co_return kept;
}

QCoro::Task<AreaNoticeJournal::Record> AreaNoticeJournal::retainPost(Record record, Admitted guard) {
    Record none;
    const auto now = m_now();
    // These references point into `record`, which the coroutine holds by value, so they remain
    // valid across the commit.
    const auto& id = record->envelope.id;
    const auto& alias = record->author.id;
    const auto lifetime = noticeLifetimeDuration(record->envelope.lifetime);
    const auto digest = areaNoticeDigest(record->frame);

    Witness used;
    if (const auto* witness = m_witnesses.find(id)) {
        // A notice may return, for instance after it was evicted for room, only unchanged, from
        // the same author, not withdrawn and before its first expiry. An id cannot be reused for
        // other content while its witness is held.
        if (witness->alias != alias || witness->digest != digest || witness->withdrawn || !(witness->expires > now)) {
            co_return none;
        }
        used = *witness;
    } else {
        const auto ofAuthor = witnessesOf(alias);
        // With a capacity of 100 and 99 witnesses held, an author who already has one is refused
        // by the next test, while a new author takes the hundredth place. At 100 everyone is
        // refused.
        if (ofAuthor >= kWitnessesPerAuthor || m_witnesses.size() >= m_capacity) co_return none;
        // The last place stays for an author without any witness.
        if (ofAuthor > 0 && m_witnesses.size() + 1 >= m_capacity) co_return none;
        // `horizon` is the first receipt plus the full lifetime, so subtracting the lifetime gives
        // the first receipt time back. It is never before `expires`: received at 12:00 for six
        // hours with a deadline of 14:00, the notice expires at 14:00, but its witness refuses it
        // until 18:00.
        used = Witness{id, alias, digest, record->deadline, record->receivedAt + lifetime, false};
    }
    // A record with a prepared withdrawal counts as one of our own. Only live ones use up the
    // limit, so expired notices awaiting a prune do not block a new one.
    if (record->prepared) {
        const auto own = std::count_if(m_posts.begin(), m_posts.end(), [&](const auto& entry) {
            return entry.second->prepared && entry.second->deadline > now;
        });
        if (static_cast<std::size_t>(own) >= kOwnNoticeLimit) co_return none;
    }
    // matches() cannot serve here: a first-time notice has no witness in the map yet, so the
    // withdrawal is compared with the one about to be saved.
    const auto retracting = [&](const AreaNoticeRecord& withdrawal) {
        return withdrawal.envelope.reference == id && withdrawal.deadline > now &&
               withdrawal.author.id == used.alias && withdrawal.envelope.withdrawal->digest == used.digest;
    };
    const bool retraction = std::any_of(m_withdrawals.begin(), m_withdrawals.end(),
                                        [&](const auto& entry) { return retracting(*entry.second); });
    // Received again later, a notice keeps its first receipt time.
    auto kept = std::make_shared<const AreaNoticeRecord>(AreaNoticeRecord{
        record->frame, record->envelope, record->author, used.horizon - lifetime,
        std::min(used.expires, record->deadline), record->prepared});
    // The withdrawal arrived before its notice. The notice is not kept, but its witness is saved
    // as withdrawn, so later copies are refused.
    if (retraction) used.withdrawn = true;

    // A full board gives up its first notice without a prepared withdrawal; our own are never
    // evicted. If all are our own, the new notice is refused, unless it is already retracted and
    // needs no place.
    std::optional<std::string> candidate;
    if (m_posts.size() >= kNoticeLimit) {
        for (const auto& [keptId, keptRecord] : m_posts) {
            if (!keptRecord->prepared) {
                candidate = keptId;
                break;
            }
        }
        if (!candidate && !retraction) co_return none;
    }
    // Now that the notice's author and digest are known, withdrawals of it that name others can
    // never match and are dropped.
    std::vector<std::string> stale;
    for (const auto& [withdrawalId, withdrawal] : m_withdrawals) {
        if (withdrawal->envelope.reference == id &&
            (withdrawal->author.id != used.alias || withdrawal->envelope.withdrawal->digest != used.digest)) {
            stale.push_back(withdrawalId);
        }
    }
    // The new witness moves the waiting withdrawal from the unanchored class to the anchored one,
    // so that class may need room. The first anchored entry is noted during the count and let go
    // again if the count is below the limit.
    std::optional<std::string> evictedAnchored;
    if (retraction) {
        std::size_t anchoredCount = 0;
        for (const auto& [withdrawalId, withdrawal] : m_withdrawals) {
            if (!anchored(*withdrawal)) continue;
            if (!evictedAnchored) evictedAnchored = withdrawalId;
            ++anchoredCount;
        }
        if (anchoredCount < kAnchoredLimit) evictedAnchored.reset();
    }

    // Witness and frame go in one commit, because restoreEntries() rejects a notice that has no
    // matching witness.
    MeshFrameUpserts upserts{{noticeJournalWitnessKey(id), used.encode()}};
    MeshFrameRemovals removals;
    if (!retraction) {
        upserts.emplace_back(noticeJournalFrameKey(id), kept->encode());
        if (candidate) removals.push_back(noticeJournalFrameKey(*candidate));
    }
    if (evictedAnchored) removals.push_back(noticeJournalFrameKey(*evictedAnchored));
    for (const auto& withdrawalId : stale) removals.push_back(noticeJournalFrameKey(withdrawalId));
    auto committing = m_store->commitGuarded(std::move(upserts), std::move(removals), guard);
    // A refused commit leaves the maps as they were, in step with the store.
    if (!co_await committing) co_return none;

    m_witnesses.assign(id, used);
    if (evictedAnchored) m_withdrawals.erase(*evictedAnchored);
    for (const auto& withdrawalId : stale) m_withdrawals.erase(withdrawalId);
    // The witness and the clean-up stand, but the notice was not kept, so the caller gets null and
    // no other notice is evicted.
    if (retraction) co_return none;
    if (candidate) m_posts.erase(*candidate);
    m_posts.assign(id, kept);
    co_return kept;
}

// Handles two classes: anchored withdrawals, whose notice has a witness, and unanchored ones,
// which came before any sight of their notice and can be checked only later, in retainPost().
QCoro::Task<AreaNoticeJournal::Record> AreaNoticeJournal::retainWithdrawal(Record record, Admitted guard) {
    Record none;
    const auto now = m_now();
    const auto& id = record->envelope.id;
    const auto& reference = *record->envelope.reference;
    if (m_withdrawals.contains(id)) co_return none;
    const auto* witness = m_witnesses.find(reference);
    // The notice is known and this withdrawal does not fit it, so waiting would not help.
    if (witness != nullptr && !matches(*record)) co_return none;
    const bool isAnchored = witness != nullptr;
    if (!(deadline(*record) > now) || (witness != nullptr && witness->withdrawn)) co_return none;
    // The same withdrawal under a new id would only use up another place.
    for (const auto& [keptId, kept] : m_withdrawals) {
        if (kept->author.id == record->author.id && kept->envelope.reference == reference &&
            kept->envelope.withdrawal->digest == record->envelope.withdrawal->digest) {
            co_return none;
        }
    }
    std::vector<std::string> sameClass;
    std::size_t ofAuthor = 0;
    for (const auto& [keptId, kept] : m_withdrawals) {
        if (anchored(*kept) != isAnchored) continue;
        sameClass.push_back(keptId);
        if (kept->author.id == record->author.id) ++ofAuthor;
    }
    std::optional<std::string> evicted;
    // A full unanchored class refuses newcomers, with a further limit per author, so one author
    // cannot fill it with claims about unseen notices. A full anchored class drops its first entry
    // instead: that notice's witness is already marked withdrawn, so the notice remains refused
    // without it.
    if (!isAnchored) {
        if (sameClass.size() >= kUnanchoredLimit || ofAuthor >= kUnanchoredPerAuthor) co_return none;
    } else if (sameClass.size() >= kAnchoredLimit) {
        evicted = sameClass.front();
    }

    MeshFrameUpserts upserts{{noticeJournalFrameKey(id), record->encode()}};
    MeshFrameRemovals removals;
    std::optional<Witness> withdrawnWitness;
    if (isAnchored) {
        // Copied before the commit, so the maps keep the old state if the store refuses and no
        // pointer into the map is used after the wait.
        withdrawnWitness = *witness;
        withdrawnWitness->withdrawn = true;
        upserts.emplace_back(noticeJournalWitnessKey(reference), withdrawnWitness->encode());
        removals.push_back(noticeJournalFrameKey(reference));
    }
    if (evicted) removals.push_back(noticeJournalFrameKey(*evicted));
    auto committing = m_store->commitGuarded(std::move(upserts), std::move(removals), guard);
    if (!co_await committing) co_return none;

    if (withdrawnWitness) {
        m_witnesses.assign(reference, *withdrawnWitness);
        m_posts.erase(reference);
    }
    if (evicted) m_withdrawals.erase(*evicted);
    m_withdrawals.assign(id, record);
    co_return record;
}

// These tests must stay the same as those in prune(): an entry found only there would not be
// removed while the chain is idle.
bool AreaNoticeJournal::anythingToPrune() const {
    const auto now = m_now();
    for (const auto& [id, record] : m_posts) {
        if (!(record->deadline > now)) return true;
    }
    for (const auto& [id, record] : m_withdrawals) {
        if (!live(*record)) return true;
    }
    for (const auto& [id, witness] : m_witnesses) {
        if (!(witness.horizon > now)) return true;
    }
    return false;
}

QCoro::Task<bool> AreaNoticeJournal::prune() {
    // The router prunes every second: when the chain is idle the pass would
    // run at once and find nothing, so it is not queued at all.
    if (!m_closed && m_chain.isIdle() && !anythingToPrune()) co_return false;
    auto pruned = m_chain.run([this]() -> QCoro::Task<bool> {
        if (m_closed) co_return false;
        const auto now = m_now();
        std::vector<std::string> notices;
        std::vector<std::string> withdrawals;
        std::vector<std::string> witnesses;
        for (const auto& [id, record] : m_posts) {
            if (!(record->deadline > now)) notices.push_back(id);
        }
        for (const auto& [id, record] : m_withdrawals) {
            if (!live(*record)) withdrawals.push_back(id);
        }
        // A matched withdrawal lives no longer than its witness's `expires`, which is never after
        // `horizon`. It is therefore listed no later than the witness and cannot be left behind to
        // regain its own longer deadline.
        for (const auto& [id, witness] : m_witnesses) {
            if (!(witness.horizon > now)) witnesses.push_back(id);
        }
        if (notices.empty() && withdrawals.empty() && witnesses.empty()) co_return false;
        MeshFrameRemovals removals;
        for (const auto& id : notices) removals.push_back(noticeJournalFrameKey(id));
        for (const auto& id : withdrawals) removals.push_back(noticeJournalFrameKey(id));
        for (const auto& id : witnesses) removals.push_back(noticeJournalWitnessKey(id));
        auto committing = m_store->commitGuarded({}, std::move(removals), [this] { return !m_closed; });
        if (!co_await committing) co_return false;
        for (const auto& id : notices) m_posts.erase(id);
        for (const auto& id : withdrawals) m_withdrawals.erase(id);
        for (const auto& id : witnesses) m_witnesses.erase(id);
        // True only when notices went, which is what changes the board. Removing just withdrawals
        // or witnesses gives false.
        co_return !notices.empty();
    });
    const bool removed = co_await pruned;
    co_return removed;
}

// The flag is set before waiting, so work still queued on the chain gives up when its turn comes
// and pending commits see it through their guards.
QCoro::Task<void> AreaNoticeJournal::close() {
    m_closed = true;
    const auto drained = m_chain.drained();
    co_await drained;
}

// Runs on the chain, so a retain() called afterwards is judged against the restored entries.
QCoro::Task<void> AreaNoticeJournal::restore() {
    auto restored = m_chain.run([this]() -> QCoro::Task<void> {
        auto restoring = restoreEntries();
        co_await restoring;
    });
    co_await restored;
}

QCoro::Task<void> AreaNoticeJournal::restoreEntries() {
    if (m_closed) co_return;
    auto loading = m_store->load();
    const auto texts = co_await loading;
    const auto now = m_now();
    // Frames are set aside until every text has been read, so the result does not depend on the
    // order in which the store returns witnesses and frames.
    std::vector<ValueMap> frames;
    for (const auto& text : texts) {
        if (m_closed) co_return;
        // Caught entry by entry, so one malformed text does not cost the others.
        try {
            const auto parsed = parseJson(text);
            const auto* stored = parsed.map();
            if (stored == nullptr) continue;
            const auto& type = stored->get("type");
            if (type == Value("frame")) {
                frames.push_back(*stored);
                continue;
            }
            if (type != Value("witness")) continue;
            const auto& id = noticeJournalText(*stored, "id");
            const auto& alias = noticeJournalText(*stored, "alias");
            const auto& digest = noticeJournalText(*stored, "digest");
            const auto expires = areaNoticeTimeOfMs(noticeJournalInteger(*stored, "expires"));
            const auto horizon = areaNoticeTimeOfMs(noticeJournalInteger(*stored, "horizon"));
            // Restores the limits and the order of times that retainPost() keeps. A witness past
            // its horizon is left out, and with it any notice saved under that id.
            if (!InventoryIds::isValid(id) || m_witnesses.contains(id) || alias.size() != 64 || digest.size() != 64 ||
                !(horizon > now) || expires > horizon || m_witnesses.size() >= m_capacity ||
                witnessesOf(alias) >= kWitnessesPerAuthor) {
                continue;
            }
            m_witnesses.assign(id, Witness{id, alias, digest, expires, horizon, stored->get("withdrawn").isTrue()});
        } catch (const FormatError& error) {
            qCDebug(lcMesh) << "saved notice entry skipped:" << error.what();
        }
    }
    std::vector<Record> notices;
    for (const auto& stored : frames) {
        if (m_closed) co_return;
        const auto record = restoreRecord(stored);
        // The witnesses are in place by now, so a matched withdrawal is already judged by its
        // shortened deadline.
        if (!record || !live(*record)) continue;
        if (!record->envelope.isWithdrawal()) {
            notices.push_back(record);
            continue;
        }
        const bool isAnchored = matches(*record);
        // A witness exists but disagrees with the withdrawal, the same case that
        // retainWithdrawal() refuses.
        if (!isAnchored && m_witnesses.contains(*record->envelope.reference)) continue;
        if (m_withdrawals.contains(record->envelope.id)) continue;
        std::size_t sameClass = 0;
        std::size_t ofAuthor = 0;
        for (const auto& [keptId, kept] : m_withdrawals) {
            if (anchored(*kept) != isAnchored) continue;
            ++sameClass;
            if (kept->author.id == record->author.id) ++ofAuthor;
        }
        // Over the limit, later entries are skipped here; nothing is evicted as it would be during
        // normal running.
        if (sameClass >= (isAnchored ? kAnchoredLimit : kUnanchoredLimit)) continue;
        if (!isAnchored && ofAuthor >= kUnanchoredPerAuthor) continue;
        m_withdrawals.assign(record->envelope.id, record);
    }
    // Notices come last because each needs its witness and the full set of withdrawals. The digest
    // is computed again from the saved frame, so a frame that no longer agrees with its witness is
    // dropped.
    for (const auto& record : notices) {
        if (m_closed) co_return;
        const auto& id = record->envelope.id;
        const auto* witness = m_witnesses.find(id);
        if (witness == nullptr || witness->withdrawn || witness->alias != record->author.id ||
            witness->digest != areaNoticeDigest(record->frame) || record->deadline > witness->expires ||
            !(record->deadline > now) || m_posts.contains(id) || m_posts.size() >= kNoticeLimit) {
            continue;
        }
        // Also covers a witness not marked withdrawn although a live matching withdrawal was
        // restored.
        const bool withdrawn = std::any_of(m_withdrawals.begin(), m_withdrawals.end(), [&](const auto& entry) {
            return entry.second->envelope.reference == id && matches(*entry.second) && live(*entry.second);
        });
        if (!withdrawn) m_posts.assign(id, record);
    }
}

// Rebuilds a record from its saved frame and repeats the checks on its content, instead of relying
// on its having been accepted once. Null means the entry is to be skipped.
AreaNoticeJournal::Record AreaNoticeJournal::restoreRecord(const ValueMap& stored) const {
    try {
        const auto* frameMap = stored.get("frame").map();
        if (frameMap == nullptr) return nullptr;
        auto frame = MeshWire::restore(toJsonText(Value(*frameMap)));
        const auto body = MeshWire::body(frame);
        auto envelope = AreaNoticeEnvelope::tryParse(body);
        if (!envelope || body.get("version") != Value(4)) return nullptr;
        const auto author = PeerProfile::fromJson(*body.get("profile").map());
        const auto received = areaNoticeTimeOfMs(noticeJournalInteger(stored, "received"));
        const auto expires = areaNoticeTimeOfMs(noticeJournalInteger(stored, "expires"));
        // The author's id must be the one derived from the identity that the frame is verified
        // with below, so a profile cannot claim another author's id.
        if (!author.identity || MeshIdentity::publicId(*author.identity) != author.id) return nullptr;
        const auto* hops = frame.get("hops").integer();
        if (hops == nullptr || *hops < 0 || *hops > MeshWire::kMaximumHops) return nullptr;
        // The same bound that retain() sets: received at 10:00 with a one-hour lifetime, the
        // expiry must be after 10:00 and no later than 11:00.
        if (!(expires > received) || expires > received + noticeLifetimeDuration(envelope->lifetime)) return nullptr;
        if (!MeshWire::verify(frame, *author.identity)) return nullptr;

        std::optional<ValueMap> prepared;
        if (const auto* preparedMap = stored.get("prepared").map(); preparedMap != nullptr && envelope->content) {
            // A prepared withdrawal that fails is dropped alone and the notice is still restored.
            // It then no longer counts as our own and can be evicted when the board is full.
            try {
                auto withdrawal = MeshWire::restore(toJsonText(Value(*preparedMap)));
                const auto withdrawalBody = MeshWire::body(withdrawal);
                const auto withdrawalEnvelope = AreaNoticeEnvelope::tryParse(withdrawalBody);
                const auto* withdrawalProfile = withdrawalBody.get("profile").map();
                // It must withdraw exactly this notice: same id, lifetime, digest and author,
                // verified with the author's identity.
                if (withdrawalBody.get("version") == Value(4) && withdrawalEnvelope &&
                    withdrawalEnvelope->isWithdrawal() && withdrawalEnvelope->reference == envelope->id &&
                    withdrawalEnvelope->lifetime == envelope->lifetime &&
                    withdrawalEnvelope->withdrawal->digest == areaNoticeDigest(frame) && withdrawalProfile != nullptr &&
                    withdrawalProfile->get("id") == Value(author.id) &&
                    MeshWire::verify(withdrawal, *author.identity)) {
                    prepared = std::move(withdrawal);
                }
            } catch (const Error& error) {
                qCDebug(lcMesh) << "saved notice withdrawal dropped:" << error.what();
            }
        }
        return std::make_shared<const AreaNoticeRecord>(
            AreaNoticeRecord{std::move(frame), std::move(*envelope), author, received, expires, std::move(prepared)});
    } catch (const Error& error) {
        qCDebug(lcMesh) << "saved notice unreadable:" << error.what();
        return nullptr;
    }
}

}  // namespace ulvox

/*
 * Loads SOS records from two namespaces into one shared state object, writes changes back and
 * derives from them the lists that screens watch. A load parses and checks each record on its own,
 * so a bad one is noted by id while the rest still load. The save and delete methods commit to
 * storage first and touch memory only once the commit has returned, so a throwing write leaves the
 * in-memory lists as they were. They do not publish: a caller that wants the watched lists to
 * follow has to call publish() afterwards.
 */
#include "ulvoxen_app/safety/sos/sender/sos_sender_store.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sos_batch_point.h"
#include "ulvoxen_app/safety/sos/sos_selection.h"

namespace ulvox::sos {

namespace {

const ValueMap& recordMap(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) throw FormatError(kInvalidRecord);
    return *map;
}

// An owner that is not text fails the same way as a different owner, so a record is accepted only
// on an exact match.
void requireOwner(const ValueMap& map, const std::string& owner, const char* error) {
    const auto* stored = map.get("owner").text();
    if (stored == nullptr || *stored != owner) throw FormatError(error);
}

}  // namespace

// A linear search before the append keeps ids unique and in the order they were first added.
void addId(TextSet& set, const std::string& id) {
    if (!contains(set, id)) set.push_back(id);
}

// The start counts and the end does not: with a window of 21,600 s, an age of 21,599 s passes and
// 21,600 s fails. A `from` later than `now` gives a negative age and fails too.
bool withinWindow(ProtocolTime now, ProtocolTime from, std::chrono::seconds window) {
    const auto age = now - from;
    return age >= std::chrono::microseconds::zero() && age < window;
}

// The pointer aims into batchMap, so adding or erasing a batch can invalidate it. Look it up again
// after a co_await that may save or delete.
const SosBatch* SosSenderState::findBatch(const std::string& id) const {
    const auto found = std::find_if(batchMap.begin(), batchMap.end(), [&](const SosBatch& b) { return b.id == id; });
    return found == batchMap.end() ? nullptr : &*found;
}

const PendingSos* SosSenderState::findWork(const std::string& id) const {
    const auto found = std::find_if(work.begin(), work.end(), [&](const PendingSos& w) { return w.id == id; });
    return found == work.end() ? nullptr : &*found;
}

SosSenderStore::SosSenderStore(SosSenderHost& host, SosRecordStore& records, std::function<void()> changed)
    : m_host(host), m_records(records), m_changed(std::move(changed)) {}

QCoro::Task<void> SosSenderStore::load() {
    auto listing = m_records.list(kPendingNamespace);
    const std::vector<StoredSosRecord> listed = co_await listing;
    const std::string owner = m_host.localDeviceId();
    std::vector<PendingSos> work;
    std::set<std::string> unreadable;
    for (const StoredSosRecord& record : listed) {
        try {
            const Value value = parseJson(record.data);
            const ValueMap& map = recordMap(value);
            requireOwner(map, owner, kOwnerChanged);
            // The selection shares this namespace with the work items but has its own shape, so it
            // is handled before the work parse and does not count towards the limit. If its parse
            // throws, the selection already in the state stays.
            if (record.id == kSelectionId) {
                SosSelection selection = SosSelection::parse(value);
                m_state.selectionKeys = std::move(selection.keys);
                m_state.rememberedNearby = selection.nearby;
                m_state.selectionRemembered = true;
                continue;
            }
            PendingSos item = PendingSos::parse(map.get("work"));
            // The id inside the item must equal the record's key, because saveWork writes under
            // the item's id. With 1,000 items accepted, the next one lands in the unreadable set.
            if (item.id != record.id || work.size() >= kMaxPendingRecords) throw FormatError(kInvalidRecord);
            work.push_back(std::move(item));
        } catch (const std::exception&) {
            unreadable.insert(record.id);
        }
    }
    m_state.unreadableWork = std::move(unreadable);
    m_state.work = std::move(work);
    auto batches = loadBatches();
    co_await batches;
    // Reached only when both listings succeeded. If the batch listing throws, loaded and
    // retryNeeded keep their values and nothing is published.
    m_state.loaded = true;
    m_state.retryNeeded = false;
    publish();
}

QCoro::Task<void> SosSenderStore::loadBatches() {
    auto listing = m_records.list(kBatchNamespace);
    const std::vector<StoredSosRecord> listed = co_await listing;
    // Batches are tied to the public id, whereas work items are tied to the local device id.
    // batchSaved and saveWork write the matching one, and a mix-up would make records unreadable
    // at the next load.
    const std::string owner = m_host.ownPublicId();
    std::vector<SosBatch> batches;
    std::set<std::string> unreadable;
    for (const StoredSosRecord& record : listed) {
        try {
            const Value value = parseJson(record.data);
            const ValueMap& map = recordMap(value);
            requireOwner(map, owner, kAccountChanged);
            SosBatch batch = SosBatch::parse(map.get("batch"));
            if (batch.pointUpdate) {
                for (const auto& [job, token] : batch.pointUpdate->tokens) {
                    // Each token is recomputed from owner, batch, update and job. One mismatch
                    // rejects the whole batch, not just that job.
                    if (token != sosPointUid(owner, batch.id, batch.pointUpdate->id, job)) {
                        throw FormatError(kForeignPointBinding);
                    }
                }
            }
            if (batch.id != record.id || batches.size() >= kMaxBatches) throw FormatError(kBatchLimit);
            batches.push_back(std::move(batch));
        } catch (const std::exception&) {
            unreadable.insert(record.id);
        }
    }
    m_state.batchMap = std::move(batches);
    m_state.unreadableBatches = std::move(unreadable);
    if (m_state.closed) co_return;
    // Walks backwards, so the feedback comes from the last batch in load order that has no
    // closure. When all are closed, the existing feedback stays.
    for (auto it = m_state.batchMap.rbegin(); it != m_state.batchMap.rend(); ++it) {
        if (!it->closure) {
            m_state.feedback = batchFeedback(*it);
            break;
        }
    }
}

void SosSenderStore::publish() {
    if (m_state.closed) return;
    m_state.batches = m_state.batchMap;
    std::vector<PendingSos> pending = m_state.work;
    for (const SosBatch& batch : m_state.batchMap) {
        // Equal sizes mean there is no job left to show, so the batch is skipped before the lookup
        // sets are built.
        if (batch.closure || batch.admitted.size() == batch.jobs.size()) continue;
        const std::unordered_set<std::string_view> admitted(batch.admitted.begin(), batch.admitted.end());
        const std::unordered_set<std::string_view> failed(batch.failed.begin(), batch.failed.end());
        for (const PendingSos& job : batch.jobs) {
            if (admitted.contains(job.id)) continue;
            // The failed mark goes on a copy, leaving the stored job alone. With jobs a, b, c,
            // admitted a and failed b, the list gains b marked failed and c as stored.
            PendingSos shown = job;
            if (failed.contains(job.id)) shown.failed = true;
            pending.push_back(std::move(shown));
        }
    }
    m_state.pending = std::move(pending);
    m_state.unreadableCount = m_state.unreadableWork.size() + m_state.unreadableBatches.size();
    if (m_changed) m_changed();
}

std::string SosSenderStore::batchSaved(const SosBatch& batch) const {
    return toJsonText(Value(ValueMap{{Value("owner"), Value(m_host.ownPublicId())}, {Value("batch"), batch.toJson()}}));
}

QCoro::Task<void> SosSenderStore::saveBatch(SosBatch batch, AdmissionCheck check) {
    std::vector<std::pair<std::string, std::string>> upserts{{batch.id, batchSaved(batch)}};
    if (check) {
        auto writing = m_records.commitGuarded(kBatchNamespace, std::move(upserts), {}, std::move(check));
        co_await writing;
    } else {
        auto writing = m_records.commit(kBatchNamespace, std::move(upserts), {});
        co_await writing;
    }
    // Searched after the write because the map may change while this coroutine is suspended. A
    // known batch is replaced in place and keeps its position, a new one goes last.
    const auto found = std::find_if(m_state.batchMap.begin(), m_state.batchMap.end(),
                                    [&](const SosBatch& stored) { return stored.id == batch.id; });
    if (found == m_state.batchMap.end()) {
        m_state.batchMap.push_back(std::move(batch));
    } else {
        *found = std::move(batch);
    }
}

QCoro::Task<void> SosSenderStore::deleteBatches(std::vector<std::string> ids) {
    if (ids.empty()) co_return;
    // Copied before `ids` is moved into the commit, since the cleanup below still needs them.
    const std::set<std::string> gone(ids.begin(), ids.end());
    auto deleting = m_records.commit(kBatchNamespace, {}, std::move(ids));
    co_await deleting;
    std::erase_if(m_state.batchMap, [&](const SosBatch& batch) { return gone.contains(batch.id); });
    // An unreadable record can be deleted by id as well, which lowers the unreadable count at the
    // next publish.
    for (const std::string& id : gone) m_state.unreadableBatches.erase(id);
    forgetFeedback(gone);
}

QCoro::Task<void> SosSenderStore::saveWork(PendingSos work) {
    const std::string data =
        toJsonText(Value(ValueMap{{Value("owner"), Value(m_host.localDeviceId())}, {Value("work"), work.toJson()}}));
    auto writing = m_records.commit(kPendingNamespace, {{work.id, data}}, {});
    co_await writing;
    const auto found = std::find_if(m_state.work.begin(), m_state.work.end(),
                                    [&](const PendingSos& stored) { return stored.id == work.id; });
    if (found == m_state.work.end()) {
        m_state.work.push_back(std::move(work));
    } else {
        *found = std::move(work);
    }
}

bool SosSenderStore::mayGoOn() const { return !m_state.closed && m_state.erasures == 0 && m_host.canCommunicate(); }

bool SosSenderStore::revoked(const PrivateTarget& target) const {
    if (!target.isGroup()) {
        return m_host.contactBlocked(target.id()) || !m_host.hasConversationConsent(target.id());
    }
    // Until groups have started, or while this one is quarantined, the answer is false, so the
    // target is not treated as revoked on group state that is not consulted.
    if (!m_host.groupsStarted() || m_host.groupQuarantined(target.id())) return false;
    const std::optional<SosGroupView> group = m_host.group(target.id());
    if (!group || !group->permitted || !group->accepted || group->declined) return true;
    // A group target is bound to one epoch: chosen at epoch 4, it counts as revoked once the group
    // is at 5.
    if (group->epoch != *target.epoch()) return true;
    // Being a joined member is not enough; at least one other joined, unblocked member must remain
    // to receive anything.
    if (group->selfJoined && group->selfInRoster) return group->otherUnblockedJoined == 0;
    return true;
}

// Groups never qualify. A contact that is not revoked passes at once if neither the caller nor the
// host restricts contacts; otherwise it needs both a verified identity and authorization.
bool SosSenderStore::automaticTargetPermitted(const PrivateTarget& target, bool verifiedOnly) const {
    if (target.isGroup() || revoked(target)) return false;
    if (!verifiedOnly && !m_host.contactsRestricted()) return true;
    return m_host.hasVerifiedIdentity(target.id()) && m_host.isAuthorizedContact(target.id());
}

// Feedback for another batch is left alone, so saving an older batch cannot replace what is on
// display.
void SosSenderStore::refreshFeedback(const SosBatch& batch) {
    if (m_state.feedback && m_state.feedback->batchId == batch.id) m_state.feedback = batchFeedback(batch);
}

void SosSenderStore::forgetFeedback(const std::set<std::string>& ids) {
    if (m_state.feedback && ids.contains(m_state.feedback->batchId)) m_state.feedback.reset();
}

}  // namespace ulvox::sos

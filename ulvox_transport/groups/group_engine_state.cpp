/*
 * Runs mutations one at a time through a chain and turns each into a store transaction. runChange
 * takes a snapshot, lets the mutation work on the live tables, has differences compare them with
 * what was last committed, writes the result and then moves the committed view forward. Unchanged
 * groups and messages are recognised by object identity, so the edit methods must swap in copies
 * and never alter a committed object. A failure up to the commit restores the tables, and
 * markLoaded sets the first committed view after a load.
 */
#include "ulvox_transport/groups/group_engine_state.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

// Every entry a group keeps is keyed by its text "id"; a change that made
// one without fails instead of writing a record under no key.
const std::string* entryId(const GroupEntry& entry) {
    // The returned pointer refers to text inside the entry, so it is good only while that entry is
    // held.
    const std::string* id = entry->get("id").text();
    if (id == nullptr) throw StateError("Group message entry without id");
    return id;
}

std::string encodeEntry(const ValueMap& entry) { return toJsonText(Value(entry)); }

}  // namespace

std::string groupRecordKey(const std::string& groupId) { return "group|" + groupId; }

std::string messageRecordKey(const std::string& groupId, const std::string& messageId) {
    return "message|" + groupId + "|" + messageId;
}

GroupEngineState::GroupEngineState(std::shared_ptr<GroupStore> store, std::function<void()> onChanged)
    : m_store(std::move(store)), m_onChanged(std::move(onChanged)) {}

GroupEngineState::~GroupEngineState() = default;

QCoro::Task<void> GroupEngineState::change(std::function<QCoro::Task<void>()> mutation,
                                           std::function<bool()> canAdmit) {
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure has to live until the operation ends. runChange receives its own copies as
    // parameters.
    auto operation = [this, mutation = std::move(mutation), canAdmit = std::move(canAdmit)]() -> QCoro::Task<void> {
        co_await runChange(mutation, canAdmit);
    };
    // Counted when queued, so a change that later fails or finds the engine closed counts too.
    // Steps from exclusive and close are not counted.
    ++m_changesQueued;
    const auto result = m_chain.run(std::move(operation));
    co_await result;
}

QCoro::Task<void> GroupEngineState::exclusive(std::function<QCoro::Task<void>()> step) {
    auto operation = [this, step = std::move(step)]() -> QCoro::Task<void> {
        // Tested when the step's turn comes, not when it is queued: a step waiting behind close
        // fails here.
        if (m_closed) throw StateError("Group engine closed");
        co_await step();
    };
    const auto result = m_chain.run(std::move(operation));
    co_await result;
}

QCoro::Task<void> GroupEngineState::close() {
    // Closing takes its place in the chain, so changes queued earlier still run and commit.
    auto operation = [this]() -> QCoro::Task<void> {
        m_closed = true;
        co_return;
    };
    const auto result = m_chain.run(std::move(operation));
    co_await result;
}

QCoro::Task<void> GroupEngineState::runChange(std::function<QCoro::Task<void>()> mutation,
                                              std::function<bool()> canAdmit) {
    if (m_closed) throw StateError("Group engine closed");
    // Copies the table but shares the record objects. It also makes inChange true and is what
    // editGroup compares with to tell whether a record still needs a copy.
    m_snapshot = tables.groups;
    // Clears a request left by an earlier change that failed or wrote nothing, so that it cannot
    // loosen this commit.
    m_leavesSync = false;
    tables.queue.beginChange();
    tables.receipts.beginChange();
    tables.seen.beginChange();
    bool wrote = false;
    try {
        co_await mutation();
        // Runs inside the try block because encoding can throw, for example on a message without
        // an id, and that has to roll back as well.
        Diff diff = differences();
        if (!diff.upserts.empty() || !diff.deletes.empty()) {
            if (std::exchange(m_leavesSync, false)) {
                co_await m_store->commitLeavingSync(diff.upserts, diff.deletes, canAdmit);
            } else {
                co_await m_store->commit(diff.upserts, diff.deletes, canAdmit);
            }
            // Reached only when the commit did not throw, so the committed view does not run ahead
            // of the store.
            applyCommitted(diff);
            wrote = true;
        }
    } catch (...) {
        // Only the tables go back. The other public members, such as leaving or authorRateClaims,
        // keep what the mutation did to them.
        tables.groups = std::move(*m_snapshot);
        m_snapshot.reset();
        tables.queue.rollBack();
        tables.receipts.rollBack();
        tables.seen.rollBack();
        throw;
    }
    m_snapshot.reset();
    tables.queue.endChange();
    tables.receipts.endChange();
    tables.seen.endChange();
    // After the snapshot is gone: what was committed stays committed even
    // when the listener fails.
    if (wrote && m_onChanged) m_onChanged();
}

std::shared_ptr<const ValueMap> GroupEngineState::packetBody(const GroupEntry& entry) {
    if (!entry) return nullptr;
    const auto found = m_bodies.find(entry.get());
    // The cache is keyed by address, and a new entry can be allocated where a freed one was. The
    // weak pointer has to lead to this very entry before the cached body counts.
    if (found != m_bodies.end() && found->second.first.lock() == entry) return found->second.second;
    // Forget entries that are gone before the table outgrows the queue.
    if (m_bodies.size() > 2 * (tables.queue.size() + tables.receipts.size()) + 64) {
        std::erase_if(m_bodies, [](const auto& item) { return item.second.first.expired(); });
    }
    std::shared_ptr<const ValueMap> body;
    const auto* packet = entry->get("packet").map();
    const auto* text = packet == nullptr ? nullptr : packet->get("body").text();
    if (text != nullptr) {
        try {
            Value value = parseJson(*text);
            if (auto* map = value.map()) body = std::make_shared<const ValueMap>(std::move(*map));
        } catch (const Error&) {
        }
    }
    // A null body is stored too, so a packet that does not read is parsed once per entry object.
    // The weak pointer keeps the cache from holding the entry alive.
    m_bodies[entry.get()] = {entry, body};
    return body;
}

// Drops a text equal to the committed one, so a record that was copied but not really altered
// causes no write. The encoding is counted either way.
void GroupEngineState::offer(Diff& diff, const std::string& key, std::string text) {
    ++m_lastEncodings;
    const auto committed = m_committedRecords.find(key);
    if (committed != m_committedRecords.end() && committed->second == text) return;
    diff.upserts.emplace_back(key, std::move(text));
}

void GroupEngineState::messageDifferences(Diff& diff, const std::string& groupId,
                                          const std::vector<GroupEntryMap>& entries,
                                          const std::vector<GroupEntryMap>* before) {
    // A group with no committed record is compared with an empty list, which offers all its
    // messages.
    static const std::vector<GroupEntryMap> kNone;
    const std::vector<GroupEntryMap>& committed = before != nullptr ? *before : kNone;
    // Entries keep their order: a change edits in place (a copy with the
    // same id), removes anywhere and appends. A walk of both lists pairs
    // them; what does not pair is written when new or changed, and removed
    // from the store when its id is nowhere among the entries now. A wrong
    // pairing only costs an encoding, which the comparison with the
    // committed text then drops.
    std::vector<const GroupEntryMap*> unpaired;
    std::size_t i = 0;
    std::size_t j = 0;
    // With a, b, c committed and b, c, d now, a does not match b but the next committed entry
    // does, so a is set aside. Then b and c pair, d is offered by the loop after this one, and a
    // is deleted because its id is gone.
    while (i < committed.size() && j < entries.size()) {
        const GroupEntryMap& old = committed[i];
        const GroupEntryMap& now = entries[j];
        if (old == now) {
            ++i;
            ++j;
        } else if (*entryId(old) == *entryId(now)) {
            offer(diff, messageRecordKey(groupId, *entryId(now)), encodeEntry(*now));
            ++i;
            ++j;
        } else if (i + 1 < committed.size() &&
                   (committed[i + 1] == now || *entryId(committed[i + 1]) == *entryId(now))) {
            unpaired.push_back(&old);
            ++i;
        } else {
            // The look-ahead covers one removed entry. With a, b, c committed and only c now, c is
            // offered here and a, b, c all end up unpaired; offer drops c's unchanged text and the
            // id check below keeps c from being deleted.
            offer(diff, messageRecordKey(groupId, *entryId(now)), encodeEntry(*now));
            ++j;
        }
    }
    for (; j < entries.size(); ++j) {
        offer(diff, messageRecordKey(groupId, *entryId(entries[j])), encodeEntry(*entries[j]));
    }
    for (; i < committed.size(); ++i) unpaired.push_back(&committed[i]);
    if (unpaired.empty()) return;
    // The oldest entry trimmed for a new one is the usual case: a scan
    // answers a few ids sooner than a set of all of them.
    constexpr std::size_t kScannedIds = 4;
    // The views point into the ids of entries, which stay in place for the whole call.
    std::unordered_set<std::string_view> present;
    if (unpaired.size() > kScannedIds) {
        present.reserve(entries.size());
        for (const auto& entry : entries) present.insert(*entryId(entry));
    }
    const auto held = [&](const std::string& messageId) {
        if (unpaired.size() > kScannedIds) return present.contains(messageId);
        // Ids of one author differ in their last characters.
        return std::any_of(entries.begin(), entries.end(), [&messageId](const GroupEntryMap& entry) {
            const std::string& id = *entryId(entry);
            // The size and last character are compared first because they are cheap; the empty
            // test guards back(), and equal sizes make it cover both strings.
            return id.size() == messageId.size() && (id.empty() || id.back() == messageId.back()) && id == messageId;
        });
    };
    for (const GroupEntryMap* gone : unpaired) {
        const std::string& messageId = *entryId(*gone);
        if (!held(messageId)) diff.deletes.push_back(messageRecordKey(groupId, messageId));
    }
}

GroupEngineState::Diff GroupEngineState::differences() {
    Diff diff;
    m_lastEncodings = 0;
    for (const auto& [id, record] : tables.groups) {
        const GroupRecord* committed = m_committedGroups.find(id);
        // The very committed object: its record and entries are in the store.
        if (committed != nullptr && *committed == record) continue;
        offer(diff, groupRecordKey(id), toJsonText(Value(record->toJson(false))));
        messageDifferences(diff, id, record->messages, committed != nullptr ? &(*committed)->messages : nullptr);
    }
    for (const auto& [id, record] : m_committedGroups) {
        if (tables.groups.contains(id)) continue;
        diff.deletes.push_back(groupRecordKey(id));
        // The message keys come from the committed record, since the live table no longer has the
        // group.
        for (const auto& entry : record->messages) diff.deletes.push_back(messageRecordKey(id, *entryId(entry)));
    }
    const auto entryDifferences = [this, &diff](const auto& table, const std::string& prefix) {
        table.forEachDifference([this, &diff, &prefix](const std::string& key, const GroupEntry* entry) {
            if (entry == nullptr) {
                diff.deletes.push_back(prefix + key);
            } else {
                offer(diff, prefix + key, encodeEntry(**entry));
            }
        });
    };
    entryDifferences(tables.queue, "queue|");
    entryDifferences(tables.receipts, "receipt|");
    tables.seen.forEachDifference([this, &diff](const std::string& key, const std::int64_t* expiry) {
        if (expiry == nullptr) {
            diff.deletes.push_back("seen|" + key);
        } else {
            offer(diff, "seen|" + key, std::to_string(*expiry));
        }
    });
    // A key both removed and produced (an entry moved between groups never
    // is; a group removed and made again in one change is) stays.
    if (!diff.deletes.empty() && !diff.upserts.empty()) {
        std::set<std::string> written;
        for (const auto& [key, text] : diff.upserts) written.insert(key);
        std::erase_if(diff.deletes, [&written](const std::string& key) { return written.contains(key); });
    }
    return diff;
}

void GroupEngineState::applyCommitted(const Diff& diff) {
    for (const auto& key : diff.deletes) m_committedRecords.erase(key);
    for (const auto& [key, text] : diff.upserts) m_committedRecords[key] = text;
    // Sharing the record objects with the live table is what lets differences skip a group by
    // comparing pointers next time.
    m_committedGroups = tables.groups;
    tables.queue.markCommitted();
    tables.receipts.markCommitted();
    tables.seen.markCommitted();
}

// Call this once the tables are filled from the same records. The stored texts are kept as they
// came, and an untouched group is not encoded again because its object now counts as committed.
void GroupEngineState::markLoaded(const GroupRecordList& records) {
    m_committedRecords.clear();
    for (const auto& [key, text] : records) m_committedRecords[key] = text;
    m_committedGroups = tables.groups;
    tables.queue.markCommitted();
    tables.receipts.markCommitted();
    tables.seen.markCommitted();
}

PrivateGroup* GroupEngineState::editGroup(const std::string& id) {
    GroupRecord* live = tables.groups.find(id);
    if (live == nullptr) return nullptr;
    // A record this change made or copied already is its own.
    const GroupRecord* before = m_snapshot ? m_snapshot->find(id) : nullptr;
    // True for a group installed in this change, for one already copied in it, and outside a
    // change. A second call in one change therefore returns the first call's copy.
    if (before == nullptr || *before != *live) return const_cast<PrivateGroup*>(live->get());
    // The snapshot and the committed table share this object. Editing it in place would spoil the
    // rollback, and differences would see the same pointer and write nothing.
    auto copy = std::make_shared<PrivateGroup>(**live);
    PrivateGroup* editable = copy.get();
    *live = std::move(copy);
    return editable;
}

ValueMap& GroupEngineState::editMessage(PrivateGroup& group, const GroupEntry& entry) {
    for (auto& held : group.messages) {
        // Matches the object, not the id: an entry already replaced by an earlier edit is no
        // longer found, and the call throws.
        if (held != entry) continue;
        // Copied before held is replaced, because entry may be a reference to held itself.
        auto copy = std::make_shared<ValueMap>(*entry);
        ValueMap& editable = *copy;
        held = std::move(copy);
        return editable;
    }
    throw StateError("Group message entry not held");
}

void GroupEngineState::installGroup(std::shared_ptr<PrivateGroup> group) {
    // Read first, because the move below empties the pointer.
    const std::string id = group->id();
    tables.groups.assign(id, std::move(group));
}

void GroupEngineState::dropGroup(const std::string& id) {
    tables.groups.erase(id);
    const Value group(id);
    tables.queue.eraseIf([&group](const auto& item) { return item.second->get("group") == group; });
    // A receipt names its group only inside the packet body, so one whose body does not read stays
    // in the table.
    tables.receipts.eraseIf([this, &group](const auto& item) {
        const auto body = packetBody(item.second);
        return body && body->get("group") == group;
    });
    // The colon keeps group g1 from also dropping the seen records of g10.
    const std::string prefix = id + ":";
    tables.seen.eraseIf([&prefix](const auto& item) { return item.first.starts_with(prefix); });
}

std::size_t GroupEngineState::heldGroups() const {
    return static_cast<std::size_t>(std::count_if(tables.groups.begin(), tables.groups.end(),
                                                  [](const auto& item) { return !item.second->pendingInvitation(); }));
}

}  // namespace ulvox

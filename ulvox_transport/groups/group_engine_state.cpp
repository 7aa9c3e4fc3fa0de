#include "ulvox_transport/groups/group_engine_state.h"

#include <set>
#include <string_view>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

// Every entry a group keeps is keyed by its text "id"; a change that made
// one without fails instead of writing a record under no key.
const std::string* entryId(const GroupEntry& entry) {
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
    auto operation = [this, mutation = std::move(mutation), canAdmit = std::move(canAdmit)]() -> QCoro::Task<void> {
        co_await runChange(mutation, canAdmit);
    };
    ++m_changesQueued;
    const auto result = m_chain.run(std::move(operation));
    co_await result;
}

QCoro::Task<void> GroupEngineState::exclusive(std::function<QCoro::Task<void>()> step) {
    auto operation = [this, step = std::move(step)]() -> QCoro::Task<void> {
        if (m_closed) throw StateError("Group engine closed");
        co_await step();
    };
    const auto result = m_chain.run(std::move(operation));
    co_await result;
}

QCoro::Task<void> GroupEngineState::close() {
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
    m_snapshot = tables;
    bool wrote = false;
    try {
        co_await mutation();
        Diff diff = differences();
        if (!diff.upserts.empty() || !diff.deletes.empty()) {
            co_await m_store->commit(diff.upserts, diff.deletes, canAdmit);
            applyCommitted(diff);
            wrote = true;
        }
    } catch (...) {
        tables = std::move(*m_snapshot);
        m_snapshot.reset();
        throw;
    }
    m_snapshot.reset();
    // After the snapshot is gone: what was committed stays committed even
    // when the listener fails.
    if (wrote && m_onChanged) m_onChanged();
}

std::shared_ptr<const ValueMap> GroupEngineState::packetBody(const GroupEntry& entry) {
    if (!entry) return nullptr;
    const auto found = m_bodies.find(entry.get());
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
    m_bodies[entry.get()] = {entry, body};
    return body;
}

void GroupEngineState::offer(Diff& diff, const std::string& key, std::string text) {
    ++m_lastEncodings;
    const auto committed = m_committedRecords.find(key);
    if (committed != m_committedRecords.end() && committed->second == text) return;
    diff.upserts.emplace_back(key, std::move(text));
}

GroupEngineState::Diff GroupEngineState::differences() {
    Diff diff;
    m_lastEncodings = 0;
    for (const auto& [id, record] : tables.groups) {
        const GroupRecord* committed = m_committed.groups.find(id);
        // The very committed object: its record and entries are in the store.
        if (committed != nullptr && *committed == record) continue;
        offer(diff, groupRecordKey(id), toJsonText(Value(record->toJson(false))));
        const auto& entries = record->messages;
        const std::vector<GroupEntryMap>* before = committed != nullptr ? &(*committed)->messages : nullptr;
        // Entries at their committed place are unchanged when they are the
        // committed objects, and keep their ids when a copy replaced them.
        bool aligned = before != nullptr && before->size() == entries.size();
        for (std::size_t i = 0; aligned && i < entries.size(); ++i) {
            if (entries[i] != (*before)[i] && *entryId(entries[i]) != *entryId((*before)[i])) aligned = false;
        }
        if (aligned) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i] != (*before)[i]) {
                    offer(diff, messageRecordKey(id, *entryId(entries[i])), encodeEntry(*entries[i]));
                }
            }
            continue;
        }
        std::map<std::string_view, const GroupEntryMap*> committedById;
        if (before != nullptr) {
            for (const auto& entry : *before) committedById.emplace(*entryId(entry), &entry);
        }
        std::set<std::string_view> present;
        for (const auto& entry : entries) {
            const std::string& messageId = *entryId(entry);
            present.insert(messageId);
            const auto found = committedById.find(messageId);
            if (found != committedById.end() && *found->second == entry) continue;
            offer(diff, messageRecordKey(id, messageId), encodeEntry(*entry));
        }
        for (const auto& [messageId, entry] : committedById) {
            if (!present.contains(messageId)) diff.deletes.push_back(messageRecordKey(id, std::string(messageId)));
        }
    }
    for (const auto& [id, record] : m_committed.groups) {
        if (tables.groups.contains(id)) continue;
        diff.deletes.push_back(groupRecordKey(id));
        for (const auto& entry : record->messages) diff.deletes.push_back(messageRecordKey(id, *entryId(entry)));
    }
    const auto compareEntries = [this, &diff](const MeshOrderedMap<std::string, GroupEntry>& live,
                                              const MeshOrderedMap<std::string, GroupEntry>& committed,
                                              const std::string& prefix) {
        for (const auto& [key, entry] : live) {
            const GroupEntry* before = committed.find(key);
            if (before != nullptr && *before == entry) continue;
            offer(diff, prefix + key, encodeEntry(*entry));
        }
        for (const auto& [key, entry] : committed) {
            if (!live.contains(key)) diff.deletes.push_back(prefix + key);
        }
    };
    compareEntries(tables.queue, m_committed.queue, "queue|");
    compareEntries(tables.receipts, m_committed.receipts, "receipt|");
    for (const auto& [key, expiry] : tables.seen) {
        const std::int64_t* before = m_committed.seen.find(key);
        if (before != nullptr && *before == expiry) continue;
        offer(diff, "seen|" + key, std::to_string(expiry));
    }
    for (const auto& [key, expiry] : m_committed.seen) {
        if (!tables.seen.contains(key)) diff.deletes.push_back("seen|" + key);
    }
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
    m_committed = tables;
}

void GroupEngineState::markLoaded(const GroupRecordList& records) {
    m_committedRecords.clear();
    for (const auto& [key, text] : records) m_committedRecords[key] = text;
    m_committed = tables;
}

PrivateGroup* GroupEngineState::editGroup(const std::string& id) {
    GroupRecord* live = tables.groups.find(id);
    if (live == nullptr) return nullptr;
    // A record this change made or copied already is its own.
    const GroupRecord* before = m_snapshot ? m_snapshot->groups.find(id) : nullptr;
    if (before == nullptr || *before != *live) return const_cast<PrivateGroup*>(live->get());
    auto copy = std::make_shared<PrivateGroup>(**live);
    PrivateGroup* editable = copy.get();
    *live = std::move(copy);
    return editable;
}

ValueMap& GroupEngineState::editMessage(PrivateGroup& group, const GroupEntry& entry) {
    for (auto& held : group.messages) {
        if (held != entry) continue;
        auto copy = std::make_shared<ValueMap>(*entry);
        ValueMap& editable = *copy;
        held = std::move(copy);
        return editable;
    }
    throw StateError("Group message entry not held");
}

void GroupEngineState::installGroup(std::shared_ptr<PrivateGroup> group) {
    const std::string id = group->id();
    tables.groups.assign(id, std::move(group));
}

}  // namespace ulvox

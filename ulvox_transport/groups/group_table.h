// GroupTable: one of the group engine's keyed tables (queue, receipts, seen
// parcels) in insertion order, which keeps what changed since its last
// commit. The tables hold thousands of entries while a change touches a
// few, so a change neither copies a table to roll it back nor walks it to
// find what to write: every edit is journalled, a failed change is undone
// from the journal, and the differences are the touched keys whose value is
// no longer the committed one.
//
// Values are compared with ==: shared entries by identity, numbers by value.
// Assigning to a key already present keeps its place; erasing and inserting
// again moves it to the end; a rollback puts every entry back at its place.
//
// A table whose entries expire (Expiry::of gives an entry's expiry, none
// for one that never does) keeps a time before which none does, so the
// purge that runs at the start of most changes walks it only when an entry
// may be due.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulvox {

// Entries that never expire.
struct GroupNoExpiry {
    template <typename Value>
    static std::optional<std::int64_t> of(const Value&) {
        return std::nullopt;
    }
};

template <typename Value, typename Expiry = GroupNoExpiry>
class GroupTable {
public:
    using Entry = std::pair<const std::string, Value>;
    using Entries = std::list<Entry>;
    using const_iterator = typename Entries::const_iterator;

    GroupTable() = default;
    GroupTable(const GroupTable&) = delete;
    GroupTable& operator=(const GroupTable&) = delete;
    GroupTable(GroupTable&&) noexcept = default;
    GroupTable& operator=(GroupTable&&) noexcept = default;

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

    bool contains(std::string_view key) const { return m_index.find(key) != m_index.end(); }
    const Value* find(std::string_view key) const {
        const auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &found->second->second;
    }

    // Sets the value; a new key goes to the end.
    void assign(const std::string& key, Value value) {
        const auto found = m_index.find(std::string_view(key));
        if (found != m_index.end()) {
            Value& held = found->second->second;
            touch(key, held);
            if (m_journalling) m_undo.push_back({Undo::replaced, key, held, std::nullopt});
            held = std::move(value);
            lowerFloor(held);
            return;
        }
        touch(key, std::nullopt);
        if (m_journalling) m_undo.push_back({Undo::inserted, key, std::nullopt, std::nullopt});
        place(m_entries.end(), key, std::move(value));
    }

    bool erase(std::string_view key) {
        const auto found = m_index.find(key);
        if (found == m_index.end()) return false;
        remove(found->second);
        return true;
    }
    // Removes the oldest entry.
    void popFront() {
        if (!m_entries.empty()) remove(m_entries.begin());
    }
    template <typename Predicate>
    std::size_t eraseIf(Predicate predicate) {
        std::size_t count = 0;
        for (auto entry = m_entries.begin(); entry != m_entries.end();) {
            if (predicate(std::as_const(*entry))) {
                entry = remove(entry);
                ++count;
            } else {
                ++entry;
            }
        }
        return count;
    }
    void clear() {
        while (!m_entries.empty()) remove(m_entries.begin());
    }
    // Removes every entry whose expiry is at or before now.
    std::size_t eraseExpired(std::int64_t nowMs) {
        if (nowMs < m_floor) return 0;
        std::int64_t floor = std::numeric_limits<std::int64_t>::max();
        const std::size_t count = eraseIf([nowMs, &floor](const Entry& entry) {
            const auto expires = Expiry::of(entry.second);
            if (!expires) return false;
            if (*expires <= nowMs) return true;
            floor = std::min(floor, *expires);
            return false;
        });
        m_floor = floor;
        return count;
    }

    // From here on every edit is journalled, until commit or rollBack.
    void beginChange() {
        m_journalling = true;
        m_undo.clear();
        m_floorBefore = m_floor;
    }
    // Undoes every edit since beginChange, putting each entry back where it
    // was, in reverse order: when an erase is undone, the entry that
    // followed it is back at its place.
    void rollBack() {
        m_journalling = false;
        for (auto undo = m_undo.rbegin(); undo != m_undo.rend(); ++undo) {
            switch (undo->kind) {
                case Undo::inserted:
                    unplace(m_index.find(std::string_view(undo->key))->second);
                    break;
                case Undo::replaced:
                    m_index.find(std::string_view(undo->key))->second->second = std::move(*undo->before);
                    break;
                case Undo::erased: {
                    auto position = m_entries.end();
                    if (undo->next) position = m_index.find(std::string_view(*undo->next))->second;
                    place(position, undo->key, std::move(*undo->before));
                    break;
                }
            }
        }
        m_undo.clear();
        m_floor = m_floorBefore;
    }
    // Ends the journal of the change without undoing it.
    void endChange() {
        m_journalling = false;
        m_undo.clear();
    }

    // Each key whose value differs from its committed one: the value, or
    // null when the key is gone.
    void forEachDifference(const std::function<void(const std::string&, const Value*)>& visit) const {
        for (const auto& [key, committed] : m_touched) {
            const Value* now = find(key);
            if (now == nullptr && !committed) continue;
            if (now != nullptr && committed && *now == *committed) continue;
            visit(key, now);
        }
    }
    // The value as last committed; null when the key was not there.
    const Value* committed(std::string_view key) const {
        const auto touched = m_touched.find(key);
        if (touched == m_touched.end()) return find(key);
        return touched->second ? &*touched->second : nullptr;
    }
    // Takes the table as it is now as committed.
    void markCommitted() { m_touched.clear(); }

private:
    struct Undo {
        enum Kind { inserted, replaced, erased } kind;
        std::string key;
        std::optional<Value> before;
        // The key that followed an erased entry; none at the end.
        std::optional<std::string> next;
    };

    // Remembers the committed value the first time a key changes.
    void touch(const std::string& key, std::optional<Value> before) {
        if (m_touched.find(std::string_view(key)) == m_touched.end()) m_touched.emplace(key, std::move(before));
    }
    void place(const_iterator position, const std::string& key, Value value) {
        const auto placed = m_entries.emplace(position, key, std::move(value));
        m_index.emplace(key, placed);
        lowerFloor(placed->second);
    }
    void lowerFloor(const Value& value) {
        if (const auto expires = Expiry::of(value)) m_floor = std::min(m_floor, *expires);
    }
    typename Entries::iterator unplace(typename Entries::iterator entry) {
        m_index.erase(m_index.find(std::string_view(entry->first)));
        return m_entries.erase(entry);
    }
    typename Entries::iterator remove(typename Entries::iterator entry) {
        touch(entry->first, entry->second);
        if (m_journalling) {
            const auto following = std::next(entry);
            std::optional<std::string> next;
            if (following != m_entries.end()) next = following->first;
            m_undo.push_back({Undo::erased, entry->first, entry->second, std::move(next)});
        }
        return unplace(entry);
    }

    Entries m_entries;
    std::map<std::string, typename Entries::iterator, std::less<>> m_index;
    std::map<std::string, std::optional<Value>, std::less<>> m_touched;
    std::vector<Undo> m_undo;
    bool m_journalling = false;
    // No entry expires before it.
    std::int64_t m_floor = std::numeric_limits<std::int64_t>::max();
    std::int64_t m_floorBefore = std::numeric_limits<std::int64_t>::max();
};

}  // namespace ulvox

// MeshOrderedMap: a map that remembers insertion order, so the router's
// tables can drop their oldest entries first. Assigning to a key already
// present keeps its place; erasing and inserting again moves it to the end.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <utility>

namespace ulvox {

template <typename Key, typename Value, typename Compare = std::less<>>
class MeshOrderedMap {
public:
    using Entry = std::pair<const Key, Value>;
    using Entries = std::list<Entry>;
    using iterator = typename Entries::iterator;
    using const_iterator = typename Entries::const_iterator;

    MeshOrderedMap() = default;
    MeshOrderedMap(const MeshOrderedMap& other) { *this = other; }
    MeshOrderedMap& operator=(const MeshOrderedMap& other) {
        if (this == &other) return *this;
        clear();
        for (const auto& [key, value] : other) assign(key, value);
        return *this;
    }
    MeshOrderedMap(MeshOrderedMap&&) noexcept = default;
    MeshOrderedMap& operator=(MeshOrderedMap&&) noexcept = default;

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }

    template <typename K>
    bool contains(const K& key) const {
        return m_index.find(key) != m_index.end();
    }
    template <typename K>
    Value* find(const K& key) {
        const auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &found->second->second;
    }
    template <typename K>
    const Value* find(const K& key) const {
        const auto found = m_index.find(key);
        return found == m_index.end() ? nullptr : &found->second->second;
    }

    // The entry of the key, or end() when absent.
    template <typename K>
    iterator locate(const K& key) {
        const auto found = m_index.find(key);
        return found == m_index.end() ? m_entries.end() : found->second;
    }

    // Sets the value; a new key goes to the end.
    Value& assign(const Key& key, Value value) {
        if (auto* existing = find(key)) {
            *existing = std::move(value);
            return *existing;
        }
        m_entries.emplace_back(key, std::move(value));
        const auto last = std::prev(m_entries.end());
        m_index.emplace(key, last);
        return last->second;
    }
    // The value of the key, inserted default-constructed at the end when absent.
    Value& at(const Key& key) {
        if (auto* existing = find(key)) return *existing;
        return assign(key, Value{});
    }

    template <typename K>
    bool erase(const K& key) {
        const auto found = m_index.find(key);
        if (found == m_index.end()) return false;
        m_entries.erase(found->second);
        m_index.erase(found);
        return true;
    }
    iterator erase(iterator position) {
        m_index.erase(position->first);
        return m_entries.erase(position);
    }
    // Removes the oldest entry.
    void popFront() {
        if (!m_entries.empty()) erase(m_entries.begin());
    }
    template <typename Predicate>
    std::size_t eraseIf(Predicate predicate) {
        std::size_t count = 0;
        for (auto entry = m_entries.begin(); entry != m_entries.end();) {
            if (predicate(*entry)) {
                entry = erase(entry);
                ++count;
            } else {
                ++entry;
            }
        }
        return count;
    }
    void clear() {
        m_entries.clear();
        m_index.clear();
    }

private:
    Entries m_entries;
    std::map<Key, iterator, Compare> m_index;
};

}  // namespace ulvox

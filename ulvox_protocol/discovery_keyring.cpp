/*
 * Keeps the current key pair and the retired ones together in one list, where the current pair is
 * the entry whose key is m_current. rotate retires the old pair, enters a fresh one and prunes the
 * list, while the lookups find pairs by alias and judge their age by the same injected clock.
 * stored and storedKeys write that list as two parallel halves, joined again by position in
 * restore. A restored keyring holds retired pairs only, so rotate must run before current gives a
 * key.
 */
#include "ulvox_protocol/discovery_keyring.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/iso_time.h"

namespace ulvox {

DiscoveryKeyring::DiscoveryKeyring(ProtocolClockFunction now) : m_now(std::move(now)) {}

const DiscoveryKeyring::Entry* DiscoveryKeyring::find(std::string_view alias) const {
    const auto found = std::ranges::find(m_entries, alias, &Entry::alias);
    return found == m_entries.end() ? nullptr : &*found;
}

void DiscoveryKeyring::put(Entry entry) {
    // A pair entered again keeps its place in the order.
    const auto found = std::ranges::find(m_entries, entry.alias, &Entry::alias);
    if (found != m_entries.end()) {
        *found = std::move(entry);
    } else {
        m_entries.push_back(std::move(entry));
    }
}

namespace {

SecretPath keyPlace(std::size_t index) { return {"keys", std::to_string(index), "key"}; }

}  // namespace

DiscoveryKeyring DiscoveryKeyring::restore(const ValueMap& stored, ProtocolClockFunction now) {
    return restore(stored, {}, std::move(now));
}

DiscoveryKeyring DiscoveryKeyring::restore(const ValueMap& stored, const SecretMembers& keys,
                                           ProtocolClockFunction now) {
    DiscoveryKeyring keyring(std::move(now));
    // One reading of the clock serves the whole restore, so the pairs without a readable
    // retirement all get the same retirement time.
    const ProtocolTime restoredAt = keyring.m_now();
    if (const auto* generation = stored.get("generation").integer()) keyring.m_generation = *generation;
    const Value& entries = stored.get("keys");
    if (entries.isNull()) return keyring;
    std::size_t index = 0;
    for (const auto& item : entries.asList()) {
        // The index advances for skipped entries too, because the places count positions in the
        // stored list. If entry 1 of three has expired, entry 2 must still look up "keys" > "2" >
        // "key".
        const SecretMember* secret = findSecret(keys, keyPlace(index++));
        const ValueMap& entry = item.asMap();
        const auto* createdText = entry.get("created").text();
        const auto* retiredText = entry.get("retired").text();
        const auto created = createdText != nullptr ? parseIsoTime(*createdText) : std::nullopt;
        const ProtocolTime retired =
            (retiredText != nullptr ? parseIsoTime(*retiredText) : std::nullopt).value_or(restoredAt);
        // An age of exactly 86490 seconds is still kept. This test comes before the key is
        // restored, so a bad key in an expired entry does no harm.
        if (!created || restoredAt - retired > kRetention) continue;
        auto key = std::make_shared<const MeshIdentity>(
            MeshIdentity::restore(secret != nullptr ? secret->view() : std::string_view(entry.get("key").asText())));
        std::string alias = key->id();
        keyring.put({std::move(alias), std::move(key), *created, retired});
    }
    return keyring;
}

bool DiscoveryKeyring::rotate(bool force, const std::function<void()>& onRotated) {
    // m_current and m_rotated are set together, so testing m_current first keeps an empty
    // m_rotated from being read. At 899 seconds an unforced call returns false; at 900 it rotates.
    if (!force && m_current && m_now() - *m_rotated < kRotationInterval) return false;
    // The pair is made before any member changes, so a failure here leaves the old pair current
    // and the generation as it was.
    auto fresh = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    const ProtocolTime now = m_now();

    if (m_current) {
        for (auto& entry : m_entries) {
            if (entry.key == m_current) entry.retired = now;
        }
    }
    m_current = fresh;
    ++m_generation;
    m_rotated = now;
    put({fresh->id(), fresh, now, std::nullopt});

    // Expired pairs go first, so that the cap below drops usable pairs only when more than 100
    // remain.
    std::erase_if(m_entries, [&](const Entry& entry) {
        return entry.key != m_current && entry.retired && now - *entry.retired > kRetention;
    });
    while (m_entries.size() > kMaxPairs) {
        // The list is in order of entry, so the first pair that isn't current is the one entered
        // earliest. With more than 100 entries there is always such a pair, and erase never gets
        // the end iterator.
        const auto oldest =
            std::ranges::find_if(m_entries, [&](const Entry& entry) { return entry.key != m_current; });
        m_entries.erase(oldest);
    }

    if (onRotated) onRotated();
    return true;
}

std::vector<DiscoveryKeyring::SnapshotEntry> DiscoveryKeyring::snapshot() const {
    std::vector<SnapshotEntry> entries;
    entries.reserve(m_entries.size());
    for (const auto& entry : m_entries) entries.push_back({entry.created, entry.key, entry.retired});
    return entries;
}

ValueMap DiscoveryKeyring::stored() const {
    ValueList keys;
    keys.reserve(m_entries.size());
    for (const auto& entry : m_entries) {
        keys.emplace_back(ValueMap{
            {"key", Value()},
            {"created", isoTimeText(entry.created)},
            {"retired", entry.retired ? Value(isoTimeText(*entry.retired)) : Value()},
        });
    }
    return ValueMap{{"generation", m_generation}, {"keys", std::move(keys)}};
}

// Walks the list in the same order as stored(), so index n here is entry n there. Take both
// without a rotation between them, since pruning shifts the positions and would match keys to the
// wrong entries.
SecretMembers DiscoveryKeyring::storedKeys() const {
    SecretMembers keys;
    keys.reserve(m_entries.size());
    for (std::size_t index = 0; index < m_entries.size(); ++index) {
        keys.emplace_back(keyPlace(index), m_entries[index].key->exportSecretBytes());
    }
    return keys;
}

DiscoveryKeyring::Key DiscoveryKeyring::recipient(std::string_view alias) const {
    const Entry* entry = find(alias);
    if (entry == nullptr) return nullptr;
    // Pairs are dropped only during a rotation, so an expired one can still be in the list and its
    // age has to be checked here. owns makes no such check and stays true until the drop.
    if (entry->retired && m_now() - *entry->retired > kRetention) return nullptr;
    return entry->key;
}

std::vector<DiscoveryKeyring::Key> DiscoveryKeyring::recentlyRetired() const {
    const ProtocolTime now = m_now();
    std::vector<const Entry*> recent;
    for (const auto& entry : m_entries) {
        if (!entry.retired) continue;
        const Duration age = now - *entry.retired;
        // A negative age, from a retirement later than the clock's present time, is left out.
        if (age >= Duration::zero() && age <= kRecentlyRetired) recent.push_back(&entry);
    }
    std::ranges::stable_sort(recent, [](const Entry* a, const Entry* b) { return *a->retired > *b->retired; });
    std::vector<Key> keys;
    keys.reserve(recent.size());
    for (const Entry* entry : recent) keys.push_back(entry->key);
    return keys;
}

bool DiscoveryKeyring::owns(std::string_view alias) const { return find(alias) != nullptr; }

}  // namespace ulvox

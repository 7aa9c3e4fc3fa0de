// DiscoveryKeyring: the short-lived key pairs behind the aliases a device
// announces instead of its durable identity. A new pair becomes current at
// every start and about every 15 minutes; a retired pair is kept for 24 hours
// and 90 seconds so that traffic sealed to an old alias still opens; at most
// 100 pairs are kept. Rotations are counted in a generation number that
// peers use to tell a newer alias binding from an older one. An alias is the
// public identifier of its pair (MeshIdentity::id), so it can sign and can
// receive sealed payloads. The keyring holds no timer: its owner calls
// rotate, and persists what stored() and storedKeys() give after a rotation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/secret_json.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class DiscoveryKeyring {
public:
    using Duration = std::chrono::microseconds;
    using Key = std::shared_ptr<const MeshIdentity>;

    static constexpr Duration kRotationInterval = std::chrono::seconds(900);
    // How long a retired pair still receives: 24 hours and 90 seconds.
    static constexpr Duration kRetention = std::chrono::seconds(86490);
    static constexpr Duration kRecentlyRetired = std::chrono::seconds(90);
    static constexpr std::size_t kMaxPairs = 100;

    struct SnapshotEntry {
        ProtocolTime created;
        Key key;
        std::optional<ProtocolTime> retired;
    };

    // Empty, generation 0, no current pair until the first rotation.
    explicit DiscoveryKeyring(ProtocolClockFunction now);

    // Reads the stored "discovery" object ("generation" and "keys"). Entries
    // without a readable creation time or retired more than 24 hours and 90
    // seconds ago are skipped; an unreadable retirement counts as now. An
    // entry whose "key" is not a text (TypeError) or does not restore (the
    // errors of MeshIdentity::restore) fails the whole restore. The restored
    // keyring has no current pair: the pair current when the state was
    // written counts as retired now.
    static DiscoveryKeyring restore(const ValueMap& stored, ProtocolClockFunction now);
    // The same, with the "key" of an entry taken from `keys` (the places
    // storedKeys() gives) wherever they hold one.
    static DiscoveryKeyring restore(const ValueMap& stored, const SecretMembers& keys, ProtocolClockFunction now);

    // Makes a new pair current unless force is false, a pair is current and
    // it is less than 900 seconds old; returns whether it did. After a
    // rotation onRotated runs; its failure is this call's failure, but the
    // new pair stays current. A rotation's changes are complete before
    // onRotated runs, so a rotation started from it sees them.
    bool rotate(bool force = false, const std::function<void()>& onRotated = {});

    // Every retained pair in the order they were made, the current one last.
    std::vector<SnapshotEntry> snapshot() const;
    // The stored form: {"generation", "keys": [{"key", "created",
    // "retired"}]}, "retired" null for the current pair. "key" is null here:
    // it holds the pair's private keys, and storedKeys() gives it.
    ValueMap stored() const;
    // The "key" of every entry of stored(), the pair's exported secret text,
    // at "keys" > n > "key" in wiped memory. The owner keeps these only in the
    // secure key store.
    SecretMembers storedKeys() const;

    // The pair of an alias that is current or retired at most 24 hours and
    // 90 seconds ago; null otherwise, even before the pair is dropped.
    Key recipient(std::string_view alias) const;
    // Pairs retired 0 to 90 seconds ago, the most recently retired first.
    std::vector<Key> recentlyRetired() const;
    // Whether the alias is a retained pair, current or retired.
    bool owns(std::string_view alias) const;

    // Null before the first rotation.
    Key current() const { return m_current; }
    std::int64_t generation() const { return m_generation; }

private:
    struct Entry {
        std::string alias;
        Key key;
        ProtocolTime created;
        std::optional<ProtocolTime> retired;
    };

    const Entry* find(std::string_view alias) const;
    void put(Entry entry);

    ProtocolClockFunction m_now;
    std::vector<Entry> m_entries;  // in the order the pairs were entered
    Key m_current;
    std::optional<ProtocolTime> m_rotated;
    std::int64_t m_generation = 0;
};

}  // namespace ulvox

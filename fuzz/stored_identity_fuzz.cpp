// Feeds arbitrary text to the readers of stored identity state, which comes
// back from the key store and the preferences, where anything with the
// user's rights can write: an exported identity secret, the discovery
// keyring's stored object (JSON), and the ISO-8601 times stored state keeps.
//
// Input: the first byte picks the reader (its value modulo 3), the rest is
// the text. Only the protocol's own errors may come out. What reads writes
// back to text that reads the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"

namespace {

using ulvox::DiscoveryKeyring;
using ulvox::MeshIdentity;
using ulvox::ProtocolTime;
using ulvox::fuzz::require;

// The restoring device's clock stands still at a fixed day.
ProtocolTime storedNow() { return ProtocolTime(std::chrono::seconds(1767225600)); }

void restoreIdentity(std::string_view text) {
    std::optional<MeshIdentity> identity;
    try {
        identity.emplace(MeshIdentity::restore(text));
    } catch (const ulvox::Error&) {
        return;
    }
    const auto again = MeshIdentity::restore(identity->exportSecret());
    require(again.id() == identity->id() && again.publicKeys() == identity->publicKeys() &&
            again.metadata() == identity->metadata() && again.secretMetadata() == identity->secretMetadata());
}

void readTime(std::string_view text) {
    const auto time = ulvox::parseIsoTime(text);
    if (time) require(ulvox::parseIsoTime(ulvox::isoTimeText(*time)) == time);
}

bool sameKeyrings(const DiscoveryKeyring& a, const DiscoveryKeyring& b) {
    const auto left = a.snapshot();
    const auto right = b.snapshot();
    if (a.generation() != b.generation() || left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i].key->id() != right[i].key->id() || left[i].created != right[i].created ||
            left[i].retired != right[i].retired) {
            return false;
        }
    }
    return true;
}

void restoreKeyring(std::string_view text) {
    std::optional<DiscoveryKeyring> keyring;
    try {
        const auto stored = ulvox::parseJson(text);
        const auto* map = stored.map();
        if (map == nullptr) return;
        keyring.emplace(DiscoveryKeyring::restore(*map, &storedNow));
    } catch (const ulvox::Error&) {
        return;
    }
    require(keyring->current() == nullptr);
    const auto again = DiscoveryKeyring::restore(
        ulvox::parseJson(ulvox::toJsonText(ulvox::Value(keyring->stored()))).asMap(), keyring->storedKeys(),
        &storedNow);
    require(sameKeyrings(*keyring, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: restoreIdentity(text); break;
        case 1: readTime(text); break;
        default: restoreKeyring(text); break;
    }
    return 0;
}

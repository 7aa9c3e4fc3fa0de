// How many ready Bluetooth links a device takes, and for whom.
#pragma once

#include <cstddef>

namespace ulvox {

// Whether one more link may become ready (or be connected) while `taken`
// links are ready or on their way, of at most `limit`. The last slot is kept
// for a peer the mesh does not reach yet: where everyone hears everyone,
// devices would otherwise fill every slot within their own clique and stop
// scanning, and the crowd would stay split into islands that never meet.
constexpr bool bleLinkSlotAdmits(std::size_t taken, std::size_t limit, bool meshReaches) {
    if (taken + 1 < limit) return true;
    return taken + 1 == limit && !meshReaches;
}

}  // namespace ulvox

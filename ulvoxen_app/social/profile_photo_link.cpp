/*
 * Decides whether a link may still be used, where a closed admission refuses without running the
 * link's own check, and whether two links belong to the same exchange.
 */
#include "ulvoxen_app/social/profile_photo_link.h"

namespace ulvox {

bool ProfilePhotoLink::admitted() const {
    if (admission && !admission->open()) return false;
    try {
        return current && current();
    } catch (...) {
        return false;
    }
}

bool ProfilePhotoLink::same(const ProfilePhotoLink& other) const {
    const bool sameScope = scope == other.scope || (scope && other.scope && scope->sameAs(*other.scope));
    return deviceId == other.deviceId && sameScope && purpose == other.purpose && admission == other.admission;
}

}  // namespace ulvox

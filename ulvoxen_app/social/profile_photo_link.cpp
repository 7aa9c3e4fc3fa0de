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
    return deviceId == other.deviceId && scope == other.scope && purpose == other.purpose &&
           admission == other.admission;
}

}  // namespace ulvox

/*
 * Turns a device's announced avatar, or the default one, into two colours and either a symbol or
 * the person outline.
 */
#include "ulvoxen_app/screens/kit/user_avatar.h"

#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvoxen_app/model/device.h"

namespace ulvox {

AvatarLook userAvatarOf(const Device& device) {
    // Null both without a profile and with a profile that lacks an avatar; the personSymbol test
    // below tells the two apart.
    const ComposedProfileAvatar* announced =
        device.socialProfile && device.socialProfile->profile.avatar ? &*device.socialProfile->profile.avatar : nullptr;
    const ComposedProfileAvatar& avatar = announced ? *announced : ComposedProfileAvatar::defaultAvatar();
    AvatarLook look;
    look.background = background(avatar.color());
    look.foreground = foreground(avatar.color());
    look.personSymbol = device.socialProfile != nullptr && announced == nullptr;
    if (!look.personSymbol) look.symbol = QString::fromStdString(avatar.displaySymbol(device.username));
    return look;
}

}  // namespace ulvox

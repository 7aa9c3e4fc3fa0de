// Gift wraps for the tests: real NIP-44 and NIP-59 wraps from one device's
// route to its contact, signed with the route's send key.
#pragma once

#include <memory>

#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvoxen_app/private_internet/tests/private_internet_fixture.h"

namespace ulvox::private_internet::test {

inline std::shared_ptr<const NostrGiftWrap> testWrap() {
    static const auto wrap =
        std::make_shared<const NostrGiftWrap>(testCurve(), std::make_shared<const Nip44V2>(testCurve()));
    return wrap;
}

// A wrap of `parcel` for the route's contact, sealed with `sendKey`.
inline NostrEvent wrapFor(const PrivateInternetRoute& route, const SecretBytes& sendKey, std::int64_t expiration,
                          std::int64_t now, Bytes parcel = Bytes(80, 0x42)) {
    NostrParcelReservation reservation = NostrParcelReservation::draw();
    const Bytes recipient = nostrBytes(route.remote()->recipientKey(), 32);
    NostrEvent event = testWrap()->wrap(expiration, now, parcel, reservation, recipient, now - 10, sendKey.view(),
                                        now - 20);
    reservation.wipe();
    return event;
}

}  // namespace ulvox::private_internet::test

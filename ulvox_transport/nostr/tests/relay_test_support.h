// The relay tests' shared pieces: the real curve over the shell's native
// functions, and a gift wrap for a receive key.
#pragma once

#include <memory>

#include "shell/internet_curve/internet_curve.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"

namespace ulvox::test {

inline std::shared_ptr<const private_internet::PrivateInternetCurve> relayTestCurve() {
    private_internet::NativeCurveFunctions functions;
    functions.open = &ulvox_internet_curve_open;
    functions.close = &ulvox_internet_curve_close;
    functions.publicKey = &ulvox_internet_curve_public;
    functions.sharedX = &ulvox_internet_curve_shared_x;
    functions.sign = &ulvox_internet_curve_sign;
    functions.verify = &ulvox_internet_curve_verify;
    static const auto curve = std::make_shared<private_internet::NativeCurve>(functions);
    return curve;
}

inline Bytes relayTestKey(std::uint8_t last) {
    Bytes key(32, 0x33);
    key[31] = last;
    return key;
}

// A wrap from key 1 to the public key of `recipient`, expiring at `expiration`.
inline private_internet::NostrEvent relayTestWrap(const Bytes& recipient, std::int64_t now, std::uint8_t seed = 9) {
    const auto curve = relayTestCurve();
    const private_internet::NostrGiftWrap gift(curve, std::make_shared<private_internet::Nip44V2>(curve));
    private_internet::NostrParcelReservation reservation;
    reservation.wrapSecret = SecretBytes(relayTestKey(seed));
    reservation.sealAuxiliary = SecretBytes(Bytes(32, 1));
    reservation.rumorNonce = SecretBytes(Bytes(32, 2));
    reservation.wrapAuxiliary = SecretBytes(Bytes(32, 3));
    reservation.sealNonce = SecretBytes(Bytes(32, 4));
    return gift.wrap(now + 3600, now, Bytes(20, 7), reservation, curve->publicKey(recipient), now, relayTestKey(1),
                     now);
}

}  // namespace ulvox::test

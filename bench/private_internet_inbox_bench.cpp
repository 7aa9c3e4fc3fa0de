// 1,000 gift wraps through the private internet inbox (reservation lookup,
// the key lent and wiped, the open, the duplicate memory and the hand-over)
// against opening the same 1,000 wraps alone. What the ratio leaves is the
// inbox's own cost around the open.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <QCoroTask>

#include "bound_ratio.h"
#include "shell/internet_curve/internet_curve.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvoxen_app/private_internet/private_internet_inbox.h"

namespace {

using namespace ulvox;
namespace pi = ulvox::private_internet;

// Builds 1,000 wraps from one fixed sender to one fixed recipient, then times them on two paths:
// through an inbox, whose hooks look up the reservation and count the parcels, and straight
// through the opening call. Both paths share the same curve, wraps, sender key and fixed time, so
// the reservation filled in by the benchmark must match the keys the wraps were made with. The
// wraps are built before the timing starts, so sealing them is in neither figure.
constexpr std::int64_t kNow = 1798675200;

std::shared_ptr<pi::NativeCurve> benchCurve() {
    pi::NativeCurveFunctions functions;
    functions.open = &ulvox_internet_curve_open;
    functions.close = &ulvox_internet_curve_close;
    functions.publicKey = &ulvox_internet_curve_public;
    functions.sharedX = &ulvox_internet_curve_shared_x;
    functions.sign = &ulvox_internet_curve_sign;
    functions.verify = &ulvox_internet_curve_verify;
    return std::make_shared<pi::NativeCurve>(functions);
}

// Keys that differ in their last byte alone: key(1) is 31 bytes of 0x44 and then 0x01, key(2) the
// same 31 bytes and then 0x02.
Bytes key(std::uint8_t last) {
    Bytes bytes(32, 0x44);
    bytes[31] = last;
    return bytes;
}

// The inbox's work for one run: every wrap received and handed on once. Its
// hooks answer at once, so each receive completes without the event loop.
void throughInbox(const std::shared_ptr<const pi::NostrGiftWrap>& gift, const pi::ReservationRef& reservation,
                  const std::vector<pi::NostrEvent>& wraps, std::size_t& delivered) {
    pi::PrivateInternetInbox::Hooks hooks;
    hooks.now = [] { return kNow; };
    hooks.reservation = [reservation](const std::string& key) {
        return key == reservation->receiveKey ? reservation : nullptr;
    };
    hooks.admitted = [](std::string, std::int64_t) -> QCoro::Task<bool> { co_return false; };
    hooks.deliver = [&delivered](pi::ReceivedParcel parcel, std::function<bool()>) -> QCoro::Task<bool> {
        delivered += parcel.packet.size() > 0 ? 1 : 0;
        co_return true;
    };
    // A new inbox for each pass, because the same wraps come round again and a kept duplicate
    // memory would recognise them.
    pi::PrivateInternetInbox inbox(gift, std::move(hooks));
    for (const pi::NostrEvent& wrap : wraps) {
        auto receiving = inbox.receive(wrap);
        benchmark::DoNotOptimize(receiving);
    }
}

void BM_ThousandWrapsThroughTheInbox(benchmark::State& state) {
    const auto curve = benchCurve();
    const auto gift = std::make_shared<const pi::NostrGiftWrap>(curve, std::make_shared<pi::Nip44V2>(curve));
    const Bytes sender = key(1);
    const Bytes recipient = key(2);
    const Bytes senderPublic = curve->publicKey(sender);
    auto reservation = std::make_shared<pi::PrivateInternetReceiveReservation>();
    reservation->receiveKey = pi::nostrHex(curve->publicKey(recipient));
    reservation->expiry = kNow + 86400;
    // Each call lends a new copy of the recipient's key, so wiping one copy leaves the captured
    // key intact for the next wrap.
    reservation->key = [recipient]() -> QCoro::Task<std::optional<SecretBytes>> { co_return SecretBytes(recipient); };
    reservation->senderKey = senderPublic;
    std::vector<pi::NostrEvent> wraps;
    for (int i = 0; i < 1000; ++i) {
        pi::NostrParcelReservation drawn = pi::NostrParcelReservation::draw();
        wraps.push_back(gift->wrap(kNow + 3600, kNow, Bytes(400, 0x5a), drawn, curve->publicKey(recipient), kNow - 1,
                                   sender, kNow - 2));
        drawn.wipe();
    }
    // Runs on over all passes, since throughInbox adds to it by reference and nothing sets it
    // back: two full passes leave 2,000.
    std::size_t delivered = 0;
    ulvox::bench::runAgainstBound(
        state, [&] { throughInbox(gift, reservation, wraps, delivered); },
        [&] {
            for (const pi::NostrEvent& wrap : wraps) benchmark::DoNotOptimize(gift->open(wrap, senderPublic, kNow, recipient));
        });
    if (delivered % wraps.size() != 0) state.SkipWithError("a wrap was not delivered");
}
BENCHMARK(BM_ThousandWrapsThroughTheInbox)->Unit(benchmark::kMillisecond);

}  // namespace

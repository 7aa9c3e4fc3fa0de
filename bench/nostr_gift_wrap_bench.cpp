// Wrapping and opening the largest private-internet parcel (10,525 bytes)
// against its primitives called directly: the same curve calls (keys,
// shared x, signatures, verifications), the same ChaCha20 and HMAC-SHA256
// over the same lengths, nothing else. What the ratio leaves is the cost of
// the layers themselves: JSON, CBOR, base64, identifiers and checks.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bound_ratio.h"
#include "shell/internet_curve/internet_curve.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_protocol/private_internet/relay_wire.h"

namespace {

using namespace ulvox;
namespace pi = ulvox::private_internet;

constexpr std::int64_t kTime = 1234567890123456;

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

Bytes key(std::uint8_t last) {
    Bytes bytes(32, 0x44);
    bytes[31] = last;
    return bytes;
}

// One NIP-44 layer's primitives: ChaCha20 and the MAC over the padded size.
void layerPrimitives(Bytes& buffer, const Bytes& conversationKey) {
    std::uint8_t keys[76];
    crypto_auth_hmacsha256(keys, buffer.data(), 32, conversationKey.data());
    crypto_stream_chacha20_ietf_xor(buffer.data(), buffer.data(), buffer.size(), keys + 32, keys);
    std::uint8_t mac[32];
    crypto_auth_hmacsha256(mac, buffer.data(), buffer.size(), keys + 44);
    benchmark::DoNotOptimize(mac);
}

void BM_WrapAndOpenLargestParcel(benchmark::State& state) {
    const auto curve = benchCurve();
    const auto nip44 = std::make_shared<pi::Nip44V2>(curve);
    const pi::NostrGiftWrap gift(curve, nip44);
    const Bytes sender = key(1);
    const Bytes recipient = key(2);
    const Bytes recipientPublic = curve->publicKey(recipient);
    const Bytes senderPublic = curve->publicKey(sender);
    const Bytes parcel(pi::kMaximumNostrParcel, 0x5a);
    pi::NostrParcelReservation reservation = pi::NostrParcelReservation::draw();
    void* context = ulvox_internet_curve_open(key(3).data());
    Bytes sealBuffer(2 + 14336);  // the rumor padded, as the seal carries it
    Bytes wrapBuffer(2 + 20480);         // the seal padded, as the wrap carries it
    const Bytes conversation(32, 7);
    const Bytes message(32, 8);
    std::uint8_t out[64];
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            const pi::NostrEvent wrap = gift.wrap(kTime + 86400, kTime, parcel, reservation, recipientPublic,
                                                  kTime - 1, sender, kTime - 2);
            benchmark::DoNotOptimize(gift.open(wrap, senderPublic, kTime, recipient));
        },
        [&] {
            // wrap: two public keys, two shared x, two layers, two signatures
            ulvox_internet_curve_public(context, sender.data(), out);
            ulvox_internet_curve_public(context, reservation.wrapSecret.data(), out);
            ulvox_internet_curve_shared_x(context, sender.data(), recipientPublic.data(), out);
            ulvox_internet_curve_shared_x(context, reservation.wrapSecret.data(), recipientPublic.data(), out);
            layerPrimitives(sealBuffer, conversation);
            layerPrimitives(wrapBuffer, conversation);
            ulvox_internet_curve_sign(context, message.data(), 32, sender.data(), message.data(), out);
            ulvox_internet_curve_sign(context, message.data(), 32, reservation.wrapSecret.data(), message.data(), out);
            // open: two verifications, one public key, two shared x, two layers
            ulvox_internet_curve_verify(context, message.data(), 32, recipientPublic.data(), out);
            ulvox_internet_curve_verify(context, message.data(), 32, recipientPublic.data(), out);
            ulvox_internet_curve_public(context, recipient.data(), out);
            ulvox_internet_curve_shared_x(context, recipient.data(), senderPublic.data(), out);
            ulvox_internet_curve_shared_x(context, recipient.data(), senderPublic.data(), out);
            layerPrimitives(wrapBuffer, conversation);
            layerPrimitives(sealBuffer, conversation);
        });
    ulvox_internet_curve_close(context);
}
BENCHMARK(BM_WrapAndOpenLargestParcel)->Unit(benchmark::kMicrosecond);

// 1,000 frames of 32 KiB as a relay socket receives them, in 16 KiB pieces
// (TLS records), through the input budget and the framer, against copying
// the same pieces out as a raw socket read does. The TLS socket itself is
// not in either side.
void BM_BudgetAndFramerOfThousandFrames(benchmark::State& state) {
    Bytes frame{0x81, 126, 0x80, 0x00};
    frame.insert(frame.end(), pi::kRelayInboundLimit, 'a');
    Bytes stream;
    for (int i = 0; i < 1000; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
    constexpr std::size_t kPiece = 16384;
    Bytes copy(kPiece);
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            pi::RelayInputBudget budget;
            pi::RelayWebSocketFramer framer;
            std::vector<pi::RelayFrame> frames;
            for (std::size_t at = 0; at < stream.size(); at += kPiece) {
                const ByteView piece(stream.data() + at, std::min(kPiece, stream.size() - at));
                benchmark::DoNotOptimize(budget.refusal(piece));
                benchmark::DoNotOptimize(framer.feed(piece, frames));
                frames.clear();
            }
        },
        [&] {
            for (std::size_t at = 0; at < stream.size(); at += kPiece) {
                const std::size_t size = std::min(kPiece, stream.size() - at);
                std::memcpy(copy.data(), stream.data() + at, size);
                benchmark::DoNotOptimize(copy.data());
            }
        });
}
BENCHMARK(BM_BudgetAndFramerOfThousandFrames)->Unit(benchmark::kMillisecond);

}  // namespace

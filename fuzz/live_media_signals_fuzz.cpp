// Feeds arbitrary bytes, as a contact's sealed datagram, direct LAN session
// or mesh frame delivers them, to the readers of the live media signals:
// the Bluetooth talkie signal, the live talkie signal, the direct live video
// invitation and the baby monitor signal.
//
// Input: the first byte picks the reader (modulo 4: Bluetooth talkie, live
// talkie, invitation, monitor map as canonical CBOR). Only the protocol's
// own FormatError may come out. What a byte reader accepts writes back to
// exactly the input; a monitor signal, read from a map whose extra keys it
// ignores, reads back from its own map as itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"

namespace {

using ulvox::fuzz::require;

bool sameAs(const ulvox::Bytes& wire, ulvox::ByteView bytes) {
    return wire.size() == bytes.size() && std::equal(wire.begin(), wire.end(), bytes.begin());
}

void readBleTalkie(ulvox::ByteView bytes) {
    const auto signal = ulvox::TalkieBleSignal::parse(bytes);
    require(sameAs(signal.toWire(), bytes));
    require(!signal.groupGrant() || signal.method() == ulvox::TalkieBleMethod::grant);
    require(signal.packets().size() <= static_cast<std::size_t>(ulvox::TalkieBleSignal::kMaximumPackets));
}

void readLiveTalkie(ulvox::ByteView bytes) {
    const auto signal = ulvox::TalkieLiveSignal::parse(bytes);
    require(sameAs(signal.toWire(), bytes));
}

void readInvitation(ulvox::ByteView bytes) {
    const auto invitation = ulvox::LiveVideoInvitation::parse(bytes);
    require(sameAs(invitation.toWire(), bytes));
}

void readMonitor(ulvox::ByteView bytes) {
    const ulvox::Value value = ulvox::CanonicalCbor::decode(bytes);
    const auto signal = ulvox::BabyMonitorSignal::parse(value);
    if (!signal) return;
    const ulvox::ValueMap map = signal->toJson();
    const auto again = ulvox::BabyMonitorSignal::parse(ulvox::Value(map));
    require(again.has_value());
    require(ulvox::BinaryCodec::encodeMap(again->toJson()) == ulvox::BinaryCodec::encodeMap(map));
    require(ulvox::BinaryCodec::encodeMap(map).size() <= ulvox::BabyMonitorSignal::kMaxBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const ulvox::ByteView rest(data + 1, size - 1);
    try {
        switch (data[0] % 4) {
            case 0:
                readBleTalkie(rest);
                break;
            case 1:
                readLiveTalkie(rest);
                break;
            case 2:
                readInvitation(rest);
                break;
            default:
                readMonitor(rest);
                break;
        }
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}

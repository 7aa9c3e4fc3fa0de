// Feeds arbitrary bytes to the readers of what gatherings receive over the
// mesh. A binary frame of type 7 goes to the link frame reader, which takes
// one of its three shapes within their limits or answers none; a frame of
// type 6 goes, by its "type", to the parcel or the delegation reader, which
// refuse only with their own FormatErrors; any other bytes go to the arrival
// control reader, which never throws. What is read writes back to a value
// that reads the same.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"

namespace {

using ulvox::fuzz::require;
using ulvox::transport::GatheringArrivalControl;
using ulvox::transport::GatheringDelegationMessage;
using ulvox::transport::GatheringLinkFrame;
using ulvox::transport::GatheringParcelPayload;

void checkGatheringLinkFrame(const ulvox::ValueMap& map) {
    const auto frame = GatheringLinkFrame::read(map);
    if (!frame) return;
    require(GatheringLinkFrame::isSessionId(frame->session));
    require(frame->data.size() <= GatheringLinkFrame::kMaxDataBytes);
    require(frame->selector.has_value() == frame->routeFrame());
    (void)GatheringLinkFrame::isSessionStart(frame->data);
    const auto again = GatheringLinkFrame::read(frame->toMap());
    require(again && again->kind == frame->kind && again->session == frame->session && again->data == frame->data &&
            again->selector == frame->selector);
}

void checkGatheringApplication(const ulvox::ValueMap& map) {
    const ulvox::Value& type = map.get("type");
    const ulvox::Value& payload = map.get("payload");
    if (type == ulvox::Value(ulvox::transport::kGatheringDelegation)) {
        GatheringDelegationMessage message;
        try {
            message = GatheringDelegationMessage::read(payload);
        } catch (const ulvox::FormatError&) {
            return;
        }
        require(message.reference.size() == 64);
        require(GatheringDelegationMessage::read(message.toValue()).toValue() == message.toValue());
        // The frame a relay writes carries the same message.
        const ulvox::Bytes writtenBytes = ulvox::transport::gatheringDelegationData(message);
        const ulvox::ParsedFrame written = ulvox::BinaryCodec::parse(writtenBytes);
        require(written.type == static_cast<int>(ulvox::BinaryFrameType::applicationFrame));
        const ulvox::ValueMap writtenMap = ulvox::BinaryCodec::decodeMap(written.payload);
        require(GatheringDelegationMessage::read(writtenMap.get("payload")).toValue() == message.toValue());
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] { (void)message.objectBytes(); });
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] { (void)message.finish(); });
        return;
    }
    try {
        const GatheringParcelPayload parcel = GatheringParcelPayload::read(payload);
        require(GatheringParcelPayload::read(parcel.toValue()).bytes == parcel.bytes);
    } catch (const ulvox::FormatError&) {
    }
}

void checkGatheringArrivalControl(ulvox::ByteView bytes) {
    const auto control = GatheringArrivalControl::read(bytes);
    if (!control) return;
    (void)control->objectBytes();
    (void)control->confirmation();
    if (control->kind != GatheringArrivalControl::Kind::other) {
        const auto again = GatheringArrivalControl::read(GatheringArrivalControl::write(control->kind, control->value));
        require(again && again->kind == control->kind && again->value == control->value);
    }
}

void checkGatheringInput(ulvox::ByteView bytes) {
    ulvox::ParsedFrame frame{};
    ulvox::ValueMap map;
    try {
        frame = ulvox::BinaryCodec::parse(bytes);
        map = ulvox::BinaryCodec::decodeMap(frame.payload);
    } catch (const ulvox::FormatError&) {
        checkGatheringArrivalControl(bytes);
        return;
    }
    if (frame.type == static_cast<int>(ulvox::BinaryFrameType::pairingExchange)) {
        checkGatheringLinkFrame(map);
    } else if (frame.type == static_cast<int>(ulvox::BinaryFrameType::applicationFrame)) {
        checkGatheringApplication(map);
    } else {
        checkGatheringArrivalControl(bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkGatheringInput(ulvox::ByteView(data, size));
    return 0;
}

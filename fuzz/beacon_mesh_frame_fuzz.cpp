// Feeds arbitrary bytes to the first look of the beacon receive path, as a
// mesh link delivers a frame to a beacon phone, and to the reader of what a
// sealed frame carried once opened. Only the protocol's own errors may come
// out of the first look, and none of the second; a datagram it takes names
// a 32-character session, and a control it takes is one the beacon answers
// and reads back as itself.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/finding/beacon_mesh_frame.h"
#include "ulvox_protocol/mesh/private_application.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::BeaconMeshFrame;
    using ulvox::fuzz::require;
    const ulvox::ByteView bytes(data, size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto frame = BeaconMeshFrame::read(bytes);
        if (!frame) return;
        const int type = ulvox::BinaryCodec::parse(bytes).type;
        if (frame->kind == BeaconMeshFrame::Kind::noiseDatagram) {
            require(type == static_cast<int>(ulvox::BinaryFrameType::sessionDatagram));
            require(frame->session.size() == ulvox::kMeshNoiseTokenLength);
        } else {
            require(type == static_cast<int>(ulvox::BinaryFrameType::signedSealed) && frame->session.empty());
        }
    });
    const auto control = BeaconMeshFrame::readFinding(bytes);
    if (control) {
        require(BeaconMeshFrame::beaconAnswers(control->method()));
        const ulvox::Bytes again = ulvox::encodeApplicationEnvelope(
            ulvox::ValueMap{{"type", "finding"}, {"payload", ulvox::Value(control->toJson())}});
        require(BeaconMeshFrame::readFinding(again) == control);
    }
    return 0;
}

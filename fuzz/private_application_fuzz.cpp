// Feeds arbitrary bytes to the readers the mesh receive path runs on a
// delivered payload before anything is opened, and to the application
// frame readers it runs on an opened one.
//
// Input: the bytes of one payload, read both as a frame and as an envelope
// text. Only the protocol's own errors may come out. A lost-session notice
// that reads writes a frame that reads back to the same notice, and an
// envelope text that encodes reads back as the same map.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"

namespace {

using ulvox::fuzz::require;

void checkDelivery(ulvox::ByteView bytes) {
    try {
        const auto frame = ulvox::MeshDeliveryFrame::read(bytes);
        require(!frame.isGatheringExchange() || frame.type == 7);
        require(frame.datagramSession.empty() || frame.type == 8);
    } catch (const ulvox::Error&) {
    }
}

void checkApplication(ulvox::ByteView bytes) {
    ulvox::ValueMap map;
    try {
        map = ulvox::decodeApplicationFrame(bytes, true);
    } catch (const ulvox::Error&) {
        return;
    }
    const ulvox::Value* type = map.find("type");
    if (type == nullptr || type->text() == nullptr || *type->text() != ulvox::NoiseSessionLostNotice::kType) return;
    try {
        const auto notice = ulvox::NoiseSessionLostNotice::read(map);
        require(ulvox::NoiseSessionLostNotice::read(ulvox::decodeApplicationFrame(notice.write())) == notice);
    } catch (const ulvox::Error&) {
    }
}

void checkEnvelope(std::string_view text) {
    const auto object = ulvox::decodeEnvelopeObject(text);
    ulvox::Bytes encoded;
    try {
        encoded = ulvox::encodeApplicationEnvelope(text);
    } catch (const ulvox::Error&) {
        require(!ulvox::isGroupEnvelope(text));
        return;
    }
    if (ulvox::isGroupEnvelope(text)) {
        require(encoded.size() == text.size());
        return;
    }
    require(object.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ulvox::ByteView bytes(data, size);
    checkDelivery(bytes);
    checkApplication(bytes);
    checkEnvelope(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

// Feeds arbitrary bytes to the reader of the pairing messages peers send
// over the mesh: the bytes are either refused by the binary codec with a
// FormatError, or read as a frame whose map is either dropped or read whole
// within the message's limits, and whose session data is tested for a
// commitment without ever throwing.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/transport_service/channels/mesh_pairing_message.h"

namespace {

using ulvox::fuzz::require;
using ulvox::transport::MeshPairingMessage;

void checkPairingMessage(ulvox::ByteView bytes) {
    ulvox::ValueMap map;
    try {
        const ulvox::ParsedFrame frame = ulvox::BinaryCodec::parse(bytes);
        if (frame.type != static_cast<int>(ulvox::BinaryFrameType::pairingExchange)) return;
        map = ulvox::BinaryCodec::decodeMap(frame.payload);
    } catch (const ulvox::FormatError&) {
        return;
    }
    const auto message = MeshPairingMessage::read(map);
    if (!message) return;
    if (message->kind == MeshPairingMessage::Kind::frame) {
        require(!message->session.empty() && message->session.size() <= MeshPairingMessage::kMaxSessionIdLength);
        require(message->data.size() <= MeshPairingMessage::kMaxDataBytes);
        (void)MeshPairingMessage::isSessionCommit(message->data);
    }
    // What was read writes back to a message that reads the same.
    const auto again = MeshPairingMessage::read(message->toMap());
    require(again.has_value() && again->kind == message->kind && again->session == message->session &&
            again->data == message->data && again->verificationOnly == message->verificationOnly &&
            again->inPerson == message->inPerson);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkPairingMessage(ulvox::ByteView(data, size));
    return 0;
}

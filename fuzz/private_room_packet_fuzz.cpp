// Feeds arbitrary bytes to the private room packet reader and opens what
// it takes with the fixed room's cipher. A packet read back keeps its
// bytes; an opened text is authorized by a certificate of this revision.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "fuzz/support/fuzz_private_rooms.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::rooms;
    const auto& room = ulvox::fuzz::fuzzPrivateRoom();
    const ulvox::ByteView bytes(data, size);
    std::optional<PrivateRoomPacket> packet;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { packet = PrivateRoomPacket::parse(bytes); });
    if (!packet) return 0;
    ulvox::fuzz::require(ulvox::sameBytes(packet->bytes(), bytes) && bytes.size() <= kMaxRoomPacketBytes);
    std::optional<PrivateRoomEvent> event;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { event = room.cipher.open(*packet); });
    if (!event) return 0;
    if (const auto* text = std::get_if<PrivateRoomText>(&*event)) {
        ulvox::fuzz::require(text->membership.authorizes(room.first, text->author()) &&
                             text->text.size() <= kMaxRoomTextBytes);
    } else {
        ulvox::fuzz::require(std::get<PrivateRoomMembershipChange>(*event).membership.belongsTo(room.first));
    }
    return 0;
}

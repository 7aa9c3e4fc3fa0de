// Feeds arbitrary bytes to the reader of a contact card sent over a LAN
// session as one committed packet. The reader never throws on input; a card
// it gives came from a packet of at most 4160 bytes and reads back from its
// own committed packet unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/session/committed_message.h"
#include "ulvoxen_app/transport_service/contacts/committed_contact_card.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    const auto card = ulvox::transport::readCommittedContactCard(ulvox::ByteView(data, size));
    if (!card) return 0;
    require(size <= ulvox::transport::kMaximumCommittedCardPacket);
    const ulvox::CommittedPacket packet{std::string(24, 'A'), card->encode()};
    require(ulvox::transport::readCommittedContactCard(packet.write()) == card);
    return 0;
}

// The card a contact sends over a LAN session as one committed packet: only
// a committed packet of at most 4160 bytes whose data is a valid card frame
// is taken as a card; everything else takes the channel's ordinary path.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/session/committed_message.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvoxen_app/transport_service/contacts/committed_contact_card.h"

namespace ulvox::transport {
namespace {

const std::string kToken(24, 'A');

ContactCard card() {
    const ContactDetails details({.displayName = "Ann", .emails = {"ann@example.org"}});
    return ContactCard::select(details, {ContactDetailField::displayName, ContactDetailField::email},
                               std::string(24, 'B'));
}

// A committed packet of exactly `size` bytes whose data is no card.
Bytes committedPacketOfSize(std::size_t size) {
    Bytes data;
    for (std::size_t length = 0; length < size; ++length) {
        data.assign(length, 0x41);
        const Bytes packet = CommittedPacket{kToken, data}.write();
        if (packet.size() == size) return packet;
    }
    ADD_FAILURE() << "no committed packet of " << size << " bytes";
    return {};
}

TEST(CommittedContactCardTest, OnlyASmallCommittedPacketHoldingAValidCardIsACard) {
    EXPECT_EQ(readCommittedContactCard(CommittedPacket{kToken, card().encode()}.write()), card());

    const Bytes largest = committedPacketOfSize(kMaximumCommittedCardPacket);
    const Bytes oneMore = committedPacketOfSize(kMaximumCommittedCardPacket + 1);
    const struct {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"4160 bytes without a card", largest},
        {"4161 bytes", oneMore},
        {"the card frame itself", card().encode()},
        {"a receipt", CommittedReceipt{kToken}.write()},
        {"committed data that is no card", CommittedPacket{kToken, Bytes{1, 2, 3}}.write()},
        {"plain text", Bytes{'h', 'i'}},
        {"a truncated committed packet",
         [] {
             Bytes packet = CommittedPacket{kToken, card().encode()}.write();
             packet.resize(packet.size() - 1);
             return packet;
         }()},
        {"empty", Bytes{}},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(readCommittedContactCard(entry.packet), std::nullopt) << entry.name;
    }
    EXPECT_EQ(largest.size(), 4160u);
    EXPECT_EQ(oneMore.size(), 4161u);
}

}  // namespace
}  // namespace ulvox::transport

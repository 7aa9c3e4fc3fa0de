// Feeds arbitrary bytes to the contact-card reader, as a card frame from a
// peer's nearby session or a card row of the history would arrive. The
// reader never throws on input; a card it gives has a valid uid and shares
// something, encodes again, and reads back unchanged from its own frame
// (reading normalizes, and normalizing twice changes nothing).
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/social/contact_card.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::ContactCard;
    using ulvox::fuzz::require;
    const auto card = ContactCard::read(ulvox::ByteView(data, size));
    if (!card) return 0;
    require(size <= ContactCard::kMaxFrameBytes);
    require(ulvox::InventoryIds::isValid(card->uid()) && !card->details().isEmpty());
    const auto frame = card->encode();
    require(ContactCard::read(frame) == card);
    return 0;
}

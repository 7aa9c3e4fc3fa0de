// Feeds arbitrary text to the reading and opening of a gift wrap, as the
// relay client and the inbox do: the event reader with the relay's limits,
// the address, then every layer with the fixed recipient's key. What opens
// must respect the parcel limit and the wrap's own expiration.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_private_internet.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::private_internet;
    static const auto curve = ulvox::fuzz::fuzzInternetCurve();
    static const NostrGiftWrap gift(curve, std::make_shared<Nip44V2>(curve));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<NostrEvent> event;
    ulvox::fuzz::refuseOnlyWithOwnErrors(
        [&] { event = NostrEvent::fromJsonText(text, kGiftWrapKind, Nip44V2::kMaximumEncodedLength, 2, true); });
    if (!event) return 0;
    const auto address = NostrGiftWrap::address(*event);
    std::optional<NostrOpenedParcel> opened;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        opened = gift.open(*event, curve->publicKey(ulvox::fuzz::fuzzInternetSender()), ulvox::fuzz::kFuzzInternetNow,
                           ulvox::fuzz::fuzzInternetRecipient());
    });
    if (!opened) return 0;
    ulvox::fuzz::require(address.has_value() && opened->expiration == address->expiration &&
                         opened->expiration > ulvox::fuzz::kFuzzInternetNow && !opened->packet.empty() &&
                         opened->packet.size() <= kMaximumNostrParcel);
    return 0;
}

// Feeds arbitrary bytes, as a gathering edge or a group parcel delivers
// them, to the reader of gathering announcements.
//
// Input: the encoded announcement. Only the protocol's own errors may come
// out. An announcement that is read keeps the given bytes, holds content in
// its rules, and verifies against no profile of the fuzz identities but
// never raises while trying.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/peer_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::GatheringAnnouncement;
    std::optional<GatheringAnnouncement> announcement;
    ulvox::fuzz::refuseOnlyWithOwnErrors(
        [&] { announcement.emplace(GatheringAnnouncement::decode(ulvox::ByteView(data, size))); });
    if (!announcement) return 0;
    ulvox::fuzz::require(announcement->encoded() == ulvox::Bytes(data, data + size));
    ulvox::fuzz::require(GatheringAnnouncement::isReference(announcement->reference()));
    ulvox::fuzz::require(!announcement->replaces() || *announcement->replaces() != announcement->reference());
    ulvox::fuzz::require(!announcement->text().empty() &&
                         announcement->text().size() <= GatheringAnnouncement::kMaxTextBytes);
    ulvox::fuzz::require(announcement->lifetime() == GatheringAnnouncement::kOneDay ||
                         announcement->lifetime() == GatheringAnnouncement::kSevenDays);
    ulvox::PeerProfile author;
    author.id = announcement->author();
    author.identity = ulvox::fuzz::fuzzIdentity(ulvox::fuzz::FuzzParty::alice).publicKeys();
    // A seed signed by alice verifies; the call itself must never raise.
    (void)announcement->verifies(author);
    author.identity = ulvox::ValueMap{{"signing", "not a key"}};
    ulvox::fuzz::require(!announcement->verifies(author));
    return 0;
}

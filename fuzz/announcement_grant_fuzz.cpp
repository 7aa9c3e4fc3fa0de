// Feeds arbitrary bytes to the opening of a group owner's announcement
// grant, as a member receives it from the owner on a gathering route.
//
// Input: one byte that picks the form (even: the rest is the whole signed
// pair; odd: the rest is the content, which the owner then signs), then the
// bytes. Only the protocol's own errors may come out; a grant that opens
// names this group, a revision in range and one payload, and opens to the
// same fields when the owner signs them again. Another signer never opens.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_transport/groups/group_announcements.h"

namespace {

const std::string kAnnouncementFuzzGroup = "GGGGGGGGGGGGGGGGGGGGGGGG";

ulvox::PeerProfile announcementFuzzOwner(ulvox::fuzz::FuzzParty party) {
    const auto& identity = ulvox::fuzz::fuzzIdentity(party);
    ulvox::PeerProfile owner;
    owner.id = identity.id();
    owner.name = "Owner";
    owner.identity = identity.publicKeys();
    return owner;
}

ulvox::Bytes announcementFuzzSigned(ulvox::ByteView content) {
    ulvox::Bytes message(ulvox::AnnouncementGrant::kLabel.begin(), ulvox::AnnouncementGrant::kLabel.end());
    message.insert(message.end(), content.begin(), content.end());
    const std::string signature = ulvox::fuzz::fuzzIdentity(ulvox::fuzz::FuzzParty::bob).signBytes(message);
    return ulvox::CanonicalCbor::encode(
        ulvox::Value(ulvox::ValueList{ulvox::Value(ulvox::Bytes(content.begin(), content.end())), ulvox::Value(signature)}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::FuzzParty;
    using ulvox::fuzz::require;
    ulvox::fuzz::FuzzInput input(data, size);
    const bool signContent = (input.byte() & 1) != 0;
    const ulvox::Bytes bytes = signContent ? announcementFuzzSigned(input.rest())
                                           : ulvox::Bytes(input.rest().begin(), input.rest().end());
    const auto owner = announcementFuzzOwner(FuzzParty::bob);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto grant = ulvox::AnnouncementGrant::open(bytes, owner, kAnnouncementFuzzGroup);
        require(grant.group == kAnnouncementFuzzGroup && grant.revision >= 1 &&
                grant.revision <= ulvox::CanonicalCbor::kMaxExactInteger);
        const auto again = ulvox::AnnouncementGrant::open(
            grant.sign(ulvox::fuzz::fuzzIdentity(FuzzParty::bob)), owner, kAnnouncementFuzzGroup);
        require(again.revision == grant.revision && again.remainingMs == grant.remainingMs &&
                again.payload == grant.payload);
        require(ulvox::fuzz::refusedWithOwnError([&] {
            ulvox::AnnouncementGrant::open(bytes, announcementFuzzOwner(FuzzParty::mallory), kAnnouncementFuzzGroup);
        }));
    });
    return 0;
}

// Feeds arbitrary text as a private group manifest to the manifest check.
//
// Input: the manifest text. The target signs it with the fuzz identity of
// Alice, so a manifest whose owner has Alice's keys reaches the signature
// rule and passes it. Only the check's own format errors may come out, and
// an accepted manifest is within every bound the check promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/groups/private_group.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const std::string manifest(reinterpret_cast<const char*>(data), size);
    const std::string signature = fuzz::fuzzIdentity(fuzz::FuzzParty::alice).sign(manifest);
    try {
        const PrivateGroup group = PrivateGroup::verifyManifest(manifest, signature);
        fuzz::require(group.manifest() == manifest && manifest.size() <= PrivateGroup::kMaxManifestBytes);
        fuzz::require(!group.id().empty() && group.epoch() >= 1);
        fuzz::require(!group.members().empty() && group.members().size() <= PrivateGroup::kMaxMembers);
        fuzz::require(group.member(group.owner()) != nullptr);
        // The same text under another signer never passes.
        const std::string other = fuzz::fuzzIdentity(fuzz::FuzzParty::mallory).sign(manifest);
        fuzz::require(fuzz::refusedWithOwnError([&] { PrivateGroup::verifyManifest(manifest, other); }));
    } catch (const FormatError&) {
    }
    return 0;
}

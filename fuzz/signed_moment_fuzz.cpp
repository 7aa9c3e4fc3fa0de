// Feeds arbitrary bytes to the signed-moment reader as a contact's moment
// frame brings them: parse, then read for the fixed receiver as audience
// and the fixed sender as author. Only the protocol's own errors (and the
// cancel marker, which a true check never raises) may come out; a packet
// that reads keeps its operation's fields, and a publication that reads can
// be withdrawn by its author.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/social/signed_moment.h"

namespace {

using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

ulvox::PeerProfile authorProfile() {
    ulvox::PeerProfile author;
    author.id = fuzzIdentity(FuzzParty::alice).id();
    author.identity = fuzzIdentity(FuzzParty::alice).publicKeys();
    return author;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ulvox::PeerProfile author = authorProfile();
    static const auto audience = ulvox::MomentAudience::contact(fuzzIdentity(FuzzParty::bob).id());
    const ulvox::SignedMoment::Current always = [] { return true; };
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto moment = ulvox::SignedMoment::parse(ulvox::ByteView(data, size));
        require(moment.signature().size() == ulvox::SignedMoment::kSignatureBytes);
        const auto content = moment.read(audience, author, always);
        require(content.author == author.id && content.audience == audience && content.digest == moment.digest());
        if (content.operation == ulvox::MomentOperation::publication) {
            require(content.text && !content.withdrawnDigest && ulvox::SignedMoment::validText(*content.text));
            const auto withdrawal =
                ulvox::SignedMoment::withdraw(audience, author, always, fuzzIdentity(FuzzParty::alice), moment);
            require(withdrawal.read(audience, author, always).withdrawnDigest == moment.digest());
        } else {
            require(!content.text && content.withdrawnDigest && content.withdrawnDigest->size() == 64);
        }
    });
    return 0;
}

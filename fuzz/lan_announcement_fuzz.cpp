// Feeds arbitrary values to the readers of what a LAN host and its visitors
// exchange before either is trusted: a visitor's admission proof, checked
// against the host's eligible contacts, and an announced profile, read as a
// peer profile and written back out as DNS-SD TXT attributes. The host, its
// contacts and their recognition secrets are fixed, so committed seeds made
// with those secrets are admitted.
//
// Input: the first byte picks the reader (even: admission, odd: profile), the
// rest is a canonical CBOR value. Only the protocol's own errors may come
// out. An admitted proof is exactly the one the admitted contact's secret
// makes, for this host, alias and commitment only; a profile read once writes
// back the same, and its TXT record keeps its byte budget.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/peer_profile.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::EligibleContact;
using ulvox::LanAnnouncement;
using ulvox::PeerProfile;
using ulvox::SecretBytes;
using ulvox::Value;
using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

constexpr const char* kLanHostAlias = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";

Bytes lanCommitment(bool other = false) { return Bytes(LanAnnouncement::kCommitmentSize, other ? 0x5c : 0x5b); }

// The host's contacts, in contact order, with the secrets the seeds use.
std::vector<EligibleContact> lanCandidates() {
    std::vector<EligibleContact> candidates;
    candidates.push_back({"alice", SecretBytes(Bytes(32, 0x17))});
    candidates.push_back({"carol", SecretBytes(Bytes(32, 0x18))});
    return candidates;
}

std::vector<EligibleContact> lanStrangers() {
    std::vector<EligibleContact> strangers;
    strangers.push_back({"mallory", SecretBytes(Bytes(32, 0x19))});
    return strangers;
}

std::optional<ulvox::AdmittedContact> admit(const Value& admission, const std::vector<EligibleContact>& candidates,
                                            bool otherCommitment = false) {
    return LanAnnouncement::verifyLanAdmission(lanCommitment(otherCommitment), admission, kLanHostAlias,
                                               fuzzIdentity(FuzzParty::bob).id(), candidates);
}

void readAdmission(const Value& admission) {
    const auto candidates = lanCandidates();
    const auto admitted = admit(admission, candidates);
    if (!admitted) return;
    const auto* secret = [&]() -> const SecretBytes* {
        for (const auto& candidate : candidates) {
            if (candidate.contactId == admitted->contactId) return &candidate.secret;
        }
        return nullptr;
    }();
    require(secret != nullptr);
    const auto expected =
        LanAnnouncement::lanAdmission(secret->view(), Value(fuzzIdentity(FuzzParty::bob).publicKeys()), admitted->alias,
                                      kLanHostAlias, lanCommitment());
    require(expected.has_value() && expected->get("proof") == admission["proof"]);
    require(!admit(admission, lanStrangers()));
    require(!admit(admission, candidates, true));
}

void readAnnouncedProfile(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return;
    std::optional<PeerProfile> profile;
    try {
        profile = PeerProfile::fromJson(*map);
    } catch (const ulvox::Error&) {
        return;
    }
    // A read profile never repeats an age; written once, it reads and writes the same.
    const auto written = profile->toJson();
    require(PeerProfile::fromJson(written).toJson() == written);
    try {
        const auto attributes = LanAnnouncement::lanAttributes(*profile);
        std::size_t total = 0;
        for (const auto& [key, text] : attributes) {
            require(key.size() + text.size() <= LanAnnouncement::kMaxAttributeBytes);
            total += key.size() + text.size() + 2;
        }
        require(total <= LanAnnouncement::kMaxTxtBytes);
    } catch (const ulvox::StateError&) {
        // Over its budget: nothing is announced.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Value value;
    try {
        value = ulvox::CanonicalCbor::decode(ByteView(data + 1, size - 1));
    } catch (const ulvox::Error&) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        readAdmission(value);
    } else {
        readAnnouncedProfile(value);
    }
    return 0;
}

/*
 * Builds what a device announces about itself on the local network, and makes and checks the
 * proofs by which contacts recognise each other there. Contacts with a secret become recognition
 * tags bound to the current alias, and the resulting profile is written out as a bounded list of
 * text attributes. For admission, the sender computes a keyed proof over both aliases, the host's
 * fingerprint and the session commitment, and the host computes it again for each candidate secret
 * until one fits. Both sides use the same proof function, so its input must stay identical on
 * both.
 */
#include "ulvox_protocol/lan_announcement.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {
namespace {

constexpr std::string_view kAdmissionLabel = "ulvox/lan/admission/v1:";
constexpr std::string_view kHiddenName = "Ulvoxen";
constexpr std::string_view kHiddenGender = "unspecified";
constexpr std::size_t kAliasLength = 64;

// A hidden profile, an age that is not shared and one below the minimum all leave the age out of
// the attributes.
bool announcesAge(const PeerProfile& profile) {
    return profile.visible && profile.ageShared && profile.age >= PeerProfile::kAnnouncedAgeMinimum;
}

bool isLowerHexAlias(std::string_view text) {
    return text.size() == kAliasLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The first contact shown in this 30-second window. The start moves on by
// one window's worth of slots each time, so every contact gets its turn.
std::size_t rotationStart(ProtocolTime now, std::size_t slots, std::size_t contacts) {
    const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch());
    // Rounded down, also before the epoch.
    std::int64_t window = elapsed / LanAnnouncement::kRecognitionWindow;
    // Division truncates toward zero, so one millisecond before the epoch would land in window 0;
    // the negative remainder moves it to window -1.
    if (elapsed % LanAnnouncement::kRecognitionWindow < std::chrono::milliseconds::zero()) --window;
    const auto count = static_cast<std::int64_t>(contacts);
    // The remainder of a negative window is negative, so count is added and the remainder taken
    // again: window -1 with 10 contacts gives 9.
    const auto windowModulo = static_cast<std::size_t>(((window % count) + count) % count);
    // With 10 contacts and 4 slots, window 7 starts at 28 % 10 = 8 and shows 8, 9, 0, 1; window 8
    // starts at 2. The count of contacts must not be zero.
    return (windowModulo * slots) % contacts;
}

// The first 16 bytes of HMAC-SHA-256 over the label, the sender alias, the
// host's device fingerprint, the host alias and the session commitment.
Bytes lanMac(ByteView secret, std::string_view senderAlias, std::string_view hostFingerprint,
             std::string_view hostAlias, ByteView commitment) {
    // The order, the label and the separators are part of the proof: changing any of them makes
    // devices with the old and the new form reject each other.
    const Bytes message =
        concat({asBytes(kAdmissionLabel), asBytes(senderAlias), asBytes(":"), asBytes(hostFingerprint), asBytes(":"),
                asBytes(hostAlias), asBytes(":"), commitment});
    const Bytes mac = crypto::hmacSha256(secret, message);
    return Bytes(mac.begin(), mac.begin() + LanAnnouncement::kProofSize);
}

std::optional<std::string> fingerprintOf(const Value& identityKeys) {
    const auto* keys = identityKeys.map();
    if (keys == nullptr) return std::nullopt;
    try {
        // Keys from which no identifier can be derived give none, so a malformed identity ends in
        // a refused admission rather than an exception.
        return MeshIdentity::publicId(*keys);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Joins the half-open range from `from` up to but not including `to`; the caller keeps `to` within
// the list.
std::string joinTags(const std::vector<std::string>& tags, std::size_t from, std::size_t to) {
    std::string joined;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) joined += ',';
        joined += tags[i];
    }
    return joined;
}

}  // namespace

std::vector<EligibleContact> LanAnnouncement::eligibleContacts(const ValueMap& contacts,
                                                               const RecognitionSecretLookup& secrets,
                                                               const ContactFilter& eligible) {
    std::vector<EligibleContact> result;
    for (const auto& [key, record] : contacts) {
        const auto* contactId = key.text();
        // The filter is asked only about text keys with map records, and the secret is looked up
        // only for contacts it lets through.
        if (contactId == nullptr || !record.isMap() || !eligible(*contactId)) continue;
        // Contacts without a secret are skipped, since no tag or proof can be made for them. The
        // result holds its own copies, in the order of the contacts map, which is the order the
        // rotation counts in.
        if (const SecretBytes* secret = secrets(*contactId)) result.push_back({*contactId, secret->copy()});
    }
    return result;
}

PeerProfile LanAnnouncement::publicProfile(const PeerProfile& local, const MeshIdentity& currentKey,
                                           const std::vector<EligibleContact>& eligible,
                                           const std::vector<std::string>& gatheringTags, ProtocolTime now) {
    const std::string alias = currentKey.id();
    const std::size_t gatheringCount = std::min(gatheringTags.size(), kMaxGatheringTags);
    // Gathering tags take their places out of the shared total, so each one leaves a slot less for
    // contacts.
    const std::size_t slots = kRecognitionSlots - gatheringCount;

    std::vector<std::string> recognition;
    recognition.reserve(kRecognitionSlots);
    // rotationStart divides by the number of contacts, so an empty list must not reach it.
    if (!eligible.empty()) {
        const std::size_t start = rotationStart(now, slots, eligible.size());
        // Bounded by the number of contacts so that wrapping round never shows one twice: 3
        // contacts with 5 slots give 3 tags.
        const std::size_t shown = std::min(slots, eligible.size());
        for (std::size_t i = 0; i < shown; ++i) {
            const auto& contact = eligible[(start + i) % eligible.size()];
            // The tag depends on the alias announced beside it, so it has to be made again
            // whenever the current key changes.
            recognition.push_back(recognition_tags::tag(contact.secret.view(), alias));
        }
    }
    recognition.insert(recognition.end(), gatheringTags.begin(),
                       gatheringTags.begin() + static_cast<std::ptrdiff_t>(gatheringCount));

    PeerProfile profile;
    profile.id = alias;
    profile.visible = local.visible;
    profile.identity = currentKey.publicKeys();
    profile.recognition = std::move(recognition);
    if (local.visible) {
        profile.name = local.name;
        // An age below the minimum is replaced by 0 here, although ageShared is still copied as it
        // is.
        profile.age = local.ageShared && local.age >= PeerProfile::kAnnouncedAgeMinimum ? local.age : 0;
        profile.ageShared = local.ageShared;
        profile.gender = local.gender;
        profile.socialProfile = local.socialProfile;
        profile.supportsSocialProfile = local.supportsSocialProfile;
    } else {
        // A hidden profile gets a fixed name and gender; age and social profile are not copied and
        // keep their defaults. Alias, keys and recognition tags stay, so contacts can still
        // recognise it.
        profile.name = kHiddenName;
        profile.gender = kHiddenGender;
    }
    return profile;
}

PeerProfile LanAnnouncement::lanProfile(const PeerProfile& local, const MeshIdentity& currentKey,
                                        std::optional<ByteView> contactSecret) {
    // With no contacts and no gathering tags there is nothing to rotate, so the time passed has no
    // effect.
    PeerProfile profile = publicProfile(local, currentKey, {}, {}, ProtocolTime{});
    // At most one tag is carried, for the single contact whose secret was given; without a secret
    // there is none.
    if (contactSecret) profile.recognition = {recognition_tags::tag(*contactSecret, profile.id)};
    profile.socialProfile.reset();
    profile.supportsSocialProfile = false;
    profile.supportsTalkieLive = false;
    profile.supportsLiveVideo = false;
    return profile;
}

LanAttributes LanAnnouncement::lanAttributes(const PeerProfile& profile) {
    LanAttributes attributes;
    attributes.emplace_back("id", profile.id);
    attributes.emplace_back("consent", "1");
    attributes.emplace_back("name", sanitizeNickname(profile.name, std::nullopt, kMaxNameBytes));
    if (announcesAge(profile)) attributes.emplace_back("age", std::to_string(profile.age));
    attributes.emplace_back("gender", profile.gender);
    attributes.emplace_back("visible", profile.visible ? "true" : "false");
    const std::size_t tagCount = std::min(profile.recognition.size(), kRecognitionSlots);
    // Tags are spread over "r0", "r1" and so on, kTagsPerAttribute to each, and the last one may
    // hold fewer. Without tags no such attribute is written.
    for (std::size_t offset = 0; offset < tagCount; offset += kTagsPerAttribute) {
        attributes.emplace_back("r" + std::to_string(offset / kTagsPerAttribute),
                                joinTags(profile.recognition, offset, std::min(offset + kTagsPerAttribute, tagCount)));
    }

    std::size_t total = 0;
    for (const auto& [key, value] : attributes) {
        const std::size_t length = key.size() + value.size();
        if (length > kMaxAttributeBytes) throw StateError("Discovery TXT exceeds its budget");
        // Two bytes are added per attribute beyond key and value, so "consent" with "1" counts 7 +
        // 1 + 2 = 10.
        total += length + 2;
    }
    // A total exactly at the limit passes. Beyond it the call throws instead of dropping
    // attributes, so no partial announcement is returned.
    if (total > kMaxTxtBytes) throw StateError("Discovery TXT exceeds its budget");
    return attributes;
}

std::optional<ValueMap> LanAnnouncement::lanAdmission(ByteView contactSecret, const Value& hostIdentityKeys,
                                                      std::string_view currentAlias, std::string_view hostAlias,
                                                      ByteView commitment) {
    // None is returned for an empty secret, a commitment of the wrong size or a host alias that is
    // not 64 lower-case hexadecimal characters, before any proof is computed.
    if (contactSecret.empty() || commitment.size() != kCommitmentSize || !isLowerHexAlias(hostAlias)) {
        return std::nullopt;
    }
    const std::optional<std::string> hostFingerprint = fingerprintOf(hostIdentityKeys);
    if (!hostFingerprint) return std::nullopt;
    // The proof covers the host's fingerprint, but the map does not carry it: the host puts in its
    // own, so a proof made for another host's keys does not fit.
    return ValueMap{{"from", currentAlias},
                    {"to", hostAlias},
                    {"proof", lanMac(contactSecret, currentAlias, *hostFingerprint, hostAlias, commitment)}};
}

std::optional<AdmittedContact> LanAnnouncement::verifyLanAdmission(ByteView commitment, const Value& admission,
                                                                   std::string_view currentAlias,
                                                                   std::string_view ownFingerprint,
                                                                   const std::vector<EligibleContact>& candidates) {
    const auto* to = admission["to"].text();
    const auto* from = admission["from"].text();
    const auto* proof = admission["proof"].bytes();
    // Form and addressee are checked before any secret is used. An admission made for an earlier
    // alias of this device fails here, because "to" must equal the current one.
    if (to == nullptr || *to != currentAlias || commitment.size() != kCommitmentSize || from == nullptr ||
        !isLowerHexAlias(*from) || proof == nullptr || proof->size() != kProofSize) {
        return std::nullopt;
    }
    // The admission names its sender only by alias, so the contact is found by trying each
    // candidate's secret. The first that reproduces the proof decides the contactId returned.
    for (const auto& candidate : candidates) {
        // sameBytes visits all 16 bytes, so the time taken does not tell how
        // much of a forged proof was right.
        if (sameBytes(lanMac(candidate.secret.view(), *from, ownFingerprint, currentAlias, commitment), *proof)) {
            return AdmittedContact{*from, candidate.contactId};
        }
    }
    return std::nullopt;
}

}  // namespace ulvox

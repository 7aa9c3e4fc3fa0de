// Feeds arbitrary values to the recognition of contacts behind rotating
// aliases: an announced profile's alias and recognition tags matched
// against the contact book's secrets, and a Bitchat announcement's Noise key
// and tag. The contact book is fixed, so committed seeds tagged with its
// secrets are recognised.
//
// Input: the first byte picks the reader (its value modulo 3).
//   0  the rest is a canonical CBOR announced profile
//   1  a length byte and that many bytes of Noise key, a length byte and
//      that many bytes of tag, from a Bitchat announcement
//   2  the rest is a canonical CBOR contact book, as stored, read for
//      recognition and for LAN announcements
// Only the protocol's own errors may come out. A contact is recognised only
// when the announcement carries the tag its secret makes, the same way again
// from the cache, and the tag this device would announce is recognised as
// its contact; every contact with a usable secret is eligible.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/peer_profile.h"

namespace {

using ulvox::Bytes;
using ulvox::ByteView;
using ulvox::DiscoveryRecognition;
using ulvox::Value;
using ulvox::ValueMap;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

using Recognition = DiscoveryRecognition<std::string>;

Bytes recognitionSecret(const std::string& contactId) { return Bytes(32, contactId == "alice" ? 0x27 : 0x28); }

// The stored contact book: contact id -> record with the secret and profile.
const ValueMap& recognitionContacts() {
    static const ValueMap contacts = [] {
        ValueMap book;
        for (const std::string id : {"alice", "carol"}) {
            book.append(Value(id), ValueMap{{"secret", ulvox::base64Encode(recognitionSecret(id))},
                                            {"profile", ValueMap{{"id", id}, {"name", id}}}});
        }
        return book;
    }();
    return contacts;
}

// The secrets of recognitionContacts(), as the discovery identity keeps them
// beside the records.
const ulvox::RecognitionSecretLookup& recognitionSecrets() {
    static const ulvox::RecognitionSecrets secrets = ulvox::recognition_tags::secretsOfRecords(recognitionContacts());
    static const ulvox::RecognitionSecretLookup lookup = ulvox::recognition_tags::lookupIn(secrets);
    return lookup;
}

std::string recognisedId(const ValueMap& profile) { return profile.get("id").asText(); }

bool everyContact(const std::string&) { return true; }

void recogniseProfile(const Value& value) {
    const auto* map = value.map();
    if (map == nullptr) return;
    std::optional<ulvox::PeerProfile> profile;
    try {
        profile = ulvox::PeerProfile::fromJson(*map);
    } catch (const ulvox::Error&) {
        return;
    }
    Recognition recognition;
    const auto contact = recognition.recognize(profile->id, profile->recognition, recognitionContacts(),
                                               recognitionSecrets(), &recognisedId);
    require(recognition.recognize(profile->id, profile->recognition, recognitionContacts(), recognitionSecrets(),
                                  &recognisedId) == contact);
    if (!contact) return;
    const auto expected = ulvox::recognition_tags::tag(recognitionSecret(*contact), profile->id);
    bool announced = false;
    for (const auto& tag : profile->recognition) announced = announced || tag == expected;
    require(announced);
}

void recogniseBitchat(FuzzInput& input) {
    const Bytes noiseKey = input.bytes(input.byte());
    const Bytes tag = input.bytes(input.byte());
    const auto contact = Recognition::recognizeBitchat(noiseKey, tag, recognitionContacts(), recognitionSecrets(),
                                                       &everyContact, &recognisedId);
    if (contact) require(ulvox::recognition_tags::bitchatTag(recognitionSecret(*contact), noiseKey) == tag);
    const auto own = Recognition::bitchatRecognitionTag(noiseKey, std::nullopt, recognitionContacts(),
                                                        recognitionSecrets(), &everyContact);
    if (own) {
        require(Recognition::recognizeBitchat(noiseKey, own->tag, recognitionContacts(), recognitionSecrets(),
                                              &everyContact, &recognisedId) == own->contactId);
    }
}

// A contact book as stored, which the rest of the device may have written
// wrongly: the first eligible contact's own tag must be recognised.
void readContactBook(const Value& value) {
    const auto* book = value.map();
    if (book == nullptr) return;
    const ulvox::RecognitionSecrets secrets = ulvox::recognition_tags::secretsOfRecords(*book);
    const ulvox::RecognitionSecretLookup lookup = ulvox::recognition_tags::lookupIn(secrets);
    const auto eligible = ulvox::LanAnnouncement::eligibleContacts(*book, lookup, &everyContact);
    for (const auto& contact : eligible) {
        const auto* record = book->find(Value(contact.contactId));
        require(record != nullptr);
        const auto secret = ulvox::recognition_tags::secretOf(*record);
        require(secret && ulvox::sameBytes(secret->view(), contact.secret.view()));
    }
    if (eligible.empty()) return;
    const std::string alias(64, 'e');
    const std::vector<std::string> tags{ulvox::recognition_tags::tag(eligible.front().secret.view(), alias)};
    Recognition recognition;
    try {
        require(recognition.recognize(alias, tags, *book, lookup, &recognisedId).has_value());
    } catch (const ulvox::Error&) {
        // A matching record without a readable profile.
    }
    const Bytes noiseKey(32, 0x4e);
    const auto own = Recognition::bitchatRecognitionTag(noiseKey, std::nullopt, *book, lookup, &everyContact);
    require(own && own->contactId == eligible.front().contactId);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const auto mode = input.byte() % 3;
    if (mode == 1) {
        recogniseBitchat(input);
        return 0;
    }
    Value value;
    try {
        value = ulvox::CanonicalCbor::decode(input.rest());
    } catch (const ulvox::Error&) {
        return 0;
    }
    if (mode == 0) {
        recogniseProfile(value);
    } else {
        readContactBook(value);
    }
    return 0;
}

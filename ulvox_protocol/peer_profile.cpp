#include "ulvox_protocol/peer_profile.h"

#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kMaxNameLength = 80;
constexpr std::size_t kRecognitionTagLength = 24;
constexpr std::size_t kMaxRecognitionTags = 256;

// Lengths of wire texts count UTF-16 code units, the unit in which the
// system measures text everywhere. Bytes that are not UTF-8 are no text at
// all.
std::optional<std::size_t> textLength(const Value& value) {
    const auto* text = value.text();
    if (text == nullptr || !isValidUtf8(*text)) return std::nullopt;
    return utf16Length(*text);
}

bool lengthWithin(const Value& value, std::size_t maxLength) {
    const auto length = textLength(value);
    return length && *length >= 1 && *length <= maxLength;
}

bool isExactly(const Value& value, bool expected) {
    const auto* flag = value.boolean();
    return flag != nullptr && *flag == expected;
}

}  // namespace

ValueMap PeerProfile::toJson() const {
    ValueMap map;
    map.reserve(12);
    map.append("id", id);
    map.append("name", name);
    if (visible && ageShared && age >= PeerProfile::kAnnouncedAgeMinimum) map.append("age", age);
    map.append("gender", gender);
    map.append("identity", identity ? Value(*identity) : Value());
    Value::List tags;
    tags.reserve(recognition.size());
    for (const auto& tag : recognition) tags.emplace_back(tag);
    map.append("recognition", std::move(tags));
    map.append("visible", visible);
    if (supportsSocialProfile) map.append("supportsSocialProfile", true);
    if (supportsTalkieLive) map.append("supportsTalkieLive", true);
    if (supportsLiveVideo) map.append("supportsLiveVideo", true);
    // An invisible profile shows strangers nothing of its social profile.
    if (visible && socialProfile) map.append("socialProfile", socialProfile->socialProfile);
    return map;
}

PeerProfile PeerProfile::fromJson(const ValueMap& map) {
    const Value& id = map.get("id");
    const Value& name = map.get("name");
    if (!lengthWithin(id, kMaxIdLength) || !lengthWithin(name, kMaxNameLength)) {
        throw FormatError("Invalid peer profile");
    }

    PeerProfile profile;
    profile.id = *id.text();
    profile.name = *name.text();
    if (const auto* age = map.get("age").integer()) profile.age = *age;
    profile.ageShared = false;
    if (const auto* gender = map.get("gender").text(); gender != nullptr && isValidUtf8(*gender)) {
        profile.gender = *gender;
    }
    profile.visible = !isExactly(map.get("visible"), false);
    profile.supportsSocialProfile = isExactly(map.get("supportsSocialProfile"), true);
    profile.supportsTalkieLive = isExactly(map.get("supportsTalkieLive"), true);
    profile.supportsLiveVideo = isExactly(map.get("supportsLiveVideo"), true);
    if (profile.visible) profile.socialProfile = SocialProfileAnnouncement::read(map.get("socialProfile"));

    // A null member reads like an absent one.
    if (const Value& recognition = map.get("recognition"); !recognition.isNull()) {
        for (const auto& tag : recognition.asList()) {
            if (profile.recognition.size() == kMaxRecognitionTags) break;
            if (textLength(tag) == kRecognitionTagLength) profile.recognition.push_back(*tag.text());
        }
    }
    // Whoever uses the keys checks them (the sealed payload compares them with
    // the contact's stored keys); here only the shape is required.
    if (const Value& identity = map.get("identity"); !identity.isNull()) {
        const ValueMap& keys = identity.asMap();
        for (const auto& entry : keys) entry.first.asText();
        profile.identity = keys;
    }
    return profile;
}

}  // namespace ulvox

/*
 * Writes a projected profile as a positional list and reads such lists back. Encoding leaves out
 * what the surface must not carry, writes empty values as nulls so that later positions hold, and
 * returns none when there is nothing to tell. Reading checks kinds and sizes before it fills a
 * result, and a refusal at a later step drops the partly filled profile. Announcements chain the
 * two: a projection is encoded and read back at once, and a received list is read, projected again
 * for a stranger and encoded anew. No state is kept between calls.
 */
#include "ulvox_protocol/social_profile_wire.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// Elements 0 to 5 must be present, which lets the reader index them without further checks.
// Elements 6 and 7 may be missing and are tested for by size.
constexpr std::size_t kMinListSize = 6;
// Lists longer than the eight known elements are accepted up to this size, and what follows
// element 7 is ignored.
constexpr std::size_t kMaxListSize = 256;
constexpr std::size_t kMaxInterestCodes = 256;
// Both about limits apply to the text as received. 140 clusters of four bytes each make 560 bytes,
// so such a text is refused although its cluster count fits.
constexpr std::size_t kMaxAboutBytes = 512;
constexpr std::size_t kMaxAboutClusters = 140;
constexpr std::size_t kMaxSymbolBytes = 32;
constexpr std::int64_t kMinWireAge = 16;
constexpr std::int64_t kAdultAge = 18;

// Texts that are not UTF-8 count as a wrong kind: they cannot have come
// from an honest encoder.
const std::string* utf8Text(const Value& value) {
    // A value of another kind gives a null pointer here, so callers need one null check for both a
    // wrong kind and bad UTF-8.
    const auto* text = value.text();
    return text != nullptr && isValidUtf8(*text) ? text : nullptr;
}

bool isNullOr(const Value& value, Value::Kind kind) { return value.isNull() || value.kind() == kind; }

Value encodeAvatar(const std::optional<ComposedProfileAvatar>& avatar) {
    // A hidden avatar and the default avatar must stay distinct on the wire: hidden is [0, null],
    // default is a plain null. readAvatar relies on the same split.
    if (!avatar) return Value(Value::List{Value(0), Value()});
    if (avatar->isDefault()) return Value();
    std::optional<std::string> symbol;
    if (avatar->symbol()) symbol = cleanSymbol(*avatar->symbol());
    return Value(Value::List{Value(code(avatar->color())), symbol ? Value(*symbol) : Value()});
}

std::int64_t remainingSeconds(std::chrono::microseconds remaining) {
    using std::chrono::microseconds;
    // Zero and negative times throw, so an availability that has run out is never written as one
    // that still runs.
    if (remaining < microseconds(1)) throw ArgumentError("Expired local availability");
    // Capping comes before the rounding below, whose addition could otherwise overflow for a huge
    // duration.
    if (remaining > std::chrono::seconds(SocialProfileWire::kMaxRemainingSeconds)) {
        return SocialProfileWire::kMaxRemainingSeconds;
    }
    constexpr std::int64_t kMicrosPerSecond = 1'000'000;
    // Rounds up, so 1 microsecond becomes 1 second and 1,500,000 become 2. The result lies between
    // 1 and 86400, the range that read accepts.
    return (remaining.count() + kMicrosPerSecond - 1) / kMicrosPerSecond;
}

// Element 1. False: the list is refused. On success `avatar` is the received
// avatar, none when the sender shows none.
bool readAvatar(const Value& element, std::optional<ComposedProfileAvatar>& avatar) {
    if (element.isNull()) {
        avatar = ComposedProfileAvatar::defaultAvatar();
        return true;
    }
    const auto* parts = element.list();
    // Further parts after colour and symbol are tolerated and ignored.
    if (parts == nullptr || parts->size() < 2) return false;
    const auto* colorCode = (*parts)[0].integer();
    if (colorCode == nullptr) return false;
    const Value& symbolValue = (*parts)[1];
    const std::string* symbol = nullptr;
    if (!symbolValue.isNull()) {
        symbol = utf8Text(symbolValue);
        if (symbol == nullptr) return false;
        // Code 0 stands for no avatar, so a symbol beside it contradicts itself and the list is
        // refused.
        if (*colorCode == 0) return false;
        // The byte size is tested first, which keeps the cluster count to at most 32 bytes of
        // input.
        if (symbol->size() > kMaxSymbolBytes || countGraphemeClusters(*symbol) != 1) return false;
    }
    const auto color = profileAvatarColorFromCode(*colorCode);
    if (!color) {
        // An unknown colour costs the sender the avatar but not the rest of the list. A symbol
        // beside it has still been checked above.
        avatar.reset();
    } else if (symbol != nullptr) {
        avatar = ComposedProfileAvatar(*color, std::string_view(*symbol));
    } else {
        avatar = ComposedProfileAvatar(*color);
    }
    return true;
}

}  // namespace

std::optional<Value> SocialProfileWire::encode(const SocialProfileProjection& projection,
                                               std::optional<std::chrono::microseconds> remaining,
                                               ProfileSurface surface) {
    // Checked before visibility, so a mismatch throws even for a projection that shows nothing.
    if (surface != projection.surface) throw ArgumentError("Social profile projection surface mismatch");
    if (!projection.visible) return std::nullopt;

    const bool announcement = surface == ProfileSurface::publicAnnouncement;
    Value avatar = encodeAvatar(projection.avatar);
    const std::string about = announcement ? std::string() : sanitizeProfileAbout(projection.about);

    std::optional<std::int64_t> availability;
    if (projection.availability != ProfileAvailability::none) availability = code(projection.availability);

    std::vector<std::int64_t> interestCodes;
    interestCodes.reserve(projection.interests.size());
    for (const auto interest : projection.interests) interestCodes.push_back(code(interest));
    // Sorting puts equal codes side by side, which unique needs to remove them: 5, 2, 5 becomes 2,
    // 5. It also makes the output independent of the projection's order.
    std::sort(interestCodes.begin(), interestCodes.end());
    interestCodes.erase(std::unique(interestCodes.begin(), interestCodes.end()), interestCodes.end());

    const bool photo = !announcement && projection.photo;

    std::optional<std::int64_t> seconds;
    // Without an availability the remaining time is not looked at, so an expired one does not
    // throw then.
    if (availability && remaining) seconds = remainingSeconds(*remaining);

    // A default avatar is null and counts as nothing here, while a hidden one is [0, null] and is
    // enough for a list by itself. The seconds need no test, as they exist only beside an
    // availability.
    if (avatar.isNull() && about.empty() && !availability && interestCodes.empty() && !photo && !projection.age) {
        return std::nullopt;
    }

    Value::List interests;
    interests.reserve(interestCodes.size());
    for (const auto interestCode : interestCodes) interests.emplace_back(interestCode);

    Value::List list;
    list.reserve(8);
    list.emplace_back(kFormatVersion);
    list.push_back(std::move(avatar));
    list.push_back(about.empty() ? Value() : Value(about));
    list.push_back(availability ? Value(*availability) : Value());
    list.push_back(interests.empty() ? Value() : Value(std::move(interests)));
    list.push_back(photo ? Value(true) : Value());
    // Written even when null, because the age has to land at index 7. Lists are thus seven
    // elements long, or eight with an age.
    list.push_back(seconds ? Value(*seconds) : Value());
    if (projection.age) list.emplace_back(*projection.age);
    return Value(std::move(list));
}

std::optional<ReceivedSocialProfile> SocialProfileWire::read(const Value& value, ProfileSurface surface,
                                                             bool publicPhotoHints) {
    // Shape first: every element's kind and size, without looking deeper than
    // the one level of nesting the format has.
    const auto* list = value.list();
    if (list == nullptr || list->size() < kMinListSize || list->size() > kMaxListSize) return std::nullopt;
    const Value::List& items = *list;
    const auto* version = items[0].integer();
    if (version == nullptr || *version != kFormatVersion) return std::nullopt;
    const std::string* about = nullptr;
    if (!items[2].isNull()) {
        about = utf8Text(items[2]);
        if (about == nullptr) return std::nullopt;
    }
    if (!isNullOr(items[3], Value::Kind::Integer)) return std::nullopt;
    if (!isNullOr(items[5], Value::Kind::Bool)) return std::nullopt;
    if (!isNullOr(items[4], Value::Kind::List)) return std::nullopt;
    // Bounds the work below, where the codes are scanned once for each known interest.
    if (items[4].isList() && items[4].list()->size() > kMaxInterestCodes) return std::nullopt;
    if (items.size() > 6 && !isNullOr(items[6], Value::Kind::Integer)) return std::nullopt;
    std::optional<std::int64_t> age;
    if (items.size() > 7 && !items[7].isNull()) {
        const auto* years = items[7].integer();
        // An age under 16 refuses the whole list on every surface, and encode does not check for
        // it.
        if (years == nullptr || *years < kMinWireAge) return std::nullopt;
        age = *years;
    }

    if (about != nullptr && (about->size() > kMaxAboutBytes || countGraphemeClusters(*about) > kMaxAboutClusters)) {
        return std::nullopt;
    }

    ReceivedSocialProfile profile;
    if (!readAvatar(items[1], profile.avatar)) return std::nullopt;

    if (const auto* availabilityCode = items[3].integer()) {
        // An unknown code reads as no availability instead of a refusal.
        profile.availability = profileAvailabilityFromCode(*availabilityCode).value_or(ProfileAvailability::none);
    }
    // Seconds beside no availability or an unknown one are skipped, even out of range; beside a
    // known one, 0 or 86401 refuses the list.
    if (profile.availability != ProfileAvailability::none && items.size() > 6) {
        if (const auto* seconds = items[6].integer()) {
            if (*seconds < 1 || *seconds > kMaxRemainingSeconds) return std::nullopt;
            profile.remaining = std::chrono::seconds(*seconds);
        }
    }

    // The text is dropped on an announcement, but it has passed the checks above, so a malformed
    // one still refuses the list.
    if (about != nullptr && surface != ProfileSurface::publicAnnouncement) {
        profile.about = sanitizeProfileAbout(*about);
    }
    if (const auto* codes = items[4].list()) {
        // Walking the known interests instead of the received codes gives declaration order
        // without duplicates, and passes over unknown codes and items that are not integers.
        for (const auto interest : kProfileInterests) {
            const bool named = std::any_of(codes->begin(), codes->end(), [interest](const Value& item) {
                const auto* number = item.integer();
                return number != nullptr && *number == code(interest);
            });
            if (named) profile.interests.push_back(interest);
        }
    }
    const auto* photo = items[5].boolean();
    profile.photo = photo != nullptr && *photo &&
                    (surface == ProfileSurface::encryptedProfile ||
                     (surface == ProfileSurface::encryptedPublicProfile && publicPhotoHints));
    // Strangers never learn an age under 18, even from a sender that wrote one.
    if (age && (*age >= kAdultAge || surface == ProfileSurface::encryptedProfile)) profile.age = age;
    return profile;
}

std::optional<SocialProfileAnnouncement> SocialProfileAnnouncement::fromProjection(
    const SocialProfileProjection& projection, std::optional<std::chrono::microseconds> remaining) {
    // Exceptions from encode, for another surface or an expired time, pass through to the caller.
    auto list = SocialProfileWire::encode(projection, remaining, ProfileSurface::publicAnnouncement);
    if (!list) return std::nullopt;
    // A list from the encoder reads back unless the projection was built by
    // hand with values the reader refuses (an age under 16).
    auto profile = SocialProfileWire::read(*list, ProfileSurface::publicAnnouncement);
    if (!profile) return std::nullopt;
    return SocialProfileAnnouncement{std::move(*list), std::move(*profile)};
}

std::optional<SocialProfileAnnouncement> SocialProfileAnnouncement::read(const Value& value) {
    const auto received = SocialProfileWire::read(value, ProfileSurface::publicAnnouncement);
    if (!received) return std::nullopt;
    // Re-project what was received as this device would announce it, so a
    // kept announcement never carries more than this device would send.
    const SocialProfile profile(SocialProfileFields{
        .avatar = received->avatar.value_or(ComposedProfileAvatar::defaultAvatar()),
        .availability = received->availability,
        .interests = received->interests,
        .avatarVisibility = received->avatar ? ProfileVisibility::everyone : ProfileVisibility::nobody,
        .availabilityVisibility = ProfileVisibility::everyone,
        .interestsVisibility = ProfileVisibility::everyone,
        .ageVisibility = ProfileVisibility::everyone,
    });
    const auto projection = profile.project(received->age, ProfileAudience::stranger, true, false, false, false,
                                            ProfileSurface::publicAnnouncement);
    // The reader lets through 1 to 86400 seconds, so the expiry exception of encode cannot arise
    // from a received time.
    return fromProjection(projection, received->remaining);
}

}  // namespace ulvox

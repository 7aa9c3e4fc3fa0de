// The social profile: the optional self-description a user shares (composed
// avatar, about text, availability, interests, photo and age), each part with
// its own visibility, and its projection for one audience on one surface.
// Also the text rules the whole system uses for nicknames, avatar symbols and
// the about text (sanitizeNickname, isolatedNickname, sanitizeProfileAbout,
// cleanSymbol). Texts are UTF-8; code-unit budgets count UTF-16 code units.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ulvox {

// The enumerations below carry a fixed wire code besides their position; the
// wire and the stored record only ever hold the code.

enum class ProfileVisibility : std::uint8_t { nobody, contacts, everyone };
enum class ProfileAvailability : std::uint8_t { none, available, busy, doNotDisturb };
enum class ProfileInterest : std::uint8_t {
    conversation,
    music,
    sport,
    hiking,
    carpooling,
    games,
    cooking,
    photography,
    studies,
    travel,
    volunteering,
};
enum class ProfileAvatarColor : std::uint8_t { blue, teal, green, violet, grey };
// Who looks at a projection; never on the wire.
enum class ProfileAudience : std::uint8_t { stranger, consentedContact, chosenVerifiedContact };
// Where a projection is sent; never on the wire.
enum class ProfileSurface : std::uint8_t { encryptedProfile, encryptedPublicProfile, publicAnnouncement };

// Every value in declaration order: the order in which lists of them are
// offered and read.
inline constexpr std::array kProfileVisibilities{ProfileVisibility::nobody, ProfileVisibility::contacts,
                                                 ProfileVisibility::everyone};
inline constexpr std::array kProfileAvailabilities{ProfileAvailability::none, ProfileAvailability::available,
                                                   ProfileAvailability::busy, ProfileAvailability::doNotDisturb};
inline constexpr std::array kProfileInterests{
    ProfileInterest::conversation, ProfileInterest::music,  ProfileInterest::sport,       ProfileInterest::hiking,
    ProfileInterest::carpooling,   ProfileInterest::games,  ProfileInterest::cooking,     ProfileInterest::photography,
    ProfileInterest::studies,      ProfileInterest::travel, ProfileInterest::volunteering};
inline constexpr std::array kProfileAvatarColors{ProfileAvatarColor::blue, ProfileAvatarColor::teal,
                                                 ProfileAvatarColor::green, ProfileAvatarColor::violet,
                                                 ProfileAvatarColor::grey};

std::int64_t code(ProfileVisibility value);
std::int64_t code(ProfileAvailability value);
std::int64_t code(ProfileInterest value);
// Never 0: the code 0 on the wire means that no avatar is shown.
std::int64_t code(ProfileAvatarColor value);

// Lookups by wire code; none for a code that no value carries.
std::optional<ProfileVisibility> profileVisibilityFromCode(std::int64_t code);
std::optional<ProfileAvailability> profileAvailabilityFromCode(std::int64_t code);
std::optional<ProfileInterest> profileInterestFromCode(std::int64_t code);
std::optional<ProfileAvatarColor> profileAvatarColorFromCode(std::int64_t code);

// 32-bit ARGB colours of an avatar: a filled circle in the background colour,
// the symbol (or a person icon) in the foreground colour.
std::uint32_t background(ProfileAvatarColor color);
std::uint32_t foreground(ProfileAvatarColor color);

// The value's name as written in logs and throttle keys ("encryptedProfile").
const char* profileSurfaceName(ProfileSurface surface);

// Drops control, format and other invisible code points (and bytes that are
// not UTF-8), turns runs of white space into one space, normalises to NFC and
// keeps whole grapheme clusters while they fit both budgets (none: no limit).
// Throws ArgumentError "Negative nickname budget" for a negative budget.
std::string sanitizeNickname(std::string_view text, std::optional<std::int64_t> maxCodeUnits = 80,
                             std::optional<std::int64_t> maxUtf8Bytes = std::nullopt);

// The sanitised nickname between U+2068 and U+2069, so that it embeds in a
// sentence of either writing direction.
std::string isolatedNickname(std::string_view text, std::optional<std::int64_t> maxCodeUnits = 80);

// The about text as kept and sent: at most 512 UTF-8 bytes and 140 grapheme
// clusters of sanitised text.
std::string sanitizeProfileAbout(std::string_view text);

// One grapheme cluster of sanitised text (at most 32 bytes), or none.
std::optional<std::string> cleanSymbol(std::optional<std::string_view> text);

// Number of extended grapheme clusters in UTF-8 text.
std::size_t countGraphemeClusters(std::string_view text);

// The extended grapheme clusters of UTF-8 text, in order, as views of it.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// A colour and at most one symbol; the symbol is always a single cleaned
// grapheme cluster.
class ComposedProfileAvatar {
public:
    ComposedProfileAvatar() = default;
    // The symbol goes through cleanSymbol; anything it leaves nothing of gives
    // an avatar without symbol.
    explicit ComposedProfileAvatar(ProfileAvatarColor color, std::optional<std::string_view> symbol = std::nullopt);

    // Blue with no symbol: what a profile shows unless its owner chose otherwise.
    static const ComposedProfileAvatar& defaultAvatar();

    ProfileAvatarColor color() const { return m_color; }
    const std::optional<std::string>& symbol() const { return m_symbol; }
    bool isDefault() const { return m_color == ProfileAvatarColor::blue && !m_symbol; }

    // The text to draw: the symbol, else the first grapheme of the fallback
    // name (the person's nickname), else "?".
    std::string displaySymbol(std::string_view fallbackName) const;

    bool operator==(const ComposedProfileAvatar&) const = default;

private:
    ProfileAvatarColor m_color = ProfileAvatarColor::blue;
    std::optional<std::string> m_symbol;
};

// What one audience may see of a profile on one surface.
struct SocialProfileProjection {
    ProfileSurface surface = ProfileSurface::encryptedProfile;
    // False: the audience sees no profile at all.
    bool visible = false;
    std::optional<ComposedProfileAvatar> avatar;
    std::string about;
    ProfileAvailability availability = ProfileAvailability::none;
    std::vector<ProfileInterest> interests;
    // Whether the audience may fetch the profile photo.
    bool photo = false;
    std::optional<std::int64_t> age;

    bool operator==(const SocialProfileProjection&) const = default;
};

// The fields of a social profile; every one is optional. Given to the
// constructor, an absent field takes its default; given to copyWith, it keeps
// the current value.
struct SocialProfileFields {
    std::optional<ComposedProfileAvatar> avatar = std::nullopt;
    std::optional<std::string> about = std::nullopt;
    std::optional<ProfileAvailability> availability = std::nullopt;
    std::optional<std::vector<ProfileInterest>> interests = std::nullopt;
    std::optional<ProfileVisibility> avatarVisibility = std::nullopt;
    std::optional<ProfileVisibility> aboutVisibility = std::nullopt;
    std::optional<ProfileVisibility> availabilityVisibility = std::nullopt;
    std::optional<ProfileVisibility> interestsVisibility = std::nullopt;
    std::optional<ProfileVisibility> photoVisibility = std::nullopt;
    std::optional<ProfileVisibility> ageVisibility = std::nullopt;
};

// The user's social profile as kept on the device; nothing of it leaves the
// device except through a projection. The photo and the availability deadline
// are kept beside it in the stored record.
class SocialProfile {
public:
    explicit SocialProfile(const SocialProfileFields& fields = {});

    SocialProfile copyWith(const SocialProfileFields& fields) const;

    const ComposedProfileAvatar& avatar() const { return m_avatar; }
    const std::string& about() const { return m_about; }
    ProfileAvailability availability() const { return m_availability; }
    // Insertion order, no duplicates.
    const std::vector<ProfileInterest>& interests() const { return m_interests; }
    ProfileVisibility avatarVisibility() const { return m_avatarVisibility; }
    ProfileVisibility aboutVisibility() const { return m_aboutVisibility; }
    ProfileVisibility availabilityVisibility() const { return m_availabilityVisibility; }
    ProfileVisibility interestsVisibility() const { return m_interestsVisibility; }
    ProfileVisibility photoVisibility() const { return m_photoVisibility; }
    ProfileVisibility ageVisibility() const { return m_ageVisibility; }

    // What `audience` may see on `surface`. `age` is the owner's age from the
    // age gate; `availabilityActive` is false once the stored availability
    // deadline has passed; `hidden`: the owner is not discoverable;
    // `restricted`: the owner's contacts are restricted by the contact-access
    // policy; `adultPublicPhotoApproved`: the owner approved the public photo
    // for strangers.
    SocialProfileProjection project(std::optional<std::int64_t> age, ProfileAudience audience, bool availabilityActive,
                                    bool hasPhoto, bool hidden, bool restricted, ProfileSurface surface,
                                    bool adultPublicPhotoApproved = false) const;

    bool operator==(const SocialProfile&) const = default;

private:
    ComposedProfileAvatar m_avatar;
    std::string m_about;
    ProfileAvailability m_availability = ProfileAvailability::none;
    std::vector<ProfileInterest> m_interests;
    ProfileVisibility m_avatarVisibility = ProfileVisibility::everyone;
    ProfileVisibility m_aboutVisibility = ProfileVisibility::contacts;
    ProfileVisibility m_availabilityVisibility = ProfileVisibility::contacts;
    ProfileVisibility m_interestsVisibility = ProfileVisibility::contacts;
    ProfileVisibility m_photoVisibility = ProfileVisibility::contacts;
    ProfileVisibility m_ageVisibility = ProfileVisibility::nobody;
};

// What a responder needs to answer one profile request: the projection, the
// remaining time of a timed availability, and a predicate asked before the
// answer is built and again before it is sent. Copies share the predicate's
// verdict: once it has answered false or thrown, it stays false.
class SocialProfileSource {
public:
    SocialProfileSource(SocialProfileProjection projection, std::function<bool()> allowed,
                        std::optional<std::chrono::microseconds> remaining = std::nullopt);

    const SocialProfileProjection& projection() const { return m_projection; }
    std::optional<std::chrono::microseconds> remaining() const { return m_remaining; }
    // A predicate that throws passes its error on to this caller and answers
    // false from then on.
    bool allowed() const;

private:
    struct Verdict {
        std::function<bool()> predicate;
        bool refused = false;
    };
    SocialProfileProjection m_projection;
    std::shared_ptr<Verdict> m_verdict;
    std::optional<std::chrono::microseconds> m_remaining;
};

}  // namespace ulvox

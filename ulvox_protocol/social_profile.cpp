/*
 * Cleans user-written names, symbols and about texts, maps the profile enumerations to wire codes
 * and colours, and works out which parts of a profile an audience may see. Text passes through
 * sanitizeNickname, which filters code points, normalises with ICU and then cuts on grapheme
 * cluster boundaries; the about text, avatar symbols and isolated names build on it. SocialProfile
 * applies these rules when it is constructed, so project copies its parts without cleaning them
 * again. SocialProfileSource pairs a projection with a permission check whose refusal is final and
 * shared by its copies.
 */
#include "ulvox_protocol/social_profile.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// Length of the well-formed UTF-8 sequence at `at` (with its code point in
// `codePoint`), or 0 when the byte there starts none. Surrogates, overlong
// forms and values past U+10FFFF are not well formed.
std::size_t decodeUtf8(std::string_view text, std::size_t at, char32_t& codePoint) {
    // `at` must be below text.size(). On a 0 result `codePoint` is left untouched, so callers test
    // the length first.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t extra = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    // The whole sequence must fit: a three-byte lead with two bytes left gives 2 <= 2 and is
    // refused, which keeps the loop below inside the text.
    if (text.size() - at <= extra) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits. E2 82 AC starts at 2, becomes 130, then 8364,
        // which is U+20AC.
        value = (value << 6) | (next & 0x3Fu);
    }
    // A value that fits a shorter form is refused, so each code point has one accepted spelling:
    // C0 80 would decode to 0 in two bytes.
    if ((extra == 1 && value < 0x80) || (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000)) return 0;
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    codePoint = value;
    return extra + 1;
}

// The inverse of decodeUtf8: U+20AC becomes E2 82 AC. It checks nothing, so the code point must
// already be a valid one, as those from decodeUtf8 are.
void appendUtf8(std::string& out, char32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

// The white space that collapses to one space. The tab is deliberately not
// here: it is a control and is dropped.
bool isNicknameWhitespace(char32_t c) {
    return c == 0x20 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Controls, bidirectional embeddings, overrides and isolates, invisible
// joiners and marks, the byte-order mark and tag characters: they could hide
// or reorder what a reader sees of a name.
bool isDroppedFromNickname(char32_t c) {
    // U+200D is not in this set, so emoji built with it stay one cluster. Line feed to carriage
    // return and U+0085 fall in these ranges and are also white space, so the caller must test for
    // white space first.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200B || c == 0x200E || c == 0x200F || c == 0x2060 || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F) ||
           (c >= 0xD800 && c <= 0xDFFF);
}

// Scans forward, because UTF-8 is decoded from its lead bytes, and remembers the end of the last
// code point worth keeping. Text made of white space alone ends up empty.
void trimTrailingWhitespace(std::string& text) {
    std::size_t keep = 0;
    for (std::size_t at = 0; at < text.size();) {
        char32_t codePoint = 0;
        const auto length = decodeUtf8(text, at, codePoint);
        if (length == 0) {
            // A byte that does not decode counts as content: it is kept, and so is everything
            // before it.
            keep = ++at;
            continue;
        }
        at += length;
        if (!isNicknameWhitespace(codePoint) && codePoint != 0x09 && codePoint != 0xFEFF) keep = at;
    }
    text.resize(keep);
}

// ICU takes signed 32-bit lengths; a longer text throws here instead of being narrowed to a wrong
// or negative length.
std::int32_t icuLength(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw ArgumentError("Text too long");
    return static_cast<std::int32_t>(text.size());
}

std::string normalizeNfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw StateError("Unicode normalisation unavailable");
    std::string out;
    icu::StringByteSink<std::string> sink(&out, icuLength(text));
    nfc->normalizeUTF8(0, icu::StringPiece(text.data(), icuLength(text)), sink, nullptr, status);
    if (U_FAILURE(status)) throw StateError("Unicode normalisation failed");
    return out;
}

// Calls `visit` with each extended grapheme cluster of `text` in order until
// it returns false. One character iterator per thread: creating one loads the
// break rules, and an iterator must not be shared between threads.
template <typename Visit>
void forEachGraphemeCluster(std::string_view text, Visit visit) {
    // The views given to `visit` point into `text` and live no longer than it does. `visit` must
    // not call this function again on the same thread, since that would move the shared iterator
    // to another text.
    if (text.empty()) return;
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iterator) {
            // Leaves the slot empty after a failure, so the next call on this thread tries again
            // instead of using a broken iterator.
            iterator.reset();
            throw StateError("Unicode segmentation unavailable");
        }
    }
    icu::LocalUTextPointer utext(utext_openUTF8(nullptr, text.data(), icuLength(text), &status));
    // The iterator outlives the call and the text it last read, so it gets the new text before any
    // boundary is asked for. ICU calls do nothing once `status` holds an error, so the one check
    // below also covers the opening of the UText.
    iterator->setText(utext.getAlias(), status);
    if (U_FAILURE(status)) throw StateError("Unicode segmentation failed");
    // Boundaries over a UTF-8 text are byte offsets.
    std::int32_t start = iterator->first();
    // For "e", U+0301, "x" the boundaries are 0, 3 and 4, giving a three-byte cluster and a
    // one-byte one.
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        const auto from = static_cast<std::size_t>(start);
        if (!visit(text.substr(from, static_cast<std::size_t>(end) - from))) return;
        start = end;
    }
}

// Clusters follow each other without gaps from offset 0, so the sum of their sizes is the cut
// position. Text with fewer clusters than `count` comes back whole.
std::string firstGraphemeClusters(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    std::size_t taken = 0;
    forEachGraphemeCluster(text, [&](std::string_view cluster) {
        if (taken == count) return false;
        ++taken;
        end += cluster.size();
        return true;
    });
    return std::string(text.substr(0, end));
}

}  // namespace

// The codes derive from the position in the enumeration, so reordering values or inserting one in
// the middle changes what is sent and stored.
std::int64_t code(ProfileVisibility value) { return static_cast<std::int64_t>(value); }
std::int64_t code(ProfileAvailability value) { return static_cast<std::int64_t>(value); }
// Shifted by one: conversation is 1 and volunteering is 11, so 0 names no interest.
std::int64_t code(ProfileInterest value) { return static_cast<std::int64_t>(value) + 1; }
std::int64_t code(ProfileAvatarColor value) { return static_cast<std::int64_t>(value) + 1; }

namespace {
template <typename Values>
std::optional<typename Values::value_type> fromCode(const Values& values, std::int64_t wanted) {
    // Searches through code() itself, so both directions share one definition. A new enumerator
    // must also be added to its array in the header, or its code is not found here. For interests,
    // 2 finds music and 0 finds nothing.
    for (const auto value : values) {
        if (code(value) == wanted) return value;
    }
    return std::nullopt;
}
}  // namespace

std::optional<ProfileVisibility> profileVisibilityFromCode(std::int64_t wanted) {
    return fromCode(kProfileVisibilities, wanted);
}
std::optional<ProfileAvailability> profileAvailabilityFromCode(std::int64_t wanted) {
    return fromCode(kProfileAvailabilities, wanted);
}
std::optional<ProfileInterest> profileInterestFromCode(std::int64_t wanted) {
    return fromCode(kProfileInterests, wanted);
}
std::optional<ProfileAvatarColor> profileAvatarColorFromCode(std::int64_t wanted) {
    return fromCode(kProfileAvatarColors, wanted);
}

std::uint32_t background(ProfileAvatarColor color) {
    switch (color) {
        case ProfileAvatarColor::blue: return 0xFFDDE7FC;
        case ProfileAvatarColor::teal: return 0xFFD8E8F0;
        case ProfileAvatarColor::green: return 0xFFCDE4CD;
        case ProfileAvatarColor::violet: return 0xFFEAE0F8;
        case ProfileAvatarColor::grey: return 0xFFD7D7D9;
    }
    // Reached only for a value outside the enumeration, which is painted like blue; foreground
    // does the same, so the pair still matches.
    return 0xFFDDE7FC;
}

std::uint32_t foreground(ProfileAvatarColor color) {
    switch (color) {
        case ProfileAvatarColor::blue: return 0xFF1251D3;
        case ProfileAvatarColor::teal: return 0xFF086DA0;
        case ProfileAvatarColor::green: return 0xFF065F46;
        case ProfileAvatarColor::violet: return 0xFF661AFF;
        case ProfileAvatarColor::grey: return 0xFF5C5C5C;
    }
    return 0xFF1251D3;
}

const char* profileSurfaceName(ProfileSurface surface) {
    switch (surface) {
        case ProfileSurface::encryptedProfile: return "encryptedProfile";
        case ProfileSurface::encryptedPublicProfile: return "encryptedPublicProfile";
        case ProfileSurface::publicAnnouncement: return "publicAnnouncement";
    }
    return "unknown";
}

std::string sanitizeNickname(std::string_view text, std::optional<std::int64_t> maxCodeUnits,
                             std::optional<std::int64_t> maxUtf8Bytes) {
    // Checked first because the budgets are cast to unsigned below, where -1 would become an
    // enormous limit. A budget of 0 is valid and yields an empty text.
    if ((maxCodeUnits && *maxCodeUnits < 0) || (maxUtf8Bytes && *maxUtf8Bytes < 0)) {
        throw ArgumentError("Negative nickname budget");
    }

    // Bytes that are not UTF-8 are dropped like the invisible code points, so
    // nothing of them reaches the screen as a replacement character.
    std::string cleaned;
    cleaned.reserve(text.size());
    bool spacePending = false;
    for (std::size_t at = 0; at < text.size();) {
        char32_t codePoint = 0;
        const auto length = decodeUtf8(text, at, codePoint);
        if (length == 0) {
            // Moves on by a single byte, so a valid character right after a broken sequence is
            // still found.
            ++at;
            continue;
        }
        at += length;
        if (isNicknameWhitespace(codePoint)) {
            // The space is only noted here and written once another kept character follows.
            // Leading and trailing white space therefore vanish, and "a", line feed, space, "b"
            // becomes "a b". Dropped code points leave the note standing, so they cannot split a
            // run into two spaces.
            spacePending = !cleaned.empty();
        } else if (!isDroppedFromNickname(codePoint)) {
            if (spacePending) cleaned.push_back(' ');
            appendUtf8(cleaned, codePoint);
            spacePending = false;
        }
    }
    if (cleaned.empty()) return cleaned;

    // Comes before the budgets because it changes lengths: "e" with U+0301 is two code units
    // before and one after. Dropping code points first also lets a letter and its accent combine
    // when an invisible one stood between them.
    const std::string normalized = normalizeNfc(cleaned);
    std::string out;
    out.reserve(normalized.size());
    std::uint64_t codeUnits = 0;
    forEachGraphemeCluster(normalized, [&](std::string_view cluster) {
        const auto clusterUnits = static_cast<std::uint64_t>(utf16Length(cluster));
        // The cut is at the first cluster that does not fit; later, shorter ones are not tried.
        // With a budget of 3, "ab" followed by an emoji of two units stops at 2 + 2 > 3 and gives
        // "ab".
        if (maxCodeUnits && codeUnits + clusterUnits > static_cast<std::uint64_t>(*maxCodeUnits)) return false;
        if (maxUtf8Bytes && out.size() + cluster.size() > static_cast<std::uint64_t>(*maxUtf8Bytes)) return false;
        codeUnits += clusterUnits;
        out.append(cluster);
        return true;
    });
    // The budget can cut right after an inner space: "ab cd" with 3 code units leaves "ab ", which
    // becomes "ab".
    trimTrailingWhitespace(out);
    return out;
}

// The budget covers the name alone; the two marks come on top, so 80 allows 82 code units.
// Sanitising removes U+2066 to U+2069 from the name, so it cannot close the isolate early.
std::string isolatedNickname(std::string_view text, std::optional<std::int64_t> maxCodeUnits) {
    return "\u2068" + sanitizeNickname(text, maxCodeUnits) + "\u2069";
}

std::string sanitizeProfileAbout(std::string_view text) {
    // Passing none switches off the default limit of 80 code units, which would otherwise cut the
    // text well before 140 clusters.
    std::string about = firstGraphemeClusters(sanitizeNickname(text, std::nullopt, 512), 140);
    // The cluster cut can leave a space at the end again: if the 140th cluster is a space, 139
    // remain.
    trimTrailingWhitespace(about);
    return about;
}

std::optional<std::string> cleanSymbol(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    // Leading white space is already gone, so the first cluster is not a space. A first cluster of
    // more than 32 bytes does not fit at all, which leaves the text empty and gives no symbol.
    const std::string cleaned = sanitizeNickname(*text, std::nullopt, 32);
    if (cleaned.empty()) return std::nullopt;
    return firstGraphemeClusters(cleaned, 1);
}

// Counts the text as given, without sanitising it, so spaces and invisible characters count too.
std::size_t countGraphemeClusters(std::string_view text) {
    std::size_t count = 0;
    forEachGraphemeCluster(text, [&](std::string_view) {
        ++count;
        return true;
    });
    return count;
}

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    forEachGraphemeCluster(text, [&](std::string_view cluster) {
        clusters.push_back(cluster);
        return true;
    });
    return clusters;
}

ComposedProfileAvatar::ComposedProfileAvatar(ProfileAvatarColor color, std::optional<std::string_view> symbol)
    : m_color(color), m_symbol(cleanSymbol(symbol)) {}

const ComposedProfileAvatar& ComposedProfileAvatar::defaultAvatar() {
    static const ComposedProfileAvatar kDefault;
    return kDefault;
}

std::string ComposedProfileAvatar::displaySymbol(std::string_view fallbackName) const {
    if (m_symbol) return *m_symbol;
    // The stored symbol was cleaned on construction, but the name arrives raw and is cleaned here:
    // "  Ana" gives "A", and a name with nothing left gives "?".
    return cleanSymbol(fallbackName).value_or("?");
}

SocialProfile::SocialProfile(const SocialProfileFields& fields)
    : m_avatar(fields.avatar.value_or(ComposedProfileAvatar::defaultAvatar())),
      m_about(sanitizeProfileAbout(fields.about.value_or(std::string()))),
      m_availability(fields.availability.value_or(ProfileAvailability::none)),
      m_avatarVisibility(fields.avatarVisibility.value_or(ProfileVisibility::everyone)),
      m_aboutVisibility(fields.aboutVisibility.value_or(ProfileVisibility::contacts)),
      m_availabilityVisibility(fields.availabilityVisibility.value_or(ProfileVisibility::contacts)),
      m_interestsVisibility(fields.interestsVisibility.value_or(ProfileVisibility::contacts)),
      m_photoVisibility(fields.photoVisibility.value_or(ProfileVisibility::contacts)),
      m_ageVisibility(fields.ageVisibility.value_or(ProfileVisibility::nobody)) {
    // Keeps the first occurrence of each interest: music, sport, music becomes music, sport.
    if (fields.interests) {
        for (const auto interest : *fields.interests) {
            if (std::find(m_interests.begin(), m_interests.end(), interest) == m_interests.end()) {
                m_interests.push_back(interest);
            }
        }
    }
}

// Goes through the constructor, so a new about text or interest list is cleaned as well. An empty
// text or list is a value and clears the field; only an absent one keeps it. A field added to
// SocialProfileFields must be added here too, or each copy would reset it to its default.
SocialProfile SocialProfile::copyWith(const SocialProfileFields& fields) const {
    return SocialProfile(SocialProfileFields{
        .avatar = fields.avatar.value_or(m_avatar),
        .about = fields.about.value_or(m_about),
        .availability = fields.availability.value_or(m_availability),
        .interests = fields.interests.value_or(m_interests),
        .avatarVisibility = fields.avatarVisibility.value_or(m_avatarVisibility),
        .aboutVisibility = fields.aboutVisibility.value_or(m_aboutVisibility),
        .availabilityVisibility = fields.availabilityVisibility.value_or(m_availabilityVisibility),
        .interestsVisibility = fields.interestsVisibility.value_or(m_interestsVisibility),
        .photoVisibility = fields.photoVisibility.value_or(m_photoVisibility),
        .ageVisibility = fields.ageVisibility.value_or(m_ageVisibility),
    });
}

SocialProfileProjection SocialProfile::project(std::optional<std::int64_t> age, ProfileAudience audience,
                                               bool availabilityActive, bool hasPhoto, bool hidden, bool restricted,
                                               ProfileSurface surface, bool adultPublicPhotoApproved) const {
    // Only the private answer to a contact knows who is asking; everything
    // else is seen as by a stranger.
    if (surface != ProfileSurface::encryptedProfile) audience = ProfileAudience::stranger;
    const bool contact = audience != ProfileAudience::stranger;
    const auto allows = [contact](ProfileVisibility visibility) {
        return visibility == ProfileVisibility::everyone || (visibility == ProfileVisibility::contacts && contact);
    };

    // Starts with nothing shown; a part that fails its check below keeps its empty default.
    SocialProfileProjection projection;
    projection.surface = surface;
    // While restricted, only the chosen verified contact sees anything. As the audience was
    // lowered to stranger on the other surfaces, a restricted owner is invisible there to
    // everyone.
    if (restricted && audience != ProfileAudience::chosenVerifiedContact) {
        projection.visible = false;
    } else {
        // A hidden owner is still visible to contacts, but not to strangers.
        projection.visible = hidden ? contact : true;
    }
    const bool visible = projection.visible;

    if (visible && allows(m_avatarVisibility)) projection.avatar = m_avatar;
    if (visible && allows(m_aboutVisibility) && surface != ProfileSurface::publicAnnouncement) {
        projection.about = m_about;
    }
    // An expired availability leaves the default, none, so it looks the same as one that was never
    // set.
    if (availabilityActive && visible && allows(m_availabilityVisibility)) projection.availability = m_availability;
    if (visible && allows(m_interestsVisibility)) projection.interests = m_interests;

    // On the private surface a stranger gets no photo, even with visibility set to everyone. The
    // public profile needs both that visibility and the approval, and an announcement never offers
    // the photo.
    const bool photoSurfaceAllows = (surface == ProfileSurface::encryptedProfile && contact) ||
                                    (surface == ProfileSurface::encryptedPublicProfile && adultPublicPhotoApproved &&
                                     m_photoVisibility == ProfileVisibility::everyone);
    projection.photo = hasPhoto && visible && photoSurfaceAllows && allows(m_photoVisibility);

    // Below 16 the age is never shown, at 16 and 17 only to contacts, and from 18 to whoever its
    // visibility allows. At 17 with visibility everyone, a contact sees it and a stranger does
    // not. Restriction withholds it even from the chosen verified contact.
    if (!restricted && age && *age >= 16 && (*age >= 18 || contact) && visible && allows(m_ageVisibility)) {
        projection.age = age;
    }
    return projection;
}

SocialProfileSource::SocialProfileSource(SocialProfileProjection projection, std::function<bool()> allowed,
                                         std::optional<std::chrono::microseconds> remaining)
    : m_projection(std::move(projection)),
      m_verdict(std::make_shared<Verdict>(Verdict{std::move(allowed), false})),
      m_remaining(remaining) {}

bool SocialProfileSource::allowed() const {
    if (m_verdict->refused) return false;
    // An empty function counts as a refusal; calling it would throw std::bad_function_call.
    if (!m_verdict->predicate) {
        m_verdict->refused = true;
        return false;
    }
    try {
        // Consent is not remembered: the predicate runs again on each call until it refuses, so
        // permission withdrawn between building and sending an answer is noticed.
        if (m_verdict->predicate()) return true;
    } catch (...) {
        // Recorded before the error travels on, so a later call on this object or a copy answers
        // false without running the predicate again.
        m_verdict->refused = true;
        throw;
    }
    m_verdict->refused = true;
    return false;
}

}  // namespace ulvox

// The rules of the own profile's editing sheets, apart from their views:
// which visibilities a field offers and which one is marked, the interests
// chosen in the order they were ticked, and the availability sheet with its
// durations and the "today" rule (until the next local midnight, offered only
// while that is at most 24 hours away).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <QTimeZone>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/model/local_social_profile_record.h"
#include "ulvoxen_app/screens/social/social_profile_labels.h"

namespace ulvox {

struct SocialVisibilityOption {
    ProfileVisibility value = ProfileVisibility::nobody;
    bool marked = false;
    // False: shown, but a tap does nothing (a public photo not allowed now).
    bool enabled = true;
};

enum class SocialPhotoNotice : std::uint8_t { none, publicNotice, privateHint };

struct SocialVisibilityChoices {
    ProfileVisibility marked = ProfileVisibility::nobody;
    // "Everyone is available from age 18." above the options.
    bool ageNotice = false;
    SocialPhotoNotice photoNotice = SocialPhotoNotice::none;
    // The caller's photo hint follows the public notice.
    bool photoHint = false;
    // The labels take the hint style's weight.
    bool hintWeight = false;
    std::vector<SocialVisibilityOption> options;
};

struct SocialVisibilityInput {
    SocialProfileField field = SocialProfileField::avatar;
    ProfileVisibility current = ProfileVisibility::nobody;
    std::optional<std::int64_t> age;
    bool restricted = false;
    bool publicPhotoAllowed = false;
    bool hasPhotoHint = false;
    bool publicPhotoOffered = false;
};

SocialVisibilityChoices socialVisibilityChoices(const SocialVisibilityInput& input);

// The interests sheet's working copy: a tick adds at the end, a second one
// removes; what it gives keeps the order of the ticks.
class SocialInterestsDraft {
public:
    explicit SocialInterestsDraft(std::vector<ProfileInterest> current);
    void toggle(ProfileInterest interest);
    bool contains(ProfileInterest interest) const;
    const std::vector<ProfileInterest>& values() const { return m_values; }

private:
    std::vector<ProfileInterest> m_values;
};

enum class SocialStatusDuration : std::uint8_t { hour, today, untilChanged };

struct SocialStatusDraft {
    ProfileAvailability availability = ProfileAvailability::none;
    std::optional<ProfileAvailabilityDeadline> deadline;
};

// The time from `now` to the start of the next calendar day in `zone`.
std::chrono::microseconds socialTodayRemaining(ProtocolTime now, const QTimeZone& zone);
// More than zero and at most 24 hours to the next local midnight.
bool socialTodaySupported(ProtocolTime now, const QTimeZone& zone);

// The availability sheet's state. `clock` starts a deadline; `wallClock` and
// `zone` give the local day the "today" rule measures.
class SocialStatusSheet {
public:
    SocialStatusSheet(ProfileAvailability current, ProtocolClockFunction clock, ProtocolClockFunction wallClock,
                      QTimeZone zone);

    ProfileAvailability availability() const { return m_availability; }
    SocialStatusDuration duration() const { return m_duration; }
    void select(ProfileAvailability availability) { m_availability = availability; }
    void select(SocialStatusDuration duration) { m_duration = duration; }
    // The durations shown now: none while the availability is none, and
    // "today" only while the rule holds.
    std::vector<SocialStatusDuration> durations() const;
    // The sheet's result, or none when "today" no longer fits: then the
    // duration falls back to one hour and the sheet stays open.
    std::optional<SocialStatusDraft> apply();

private:
    ProfileAvailability m_availability;
    SocialStatusDuration m_duration = SocialStatusDuration::hour;
    ProtocolClockFunction m_clock;
    ProtocolClockFunction m_wallClock;
    QTimeZone m_zone;
};

}  // namespace ulvox

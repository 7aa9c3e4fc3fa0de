#include "ulvoxen_app/screens/social/social_profile_sheets.h"

#include <algorithm>
#include <utility>

#include <QDateTime>

namespace ulvox {

namespace {

constexpr std::chrono::microseconds kLongestToday = std::chrono::hours(24);

}  // namespace

SocialVisibilityChoices socialVisibilityChoices(const SocialVisibilityInput& input) {
    const bool photo = input.field == SocialProfileField::photo;
    const bool age = input.field == SocialProfileField::age;
    const bool adult = input.age && *input.age >= 18;
    SocialVisibilityChoices choices;
    choices.marked = input.current;
    if (input.current == ProfileVisibility::everyone &&
        (input.restricted || (photo && !input.publicPhotoAllowed) || (age && !adult)))
        choices.marked = ProfileVisibility::contacts;
    choices.ageNotice = age && input.age && *input.age < 18;
    if (photo) {
        choices.photoNotice =
            input.publicPhotoOffered ? SocialPhotoNotice::publicNotice : SocialPhotoNotice::privateHint;
        choices.photoHint = input.publicPhotoOffered && input.hasPhotoHint;
        choices.hintWeight = input.publicPhotoOffered;
    }
    const bool everyone = !input.restricted && (!photo || input.publicPhotoOffered) && (!age || adult);
    if (everyone)
        choices.options.push_back({ProfileVisibility::everyone, choices.marked == ProfileVisibility::everyone,
                                   !photo || input.publicPhotoAllowed});
    for (const ProfileVisibility value : {ProfileVisibility::contacts, ProfileVisibility::nobody})
        choices.options.push_back({value, choices.marked == value, true});
    return choices;
}

SocialInterestsDraft::SocialInterestsDraft(std::vector<ProfileInterest> current) {
    for (const ProfileInterest interest : current)
        if (!contains(interest)) m_values.push_back(interest);
}

void SocialInterestsDraft::toggle(ProfileInterest interest) {
    const auto found = std::find(m_values.begin(), m_values.end(), interest);
    if (found == m_values.end())
        m_values.push_back(interest);
    else
        m_values.erase(found);
}

bool SocialInterestsDraft::contains(ProfileInterest interest) const {
    return std::find(m_values.begin(), m_values.end(), interest) != m_values.end();
}

std::chrono::microseconds socialTodayRemaining(ProtocolTime now, const QTimeZone& zone) {
    const auto sinceEpoch = now.time_since_epoch();
    const qint64 msecs = std::chrono::floor<std::chrono::milliseconds>(sinceEpoch).count();
    const QDate today = QDateTime::fromMSecsSinceEpoch(msecs, zone).date();
    // startOfDay moves past a midnight that the zone skips.
    const QDateTime midnight = today.addDays(1).startOfDay(zone);
    const std::chrono::microseconds next = std::chrono::milliseconds(midnight.toMSecsSinceEpoch());
    return next - sinceEpoch;
}

bool socialTodaySupported(ProtocolTime now, const QTimeZone& zone) {
    const auto remaining = socialTodayRemaining(now, zone);
    return remaining > std::chrono::microseconds::zero() && remaining <= kLongestToday;
}

SocialStatusSheet::SocialStatusSheet(ProfileAvailability current, ProtocolClockFunction clock,
                                     ProtocolClockFunction wallClock, QTimeZone zone)
    : m_availability(current), m_clock(std::move(clock)), m_wallClock(std::move(wallClock)), m_zone(std::move(zone)) {}

std::vector<SocialStatusDuration> SocialStatusSheet::durations() const {
    if (m_availability == ProfileAvailability::none) return {};
    std::vector<SocialStatusDuration> shown{SocialStatusDuration::hour};
    if (socialTodaySupported(m_wallClock(), m_zone)) shown.push_back(SocialStatusDuration::today);
    shown.push_back(SocialStatusDuration::untilChanged);
    return shown;
}

std::optional<SocialStatusDraft> SocialStatusSheet::apply() {
    const bool today = m_duration == SocialStatusDuration::today;
    const std::chrono::microseconds duration =
        today ? socialTodayRemaining(m_wallClock(), m_zone) : std::chrono::microseconds(std::chrono::hours(1));
    if (m_availability != ProfileAvailability::none && today &&
        (duration < std::chrono::microseconds(1) || duration > kLongestToday)) {
        m_duration = SocialStatusDuration::hour;
        return std::nullopt;
    }
    SocialStatusDraft draft;
    draft.availability = m_availability;
    if (m_availability != ProfileAvailability::none && m_duration != SocialStatusDuration::untilChanged)
        draft.deadline = ProfileAvailabilityDeadline::start(m_clock(), duration);
    return draft;
}

}  // namespace ulvox

// DatesController: the short wording of a message time in the conversation
// list, the device cards and the message bubbles: "Just now", the time of
// day, "Yesterday, " and the time, a weekday and the time, or a date and
// the time.
//
// "Yesterday" is the previous calendar day in local time, not the day of
// 24 hours ago: around a daylight-saving change the two differ.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QString>
#include <QTimeZone>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

class AppLocalizations;

// The verbose wording of a time and how long it keeps: what a list that
// words its rows' times reads of the dates controller.
class DateWording {
public:
    virtual ~DateWording() = default;

    virtual QString getVerboseDateTimeRepresentation(ProtocolTime time, const AppLocalizations& texts) const = 0;
    // How long the wording above keeps for `time` from now; none: for good.
    virtual std::optional<std::chrono::milliseconds> verboseWordingKeepsFor(ProtocolTime time) const = 0;
};

class DatesController final : public DateWording {
public:
    using Clock = std::function<ProtocolTime()>;

    // The wall clock and the local time zone by default.
    explicit DatesController(Clock now = {}, QTimeZone zone = QTimeZone::systemTimeZone());

    QString getVerboseDateTimeRepresentation(ProtocolTime time, const AppLocalizations& texts) const override;
    // How long the wording above keeps for `time` from now: until "Just
    // now" turns into the clock, the day turns, or a weekday turns into a
    // date; none once it is a date, which stays.
    std::optional<std::chrono::milliseconds> verboseWordingKeepsFor(ProtocolTime time) const override;

private:
    Clock m_now;
    QTimeZone m_zone;
};

}  // namespace ulvox

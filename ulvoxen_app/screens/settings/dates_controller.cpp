#include "ulvoxen_app/screens/settings/dates_controller.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <QDateTime>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"

namespace ulvox {

namespace {

QDateTime datesLocal(ProtocolTime time, const QTimeZone& zone) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, zone);
}

QString datesSkeleton(const LocaleCode& locale, QStringView skeleton, const QDateTime& when) {
    auto written = formatDateSkeleton(locale, skeleton, when);
    return written ? *written : when.toString(Qt::ISODate);
}

}  // namespace

DatesController::DatesController(Clock now, QTimeZone zone) : m_now(std::move(now)), m_zone(std::move(zone)) {
    if (!m_now) m_now = [] { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

QString DatesController::getVerboseDateTimeRepresentation(ProtocolTime time, const AppLocalizations& texts) const {
    const auto nowTime = m_now();
    if (time >= nowTime - std::chrono::seconds(60)) return texts.just_now();
    const auto locale = LocaleCode::parse(texts.localeName());
    const auto now = datesLocal(nowTime, m_zone);
    const auto when = datesLocal(time, m_zone);
    const auto clock = datesSkeleton(locale, u"jm", when);
    if (when.date() == now.date()) return clock;
    // The previous calendar day, however long it was.
    if (when.date() == now.date().addDays(-1)) return texts.yesterday(clock);
    if (nowTime - time >= std::chrono::hours(24 * 4)) {
        return texts.full_date(datesSkeleton(locale, u"yMd", when), clock);
    }
    return texts.weekday(datesSkeleton(locale, u"EEEE", when), clock);
}

std::optional<std::chrono::milliseconds> DatesController::verboseWordingKeepsFor(ProtocolTime time) const {
    using std::chrono::milliseconds;
    const auto nowTime = m_now();
    const auto left = [&nowTime](ProtocolTime until) {
        return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(until - nowTime));
    };
    // "Just now" holds while the time is at most a minute old.
    if (time >= nowTime - std::chrono::seconds(60)) return left(time + std::chrono::seconds(60) + milliseconds(1));
    const auto now = datesLocal(nowTime, m_zone);
    const auto when = datesLocal(time, m_zone);
    if (when.date() == now.date() || when.date() == now.date().addDays(-1)) {
        const QDateTime midnight(now.date().addDays(1), QTime(0, 0), m_zone);
        return left(ProtocolTime(std::chrono::milliseconds(midnight.toMSecsSinceEpoch())));
    }
    if (nowTime - time >= std::chrono::hours(24 * 4)) return std::nullopt;
    return left(time + std::chrono::hours(24 * 4));
}

}  // namespace ulvox

/*
 * Turns a location map or an author update into the texts a bubble shows, and carries out the copy
 * and open actions of the location card. The three location methods each start with locationOfMap,
 * which checks the map and builds the point; on a map it rejects they return empty or do nothing.
 * No state is kept between calls: the texts and services are looked up through the object's graph
 * each time, so a missing service is handled on the spot.
 */
#include "ulvoxen_app/screens/bubbles/bubble_views.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include <QClipboard>
#include <QCoroTask>
#include <QDateTime>
#include <QGuiApplication>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/conversation/conversation_texts.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/desktop_url_launcher.h"
#include "ulvoxen_app/utils/qr/location_link.h"

namespace ulvox {
namespace {

// Takes ten-millionths of a degree: 523456789 becomes 52.3456789 and is written rounded, as
// 52.34568. The buffer is ample for any 64-bit input, whose result has at most 12 digits before
// the decimals.
QString fiveDecimals(std::int64_t e7) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.5f", static_cast<double>(e7) / 1e7);
    return QString::fromLatin1(buffer);
}

}  // namespace

// Adding 59 before the whole division rounds up: 1 second gives 60 / 60 = 1, 60 gives 119 / 60 = 1
// and 61 gives 120 / 60 = 2. A negative age counts as 0 and gives 0.
std::int64_t locationAgeMinutes(std::int64_t fixAgeSeconds) { return (std::max<std::int64_t>(fixAgeSeconds, 0) + 59) / 60; }

QString shownCoordinates(const SharedLocation& location) {
    // Without the isolate, right-to-left text around the pair could show the two numbers in
    // swapped places, and longitude would be read as latitude.
    return QStringLiteral("\u2066") + fiveDecimals(location.latitudeE7()) + QStringLiteral(", ") +
           fiveDecimals(location.longitudeE7()) + QStringLiteral("\u2069");
}

QString authorUpdateStatusLabel(AuthorUpdateStatus status, const AppLocalizations& texts) {
    switch (status) {
    case AuthorUpdateStatus::info: return texts.updateAddInfo();
    case AuthorUpdateStatus::resolved: return texts.updateResolved();
    case AuthorUpdateStatus::falseAlarm: return texts.updateFalseAlarm();
    }
    // Reached only by a value outside the three cases; with no default label, a compiler can warn
    // when a new status is left out.
    return {};
}

std::optional<SharedLocation> locationOfMap(const QVariantMap& location) {
    if (!location.contains(QStringLiteral("latitudeE7")) || !location.contains(QStringLiteral("longitudeE7"))) {
        return std::nullopt;
    }
    // These stay empty when the key is absent, so an unknown accuracy or age is not mistaken for
    // 0.
    std::optional<std::int64_t> accuracy;
    std::optional<std::int64_t> age;
    if (location.contains(QStringLiteral("accuracyMeters"))) accuracy = location.value(QStringLiteral("accuracyMeters")).toLongLong();
    if (location.contains(QStringLiteral("fixAgeSeconds"))) age = location.value(QStringLiteral("fixAgeSeconds")).toLongLong();
    // The constructor may throw on values it does not accept. Catching that here gives callers one
    // answer, nullopt, for both an incomplete and a refused map.
    try {
        return SharedLocation(location.value(QStringLiteral("latitudeE7")).toLongLong(),
                              location.value(QStringLiteral("longitudeE7")).toLongLong(), accuracy, age);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QVariantMap BubbleViews::locationTexts(const QVariantMap& map) const {
    const auto location = locationOfMap(map);
    if (!location) return {};
    const auto texts = conversationTexts(this);
    QVariantMap out{{QStringLiteral("uncertainty"), texts.locationUncertainty()},
                    {QStringLiteral("coordinates"), shownCoordinates(*location)},
                    {QStringLiteral("openMap"), texts.locationOpenMap()},
                    {QStringLiteral("copy"), texts.locationCopy()},
                    {QStringLiteral("show"), texts.locationShowCoordinates()}};
    // The accuracy and age keys are added only when the fact is known, so the view can leave out a
    // line by the key's absence.
    if (location->accuracyMeters()) out[QStringLiteral("accuracy")] = texts.locationAccuracy(*location->accuracyMeters());
    if (location->fixAgeSeconds()) {
        out[QStringLiteral("age")] = texts.locationAge(locationAgeMinutes(*location->fixAgeSeconds()));
    }
    return out;
}

void BubbleViews::shortMessage(const QString& text) const {
    AppServices* services = AppGraph::of(this);
    // Without a graph or an AppUi the notice is dropped quietly; the action before it still
    // counts.
    if (!services || !services->contains<AppUi>()) return;
    services->read<AppUi>()->message(std::string(), text.toStdString());
}

void BubbleViews::copyLocation(const QVariantMap& map) const {
    const auto location = locationOfMap(map);
    if (!location) return;
    const auto texts = conversationTexts(this);
    auto* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        shortMessage(texts.error_generic());
        return;
    }
    // Copies the point's own text, not the shorter shown form with its direction marks.
    clipboard->setText(QString::fromStdString(location->coordinates()));
    shortMessage(texts.locationCopied());
}

void BubbleViews::openLocation(const QVariantMap& map) const {
    const auto location = locationOfMap(map);
    if (!location) return;
    AppServices* services = AppGraph::of(this);
    if (!services) return;
    std::shared_ptr<UrlLauncher> launcher;
    // A registered launcher comes first, so the graph can replace the desktop one, which is made
    // for this single call otherwise.
    if (services->contains<UrlLauncher>()) {
        launcher = services->read<UrlLauncher>();
    } else {
        launcher = std::make_shared<DesktopUrlLauncher>();
    }
    const auto texts = conversationTexts(this);
    const auto ui = services->contains<AppUi>() ? services->read<AppUi>() : nullptr;
    // The lambda captures nothing and takes everything as parameters: the coroutine's frame copies
    // those, while captures would vanish with the lambda when openLocation returns. The launcher
    // pointer in the frame also keeps the launcher alive through the wait.
    auto opening = [](SharedLocation point, std::shared_ptr<UrlLauncher> launcher, std::shared_ptr<AppUi> ui,
                      QString noMap) -> QCoro::Task<void> {
        bool opened = false;
        try {
            auto asking = openLocationPoint(point, *launcher);
            opened = co_await asking;
        } catch (const std::exception& error) {
            // Nobody awaits this task, so the error ends here. opened stays false, and a throw
            // leads to the same notice as a plain refusal.
            qDebug("A location could not be opened: %s", error.what());
        }
        if (!opened && ui) ui->message(std::string(), noMap.toStdString());
    };
    opening(*location, launcher, ui, texts.locationNoMap());
}

QVariantMap BubbleViews::authorUpdate(int status, qint64 atMicroseconds, const QVariant& text) const {
    const auto texts = conversationTexts(this);
    // A number from the view is brought into the range 0 to 2 before the cast: -1 becomes 0 and 7
    // becomes 2.
    const auto value = static_cast<AuthorUpdateStatus>(std::clamp(status, 0, 2));
    // Microseconds to milliseconds: 1500000 becomes 1500.
    const auto when = QDateTime::fromMSecsSinceEpoch(atMicroseconds / 1000);
    const auto clock = formatDateSkeleton(LocaleCode::parse(texts.localeName()), u"jm", when);
    const QString written = text.isValid() && !text.isNull() ? text.toString() : QString();
    const bool info = value == AuthorUpdateStatus::info;
    return {{QStringLiteral("icon"), info ? QStringLiteral("edit") : QStringLiteral("check")},
            {QStringLiteral("heading"), texts.authorUpdate() + QStringLiteral(" · ") + clock.value_or(when.toString(Qt::ISODate))},
            {QStringLiteral("body"), info ? written : authorUpdateStatusLabel(value, texts)},
            {QStringLiteral("original"), info ? QString() : written},
            {QStringLiteral("originalTitle"), texts.updateOriginalText()}};
}

}  // namespace ulvox

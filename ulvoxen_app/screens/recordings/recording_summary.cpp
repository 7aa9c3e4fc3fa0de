/*
 * Turns a recording into the localized strings of its card and asks for confirmation of actions on
 * it. The card's map always has the same five keys, with empty strings for what is unknown, so the
 * page need not test for missing ones. The dialog functions push a route and wait for its answer,
 * and anything but a clear yes ends as false.
 */
#include "ulvoxen_app/screens/recordings/recording_summary.h"

#include <cstdint>
#include <string>

#include <QCoroTask>
#include <QDateTime>
#include <QUrl>
#include <QVariant>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/l10n/number_format.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {
namespace {

// The number `value` with at least `width` digits, in the locale's digits.
void appendPadded(QString& out, const NumberSymbols& symbols, std::int64_t value, std::size_t width) {
    std::string digits = std::to_string(value);
    // Pads with ASCII zeros before the digits are converted, so the padding comes out in the
    // locale's digits too: 5 with width 2 becomes 05. A longer number is not cut.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    appendLocaleDigits(out, symbols, digits);
}

QString dateLine(const MonitorRecording& recording, const AppLocalizations& texts) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(recording.createdAtMilliseconds()).toLocalTime();
    const LocaleCode locale = LocaleCode::parse(texts.localeName());
    const auto date = formatDateSkeleton(locale, u"yMMMd", when);
    const auto time = formatDateSkeleton(locale, u"Hm", when);
    // Formatting may yield nothing; the ISO date and the HH:mm clock then fill in, each on its
    // own.
    const QString day = date ? *date : when.date().toString(Qt::ISODate);
    const QString clock = time ? *time : when.time().toString(QStringLiteral("HH:mm"));
    return day + u' ' + clock;
}

}  // namespace

QString recordingTimeLabel(std::chrono::microseconds duration, std::string_view localeName, bool roundUp) {
    std::int64_t seconds = 0;
    if (roundUp) {
        const std::int64_t milliseconds = duration.count() / 1000;
        // Adding 999 before the division rounds up: 2001 ms gives 3000 / 1000 = 3, while 2000 ms
        // gives 2999 / 1000 = 2. Parts of a millisecond were already dropped, so 2000.9 ms also
        // reads as 2 s.
        seconds = milliseconds > 0 ? (milliseconds + 999) / 1000 : milliseconds / 1000;
    } else {
        seconds = duration.count() / 1'000'000;
    }
    // A negative duration has no meaning on a recording: it reads as none.
    if (seconds < 0) seconds = 0;
    const NumberSymbols& symbols = NumberSymbols::forLocale(localeName);
    QString out;
    // From 3600 s on, minutes wrap at 60 and get two digits: 3599 s reads 59:59, 3600 s reads
    // 1:00:00 and 3725 s reads 1:02:05.
    if (seconds < 3600) {
        appendPadded(out, symbols, seconds / 60, 1);
    } else {
        appendPadded(out, symbols, seconds / 3600, 1);
        out += u':';
        appendPadded(out, symbols, (seconds / 60) % 60, 2);
    }
    out += u':';
    appendPadded(out, symbols, seconds % 60, 2);
    return out;
}

QVariantMap recordingSummary(const MonitorRecording& recording, const std::optional<QString>& peerName,
                             const AppLocalizations& texts) {
    QVariantMap summary;
    summary.insert(QStringLiteral("name"), peerName.value_or(QString()));
    summary.insert(QStringLiteral("date"), dateLine(recording, texts));
    QString duration;
    // A known duration of zero reads 0:00; only an absent one leaves the text empty.
    if (recording.durationMs()) {
        const std::string locale = texts.localeName().toStdString();
        // Isolated left to right: a right-to-left paragraph would otherwise
        // place the card's hours and seconds by its own direction.
        duration = QChar(0x2066) +
                   recordingTimeLabel(std::chrono::milliseconds(*recording.durationMs()), locale, true) + QChar(0x2069);
    }
    summary.insert(QStringLiteral("duration"), duration);
    QString size;
    // Tests for presence, not for the value, so a size of 0 still gets a label.
    if (const auto bytes = recording.bytes() ? recording.bytes() : recording.closedBytes()) {
        size = attachmentSizeLabel(*bytes, texts);
    }
    summary.insert(QStringLiteral("size"), size);
    QString state;
    switch (recording.state()) {
        case MonitorRecordingState::retained: state = texts.babyMonitorKept(); break;
        case MonitorRecordingState::pending:
        case MonitorRecordingState::deleting: state = texts.babyMonitorRecordInterrupted(); break;
        case MonitorRecordingState::ready: break;
    }
    summary.insert(QStringLiteral("state"), state);
    return summary;
}

QCoro::Task<bool> recordingActionDialog(AppUi& ui, const AppLocalizations& texts, QString actionLabel, QString message,
                                        std::optional<QString> semanticLabel) {
    if (!ui.root()) co_return false;
    QVariantMap properties;
    properties.insert(QStringLiteral("actionLabel"), actionLabel);
    properties.insert(QStringLiteral("message"), message);
    properties.insert(QStringLiteral("cancelLabel"), texts.cancel());
    properties.insert(QStringLiteral("semanticLabel"), semanticLabel.value_or(actionLabel));
    Navigator& navigator = screensRootOf(ui).navigator();
    const auto pushed =
        navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kRecordingActionDialogUrl)), properties);
    if (!pushed) co_return false;
    auto closing = navigator.routeClosed(*pushed);
    const QVariant result = co_await closing;
    // Checks the type first because QVariant::toBool also turns other values, such as non-zero
    // numbers, into true; an empty answer is no bool and counts as false.
    co_return result.typeId() == QMetaType::Bool&& result.toBool();
}

QCoro::Task<bool> confirmRecordingDeletion(AppUi& ui, const AppLocalizations& texts) {
    auto asking = recordingActionDialog(ui, texts, texts.deleteAction(), texts.babyMonitorRecordDelete());
    const bool confirmed = co_await asking;
    co_return confirmed;
}

}  // namespace ulvox

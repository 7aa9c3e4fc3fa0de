#include "ulvoxen_app/l10n/composed_texts.h"

#include <algorithm>
#include <string>

#include "ulvox_protocol/power_schedule.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox {

namespace {

QString arrivalStateText(const AppLocalizations& texts, ArrivalUpdateState state, qint64 minutes) {
    switch (state) {
        case ArrivalUpdateState::active: return texts.arrivalActiveMessage(minutes);
        case ArrivalUpdateState::confirmed: return texts.arrivalConfirmed();
        case ArrivalUpdateState::cancelled: return texts.arrivalCancelled();
    }
    return texts.arrivalCancelled();
}

// The blank line between the state text and the note.
constexpr QStringView kArrivalNoteSeparator = u"\n\n";

// The separator between the parts of a composed line.
constexpr QStringView kComposedMiddleDot = u" \u00B7 ";

QString joinedByMiddleDot(const QString& first, const QString& second) {
    QString line = first;
    line += kComposedMiddleDot;
    line += second;
    return line;
}

}  // namespace

QString arrivalUpdateText(const AppLocalizations& texts, ArrivalUpdateState state, qint64 minutes,
                          const QString& note) {
    QString text = arrivalStateText(texts, state, minutes);
    const QString trimmed = note.trimmed();
    if (!trimmed.isEmpty()) {
        text += kArrivalNoteSeparator;
        text += trimmed;
    }
    return text;
}

bool arrivalNoteFits(const AppLocalizations& texts, const QString& note) {
    const qsizetype noteBytes = note.trimmed().toUtf8().size();
    if (noteBytes > kArrivalUpdateMaxBytes) return false;
    if (noteBytes == 0) return true;
    // Any update of the trip: active with up to the longest minutes, then
    // confirmed or cancelled. A language may write any of them longest.
    const qsizetype longestState = std::max({
        arrivalStateText(texts, ArrivalUpdateState::active, kArrivalLongestMinutes).toUtf8().size(),
        arrivalStateText(texts, ArrivalUpdateState::confirmed, 0).toUtf8().size(),
        arrivalStateText(texts, ArrivalUpdateState::cancelled, 0).toUtf8().size(),
    });
    return longestState + kArrivalNoteSeparator.size() + noteBytes <= kArrivalUpdateMaxBytes;
}

QMap<QString, QString> notificationActionLabels(const AppLocalizations& texts) {
    return {
        {u"reply"_qs, texts.notificationActionReply()},
        {u"read"_qs, texts.notificationActionRead()},
        {u"coming"_qs, texts.expressComing()},
        {u"where"_qs, texts.expressWhere()},
        {u"confirm"_qs, texts.arrivalConfirmAction()},
        {u"extend"_qs, texts.arrivalExtendAction()},
        {u"pending"_qs, texts.notificationActionPending()},
        {u"failure"_qs, texts.notificationActionUnavailable()},
    };
}

QString expressStatusLine(const AppLocalizations& texts, ExpressSendStatus status, const QString& phrase) {
    const QString statusText =
        status == ExpressSendStatus::sendingSoon ? texts.expressSendingSoon() : texts.expressPending();
    return statusText + u'\n' + phrase;
}

QString sosRecipientsLine(const AppLocalizations& texts, bool nearby, const QStringList& names) {
    QStringList labels;
    labels.reserve(names.size() + 1);
    if (nearby) labels.append(texts.sosNearby());
    labels.append(names);
    return texts.sosRecipientsList(labels.join(texts.recipientListSeparator()));
}

QString authorUpdateText(const AppLocalizations& texts, const QString& text) {
    return texts.updateFallback(text.trimmed());
}

bool authorClarificationFits(const AppLocalizations& texts, const QString& clarification) {
    if (clarification.trimmed().isEmpty()) return false;
    return authorUpdateText(texts, clarification).toUtf8().size() <= kAuthorUpdateMaxBytes;
}

QString aidCategoryLabel(const AppLocalizations& texts, AidCategory category) {
    switch (category) {
        case AidCategory::water: return texts.aidWater();
        case AidCategory::food: return texts.aidFood();
        case AidCategory::charging: return texts.aidCharging();
        case AidCategory::care: return texts.aidCare();
        case AidCategory::shelter: return texts.aidShelter();
        case AidCategory::transport: return texts.aidTransport();
        case AidCategory::lostItem: return texts.aidLostItem();
        case AidCategory::foundItem: return texts.aidFoundItem();
        case AidCategory::other: return texts.aidOther();
    }
    return texts.aidOther();
}

QString aidCardTitle(const AppLocalizations& texts, AidType type, AidCategory category) {
    const QString kind = type == AidType::need ? texts.aidNeedTitle() : texts.aidOfferTitle();
    return joinedByMiddleDot(kind, aidCategoryLabel(texts, category));
}

QString bluetoothPermissionText(const AppLocalizations& texts, bool asksLocation) {
    QString text = texts.blePermissionExplanation();
    if (asksLocation) text += u"\n\n"_qs + texts.bleAndroidLocationExplanation();
    return text;
}

std::optional<BatteryNoticeTexts> batteryNotice(const AppLocalizations& texts, RuntimePowerMode mode,
                                                BatteryBand band) {
    const bool saving = mode == RuntimePowerMode::powerSaver || mode == RuntimePowerMode::ultraLowPower;
    if (!saving) return std::nullopt;
    QString title;
    if (band == BatteryBand::critical) {
        title = texts.batteryCriticalTitle();
    } else if (band == BatteryBand::low) {
        title = texts.batterySavingTitle();
    } else {
        return std::nullopt;
    }
    const QString tooltip = texts.batterySavingHint();
    return BatteryNoticeTexts{title, tooltip, title + u". "_qs + tooltip};
}

QString selfTestSeconds(std::string_view localeName, qint64 milliseconds) {
    const qint64 duration = std::max<qint64>(0, milliseconds);
    qint64 tenths = duration / 100;
    const qint64 rest = duration % 100;
    if (rest > 50 || (rest == 50 && tenths % 2 != 0)) ++tenths;
    const NumberSymbols& symbols = NumberSymbols::forLocale(localeName);
    QString text;
    appendLocaleDigits(text, symbols, std::to_string(tenths / 10));
    text += symbols.decimalSeparator;
    appendLocaleDigits(text, symbols, std::to_string(tenths % 10));
    return text;
}

QString selfTestPassedLine(const AppLocalizations& texts, qint64 milliseconds) {
    const std::string locale = texts.localeName().toStdString();
    return joinedByMiddleDot(texts.selfTestPassedLine(),
                             texts.selfTestResponseTime(selfTestSeconds(locale, milliseconds)));
}

}  // namespace ulvox

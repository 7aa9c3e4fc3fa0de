#include "ulvoxen_app/l10n/composed_texts.h"

#include <algorithm>

#include "ulvoxen_app/l10n/app_localizations.h"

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

}  // namespace ulvox

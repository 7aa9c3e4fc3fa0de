/*
 * Asks the user to confirm the end of an SOS batch, ends it through the given role and reports the
 * outcome through AppUi. One label, chosen by the status, serves as the dialog's title and goes
 * into the text sent with the end.
 */
#include "ulvoxen_app/screens/bubbles/sos_end.h"

#include <QCoroTask>
#include <QDebug>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"

namespace ulvox {

QCoro::Task<void> showSosEnd(AppUi& ui, AppLocalizations texts, SosBatchEnding* ending, std::string batchId,
                             AuthorUpdateStatus status, std::function<bool()> shown) {
    const QString label = status == AuthorUpdateStatus::resolved ? texts.sosEndAction() : texts.updateFalseAlarm();
    std::vector<AlertAction> actions{{QStringLiteral("no"), texts.cancel(), QStringLiteral("text")},
                                     {QStringLiteral("yes"), texts.confirm(), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(ui, label, texts.updateConfirmMessage(), std::move(actions));
    const auto answer = co_await asking;
    // Any other answer, including a dismissal, ends nothing.
    if (answer != QStringLiteral("yes") || (shown && !shown())) co_return;
    bool ended = false;
    if (ending != nullptr) {
        try {
            auto closing = ending->closeBatch(std::move(batchId), status, texts.updateFallback(label).toStdString());
            co_await closing;
            ended = true;
        } catch (const std::exception& error) {
            // A failure is only logged here; `ended` stays false, which selects the unavailable
            // message.
            qWarning() << "SOS end failed:" << error.what();
        }
    }
    // The batch may already have ended by now; only the message is dropped.
    if (shown && !shown()) co_return;
    ui.message(std::string(), (ended ? texts.updateQueued() : texts.updateUnavailable()).toStdString());
}

}  // namespace ulvox

#include "ulvoxen_app/screens/bubbles/sos_end.h"

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"

namespace ulvox {

QCoro::Task<void> showSosEnd(AppUi& ui, AppLocalizations texts, std::string batchId, std::function<bool()> shown) {
    std::vector<AlertAction> actions{{QStringLiteral("no"), texts.cancel(), QStringLiteral("text")},
                                     {QStringLiteral("yes"), texts.confirm(), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(ui, texts.sosEndAction(), texts.updateConfirmMessage(), std::move(actions));
    const auto answer = co_await asking;
    if (answer != QStringLiteral("yes") || (shown && !shown())) co_return;
    // FIXME: the SOS batch coordinator closes the batch once the safety
    // services land; until then no batch can be ended from here.
    (void)batchId;
    ui.message(std::string(), texts.updateUnavailable().toStdString());
}

}  // namespace ulvox

/*
 * Picks the way a stored birth date can be corrected and gives the reset dialog its texts and its
 * erase action. openBirthDateCorrection asks the age gate service whether the date is locked, then
 * opens either a dialog or a page through the same AppUi. The dialog's controller attaches to its
 * graph once and hands everything to its base class through configure.
 */
#include "ulvoxen_app/screens/onboarding/birth_date_correction.h"

#include <QCoroTask>
#include <QUrl>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/application_runtime_port.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/storage/reset/local_data_reset.h"

namespace ulvox {

std::optional<SharedResult<QVariant>> openBirthDateCorrection(AppServices& services) {
    const auto ui = services.read<AppUi>();
    if (services.read<AgeGateService>()->birthDateLocked()) {
        return ui->openDialog(QUrl(QString::fromLatin1(kBirthDateResetDialogUrl)));
    }
    return ui->open(QUrl(QString::fromLatin1(kAgeGatePageUrl)), {{QStringLiteral("correction"), true}});
}

BirthDateResetController::BirthDateResetController(QObject* parent) : ResetDialogController(parent) {}

void BirthDateResetController::componentComplete() {
    // A direct call to attach sets the flag too, so completion does not configure the dialog a
    // second time. With no graph found the controller stays unattached.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void BirthDateResetController::attach(AppServices& services) {
    m_attached = true;
    const AppLocalizations texts = graphTexts(services);
    Texts dialog;
    dialog.title = texts.correctBirthDate();
    dialog.explanation = texts.birthDateResetExplanation();
    dialog.action = texts.birthDateResetAction();
    dialog.cancel = texts.cancel();
    dialog.failure = texts.storageUnavailableBody();
    const std::shared_ptr<ApplicationRuntimePort> runtime =
        services.contains<ApplicationRuntimePort>() ? services.read<ApplicationRuntimePort>() : nullptr;
    const std::shared_ptr<LocalDataReset> reset =
        services.contains<LocalDataReset>() ? services.read<LocalDataReset>() : nullptr;
    // The callback shares ownership of both services, so they outlast attach. If either is absent
    // the dialog is still configured, and the task fails with StateError when it runs.
    configure(std::move(dialog), [runtime, reset]() -> QCoro::Task<void> {
        if (!runtime || !reset) throw StateError("Local data reset unavailable");
        const SharedResult<void> erasing = runtime->requestLocalDataReset(*reset);
        co_await erasing;
    });
}

}  // namespace ulvox

/*
 * Collects the four texts of the outdoor-use warning from the registry's localizations and passes
 * them as one "texts" property to the UI service that opens the QML dialog.
 */
#include "ulvoxen_app/screens/emergency/outdoor_safety.h"

#include <QUrl>
#include <QVariantMap>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

void showOutdoorSafety(AppServices& services) {
    // Without a registered AppUi nothing can open the dialog, so the call ends before any text is
    // read.
    if (!services.contains<AppUi>()) return;
    const AppLocalizations texts = graphTexts(services);
    const QVariantMap dialogTexts{{QStringLiteral("title"), texts.outdoorSafetyTitle()},
                                  {QStringLiteral("summary"), texts.outdoorSafetySummary()},
                                  {QStringLiteral("details"), texts.outdoorSafetyDetails()},
                                  {QStringLiteral("close"), texts.close()}};
    services.read<AppUi>()->openDialog(QUrl(QString::fromLatin1(kOutdoorSafetyDialogUrl)),
                                       {{QStringLiteral("texts"), dialogTexts}});
}

}  // namespace ulvox

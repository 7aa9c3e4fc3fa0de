/*
 * Looks up the failure text in the current locale, or in English when none is set, and shows it.
 */
#include "ulvoxen_app/screens/conversation/reaction_notice.h"

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

void showReactionSendFailure(AppUi& ui) {
    const auto texts = lookupAppLocalizations(ui.locale().value_or(LocaleCode::parse(u"en")));
    ui.message(std::string(), texts.reactionSendFailed().toStdString());
}

}  // namespace ulvox

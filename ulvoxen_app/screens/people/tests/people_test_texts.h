// The English catalogue, shared by the people views' tests.
#pragma once

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox::test {

inline const AppLocalizations& englishTexts() {
    static const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    return texts;
}

}  // namespace ulvox::test

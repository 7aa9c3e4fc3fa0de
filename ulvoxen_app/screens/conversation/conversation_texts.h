// The catalogue a conversation view created by QML shows: its graph's, or
// English outside a graph (a tool, a test of the view alone).
#pragma once

#include "ulvoxen_app/l10n/app_localizations.h"

class QObject;

namespace ulvox {

AppLocalizations conversationTexts(const QObject* view);

}  // namespace ulvox

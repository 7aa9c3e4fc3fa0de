/*
 * Finds the catalogue in order: the graph's services, then one that AppLocalizations finds for the
 * view, then English, returned by value.
 */
#include "ulvoxen_app/screens/conversation/conversation_texts.h"

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

AppLocalizations conversationTexts(const QObject* view) {
    if (AppServices* services = AppGraph::of(view)) return graphTexts(*services);
    if (auto texts = AppLocalizations::of(view)) return *texts;
    return lookupAppLocalizations(LocaleCode::parse(u"en"));
}

}  // namespace ulvox

/*
 * Fills the settings tab's texts from the application graph once QML has built the page, unless
 * attach() supplied them earlier.
 */
#include "ulvoxen_app/screens/settings/settings_page_controller.h"

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

SettingsPageController::SettingsPageController(QObject* parent) : QObject(parent) {}

SettingsPageController::~SettingsPageController() = default;

void SettingsPageController::componentComplete() {
    if (m_texts) return;
    if (AppServices* services = AppGraph::of(this)) attach(graphTexts(*services));
}

void SettingsPageController::attach(AppLocalizations texts) {
    // Set before the signal, because bindings read the getters again when it fires.
    m_texts = std::move(texts);
    Q_EMIT changed();
}

}  // namespace ulvox

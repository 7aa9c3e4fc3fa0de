/*
 * Picks the welcome title and description by asking, at each read, whether contacts are
 * restricted. Attaching takes the texts and, where the contact service is registered, a notifier
 * that emits changed() so that bindings read them again. Until then each text is empty.
 */
#include "ulvoxen_app/screens/onboarding/welcome_controller.h"

#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

WelcomeController::WelcomeController(QObject* parent) : QObject(parent) {}

WelcomeController::~WelcomeController() = default;

void WelcomeController::componentComplete() {
    // attach() may have been called directly before QML completes the object; this check keeps
    // those services and avoids a second notifier and signal.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void WelcomeController::attach(AppServices& services) {
    m_attached = true;
    m_texts = graphTexts(services);
    if (services.contains<ContactAccessService>()) {
        m_contactAccess = services.read<ContactAccessService>();
        m_restrictedNotifier = m_contactAccess->restricted.addNotifier([this] { Q_EMIT changed(); });
    }
    Q_EMIT changed();
}

bool WelcomeController::restricted() const { return m_contactAccess && m_contactAccess->restricted.value(); }

QString WelcomeController::title() const {
    if (!m_texts) return {};
    return restricted() ? m_texts->protectedModeTitle() : m_texts->welcome_title();
}

QString WelcomeController::description() const {
    if (!m_texts) return {};
    return restricted() ? m_texts->protectedModeDescription() : m_texts->app_intro();
}

QString WelcomeController::startText() const { return m_texts ? m_texts->startAction() : QString(); }

}  // namespace ulvox

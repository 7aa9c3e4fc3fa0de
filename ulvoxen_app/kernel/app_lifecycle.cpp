/*
 * Closing sets a flag that nothing clears and then disconnects the listeners of changed(). From
 * then on update() emits nothing, and a repeated closeLifecycle() returns at once.
 */
#include "ulvoxen_app/kernel/app_lifecycle.h"

#include <QCoroTask>

namespace ulvox {

AppLifecycle::AppLifecycle() = default;

AppLifecycle::~AppLifecycle() = default;

void AppLifecycle::onInit() {}

QCoro::Task<void> AppLifecycle::onClose() {
    closeLifecycle();
    co_return;
}

void AppLifecycle::closeLifecycle() {
    if (m_closed) return;
    m_closed = true;
    QObject::disconnect(this, &AppLifecycle::changed, nullptr, nullptr);
}

void AppLifecycle::update() {
    if (!m_closed) Q_EMIT changed();
}

AppComponent::AppComponent(AppServices& services) : m_services(services) {}

AppComponent::~AppComponent() = default;

}  // namespace ulvox

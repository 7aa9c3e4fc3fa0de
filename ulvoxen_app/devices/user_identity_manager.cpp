// The announced profile text, recomputed on every profile change.
#include "ulvoxen_app/devices/user_identity_manager.h"

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/devices/nearby_connection_manager.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"

namespace ulvox {

// Four login properties feed one announced text: a change to any of them runs recompute(), which
// reads all four afresh and stores the result in announcedName. The constructor takes the login
// controller from the registry, so it has to be registered beforehand. The notifiers capture this
// and live in m_observations; dispose(), which the destructor also runs, clears them and so ends
// the updates.
UserIdentityManager::UserIdentityManager(DeviceService& /*deviceService*/, AppServices& services)
    : m_services(services) {
    const auto login = m_services.read<LoginController>();
    m_observations.push_back(login->discoverable.addNotifier([this] { recompute(); }));
    m_observations.push_back(login->username.addNotifier([this] { recompute(); }));
    m_observations.push_back(login->gender.addNotifier([this] { recompute(); }));
    m_observations.push_back(login->shareGender.addNotifier([this] { recompute(); }));
}

UserIdentityManager::~UserIdentityManager() { dispose(); }

void UserIdentityManager::dispose() {
    m_disposed = true;
    m_observations.clear();
}

void UserIdentityManager::recompute() {
    // If the controller has already left the registry, announcedName keeps its last value.
    if (m_disposed || !m_services.contains<LoginController>()) return;
    const auto login = m_services.read<LoginController>();
    announcedName = QString::fromStdString(announcedProfileText(login->username.value().toStdString(),
                                                                login->gender.value().toStdString(),
                                                                login->discoverable.value(),
                                                                login->shareGender.value()));
}

}  // namespace ulvox

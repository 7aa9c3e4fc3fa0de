// UserIdentityManager: keeps the profile text this device announces over
// Nearby up to date as the profile settings change (nickname, gender,
// whether the gender is shared, whether the user is discoverable). It
// reports changes only: the text stays empty until the first change.
#pragma once

#include <vector>

#include <QProperty>
#include <QString>

namespace ulvox {

class AppServices;
class DeviceService;

class UserIdentityManager {
public:
    // Starts observing the login controller of the registry at once. The
    // device service is the one the devices controller made beside it.
    UserIdentityManager(DeviceService& deviceService, AppServices& services);
    ~UserIdentityManager();
    UserIdentityManager(const UserIdentityManager&) = delete;
    UserIdentityManager& operator=(const UserIdentityManager&) = delete;

    QProperty<QString> announcedName;

    // Ends every observation.
    void dispose();
    bool isDisposed() const { return m_disposed; }

private:
    void recompute();

    AppServices& m_services;
    std::vector<QPropertyNotifier> m_observations;
    bool m_disposed = false;
};

}  // namespace ulvox

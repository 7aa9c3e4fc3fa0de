// Stand-ins for the safety services until they land: the safety status, the
// answering of notifications and the file-access revocation hook the
// transport calls. They send, store and schedule nothing; holds around an
// erasure simply run the erasure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/transport_service/ports/file_revocation_ports.h"
#include "ulvoxen_app/transport_service/ports/notification_action_ports.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"

namespace ulvox {

class FeatureStore;
class PreferencesStore;

namespace transport {
class TransportService;
}

// FIXME: stand-in until the safety services bring the safety status; no
// request is ever pending and no group is watched.
class StandinSafetyStatusService final : public AppLifecycle, public SafetyStatusService {
    Q_OBJECT
public:
    StandinSafetyStatusService(std::shared_ptr<PreferencesStore> preferences, std::shared_ptr<FeatureStore> store,
                               std::shared_ptr<transport::TransportService> transport);

    QCoro::Task<void> clearPending() override;
    // The groups whose safety status is shared.
    std::vector<std::string> groups() const { return {}; }

private:
    std::shared_ptr<PreferencesStore> m_preferences;
    std::shared_ptr<FeatureStore> m_store;
    std::shared_ptr<transport::TransportService> m_transport;
};

// FIXME: stand-in until the transport service holds its own replaceable
// file-access revocation hook.
class StandinFileAccessRevocation final : public FileAccessRevocation {
public:
    Hook revocationHook() const override { return m_hook; }
    void setRevocationHook(Hook hook) override { m_hook = std::move(hook); }

private:
    Hook m_hook;
};

// FIXME: stand-ins until the safety services bring the notification action
// executor and the action service: actions are refused, nothing is fetched
// or reported, and erasures simply run. The journey reminders are left to
// the composition root.
NotificationActionBuilders standinNotificationActionBuilders();

}  // namespace ulvox

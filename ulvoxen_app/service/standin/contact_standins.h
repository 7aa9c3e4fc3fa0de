// Stand-ins for the contact and relay services that have not landed yet: the
// contact details profile of the contacts subsystem and the relay mode
// service of the diagnostics subsystem.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>
#include <QProperty>

#include "ulvoxen_app/app/app_lifecycle.h"
#include "ulvoxen_app/service/ports/relay_mode_ports.h"

namespace ulvox {

class AndroidDiscoveryService;
class FeatureStore;
class PreferencesStore;
class RelayPlatform;

// FIXME: stand-in until contacts and pairing bring the contact details
// profile; it holds no details.
class ContactDetailsProfile : public AppLifecycle {
    Q_OBJECT
public:
    ContactDetailsProfile(std::string deviceId, std::function<bool()> current, std::shared_ptr<FeatureStore> store);

    const std::string& deviceId() const { return m_deviceId; }
    bool current() const { return m_current && m_current(); }

private:
    std::string m_deviceId;
    std::function<bool()> m_current;
    std::shared_ptr<FeatureStore> m_store;
};

// What the relay mode service is built with.
struct RelayModeInputs {
    std::function<bool()> eligible;
    std::shared_ptr<AndroidDiscoveryService> discovery;
    std::function<bool()> communicationAllowed;
    std::function<QCoro::Task<void>()> startBluetooth;
    std::shared_ptr<RelayPlatform> relayPlatform;
    std::shared_ptr<PreferencesStore> preferences;
    std::function<QCoro::Task<void>()> hiddenExit;
    std::function<void(bool)> setRelayPerformance;
};

// FIXME: stand-in until the diagnostics subsystem brings the relay mode
// service; relaying is unavailable here.
class RelayModeService : public AppLifecycle {
    Q_OBJECT
public:
    explicit RelayModeService(RelayModeInputs inputs) : m_inputs(std::move(inputs)) {}

    QBindable<RelayModeState> state() { return &m_state; }

private:
    RelayModeInputs m_inputs;
    QProperty<RelayModeState> m_state{RelayModeState::unavailable};
};

}  // namespace ulvox

// Stand-in for the relay service that has not landed yet: the relay mode
// service of the diagnostics subsystem.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>
#include <QProperty>

#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/device_state/ports/relay_mode_ports.h"

namespace ulvox {

class AndroidDiscoveryService;
class PreferencesStore;
class RelayPlatform;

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

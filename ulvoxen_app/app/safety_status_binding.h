// The safety status bound to the services below it: its host over the
// transport (clock, own member id, the private groups, their posts), its
// records over the history's feature store and the preferences for the
// chosen groups. The binding owns the host and the records; the service
// keeps references to them, so the binding outlives it.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class FeatureStore;
class PreferencesStore;
class TimerFactory;

namespace transport {
class TransportService;
}

namespace safety {
class SafetyStatusService;
}

struct SafetyStatusBindingInputs {
    std::shared_ptr<PreferencesStore> preferences;
    std::shared_ptr<FeatureStore> store;
    // None in a graph built without a transport: no group is offered.
    std::shared_ptr<transport::TransportService> transport;
    TimerFactory* timers = nullptr;
};

// Builds the service, registers it as the safety status of history erasures
// and under its own class, and adds it to the transport's feature
// registration, where the transport's resume starts a resume pass.
std::shared_ptr<safety::SafetyStatusService> installSafetyStatusFeature(AppServices& services,
                                                                       SafetyStatusBindingInputs inputs);

}  // namespace ulvox

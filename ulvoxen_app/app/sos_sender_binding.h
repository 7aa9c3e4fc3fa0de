// The SOS sender bound to the services below it: its host over the
// transport (identities, contacts, groups, the public area, the activity
// record), the message service's outbox and the history rows, and its
// records over the feature store. The binding owns both; the service keeps
// references to them, so the binding outlives it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ulvox {

class BlacklistService;
class ContactAccessService;
class DatabaseService;
class FeatureStore;
class LoginController;
class PrivateMessageService;
class TimerFactory;

namespace transport {
class TransportService;
}

namespace sos {
class FeatureSosRecords;
class SosSenderService;
}  // namespace sos

struct SosSenderBindingInputs {
    std::shared_ptr<transport::TransportService> transport;
    std::shared_ptr<PrivateMessageService> messages;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<LoginController> login;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<ContactAccessService> contactAccess;
    // The groups chosen for safety status.
    std::function<std::vector<std::string>()> safetyGroups;
    TimerFactory* timers = nullptr;
};

class SosSenderBinding {
public:
    explicit SosSenderBinding(SosSenderBindingInputs inputs);
    ~SosSenderBinding();
    SosSenderBinding(const SosSenderBinding&) = delete;
    SosSenderBinding& operator=(const SosSenderBinding&) = delete;

    const std::shared_ptr<sos::SosSenderService>& service() const { return m_service; }

private:
    class Host;

    SosSenderBindingInputs m_inputs;
    std::unique_ptr<Host> m_host;
    std::unique_ptr<sos::FeatureSosRecords> m_records;
    std::shared_ptr<sos::SosSenderService> m_service;
};

}  // namespace ulvox

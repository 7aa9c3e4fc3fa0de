// The arrival sender bound to the application: its reach over the transport
// service (contacts, groups, the protocol clock) and the login controller's
// user and rights, its carrier over the private message service, the group
// engine and the history database, its records in the feature store, and
// its place in the transport's feature registration, where the transport's
// resume after a pause starts a resume pass.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox {

class DatabaseService;
class FeatureStore;
class PrivateMessageService;

namespace transport {
class TransportService;
}

namespace arrival {

struct ArrivalSenderBindingInputs {
    std::shared_ptr<transport::TransportService> transport;
    std::shared_ptr<PrivateMessageService> messages;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::function<std::string()> userName;
    std::function<bool()> canCommunicate;
    std::function<void(const std::string&)> warn;
};

// The sender over the application's services, not yet registered.
std::shared_ptr<ArrivalSenderService> makeArrivalSender(ArrivalSenderBindingInputs inputs);

// The sender's entry in the feature registration: no wire types of its own
// (check-ins travel in private messages and group posts), and a resume
// step that resumes the sender's deliveries.
class ArrivalSenderFeature final : public transport::TransportFeature {
public:
    explicit ArrivalSenderFeature(std::weak_ptr<ArrivalSenderService> sender) : m_sender(std::move(sender)) {}

    transport::FeatureRegistration registration() override { return {"arrivalSender", {}}; }
    void resume() override;

private:
    std::weak_ptr<ArrivalSenderService> m_sender;
};

}  // namespace arrival
}  // namespace ulvox

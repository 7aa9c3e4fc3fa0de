// The notification action executor bound to the application: contacts over
// the transport's contact book, the history database, the message
// repository, the acknowledgements and the private outbox; groups over the
// group engine and the community policy; the trip over the arrival sender,
// whose revisions carry the arrival texts of the interface's locale.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/safety/notification_actions/notification_action_executor.h"

namespace ulvox {

class AckService;
class AppLocalizations;
class CommunityPolicyService;
class DatabaseService;
class MessageRepository;
class PrivateMessageService;

namespace transport {
class TransportService;
}
namespace arrival {
class ArrivalSenderService;
}

namespace notification_actions {

struct NotificationActionBindingInputs {
    std::shared_ptr<transport::TransportService> transport;
    // None in a graph without the private outbox: replies then fail and
    // are deferred.
    std::shared_ptr<PrivateMessageService> messages;
    std::shared_ptr<MessageRepository> repository;
    std::shared_ptr<AckService> acks;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<arrival::ArrivalSenderService> sender;
    std::function<std::string()> localDeviceId;
    std::function<std::string()> userName;
    std::function<bool()> mayCommunicate;
    std::function<std::optional<std::string>()> owner;
    std::function<ProtocolTime()> now;
    std::function<AppLocalizations()> texts;
    // None without an application lock.
    std::function<AdmissionCheck()> captureExposure;
};

std::shared_ptr<NotificationActionExecutor> makeNotificationActionExecutor(NotificationActionBindingInputs inputs);

}  // namespace notification_actions
}  // namespace ulvox

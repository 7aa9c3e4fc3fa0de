// Stand-ins for the safety services until they land: the arrival feature
// (alarm, access policy, inbox, ingress and the runtime, which holds the
// real sender), the answering of notifications and the file-access
// revocation hook the transport calls. They send, store and schedule
// nothing; holds around an erasure simply run the erasure.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/transport_service/ports/file_revocation_ports.h"
#include "ulvoxen_app/transport_service/ports/notification_action_ports.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"

namespace ulvox {

class BlacklistService;
class CommunityPolicyService;
class DatabaseService;
class FeatureStore;
class LoginController;
class MessageService;

namespace transport {
class TransportService;
}

// The texts of the arrival alarm's reminders.
struct ArrivalAlarmTexts {
    std::string reminderBody;
    std::string channelDescription;
    std::string channelName;
    std::string title;
};

// FIXME: stand-in until the safety services bring the platform's arrival
// alarm; it schedules no reminder.
class PlatformArrivalAlarm {
public:
    PlatformArrivalAlarm(ArrivalAlarmTexts texts, std::function<ProtocolTime()> now,
                         std::function<void(std::string key)> showReminder, std::string owner);

    const ArrivalAlarmTexts& texts() const { return m_texts; }
    const std::string& owner() const { return m_owner; }

private:
    ArrivalAlarmTexts m_texts;
    std::function<ProtocolTime()> m_now;
    std::function<void(std::string)> m_showReminder;
    std::string m_owner;
};

// FIXME: stand-in until the safety services bring the arrival access
// policy; it permits no peer.
class ArrivalAccessPolicy {
public:
    ArrivalAccessPolicy(std::shared_ptr<transport::TransportService> transport,
                        std::shared_ptr<BlacklistService> blacklist, std::shared_ptr<CommunityPolicyService> community,
                        std::function<bool()> canMaintainAlarms);

    bool permits(const std::string& peerId) const;
    bool revoked(const std::string& peerId) const;

private:
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<BlacklistService> m_blacklist;
    std::shared_ptr<CommunityPolicyService> m_community;
    std::function<bool()> m_canMaintainAlarms;
};

// FIXME: stand-in until the safety services bring the arrival inbox; it
// receives no check-in.
class ArrivalInboxService : public AppLifecycle {
    Q_OBJECT
public:
    ArrivalInboxService(std::shared_ptr<PlatformArrivalAlarm> alarm, std::function<ProtocolTime()> now,
                        std::function<bool(const std::string&)> permits,
                        std::function<bool(const std::string&)> revoked, std::shared_ptr<FeatureStore> store);
    QCoro::Task<void> ready();

private:
    std::shared_ptr<PlatformArrivalAlarm> m_alarm;
    std::shared_ptr<FeatureStore> m_store;
};

// FIXME: stand-in until the safety services bring the arrival ingress.
class ArrivalIngressService : public AppLifecycle {
    Q_OBJECT
public:
    ArrivalIngressService(std::shared_ptr<DatabaseService> database, std::shared_ptr<ArrivalInboxService> inbox,
                          std::shared_ptr<FeatureStore> store);

private:
    std::shared_ptr<ArrivalInboxService> m_inbox;
    std::shared_ptr<FeatureStore> m_store;
};

// FIXME: stand-in until the safety services bring the arrival runtime; with
// no arrival records an erasure has no arrival part to apply.
class StandinArrivalRuntime final : public AppLifecycle, public ArrivalRuntime {
    Q_OBJECT
public:
    StandinArrivalRuntime(std::shared_ptr<ArrivalInboxService> inbox, std::shared_ptr<ArrivalIngressService> ingress,
                          std::shared_ptr<ArrivalAccessPolicy> policy, std::shared_ptr<ArrivalSenderService> sender);

    QCoro::Task<void> eraseHistory(ErasureBody body, std::optional<std::string> messageId = std::nullopt,
                                   std::optional<std::string> peerId = std::nullopt) override;

private:
    std::shared_ptr<ArrivalInboxService> m_inbox;
    std::shared_ptr<ArrivalIngressService> m_ingress;
    std::shared_ptr<ArrivalAccessPolicy> m_policy;
    std::shared_ptr<ArrivalSenderService> m_sender;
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
// executor, the action service and the journey reminders: actions are
// refused, nothing is fetched or reported, and erasures simply run.
NotificationActionBuilders standinNotificationActionBuilders();

}  // namespace ulvox

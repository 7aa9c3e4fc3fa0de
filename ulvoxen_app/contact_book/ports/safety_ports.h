// What the application core asks of the safety services around an erasure of
// message history: the notification actions, SOS sending and the arrival
// runtime hold their work on the erased messages while it runs, and the
// safety status forgets its pending request when all history goes. The
// login controller reads whether the beacon mode allows ordinary use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/model/notification_action.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/contact_book/ports/notification_stamp.h"
#include "ulvoxen_app/storage/history/message_erasure.h"

namespace ulvox {

// The role under which history deletions hold back notification actions.
class NotificationActionErasure {
public:
    using ErasureBody = std::function<QCoro::Task<void>()>;

    virtual ~NotificationActionErasure() = default;

    // Runs `operation` while the pending notification actions of the erased
    // message (`reference`), contact (`scope` and `target`) or of everything
    // (neither) are held back and purged.
    virtual QCoro::Task<void> duringHistoryErasure(ErasureBody operation,
                                                   std::optional<std::string> reference = std::nullopt,
                                                   std::optional<NotificationScope> scope = std::nullopt,
                                                   std::optional<std::string> target = std::nullopt) = 0;
};

// Fetches the actions taken on notifications, carries them out and reports
// their outcomes; one object serves both roles.
class NotificationActionService : public NotificationActionErasure {
public:
    // The generations of the erasures, of that scope and target, and of that
    // item, now.
    virtual NotificationStamp capture(NotificationScope scope, const std::string& target,
                                      const std::string& reference) = 0;
    // False while closed or while an erasure runs, or when any generation of
    // the stamp changed since it was captured.
    virtual bool mayPublish(const NotificationStamp& stamp) const = 0;
};

// Carries out one action taken on a notification.
class NotificationActionExecutor {
public:
    virtual ~NotificationActionExecutor() = default;
    virtual QCoro::Task<NotificationActionOutcome> call(NotificationCommand command) = 0;
};

// Keeps one journey reminder scheduled for the running arrival check-in:
// the role under which the notification actions' installation registers the
// journey reminders of safety/arrival_watch. Nothing below the safety
// services calls into them; what they schedule they take from the arrival
// sender themselves, so the role has no operation of its own.
class JourneyReminderService {
public:
    virtual ~JourneyReminderService() = default;
};

// The arrival check-in the user shares now: the role under which the
// arrival installation registers the arrival sender of safety/arrival, read
// by the journey reminder's presentation and the emergency tab, which stand
// below or beside the safety services and ask only this.
class ArrivalSenderService {
public:
    virtual ~ArrivalSenderService() = default;
    // None when no check-in is shared.
    virtual std::optional<OutgoingArrival> outgoing() const = 0;
};

class SosSenderService {
public:
    using ErasureBody = std::function<QCoro::Task<void>()>;

    virtual ~SosSenderService() = default;

    // Runs `body` in the SOS sender's order of work while SOS work on the
    // contact, the message or everything (neither) is held back.
    virtual QCoro::Task<void> duringHistoryErasure(ErasureBody body,
                                                   std::optional<std::string> contactId = std::nullopt,
                                                   std::optional<std::string> messageId = std::nullopt) = 0;
};

class ArrivalRuntime {
public:
    // The deletion, handed the arrival erasure it must apply in its own
    // transaction.
    using ErasureBody = std::function<QCoro::Task<void>(HistoryErasureContext context)>;
    static constexpr const char* kErasureUnavailable = "Arrival erasure unavailable";

    virtual ~ArrivalRuntime() = default;

    // Prepares the arrival erasure of the message, the peer or everything
    // (neither), pauses arrival ingress, runs `body` with it and requires
    // its commit. StateError kErasureUnavailable while another runs or once
    // closed.
    virtual QCoro::Task<void> eraseHistory(ErasureBody body, std::optional<std::string> messageId = std::nullopt,
                                           std::optional<std::string> peerId = std::nullopt) = 0;
    // Whether arrival history that still matters exists for the peer or,
    // with none, at all: an erasure then warns that it removes it too.
    virtual bool hasActiveHistory(const std::optional<std::string>& peerId = std::nullopt) const = 0;
};

class SafetyStatusService {
public:
    virtual ~SafetyStatusService() = default;

    // Removes the pending safety-status request and resets its state.
    virtual QCoro::Task<void> clearPending() = 0;
};

class BeaconMode {
public:
    virtual ~BeaconMode() = default;
    // True when the beacon mode record is loaded and in its ordinary state.
    virtual bool allowsOrdinary() const = 0;
    // The active record's configuration while the beacon is active, else
    // none. It stays valid until the mode changes.
    virtual const BeaconConfiguration* configuration() const = 0;
};

}  // namespace ulvox

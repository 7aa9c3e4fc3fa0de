// PrivateAckService: the acknowledgement service of private messages,
// registered as the application's AckService. It keeps the sent messages
// that wait for their acknowledgement and, every 30 seconds, asks the
// message service to send the due ones again (messagesToRetry) and fails
// those whose time is up; it applies the delivered and read
// acknowledgements that peers send to the history; it records that a
// private-internet relay took a message; and it sends this device's own
// receipts through the durable ReceiptOutbox, flushed at start, on every
// tick and whenever a device becomes ready. Every status change goes out on
// messageStatusUpdates.
//
// Retry and failure times follow the injected wall clock (a message's first
// hand-over to the transport); receipt ages follow the protocol clock.
// Collaborators are read from the registry at the moment of use: the
// history database, the login (this device's identifier and whether the
// user may communicate), the blacklist, the community policy, the legacy
// encryption service, the error handler, the connection service and the
// delivery timing of field diagnostics; each may be missing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <QMetaObject>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/messaging/ack_service_ports.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"

namespace ulvox {

class DatabaseService;
class OrderedTurn;
class ReceiptOutbox;
class SqlDatabase;
class Timer;
class TimerFactory;
enum class LogLevel : std::uint8_t;

class PrivateAckService final : public AppComponent, public AckService {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kRetryPeriod{30};
    static constexpr std::chrono::seconds kFileLifetime{300};
    static constexpr std::chrono::seconds kTextLifetime{86400};
    static constexpr std::int64_t kMaxRetries = 8;
    static constexpr std::size_t kRecentLimit = 1000;
    static constexpr const char* kClosed = "Acknowledgement service closed";

    PrivateAckService(AppServices& services, TimerFactory& timers, AckTransportEntries transport,
                      ProtocolClockFunction wallClock = &ProtocolClock::systemWallClock);
    ~PrivateAckService() override;

    // Starts the 30-second check, flushes on every ready device, and once now.
    void onInit() override;
    // Stops the check, refuses acknowledgements, closes the receipt queue
    // when it was built, then ends the streams.
    QCoro::Task<void> onClose() override;

    // messageStatusUpdates and messagesToRetry, for the message service.
    const std::shared_ptr<AckServiceStreams>& streams() const { return m_streams; }

    // Records a message handed to the transport; file and talkie
    // transmissions pass retryAutomatically false.
    void addPendingMessage(const Message& message, bool retryAutomatically = true);
    void checkPendingMessages();

    // Applies a received acknowledgement envelope's payload from `sender`.
    // StateError "Acknowledgement service closed" once closed. Strict: its
    // failures reach the caller; otherwise they are reported.
    QCoro::Task<void> processAck(ValueMap payload, std::string sender, AdmissionCheck canAdmit = {},
                                 bool strict = false);
    // The received message marked delivered when it came from `sender` to
    // this device; none otherwise.
    std::optional<Message> processDecryptedMessage(const Message& message, const std::string& sender) const;

    // Queue this device's receipt of a received message and start a flush.
    QCoro::Task<void> sendDeliveredAck(Message message);
    QCoro::Task<void> sendReadAck(Message message) override;
    // The delivered receipt of a received message as a step of the job
    // that stores it in `history` (ReceiptOutbox::queueInJob): a private text
    // from its sender to this device, not history only, from a contact not
    // blacklisted, stored where the queue lives. Empty otherwise; the
    // receipt is then queued after the row, through sendDeliveredAck.
    std::function<void(SqlDatabase& database)> deliveredReceiptInJob(const Message& message,
                                                                     const DatabaseService& history);
    // Flushes the receipt queue unless closed; a failure is only logged.
    QCoro::Task<void> flushReceipts();

    // A private-internet relay accepted the message.
    QCoro::Task<void> recordRelayAcceptance(std::string uniqueId);

    // The queue, built on first use; none without a history database.
    ReceiptOutbox* receiptOutbox();

private:
    // The messages handed to the transport or acknowledged, oldest first.
    class RecentMessages {
    public:
        void put(const Message& message);
        std::optional<Message> find(const std::string& uniqueId) const;

    private:
        std::list<std::string> m_order;
        std::unordered_map<std::string, Message> m_messages;
    };

    void retryMessage(const std::string& uniqueId);
    QCoro::Task<void> processDecryptedAck(AckMessage ack, std::string sender, AdmissionCheck canAdmit);
    QCoro::Task<void> applyAck(AckMessage ack, std::string sender, AdmissionCheck canAdmit,
                               std::shared_ptr<OrderedTurn> turn);
    QCoro::Task<void> sendAck(std::string uniqueId, AckType type, std::string peer);
    QCoro::Task<std::optional<Message>> storedMessage(std::string uniqueId);
    void startFlush();
    void publishStatus(const Message& message);
    void forgetPending(const std::string& uniqueId);

    // The receipt queue's questions.
    QCoro::Task<bool> acceptReceipt(AckMessage ack);
    bool reachable(const std::string& peer) const;
    QCoro::Task<bool> sendReceipt(AckMessage ack);

    std::shared_ptr<DatabaseService> database() const;
    std::optional<std::string> ownDeviceId() const;
    bool blacklisted(const std::string& peer) const;
    void log(LogLevel level, const std::string& text) const;

    TimerFactory& m_timers;
    AckTransportEntries m_transport;
    ProtocolClockFunction m_wallClock;
    std::shared_ptr<AckServiceStreams> m_streams;
    bool m_streamsClosed = false;
    std::map<std::string, Message> m_pending;
    std::map<std::string, MessageTime> m_firstSent;
    RecentMessages m_recent;
    // One receipt per message at a time.
    KeyedOperationChain<std::string> m_acksById;
    std::unique_ptr<Timer> m_retryTimer;
    QMetaObject::Connection m_connections;
    // Kept while the queue over it exists.
    std::shared_ptr<DatabaseService> m_outboxDatabase;
    std::unique_ptr<ReceiptOutbox> m_receiptOutbox;
    // Flushes and receipt sends nobody waits for; last, so it goes first.
    TaskOwner m_tasks;
};

}  // namespace ulvox

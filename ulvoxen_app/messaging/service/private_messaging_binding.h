// Joins the private message service to its neighbours once they all exist:
// the texts' acknowledgement hooks call the acknowledgement service, and
// the transport's resumptions and receive paths call the message service.
// Every binding holds its target weakly: once the target is gone, the
// hooks answer as the ports' inert defaults do (receives fail as closed).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/messaging/ack_service_ports.h"
#include "ulvoxen_app/messaging/private_text_ports.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"
#include "ulvoxen_app/transport_service/core/transport_message_hooks.h"

namespace ulvox {

class AppServices;
class DatabaseService;
class PrivateAckService;
class PrivateMessageService;
class TimerFactory;

namespace transport {
class TransportService;
}  // namespace transport

// The acknowledgement service's transport entries, answered by the
// transport service while it lives.
AckTransportEntries transportAckEntries(std::weak_ptr<transport::TransportService> transport);

// The private message service of one device over its transport and
// acknowledgement service: its collaborators are read from `services`
// where registered, its texts are bound to the history and the two clocks
// (the protocol clock is the transport's), their acknowledgements to
// `acks`, and the transport's message hooks to it. Nothing is registered.
std::shared_ptr<PrivateMessageService> buildPrivateMessageService(
    AppServices& services, TimerFactory& timers, const std::shared_ptr<transport::TransportService>& transport,
    const std::shared_ptr<PrivateAckService>& acks, std::shared_ptr<DatabaseService> database,
    ProtocolClockFunction wallClock, std::function<bool(const std::string&)> isBlacklisted);

// Fills the acknowledgement members of `hooks`: tracking a handed-over
// message, applying a received acknowledgement, and sending this device's
// delivered and read receipts.
void bindAcknowledgementHooks(PrivateTextHooks& hooks, std::weak_ptr<PrivateAckService> acks);

// The conversation offer a text is sent under, from the offer the
// transport's conversation consent captured: the text is bound to the
// offer's fingerprint, and completing it sends the offer's request once
// (a request that does not go out is no failure of the send).
TextConversationOffer textConversationOffer(CapturedConversationOffer captured);

// The offers of the transport's conversation consent, asked anew for every
// text; none while the transport is gone.
std::shared_ptr<TextConversationOffers> transportConversationOffers(std::weak_ptr<transport::TransportService> transport);

// The transport's message hooks, answered by the message service.
transport::TransportMessageHooks transportMessageHooks(std::weak_ptr<PrivateMessageService> messages);

// The talkie clip repair between the two services: the transport's repair
// hands received offers and packets to the message service, whose clip
// sending borrows the transport's leases; a sent clip waits for its receipt
// without automatic retries.
void bindTalkieRepair(transport::TransportService& transport, const std::shared_ptr<PrivateMessageService>& messages,
                      std::weak_ptr<PrivateAckService> acks);

// Private internet's view of the history: its sends and parcels hold only
// while the private history they captured stands, a receipt reads the
// message it acknowledges, and no route is started while the file history
// is being erased.
void bindPrivateInternetHistory(transport::TransportService& transport, std::weak_ptr<PrivateMessageService> messages,
                                std::weak_ptr<DatabaseService> database);

// The transport's deferred side of the message service: texts that came
// by a relay or a deferred inbox are received as any other envelope, a
// deferred text with its admission, whose commit step lands in the same
// transaction as the message. The service is looked up at each use, since
// it is built after the transport.
class MessageServiceDeferredMessages final : public transport::TransportDeferredMessages {
public:
    explicit MessageServiceDeferredMessages(std::function<std::shared_ptr<PrivateMessageService>()> messages)
        : m_messages(std::move(messages)) {}

    QCoro::Task<void> onReceiveApplication(std::string peerId, ValueMap map, transport::DeferredCheck canAdmit,
                                           std::optional<DeferredApplicationAdmission> deferred) override;
    // A deferred text that came again: its receipts are sent again.
    QCoro::Task<void> repeatDeferredTextReceipt(std::string peerId, std::string uniqueId,
                                                transport::DeferredCheck current) override;
    // Deferred files: the inbox handed over must be the application's own
    // deferred file inbox, else StateError "Deferred storage unavailable".
    QCoro::Task<void> recoverDeferredFiles(std::shared_ptr<transport::DeferredFileInbox> inbox,
                                           std::function<bool(const std::string& peer)> keep, bool erase) override;
    QCoro::Task<void> receiveDeferredFileOffer(std::string peerId, transport::DeferredFileOfferAdmission& offer,
                                               transport::DeferredCheck fileCurrent,
                                               std::shared_ptr<transport::DeferredFileInbox> inbox,
                                               std::string senderPublicId) override;
    QCoro::Task<void> repeatDeferredFileOffer(std::string peerId, std::string uniqueId, std::string fileId,
                                              transport::DeferredCheck fileCurrent,
                                              std::shared_ptr<transport::DeferredFileInbox> inbox,
                                              std::string senderPublicId) override;
    QCoro::Task<void> receiveDeferredFilePart(std::string peerId, Bytes packet, std::string digest,
                                              transport::DeferredCheck current, bool direct,
                                              transport::DeferredCheck fast, MediaOpener open,
                                              std::shared_ptr<transport::DeferredFileInbox> inbox,
                                              std::string senderPublicId) override;

private:
    std::function<std::shared_ptr<PrivateMessageService>()> m_messages;
};

}  // namespace ulvox

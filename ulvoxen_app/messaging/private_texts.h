// PrivateTexts: the private message service's texts, in three companions
// over shared state: the sender (storing outgoing texts, the outbox check,
// retries, identity-change continuity, notification answers and
// heartbeats), the transmission (handing a stored message to the transport,
// control messages, resumption) and the envelope receiver (the apply step of
// received envelopes). It holds what they share: the collaborators, the
// outbox records and the continuity marks. Built as a member of the service,
// it serves the frame's outbox check, automatic retries and apply step
// unless the frame was given its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/contact_send_continuity.h"
#include "ulvoxen_app/messaging/private_envelope_receiver.h"
#include "ulvoxen_app/messaging/private_outbox.h"
#include "ulvoxen_app/messaging/private_text_ports.h"
#include "ulvoxen_app/messaging/private_text_sender.h"
#include "ulvoxen_app/messaging/private_transmission.h"

namespace ulvox {

class MessageRepository;
class MessageTransportEntries;
class PrivateMessageFrame;
struct MessageServiceStages;
enum class LogLevel : std::uint8_t;

class PrivateTexts {
public:
    PrivateTexts(PrivateMessageFrame& service, MessageServiceStages& stages);
    ~PrivateTexts();
    PrivateTexts(const PrivateTexts&) = delete;
    PrivateTexts& operator=(const PrivateTexts&) = delete;

    // Replaces the collaborators; missing members take their defaults.
    // Called before the service starts.
    void bind(PrivateTextCollaborators collaborators);

    PrivateTextSender& sender() { return m_sender; }
    const PrivateTextSender& sender() const { return m_sender; }
    PrivateTransmission& transmission() { return m_transmission; }
    PrivateEnvelopeReceiver& receiver() { return m_receiver; }

    // What the companions share.
    PrivateMessageFrame& service() { return m_service; }
    const PrivateTextCollaborators& collaborators() const { return m_collaborators; }
    const PrivateTextHooks& hooks() const { return m_collaborators.hooks; }
    PrivateOutbox& outbox() { return *m_outbox; }
    ContactSendContinuity& continuity() { return m_continuity; }
    bool closed() const;
    std::string ownDeviceId() const { return m_collaborators.ownDeviceId(); }
    // StateError "Message history unavailable" without a repository.
    MessageRepository& repository() const;
    DatabaseService& database() const;
    std::shared_ptr<MessageTransportEntries> transport() const;
    void log(LogLevel level, const std::string& text) const;

private:
    void fillDefaults();

    PrivateMessageFrame& m_service;
    PrivateTextCollaborators m_collaborators;
    std::unique_ptr<PrivateOutbox> m_outbox;
    ContactSendContinuity m_continuity;
    PrivateTextSender m_sender{*this};
    PrivateTransmission m_transmission{*this};
    PrivateEnvelopeReceiver m_receiver{*this};
};

}  // namespace ulvox

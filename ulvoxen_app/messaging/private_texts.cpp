// The shared state of the private message service's texts.
#include "ulvoxen_app/messaging/private_texts.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/messaging/private_envelope_receiver.h"
#include "ulvoxen_app/messaging/private_message_frame.h"
#include "ulvoxen_app/messaging/private_text_sender.h"
#include "ulvoxen_app/messaging/private_transmission.h"

namespace ulvox {

namespace {

// Builds the state that the sender, transmission and receiver share, and lends their work to the
// frame as its stages. Construction fills the defaults first and then the empty stages, so the
// outbox exists before a stage can run. A later bind swaps the collaborators and fills the gaps
// again. The stages and default callbacks look up what they need when called, so they follow such
// a change.
QCoro::Task<void> noOutboxCheck() { co_return; }

}  // namespace

PrivateTexts::PrivateTexts(PrivateMessageFrame& service, MessageServiceStages& stages)
    : m_service(service), m_continuity([&service] { return service.isClosed(); }) {
    fillDefaults();
    // The frame's own stages, when a caller gave none.
    if (!stages.checkOutbox) {
        // The database is tested at each check, not here: one bound after construction is used,
        // and without one the check ends at once.
        stages.checkOutbox = [this] { return m_collaborators.database ? m_sender.checkOutbox() : noOutboxCheck(); };
    }
    if (!stages.retryMessage) {
        stages.retryMessage = [this](Message message) { return m_sender.retryMessage(std::move(message)); };
    }
    if (!stages.applyEnvelope) {
        stages.applyEnvelope = [this](std::string peer, MessageEnvelope envelope, FileHistoryOperation& operation,
                                      bool strict) {
            return m_receiver.applyEnvelope(std::move(peer), std::move(envelope), operation, strict);
        };
    }
}

PrivateTexts::~PrivateTexts() = default;

void PrivateTexts::bind(PrivateTextCollaborators collaborators) {
    // The whole set is replaced, not merged: a callback given in an earlier bind and left empty in
    // this one falls back to its default.
    m_collaborators = std::move(collaborators);
    // This also replaces the outbox, so a reference taken from outbox() earlier is dangling
    // afterwards.
    fillDefaults();
}

void PrivateTexts::fillDefaults() {
    auto& given = m_collaborators;
    // Captures this, not a controller, so a login controller set or changed later is seen by the
    // next call.
    const auto login = [this] { return m_service.dependencies().loginController; };
    if (!given.ownDeviceId) {
        given.ownDeviceId = [login] {
            const auto controller = login();
            return controller ? controller->userId.value().toStdString() : std::string();
        };
    }
    if (!given.ownDisplayName) {
        given.ownDisplayName = [login] {
            const auto controller = login();
            return controller ? controller->username.value().toStdString() : std::string();
        };
    }
    if (!given.canCommunicate) {
        given.canCommunicate = [login] {
            const auto controller = login();
            return controller && controller->canCommunicate();
        };
    }
    if (!given.contactsRestricted) {
        // Restricted until someone can tell.
        given.contactsRestricted = [login] {
            const auto controller = login();
            return !controller || controller->restrictedContacts();
        };
    }
    if (!given.wallNow) given.wallNow = &ProtocolClock::systemWallClock;
    if (!given.protocolNow) {
        // Copies of this callback share one clock object, including the copy handed to the outbox
        // below.
        given.protocolNow = [clock = std::make_shared<ProtocolClock>()] { return clock->now(); };
    }
    given.hooks.fillDefaults();
    // Comes last because the outbox takes protocolNow, which must be filled by then; the database
    // may still be null.
    m_outbox = std::make_unique<PrivateOutbox>(given.database, given.protocolNow);
}

bool PrivateTexts::closed() const { return m_service.isClosed(); }

MessageRepository& PrivateTexts::repository() const {
    const auto& repository = m_service.dependencies().repository;
    if (!repository) throw StateError("Message history unavailable");
    return *repository;
}

DatabaseService& PrivateTexts::database() const {
    if (!m_collaborators.database) throw StateError("Message history unavailable");
    return *m_collaborators.database;
}

std::shared_ptr<MessageTransportEntries> PrivateTexts::transport() const {
    auto transport = m_service.dependencies().transport();
    // Callers use the result without a null check, hence the empty entries when there is no
    // transport.
    return transport ? transport : std::make_shared<MessageTransportEntries>();
}

void PrivateTexts::log(LogLevel level, const std::string& text) const {
    if (const auto& logging = m_service.dependencies().logging) logging->logger().log(level, text);
}

}  // namespace ulvox

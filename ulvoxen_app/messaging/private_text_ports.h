// What sending and receiving private texts reach beyond the message
// service while its neighbours are still being built: the acknowledgement
// service's entries, the conversation offers of contact consent, the file
// stages that a retry or a resumption hands files to, and the resend of an
// expired deferred file. Each comes with an inert answer, so texts go and
// come without them; the collaborators record gathers them with the
// history, the two clocks and the own device's identity.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class DatabaseService;
class FileHistoryOperation;
class SqlDatabase;

// A conversation offer captured for a text that asks for a conversation:
// its consent fingerprint binds the text to the consented session, and
// `complete` runs once the text is stored.
struct TextConversationOffer {
    std::string fingerprint;
    std::function<QCoro::Task<void>()> complete;
};

// The transport's conversation consent, as a text that asks for a
// conversation reaches it.
class TextConversationOffers {
public:
    virtual ~TextConversationOffers() = default;
    // The offer the text is sent under; none: the text is not bound to a
    // session.
    virtual std::optional<TextConversationOffer> captureConversationOffer(const std::string& peer) = 0;
};

struct PrivateTextHooks {
    // FIXME: the acknowledgement service's entries (addPendingMessage,
    // processAck, sendDeliveredAck, sendReadAck) fill these. Inert: nothing
    // is tracked, no receipt is read or sent.
    std::function<void(Message message)> addPendingMessage;
    std::function<QCoro::Task<void>(ValueMap payload, std::string peer, AdmissionCheck canAdmit, bool strict)>
        processAck;
    std::function<QCoro::Task<void>(Message message)> sendDeliveredAck;
    std::function<QCoro::Task<void>(Message message)> sendReadAck;
    // The delivered receipt of a received text as a step of the job that
    // stores it in `history`, or none (PrivateAckService::deliveredReceiptInJob).
    std::function<std::function<void(SqlDatabase& database)>(const Message& message, const DatabaseService& history)>
        deliveredReceiptInJob;

    // The transport's conversation consent, bound with the transport.
    // Inert: no offer, so the text is not bound to a session.
    std::shared_ptr<TextConversationOffers> conversationOffers;

    // FIXME: the file stages fill these: the file-peer permission (open
    // transport, conversation consent, not blacklisted, a verified and
    // authorized contact under the contact access restriction), the
    // portable file attempt, the resumption of file transfers. Inert: no
    // peer may exchange files, nothing is attempted or resumed.
    std::function<bool(const std::string& peer)> filePeerPermitted;
    std::function<QCoro::Task<void>(Message message, bool userInitiated)> attemptPortableFile;
    std::function<QCoro::Task<void>(std::optional<std::string> peer)> resumeFileTransfers;

    // FIXME: the file stages fill this (the resend of an expired deferred
    // file as a new file message). Inert: nothing is resent.
    std::function<QCoro::Task<void>(Message message)> resendExpiredFile;

    // FIXME: the incoming file stages fill these (the chunk receiver and
    // the file metadata handler of a "file" envelope). Inert: dropped.
    std::function<QCoro::Task<void>(std::string peer, ValueMap payload, FileHistoryOperation& operation)>
        receivePortableChunk;
    std::function<QCoro::Task<void>(Message message, FileHistoryOperation& operation)> handleFileMetadata;

    // Fills every missing member with its inert default.
    void fillDefaults();
};

struct PrivateTextCollaborators {
    // The history whose rows answer queue counts, pending lists and retry
    // counts, and whose feature store holds the private outbox.
    std::shared_ptr<DatabaseService> database;
    // The protocol clock: outbox lifetimes and deposits.
    ProtocolClockFunction protocolNow;
    // The wall clock: message times and the delivery mark.
    std::function<MessageTime()> wallNow;
    // The own device's identifier and display name, read at every use; by
    // default the login controller's.
    std::function<std::string()> ownDeviceId;
    std::function<std::string()> ownDisplayName;
    // Whether the user may communicate now; by default the login
    // controller's answer.
    std::function<bool()> canCommunicate;
    // Whether the contact access restriction is on; by default the login
    // controller's answer (restricted until known).
    std::function<bool()> contactsRestricted;
    PrivateTextHooks hooks;
};

}  // namespace ulvox

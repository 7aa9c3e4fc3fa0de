// PrivateSideRecords: the side records of private conversations that the
// private message service guards besides texts and files: reactions to a
// message (sent and received), the target a reply quotes, contact cards
// exchanged in a conversation, and offline translation packs a contact sent
// as a file message.
//
// Every operation checks before and after each wait that the user, the
// contact and the history are still the ones it started with, and gives up
// with MessageAdmissionCancelled otherwise. Reactions meet erasures of
// message history through the history guards: an erasure waits until the
// reaction work it touches has ended, and a pending erasure cancels that
// work at once. Contact-card and translation-pack work runs in the peer's
// file-history gate, so an erasure of that history cancels it too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvoxen_app/history/message_history_scope.h"

namespace ulvox {

class AttachmentStore;
class ByteStream;
class MessageHistoryGuards;
class MessageRepository;
class PrivateMessageFrame;
class PrivateTexts;

// The transport's private reaction channel of one peer.
class PrivateReactionChannel {
public:
    virtual ~PrivateReactionChannel() = default;
    virtual bool isOpen() const = 0;
    // Completes once the reaction went out. Stops early with
    // OperationCancelled when `cancelled` fires; `admission` is asked before
    // it writes.
    virtual QCoro::Task<void> send(PrivateReaction reaction, AdmissionCheck admission, CancellationToken cancelled) = 0;
};

// What the side records reach beyond the message service and its transport
// entries. Each missing member takes an inert answer: no reaction channel,
// so no reaction goes out; nobody is an authorized contact; without an
// attachment store no translation pack can be read.
struct PrivateSideRecordPorts {
    std::function<std::shared_ptr<PrivateReactionChannel>(const std::string& peer)> privateReactionChannel;
    std::function<bool(const std::string& contactId)> isAuthorizedContact;
    std::shared_ptr<AttachmentStore> attachments;

    void fillDefaults();
};

// The operation run on a contact-card history: given the check that answers
// whether it may still commit.
using ContactCardHistoryOperation = std::function<QCoro::Task<void>(AdmissionCheck mayCommit)>;
// Consumes a translation pack: its bytes as a stream of chunks and the check
// that answers whether it may still read.
using TranslationPackConsumer = std::function<QCoro::Task<void>(ByteStream& chunks, AdmissionCheck mayRead)>;

class PrivateSideRecords {
public:
    // Packs above this size are read in pieces rather than at once.
    static constexpr std::int64_t kWholeTranslationPackBytes = 33'554'432;
    static constexpr std::int64_t kTranslationPackPieceBytes = 16'384;
    static constexpr const char* kAttachmentSizeChanged = "Attachment size changed";

    PrivateSideRecords(PrivateMessageFrame& service, PrivateTexts& texts);
    ~PrivateSideRecords();
    PrivateSideRecords(const PrivateSideRecords&) = delete;
    PrivateSideRecords& operator=(const PrivateSideRecords&) = delete;

    // Replaces the ports; missing members take their inert answers. Called
    // before the service starts.
    void bind(PrivateSideRecordPorts ports);
    // Registers the reaction history guard with the repository's history
    // guards and follows their pending erasures.
    void start();
    // Cancels the reaction work in flight and leaves the history guards;
    // the service's drain of incoming work waits for that work to end.
    void close();

    // Completes once the reaction was sent and stored. MessageAdmissionCancelled
    // when refused: no channel, a send for the same message of this peer in
    // flight, a target that is not shown or whose deferred lifetime ran out,
    // an erasure, a change of user.
    QCoro::Task<void> sendPrivateReaction(std::string peer, std::string target,
                                          std::optional<PrivateReactionChoice> choice, AdmissionCheck canAdmit);
    // Stores a reaction the peer sent; which of two reactions is newer is
    // the history's choice.
    QCoro::Task<void> receivePrivateReaction(std::string peer, PrivateReaction reaction, AdmissionCheck canAdmit);
    // The message a reply in the conversation with `peer` may quote, or none.
    QCoro::Task<std::optional<Message>> getPrivateQuoteTarget(std::string peer, std::string target);
    QCoro::Task<void> withPrivateContactCardHistory(std::string peer, ContactCardHistoryOperation operation,
                                                    AdmissionCheck authorized);
    // Stores a card of the conversation with `profile` and announces it when
    // it is new: an outgoing card as updated, a received one as incoming.
    QCoro::Task<void> storePrivateContactCard(PeerProfile profile, ContactCard card, AdmissionCheck canAdmit,
                                              bool outgoing);
    // Hands a received translation pack to `consume` once the stored message
    // still vouches for it: received from its sender for this device, a file
    // message not cancelled, and the same name, path, size and hash.
    QCoro::Task<void> withReceivedTranslationPack(Message message, AdmissionCheck canAdmit,
                                                  TranslationPackConsumer consume);

    std::size_t reactionWorksInFlight() const { return m_reactionWorks.size(); }

private:
    struct ReactionWork;
    using ReactionBody =
        std::function<QCoro::Task<void>(std::shared_ptr<ReactionWork> work, Message target, AdmissionCheck admission)>;

    QCoro::Task<void> ownPrivateReaction(std::string peer, std::string target, AdmissionCheck authorized,
                                         ReactionBody body);
    QCoro::Task<void> sendReaction(std::shared_ptr<ReactionWork> work, Message target, AdmissionCheck admission,
                                   std::shared_ptr<PrivateReactionChannel> channel,
                                   std::optional<PrivateReactionChoice> choice);
    QCoro::Task<void> drainReactionHistory(MessageHistoryScope scope, std::function<QCoro::Task<void>()> erasure);
    QCoro::Task<void> readTranslationPack(Message message, AdmissionCheck canAdmit, TranslationPackConsumer consume,
                                          std::function<bool()> gateOpen);
    void cancelErasedReactions();
    bool reactionAuthorized(const ReactionWork& work, const AdmissionCheck& authorized) const;
    bool open() const;
    MessageRepository& repository() const;

    PrivateMessageFrame& m_service;
    PrivateTexts& m_texts;
    PrivateSideRecordPorts m_ports;
    std::map<std::uint64_t, std::shared_ptr<ReactionWork>> m_reactionWorks;
    std::uint64_t m_nextWork = 1;
    std::set<std::pair<std::string, std::string>> m_reactionSends;
    MessageHistoryGuards* m_guards = nullptr;
    std::function<void()> m_unregisterGuard;
    QMetaObject::Connection m_guardsChanged;
    bool m_closed = false;
};

}  // namespace ulvox

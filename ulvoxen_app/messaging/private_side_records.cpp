/*
 * Runs reactions, quote lookups, contact cards and translation packs as coroutines that carry a
 * synchronous admission check and ask it again after waits, because user, contact and history can
 * change while one is suspended. Reactions are registered as works in a map: an erasure finds the
 * works it touches there, cancels them and waits for their end. Card and pack operations run
 * inside the peer's file history gate instead, and the checks they hand out die with the
 * operation. Most entry points pass their work to the service's ownIncoming. The order is bind,
 * start, close; once closed, open() stays false and running work is refused at its next check.
 */
#include "ulvoxen_app/messaging/private_side_records.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/message_service_ports.h"
#include "ulvoxen_app/messaging/private_message_frame.h"
#include "ulvoxen_app/messaging/private_texts.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"
#include "ulvoxen_app/storage/history/private_reactions.h"

namespace ulvox {

// One reaction in progress, shared by the map, the running coroutine and the admission checks made
// from it. `cancellation` stops a send that waits on the channel; `done` is what an erasure waits
// for. Owner, peer and target are set before the work enters the map and are not changed
// afterwards, so matches() gives a steady answer.
struct PrivateSideRecords::ReactionWork {
    std::string owner;
    std::string peer;
    std::string target;
    CancellationSource cancellation;
    SharedResult<void> done;

    // An erasure of the one target message, or of history that holds the
    // conversation of owner and peer.
    bool matches(const MessageHistoryScope& scope) const {
        // A scope that names a message is decided by that id alone: erasing message "a" leaves a
        // reaction to "b" in the same conversation running. Owner and peer count only for scopes
        // without a message id.
        if (scope.messageId) return *scope.messageId == target;
        return scope.affectsPrivate(owner, peer);
    }
};

namespace {

// The one way to give up on admission, so callers see the same exception whatever the reason was.
// Being [[noreturn]], it lets the code after `if (!found) refuse();` rely on the value being
// there.
[[noreturn]] void refuse() { throw MessageAdmissionCancelled(); }

// A translation pack read from its start in fixed pieces, each read between
// two asks of the read check.
class TranslationPackPieces final : public ByteStream {
public:
    TranslationPackPieces(std::shared_ptr<AttachmentReader> reader, std::int64_t size, AdmissionCheck mayRead)
        : m_reader(std::move(reader)), m_size(size), m_mayRead(std::move(mayRead)) {}

    // Ends the stream with nullopt when cancelled or when the position has reached the size. The
    // position moves on only after a complete piece, so a failed read does not skip bytes.
    QCoro::Task<std::optional<Bytes>> next() override {
        if (m_cancelled || m_position >= m_size) co_return std::nullopt;
        if (!m_mayRead()) refuse();
        // The last piece is cut to what is left. With size 40,000 and pieces of 16,384 the reads
        // are 0-16,384, 16,384-32,768 and 32,768-40,000, the last being 7,232 bytes.
        const std::int64_t end = std::min(m_position + PrivateSideRecords::kTranslationPackPieceBytes, m_size);
        auto reading = m_reader->read(m_position, end);
        Bytes piece = co_await std::move(reading);
        // Asked before the length is judged: if admission was lost during the read, the caller
        // gets the refusal and not a size error, and the bytes just read are not handed out.
        if (!m_mayRead()) refuse();
        // The size comes from the stored message, not from the file. A piece of another length
        // means the file no longer agrees with it, so the stream fails rather than passing on a
        // shortened pack.
        if (static_cast<std::int64_t>(piece.size()) != end - m_position) {
            throw StateError(PrivateSideRecords::kAttachmentSizeChanged);
        }
        m_position = end;
        co_return piece;
    }

    void cancel() override { m_cancelled = true; }

private:
    std::shared_ptr<AttachmentReader> m_reader;
    std::int64_t m_size;
    AdmissionCheck m_mayRead;
    std::int64_t m_position = 0;
    bool m_cancelled = false;
};

// What a consumer holds after its operation ended answers false.
struct OperationLiveness {
    // Held through a shared_ptr by the operation and by the checks it gives out, so a check kept
    // beyond the operation's end can still read it.
    bool running = true;
};

}  // namespace

// Gives both functions a callable value, since they are called without a test and an empty
// std::function would throw std::bad_function_call. `attachments` may stay null;
// readTranslationPack tests it before use.
void PrivateSideRecordPorts::fillDefaults() {
    if (!privateReactionChannel) {
        privateReactionChannel = [](const std::string&) { return std::shared_ptr<PrivateReactionChannel>(); };
    }
    if (!isAuthorizedContact) isAuthorizedContact = [](const std::string&) { return false; };
}

PrivateSideRecords::PrivateSideRecords(PrivateMessageFrame& service, PrivateTexts& texts)
    : m_service(service), m_texts(texts) {
    m_ports.fillDefaults();
}

// close() cancels the reaction works but cannot wait for them. They still use this object when
// they resume, so they must have ended before it is destroyed.
PrivateSideRecords::~PrivateSideRecords() { close(); }

// The set is replaced as a whole, not merged: a port bound earlier and absent from the new set
// falls back to its default.
void PrivateSideRecords::bind(PrivateSideRecordPorts ports) {
    m_ports = std::move(ports);
    m_ports.fillDefaults();
}

void PrivateSideRecords::start() {
    // A second call does nothing once m_guards is set. Without a repository, or with its guards
    // already closed, m_guards stays null and reactions run without the erasure check.
    if (m_closed || m_guards || !m_service.dependencies().repository) return;
    auto& guards = m_service.dependencies().repository->historyGuards();
    if (guards.isClosed()) return;
    m_guards = &guards;
    m_unregisterGuard = guards.registerGuard([this](MessageHistoryScope scope, MessageHistoryContinuation erasure) {
        return drainReactionHistory(std::move(scope), std::move(erasure));
    });
    // The registered guard makes an erasure wait; this connection makes the wait short by
    // cancelling the matching works as soon as the guards report a change.
    m_guardsChanged =
        QObject::connect(&guards, &MessageHistoryGuards::changed, &m_service.connectionContext(),
                         [this] { cancelErasedReactions(); });
}

void PrivateSideRecords::close() {
    if (m_closed) return;
    // Set before the works are cancelled, so a work that resumes because of its cancellation
    // already finds open() false.
    m_closed = true;
    QObject::disconnect(m_guardsChanged);
    if (m_unregisterGuard && m_guards && !m_guards->isClosed()) m_unregisterGuard();
    m_unregisterGuard = nullptr;
    // Walks a copy because a cancelled work erases itself from m_reactionWorks when it ends, which
    // would invalidate the loop's iterator if that happened during cancel(). The copied pointers
    // also keep the works alive.
    const auto works = m_reactionWorks;
    for (const auto& [id, work] : works) work->cancellation.cancel();
}

bool PrivateSideRecords::open() const { return !m_closed && !m_service.isClosed(); }

MessageRepository& PrivateSideRecords::repository() const { return m_texts.repository(); }

// --- Reactions -------------------------------------------------------------

bool PrivateSideRecords::reactionAuthorized(const ReactionWork& work, const AdmissionCheck& authorized) const {
    // Everything is read afresh on each ask. Comparing the current device id with the owner noted
    // at the start is what catches a change of user, and an empty owner is never admitted.
    if (!open() || work.cancellation.isCancelled() || work.owner.empty()) return false;
    const auto& texts = m_texts.collaborators();
    if (!texts.canCommunicate() || texts.ownDeviceId() != work.owner) return false;
    if (m_guards && m_guards->erasingWhere([&work](const MessageHistoryScope& scope) { return work.matches(scope); })) {
        return false;
    }
    return admits(authorized);
}

void PrivateSideRecords::cancelErasedReactions() {
    if (!m_guards) return;
    // A copy for the same reason as in close(): cancelling may let a work finish and leave the
    // map.
    const auto works = m_reactionWorks;
    for (const auto& [id, work] : works) {
        if (work->cancellation.isCancelled()) continue;
        const auto& item = *work;
        if (m_guards->erasingWhere([&item](const MessageHistoryScope& scope) { return item.matches(scope); })) {
            work->cancellation.cancel();
        }
    }
}

// Collects the results first and waits afterwards, since the map changes while this is suspended.
// The erasure is started only when the touched works are done, so none of them can write a
// reaction into history that was just erased.
QCoro::Task<void> PrivateSideRecords::drainReactionHistory(MessageHistoryScope scope,
                                                           std::function<QCoro::Task<void>()> erasure) {
    std::vector<SharedResult<void>> touched;
    for (const auto& [id, work] : m_reactionWorks) {
        if (work->matches(scope)) touched.push_back(work->done);
    }
    for (const auto& done : touched) co_await done;
    auto erasing = erasure();
    co_await std::move(erasing);
}

// The common frame of sent and received reactions: registers the work, finds the target, builds
// the admission check and runs `body` with it. The target has to pass the same lookup as a quoted
// message, so whatever makes that lookup answer none refuses the reaction too.
QCoro::Task<void> PrivateSideRecords::ownPrivateReaction(std::string peer, std::string target,
                                                         AdmissionCheck authorized, ReactionBody body) {
    auto work = std::make_shared<ReactionWork>();
    work->owner = m_texts.collaborators().ownDeviceId();
    work->peer = peer;
    work->target = target;
    if (!reactionAuthorized(*work, authorized)) refuse();
    const std::uint64_t id = m_nextWork++;
    // No wait lies between the first check and this line, so a refused reaction never enters the
    // map and an admitted one can be found by an erasure from its first suspension on.
    m_reactionWorks.emplace(id, work);
    std::exception_ptr failure;
    try {
        auto finding = getPrivateQuoteTarget(peer, target);
        const std::optional<Message> found = co_await std::move(finding);
        if (!found || !reactionAuthorized(*work, authorized)) refuse();
        std::function<bool()> lifetime = [] { return true; };
        // Only an own text still waiting for delivery may be a deferred copy.
        if (found->sent && found->fromDeviceId == work->owner && !found->isDelivered) {
            // Captured once with a wait, then asked without one: the admission check has to answer
            // synchronously. For other targets `lifetime` stays the constant true.
            auto capturing = m_texts.transport()->captureDeferredTextLifetime(found->uniqueId);
            lifetime = co_await std::move(capturing);
        }
        // Joins the work's own state, the deferred lifetime and whether the message is still shown
        // in the conversation. It holds copies of the message and the peer, so `body` may move its
        // own message away.
        AdmissionCheck admission = [this, work, authorized, lifetime, message = *found, peer] {
            return reactionAuthorized(*work, authorized) && lifetime() &&
                   repository().showsPrivateMessage(message, peer);
        };
        if (!admission()) refuse();
        auto running = body(work, *found, admission);
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs on success and failure alike. `done` is completed, not failed, so an erasure waiting in
    // drainReactionHistory goes ahead even when the reaction was refused; the failure goes to the
    // caller alone.
    m_reactionWorks.erase(id);
    work->done.complete();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PrivateSideRecords::sendPrivateReaction(std::string peer, std::string target,
                                                          std::optional<PrivateReactionChoice> choice,
                                                          AdmissionCheck canAdmit) {
    if (!open()) refuse();
    auto channel = m_ports.privateReactionChannel(peer);
    if (!channel) refuse();
    const std::pair<std::string, std::string> key{peer, target};
    // Inserted before the first wait, so a second send for the same peer and target is refused
    // while this one runs, even with another choice. Sends to different targets do not block each
    // other.
    if (!m_reactionSends.insert(key).second) refuse();
    std::exception_ptr failure;
    try {
        // Adds the channel's state to the caller's check, so a channel that closes midway refuses
        // the send at the next ask.
        AdmissionCheck authorized = [canAdmit, channel] { return admits(canAdmit) && channel->isOpen(); };
        ReactionBody body = [this, channel, choice](std::shared_ptr<ReactionWork> work, Message message,
                                                    AdmissionCheck admission) {
            return sendReaction(std::move(work), std::move(message), std::move(admission), channel, choice);
        };
        auto owned = m_service.ownIncoming(
            [this, peer, target, authorized, body] { return ownPrivateReaction(peer, target, authorized, body); });
        co_await owned;
    } catch (...) {
        failure = std::current_exception();
    }
    // Must be reached on failure too; a key left behind would refuse later reactions to this
    // message for as long as the object lives.
    m_reactionSends.erase(key);
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> PrivateSideRecords::sendReaction(std::shared_ptr<ReactionWork> work, Message target,
                                                   AdmissionCheck admission,
                                                   std::shared_ptr<PrivateReactionChannel> channel,
                                                   std::optional<PrivateReactionChoice> choice) {
    auto reserving =
        PrivateReactions(m_texts.database()).reservePrivateReaction(target, work->owner, work->peer, admission);
    // The revision is reserved in the database before anything goes out, and the same number is
    // then sent and stored, so both sides hold the reaction under one revision.
    const std::int64_t revision = co_await std::move(reserving);
    if (!admission()) refuse();
    const PrivateReaction reaction{target.uniqueId, revision, choice};
    const CancellationToken cancelled = work->cancellation.token();
    try {
        auto sending = channel->send(reaction, admission, cancelled);
        co_await std::move(sending);
    } catch (const OperationCancelled&) {
        // Only the work's own cancellation is a refusal of this Part.
        if (!cancelled.isCancelled()) throw;
        refuse();
    }
    // The reaction has gone out by now; a refusal here leaves out the local store only.
    if (!admission()) refuse();
    auto storing =
        repository().writePrivateReaction(std::move(target), work->owner, work->peer, reaction, admission, true);
    co_await std::move(storing);
}

QCoro::Task<void> PrivateSideRecords::receivePrivateReaction(std::string peer, PrivateReaction reaction,
                                                             AdmissionCheck canAdmit) {
    if (!open()) refuse();
    // This lambda is itself a coroutine, so its captures must outlive its waits. They do, because
    // ownPrivateReaction keeps the std::function as a parameter in its own frame until the body
    // has ended.
    ReactionBody body = [this, reaction](std::shared_ptr<ReactionWork> work, Message message,
                                         AdmissionCheck admission) -> QCoro::Task<void> {
        auto storing = repository().writePrivateReaction(std::move(message), work->owner, work->peer, reaction,
                                                         std::move(admission), false);
        co_await std::move(storing);
    };
    auto owned = m_service.ownIncoming([this, peer, target = reaction.message, canAdmit, body] {
        return ownPrivateReaction(peer, target, canAdmit, body);
    });
    co_await owned;
}

// --- Quotes ----------------------------------------------------------------

QCoro::Task<std::optional<Message>> PrivateSideRecords::getPrivateQuoteTarget(std::string peer, std::string target) {
    const auto& texts = m_texts.collaborators();
    const std::string own = texts.ownDeviceId();
    // Takes `own` and `peer` by reference, which holds because both live in this coroutine's frame
    // and the lambda does not leave it. The contact list matters only while contacts are
    // restricted.
    const auto current = [this, &texts, &own, &peer] {
        if (!open() || texts.ownDeviceId() != own || !texts.canCommunicate()) return false;
        return !texts.contactsRestricted() || m_ports.isAuthorizedContact(peer);
    };
    if (own.empty() || peer.empty() || own == peer || !current()) co_return std::nullopt;
    auto reading = repository().getPrivateQuoteTarget(std::move(target), own, peer);
    std::optional<Message> found = co_await std::move(reading);
    if (!found || !current()) co_return std::nullopt;
    // The stored message alone does not tell whether a deferred text has run out, so the transport
    // is asked as well. Each of the two waits is followed by a new check of user and contact.
    auto asking = m_texts.transport()->isDeferredTextExpired(found->uniqueId);
    const bool expired = co_await std::move(asking);
    if (expired || !current()) co_return std::nullopt;
    co_return found;
}

// --- Contact cards ---------------------------------------------------------

QCoro::Task<void> PrivateSideRecords::withPrivateContactCardHistory(std::string peer,
                                                                    ContactCardHistoryOperation operation,
                                                                    AdmissionCheck authorized) {
    if (!open()) refuse();
    auto gated = [this, peer, operation, authorized](FileHistoryOperation& handle) -> QCoro::Task<void> {
        const auto& texts = m_texts.collaborators();
        const std::string own = texts.ownDeviceId();
        auto liveness = std::make_shared<OperationLiveness>();
        // `running` is tested first on purpose: `handle` is a reference that belongs to the gate's
        // run, and once the operation has ended the check answers false without touching it.
        AdmissionCheck mayCommit = [this, &texts, &handle, own, authorized, liveness] {
            return liveness->running && open() && !handle.cancelled() && texts.canCommunicate() &&
                   texts.ownDeviceId() == own && admits(authorized);
        };
        if (!mayCommit()) refuse();
        std::exception_ptr failure;
        try {
            auto running = operation(mayCommit);
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        // Reached on failure as well, because the exception is held back until the check has been
        // switched off.
        liveness->running = false;
        if (failure) std::rethrow_exception(failure);
    };
    auto owned = m_service.ownIncoming([this, peer, gated]() -> QCoro::Task<void> {
        try {
            auto running = m_service.fileHistoryGate().run(peer, gated);
            // An erasure reported by the gate becomes the same refusal that a failed check gives,
            // so callers handle one exception for both.
            co_await std::move(running);
        } catch (const FileHistoryErasedException&) {
            refuse();
        }
    });
    co_await owned;
}

// Neither asks open() nor enters the history gate itself; `canAdmit` carries those conditions, a
// role that the check from withPrivateContactCardHistory fits.
QCoro::Task<void> PrivateSideRecords::storePrivateContactCard(PeerProfile profile, ContactCard card,
                                                              AdmissionCheck canAdmit, bool outgoing) {
    if (!admits(canAdmit)) refuse();
    // Taken before the card is moved into the save, since the id is needed again to look up the
    // stored message.
    const std::string cardId = card.uid();
    auto saving = repository().savePrivateContactCard(profile, std::move(card), canAdmit, outgoing);
    const PrivateCardInsert stored = co_await std::move(saving);
    if (!admits(canAdmit)) refuse();
    // A card that was already stored ends here quietly, so receiving it twice announces it once.
    if (!stored.inserted) co_return;
    const std::string owner = outgoing ? m_texts.collaborators().ownDeviceId() : profile.id;
    auto reading = repository().getMessageByUniqueId(privateContactCardId(owner, cardId));
    const std::optional<Message> message = co_await std::move(reading);
    // The row is read again after the save. A different row id means that the message under this
    // unique id is no longer the one just inserted, and announcing it would show the wrong record.
    if (!message || message->id != stored.id || !admits(canAdmit)) refuse();
    if (outgoing) {
        m_service.notifyMessageUpdated(*message);
    } else {
        m_service.publishIncoming(*message);
    }
}

// --- Translation packs -----------------------------------------------------

QCoro::Task<void> PrivateSideRecords::withReceivedTranslationPack(Message message, AdmissionCheck canAdmit,
                                                                  TranslationPackConsumer consume) {
    if (!open()) refuse();
    // The gate is keyed by the sender, whose conversation holds the file, so erasing that history
    // reaches this read.
    const std::string sender = message.fromDeviceId;
    auto gated = [this, message, canAdmit, consume](FileHistoryOperation& handle) -> QCoro::Task<void> {
        auto liveness = std::make_shared<OperationLiveness>();
        // The same switch as for contact cards, passed on as a plain function so that
        // readTranslationPack can build it into its own check.
        std::function<bool()> gateOpen = [&handle, liveness] { return liveness->running && !handle.cancelled(); };
        std::exception_ptr failure;
        try {
            auto reading = readTranslationPack(message, canAdmit, consume, gateOpen);
            co_await std::move(reading);
        } catch (...) {
            failure = std::current_exception();
        }
        liveness->running = false;
        if (failure) std::rethrow_exception(failure);
    };
    auto owned = m_service.ownIncoming([this, sender, gated]() -> QCoro::Task<void> {
        try {
            auto running = m_service.fileHistoryGate().run(sender, gated);
            co_await std::move(running);
        } catch (const FileHistoryErasedException&) {
            refuse();
        }
    });
    co_await owned;
}

QCoro::Task<void> PrivateSideRecords::readTranslationPack(Message message, AdmissionCheck canAdmit,
                                                          TranslationPackConsumer consume,
                                                          std::function<bool()> gateOpen) {
    const auto& texts = m_texts.collaborators();
    const std::string own = texts.ownDeviceId();
    const std::string sender = message.fromDeviceId;
    // The check the consumer receives too. It covers the gate, the user, the caller's consent, the
    // sender's right to exchange packs and whether the message is still shown.
    AdmissionCheck mayRead = [this, &texts, gateOpen, own, canAdmit, message, sender] {
        return open() && gateOpen() && texts.ownDeviceId() == own && admits(canAdmit) &&
               m_texts.sender().canExchangeTranslationPack(sender) && repository().showsPrivateMessage(message, sender);
    };
    if (!mayRead()) refuse();
    if (message.sent || own.empty() || message.toDeviceId != own) refuse();
    auto reading = repository().getMessageByUniqueId(message.uniqueId);
    const std::optional<Message> stored = co_await std::move(reading);
    if (!mayRead() || !stored) refuse();
    // The caller's message is compared with the stored one field by field. Path, size and hash
    // must also be present in the stored row: two missing values would compare equal and vouch for
    // nothing.
    const bool vouched = !stored->sent && stored->messageType == MessageType::file &&
                         stored->status != MessageStatus::cancelled && stored->fromDeviceId == sender &&
                         stored->toDeviceId == own && stored->fileName == message.fileName && stored->filePath &&
                         !stored->filePath->empty() && stored->filePath == message.filePath && stored->fileSize &&
                         stored->fileSize == message.fileSize && stored->fileHash && !stored->fileHash->empty() &&
                         stored->fileHash == message.fileHash;
    if (!vouched) refuse();
    if (!m_ports.attachments) refuse();
    const std::string path = *stored->filePath;
    const std::int64_t size = *stored->fileSize;
    // A pack of exactly 33,554,432 bytes is still read whole. One byte more takes this branch and
    // needs 2,049 reads: 2,048 full pieces and one of a single byte.
    if (size > kWholeTranslationPackBytes) {
        auto opening = m_ports.attachments->openReader(path);
        const std::shared_ptr<AttachmentReader> reader = co_await std::move(opening);
        std::exception_ptr failure;
        try {
            // Lives only until the consumer's task ends, so the consumer must not keep the stream
            // reference.
            TranslationPackPieces pieces(reader, size, mayRead);
            auto consuming = consume(pieces, mayRead);
            co_await std::move(consuming);
        } catch (...) {
            failure = std::current_exception();
        }
        // The reader is closed after success and failure alike. This stands outside the handler
        // above because C++ does not allow co_await inside a catch block. If only the close fails,
        // its error becomes the result.
        try {
            auto closing = reader->close();
            co_await std::move(closing);
        } catch (const std::exception& error) {
            // The consumer's own failure is the one the caller needs.
            if (!failure) {
                failure = std::current_exception();
            } else {
                m_texts.log(LogLevel::warning, std::string("Translation pack reader not closed: ") + error.what());
            }
        }
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    auto whole = m_ports.attachments->read(path);
    Bytes bytes = co_await std::move(whole);
    if (!mayRead()) refuse();
    // Computed before `bytes` is moved away. The whole pack is one chunk, and the minimum of 1
    // keeps the chunk size above zero for an empty file.
    const std::size_t chunk = std::max<std::size_t>(bytes.size(), 1);
    MemoryByteStream stream(std::move(bytes), chunk);
    auto consuming = consume(stream, mayRead);
    co_await std::move(consuming);
}

}  // namespace ulvox

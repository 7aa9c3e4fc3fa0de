// The apply step of received private envelopes.
#include "ulvoxen_app/messaging/private_envelope_receiver.h"

#include <QCoroTask>

#include "ulvox_async/ordered_turn.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/messaging/incoming_message_check.h"
#include "ulvoxen_app/messaging/private_message_frame.h"
#include "ulvoxen_app/messaging/private_text_sender.h"
#include "ulvoxen_app/messaging/private_texts.h"

namespace ulvox {

namespace {

// The text path asks again after its waits, since the answer may change while a coroutine is
// suspended. A refusal is an exception, so it also ends the lenient road.
void requireTextAdmission(const AdmissionCheck& canAdmit) {
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
}

// Completes once every earlier packet of the session queued its writes:
// at once without a turn.
QCoro::Task<void> awaitEarlier(const PrivateApplyOptions& options) {
    // The options are held by reference across the wait, so the caller's copy has to live until
    // this task ends; the callers here await it at once from their own frames.
    if (!options.turn) co_return;
    const SharedResult<void> earlier = options.turn->earlierSettled();
    if (!earlier.isFinished()) co_await earlier;
}

// Starts `start` with the turn offered to what it calls; as it is without one.
template <typename Start>
auto offerTurn(const std::shared_ptr<OrderedTurn>& turn, Start start) {
    return turn ? turn->offer(std::move(start)) : start();
}

// One of the four keys is enough and its value is not looked at: {"done": false} counts as a chunk
// too. A file payload with none of them is read as attachment metadata.
bool isFileChunkPayload(const ValueMap& payload) {
    return payload.contains("fileSegment") || payload.contains("chunk") || payload.contains("chunks") ||
           payload.contains("done");
}

}  // namespace

QCoro::Task<void> PrivateEnvelopeReceiver::onReceiveApplication(std::string peer, Value map,
                                                                PrivateReceiveOptions options) {
    const bool deferred = options.deferred.has_value();
    // A deferred delivery may apply several texts for one packet: it keeps
    // the packet's turn to its end.
    auto turn = deferred ? nullptr : std::make_shared<OrderedTurn>(OrderedTurn::claim());
    auto receive = [this, peer, map = std::move(map), options = std::move(options), deferred, turn]() {
        // This coroutine reads its captures through the closure object, so whoever runs it must
        // keep that object alive until the task ends. The gate supplies the operation, which is
        // why the envelope is parsed and applied in here and not in the outer closure.
        auto apply = [this, peer, map, options, deferred, turn](FileHistoryOperation& operation) -> QCoro::Task<void> {
            auto envelope = MessageEnvelope::fromMap(map);
            PrivateApplyOptions applied;
            applied.authenticatedV4 = true;
            applied.canAdmit = options.canAdmit;
            if (deferred) {
                // A deferred text is admitted only on the caller's word, and
                // never once an erasure overtook it.
                applied.canAdmit = [&operation, canAdmit = options.canAdmit] {
                    // A missing check refuses here, because an empty canAdmit makes the
                    // conjunction false. The lambda refers to the gate's operation, so neither it
                    // nor a copy of the options may be used after that operation ends.
                    return !operation.cancelled() && canAdmit && canAdmit();
                };
            }
            applied.deferred = options.deferred;
            applied.onTextStored = options.onTextStored;
            applied.turn = turn;
            auto applying = applyEnvelope(peer, std::move(envelope), operation, true, std::move(applied));
            co_await std::move(applying);
        };
        return m_texts.service().fileHistoryGate().run(
            peer, std::move(apply), FileHistoryGate::RunOptions{.allowParsingDuringErasure = !deferred});
    };
    auto receiving = m_texts.service().ownIncoming(std::move(receive));
    co_await receiving;
}

QCoro::Task<void> PrivateEnvelopeReceiver::repeatDeferredTextReceipt(std::string peer, std::string uniqueId,
                                                                     AdmissionCheck allowed) {
    auto repeat = [this, peer, uniqueId = std::move(uniqueId), allowed = std::move(allowed)]() {
        auto apply = [this, peer, uniqueId, allowed](FileHistoryOperation& operation) -> QCoro::Task<void> {
            // Used after the row is read and again between the two receipts, because an erasure or
            // a withdrawn permission may arrive during either wait. The read receipt can therefore
            // be refused after the delivered one was sent.
            const auto current = [&operation, &allowed] {
                operation.check();
                if (!allowed || !allowed()) throw MessageAdmissionCancelled();
            };
            auto reading = m_texts.repository().getMessageByUniqueId(uniqueId);
            const auto stored = co_await std::move(reading);
            current();
            // A row whose ends are not this peer and this device is treated like an unknown text,
            // so naming the id of another contact's message yields no receipt.
            if (!stored || stored->fromDeviceId != peer || stored->toDeviceId != m_texts.ownDeviceId()) co_return;
            auto delivered = m_texts.hooks().sendDeliveredAck(*stored);
            co_await std::move(delivered);
            if (!(stored->isRead || stored->status == MessageStatus::read)) co_return;
            current();
            auto read = m_texts.hooks().sendReadAck(*stored);
            co_await std::move(read);
        };
        return m_texts.service().fileHistoryGate().run(peer, std::move(apply));
    };
    auto repeating = m_texts.service().ownIncoming(std::move(repeat));
    co_await repeating;
}

QCoro::Task<void> PrivateEnvelopeReceiver::applyEnvelope(std::string peer, MessageEnvelope envelope,
                                                         FileHistoryOperation& operation, bool strict,
                                                         PrivateApplyOptions options) {
    // Asked before the type is looked at, so a refused heartbeat, file part or acknowledgement
    // ends here as well as a text.
    requireTextAdmission(options.canAdmit);
    // Only texts can be applied deferred. This refusal and the one for contact cards are raised on
    // the lenient road too; strict plays no part in them.
    if (options.deferred && envelope.type != MessageType::chat && envelope.type != MessageType::text) {
        throw FormatError(kInvalidDeferred);
    }
    switch (envelope.type) {
        case MessageType::contactCard: throw FormatError(kContactCards);
        case MessageType::file: {
            // Files and heartbeats wait here for the earlier packets. An acknowledgement is
            // offered the turn instead, and a text waits later, in applyText, so that its own read
            // can overlap with the work of earlier packets.
            auto earlier = awaitEarlier(options);
            co_await std::move(earlier);
            // A direct envelope may be parsed during an erasure, so the operation can already be
            // cancelled at this point. Rethrowing its own error keeps the chunk or metadata from
            // reaching the hooks.
            if (operation.cancelled()) std::rethrow_exception(operation.error());
            if (isFileChunkPayload(envelope.payload)) {
                auto receiving = offerTurn(options.turn, [&] {
                    return m_texts.hooks().receivePortableChunk(peer, std::move(envelope.payload), operation);
                });
                co_await std::move(receiving);
                co_return;
            }
            auto metadata = incomingMessage(envelope.payload, true);
            // Both ends named in the metadata must match the session: the sender is the peer and
            // the recipient this device. Otherwise the strict road raises and the lenient one
            // drops the metadata without a word.
            if (metadata.fromDeviceId == peer && metadata.toDeviceId == m_texts.ownDeviceId()) {
                auto handling = m_texts.hooks().handleFileMetadata(std::move(metadata), operation);
                co_await std::move(handling);
            } else if (strict) {
                throw FormatError(kInvalidAttachmentIdentity);
            }
            co_return;
        }
        case MessageType::ping:
        case MessageType::pong: {
            auto earlier = awaitEarlier(options);
            co_await std::move(earlier);
            // The health manager takes one map, while the type stands on the envelope outside the
            // payload. The copy gets the type's name so that a ping can be told from a pong.
            ValueMap heartbeat = envelope.payload;
            heartbeat.set(Value("type"), Value(std::string(messageTypeName(envelope.type))));
            if (const auto& health = m_texts.service().dependencies().healthManager) {
                health->handleIncomingMessage(peer, heartbeat);
            }
            co_return;
        }
        case MessageType::ack: {
            auto processing = offerTurn(options.turn, [&] {
                return m_texts.hooks().processAck(std::move(envelope.payload), peer, options.canAdmit, strict);
            });
            co_await std::move(processing);
            co_return;
        }
        case MessageType::chat:
        case MessageType::text: {
            auto applying = applyText(std::move(peer), std::move(envelope.payload), strict, std::move(options));
            co_await std::move(applying);
            co_return;
        }
    }
}

QCoro::Task<void> PrivateEnvelopeReceiver::applyText(std::string peer, ValueMap payload, bool strict,
                                                     PrivateApplyOptions options) {
    // The three conditions must hold together. Options left at their default have authenticatedV4
    // false, so a translation request is not allowed on that road even for a peer that can
    // exchange packs.
    const bool allowTranslation = options.authenticatedV4 && payload.contains("translationRequest") &&
                                  m_texts.sender().canExchangeTranslationPack(peer);
    auto incoming =
        incomingMessage(payload, false, {.allowReply = strict, .allowTranslationRequest = allowTranslation});
    auto marked =
        processDecryptedMessage(std::move(incoming), peer, m_texts.ownDeviceId(), m_texts.collaborators().wallNow());
    // The id has to pass before it becomes a key of m_textsById and of the history lookup. Its
    // length counts UTF-16 units, not bytes: "ü" takes two bytes in UTF-8 but adds 1, and a
    // character beyond the basic plane adds 2.
    if (!marked || marked->uniqueId.empty() || utf16Length(marked->uniqueId) > kMaxIncomingUniqueIdLength) {
        if (strict) throw FormatError(kInvalidIncoming);
        co_return;
    }
    // Copied first, because the next statement moves the message, its id included, into the
    // closure.
    const std::string uniqueId = marked->uniqueId;
    auto apply = [this, peer, message = std::move(*marked), strict, options]() -> QCoro::Task<void> {
        auto reading = m_texts.repository().getMessageByUniqueId(message.uniqueId);
        // Its own row is all this text reads, and no earlier packet but a
        // copy of it, which the chain by unique id keeps apart, writes that
        // row: the session's next packet may start.
        if (options.turn) options.turn->pass();
        const auto stored = co_await std::move(reading);
        requireTextAdmission(options.canAdmit);
        // Reads may overlap, but writes keep the packets' order. If packet 1 is still queuing its
        // row, packet 2 may already have read its own, yet it goes on to storeNew or
        // repeatReceipts only after packet 1 has settled.
        auto earlier = awaitEarlier(options);
        co_await std::move(earlier);
        if (!stored) {
            auto storing = storeNew(message, strict, options);
            // A row with the same id but other ends falls through both branches. If "m1" is stored
            // from peer A and peer B sends an "m1", the stored row stays as it is, nothing is
            // acknowledged and no error is raised, even when strict.
            co_await std::move(storing);
        } else if (stored->fromDeviceId == peer && stored->toDeviceId == message.toDeviceId) {
            auto repeating = repeatReceipts(*stored, message, strict, options);
            co_await std::move(repeating);
        }
    };
    // The key is the id alone, without the peer, so texts of two peers that share an id also run
    // one after the other and the second sees the row of the first.
    auto applying = m_textsById.run(uniqueId, std::move(apply));
    co_await applying;
}

QCoro::Task<void> PrivateEnvelopeReceiver::storeNew(Message message, bool strict, PrivateApplyOptions options) {
    auto& repository = m_texts.repository();
    // The delivered receipt is queued in the row's own transaction: it is
    // durable exactly when the text it covers is, at no commit of its own.
    // A deferred text keeps its own admission steps and queues it after.
    std::function<void(SqlDatabase&)> receipt;
    // The receipt can join the row's transaction only if the repository writes to the very
    // database given to the hook. Otherwise `receipt` stays empty and the acknowledge call below
    // queues it.
    if (!options.deferred && repository.storesIn(m_texts.database())) {
        receipt = m_texts.hooks().deliveredReceiptInJob(message, m_texts.database());
    }
    auto saving = repository.saveMessage(message, options.canAdmit, options.deferred, std::move(receipt));
    // The row's write (and its receipt's) is queued: saveMessage submits it
    // before it first waits. What the session's later packets write of the
    // history comes after it.
    if (options.turn) options.turn->settle();
    // The turn was settled before this wait, so a failed save does not hold back the session's
    // later packets.
    if (!(co_await std::move(saving))) throw StateError(kCouldNotPersist);
    // The row is read back so that the receipts and the announcement carry what the history holds,
    // not the parsed copy. It can be gone by now if something removed it after the commit.
    auto reading = repository.getMessageByUniqueId(message.uniqueId);
    const auto stored = co_await std::move(reading);
    if (!stored) throw StateError(kDisappeared);
    requireTextAdmission(options.canAdmit);
    if (options.deferred) {
        // The caller's step runs only after a successful save and a renewed admission. It may wait
        // itself, hence the further check after it.
        if (options.deferred->afterCommit) {
            auto finishing = options.deferred->afterCommit();
            co_await std::move(finishing);
        }
        requireTextAdmission(options.canAdmit);
    }
    if (options.onTextStored) {
        // The text is already stored, so a failing listener must not cost the sender its receipt
        // or the user the announcement.
        try {
            options.onTextStored();
        } catch (const std::exception& error) {
            m_texts.log(LogLevel::warning, std::string("Stored text not reported: ") + error.what());
        }
    }
    // Called even when the row's transaction carried the receipt. Read is false because a text
    // stored just now has not been read.
    auto acknowledging = acknowledge(*stored, false, strict);
    co_await std::move(acknowledging);
    if (stored->sosUpdate) {
        auto originalReading = repository.getMessageByUniqueId(stored->sosUpdate->reference);
        const auto original = co_await std::move(originalReading);
        // The original is announced as changed only if it is an SOS message between the same two
        // devices in the same direction. Otherwise just the update itself is published below.
        if (original && original->sos && original->fromDeviceId == stored->fromDeviceId &&
            original->toDeviceId == stored->toDeviceId) {
            m_texts.service().notifyMessageUpdated(*original);
        }
    }
    m_texts.service().publishIncoming(*stored);
}

QCoro::Task<void> PrivateEnvelopeReceiver::repeatReceipts(Message stored, Message copy, bool strict,
                                                          PrivateApplyOptions options) {
    // A deferred copy goes through saveMessage although its row exists, because the deferred
    // admission travels with that call. If the save answers false, neither afterCommit nor a
    // receipt follows.
    if (options.deferred) {
        auto saving = m_texts.repository().saveMessage(copy, options.canAdmit, options.deferred);
        if (!(co_await std::move(saving))) throw StateError(kDeferredReceiptNotStored);
        if (options.deferred->afterCommit) {
            auto finishing = options.deferred->afterCommit();
            co_await std::move(finishing);
        }
        requireTextAdmission(options.canAdmit);
    }
    // The sender may repeat a text because a receipt got lost. For one already read here, both
    // receipts go out again; for an unread one, only the delivered receipt.
    auto acknowledging = acknowledge(stored, stored.isRead || stored.status == MessageStatus::read, strict);
    co_await std::move(acknowledging);
}

// Delivered goes before read, and a failure of the first skips the second. On the lenient road the
// failure ends in the log, so storeNew still goes on to publish the text.
QCoro::Task<void> PrivateEnvelopeReceiver::acknowledge(Message message, bool read, bool strict) {
    try {
        auto delivered = m_texts.hooks().sendDeliveredAck(message);
        co_await std::move(delivered);
        if (read) {
            auto reading = m_texts.hooks().sendReadAck(message);
            co_await std::move(reading);
        }
    } catch (const std::exception& error) {
        if (strict) throw;
        m_texts.log(LogLevel::warning, std::string("Acknowledgement not sent: ") + error.what());
    }
}

}  // namespace ulvox

/*
 * Runs one private conversation over one peer channel: it admits received texts, images and voice
 * messages through the inbox, sends delivered and read receipts, and passes on the user's consent
 * decision. ready() loads moderation first and consent second, and receiving, reading and deciding
 * wait for it. Work runs as jobs that test current() before and after; one failed answer retires
 * the conversation with its inbox, consent and loan. Three lists remember received parts for their
 * receipts, and one receipt is sent at a time. close() drains the jobs before it closes what they
 * use.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"

#include <QCoroTask>

#include <type_traits>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_log.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::bitchat {

namespace {

// An empty predicate counts as no, and so does one that throws, so a missing route or screen
// blocks instead of letting through.
bool conversationAnswers(const std::function<bool()>& predicate) {
    try {
        return predicate && predicate();
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string BitchatReceivedPart::id() const {
    if (text) return text->messageId;
    return media && media->receiptId ? *media->receiptId : std::string();
}

bool BitchatReceivedPart::current() {
    if (text) return text->current();
    return media && media->current();
}

// Two steps, because init() hands out weak pointers to the conversation and weak_from_this() is
// still empty inside the constructor.
std::shared_ptr<BitchatPrivateConversation> BitchatPrivateConversation::create(
    BitchatPrivateConversationSetup setup) {
    auto made = std::shared_ptr<BitchatPrivateConversation>(new BitchatPrivateConversation(std::move(setup)));
    made->init();
    return made;
}

BitchatPrivateConversation::BitchatPrivateConversation(BitchatPrivateConversationSetup setup)
    : m_mode(std::move(setup.mode)),
      m_admitText(std::move(setup.admitText)),
      m_admitImage(std::move(setup.admitImage)),
      m_admitVoice(std::move(setup.admitVoice)),
      m_sendRoute(std::move(setup.sendRoute)),
      m_changed(std::move(setup.changed)),
      m_channel(std::move(setup.channel)),
      m_allowMessage(std::move(setup.allowMessage)),
      m_receiveRoute(std::move(setup.receiveRoute)),
      m_voiceMedia(std::move(setup.voiceMedia)),
      m_imageMedia(std::move(setup.imageMedia)),
      m_generation(std::move(setup.generation)),
      m_recoveryIn(std::move(setup.recovery)),
      m_room(std::move(setup.room)),
      m_write(std::move(setup.write)) {
    BitchatHistoryStore* roomHistory = m_room ? m_room->history() : nullptr;
    if (roomHistory == nullptr) throw StateError(kNoHistory);
    m_historyGeneration = roomHistory->database().bitchatHistoryGeneration();
    // Comparing addresses ties the mode to the room's own database and turns away a null pointer
    // before init() dereferences it.
    if (m_mode.database != &roomHistory->database() || roomHistory->account() != m_mode.account) {
        throw ArgumentError(kForeignAccount);
    }
    if (!m_generation || !m_channel) throw ArgumentError(kForeignAccount);
    // Pinned for the conversation's life: checks() compares this pointer with the persona's
    // present snapshot, so a change of keys ends the conversation.
    m_snapshot = m_generation->snapshot();
    if (!m_snapshot) throw StateError(BitchatPrivateConsent::kKeysUnavailable);
}

BitchatPrivateConversation::~BitchatPrivateConversation() = default;

// Weak, so the history and the inbox that hold this check do not keep the conversation alive.
std::function<bool()> BitchatPrivateConversation::currency() {
    std::weak_ptr<BitchatPrivateConversation> weak = weak_from_this();
    return [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
}

void BitchatPrivateConversation::init() {
    const auto live = currency();
    std::weak_ptr<BitchatPrivateConversation> weak = weak_from_this();
    BitchatPrivateConsentSetup consent;
    consent.account = m_mode.owner;
    consent.channel = m_channel;
    // The consent can be current once ready() has captured moderation access. Asking it earlier
    // would retire it for good, which is why state() and requested() test m_moderationAccess
    // first.
    consent.current = [weak] {
        const auto self = weak.lock();
        return self && self->current() && self->m_moderationAccess != nullptr;
    };
    consent.persona = [generation = m_generation]() -> std::shared_ptr<const void> { return generation->snapshot(); };
    consent.snapshot = {m_snapshot, m_snapshot->noiseKey};
    consent.store = BitchatConsentStore::over(std::make_shared<FeatureStore>(*m_mode.database));
    consent.recovery = m_recoveryIn;
    m_consent = BitchatPrivateConsent::create(std::move(consent));
    m_history =
        std::make_shared<BitchatHistoryStore>(m_mode.account, live, *m_mode.database, hexEncode(m_snapshot->peerId));
    // Borrowed under the fingerprint the consent derived from the channel, so the consent must
    // exist by now. Until m_loan is set, checks() answers false and a call of live would retire
    // the conversation.
    m_loan = m_room->borrowModeration(m_consent->pair().remoteNoise);

    BitchatPrivateInboxSetup inbox;
    inbox.mode = m_mode;
    inbox.admitText = gate(m_admitText);
    inbox.admitImage = gate(m_admitImage);
    inbox.admitVoice = gate(m_admitVoice);
    inbox.consent = m_consent;
    inbox.conversationCurrent = live;
    inbox.history = m_history;
    inbox.voiceMedia = m_voiceMedia;
    inbox.imageMedia = m_imageMedia;
    m_inbox = BitchatPrivateInbox::create(std::move(inbox));
}

// Wraps an admission callback so that it works during a receive alone: m_ingress is set while
// receive() or receiveFile() uses the inbox, and without it the answer is an empty function, the
// same as when the callback itself gives none.
BitchatInboxAdmission BitchatPrivateConversation::gate(BitchatInboxAdmission peer) {
    std::weak_ptr<BitchatPrivateConversation> weak = weak_from_this();
    return [weak, peer](BitchatChannelEvent event, bool fresh) -> QCoro::Task<std::function<bool()>> {
        const auto self = weak.lock();
        if (!self || !self->m_ingress || !conversationAnswers(self->m_ingress) || !self->current() || !peer) {
            co_return std::function<bool()>();
        }
        // Copied, since m_ingress is cleared when the receive ends while the returned check may be
        // asked later.
        const std::function<bool()> ingress = self->m_ingress;
        auto asking = peer(std::move(event), fresh);
        const std::function<bool()> given = co_await std::move(asking);
        if (!given) co_return std::function<bool()>();
        co_return std::function<bool()>([weak, ingress, given] {
            const auto conversation = weak.lock();
            // current() is asked again at the end because ingress() and given() run outside code
            // that may retire the conversation.
            return conversation && conversation->current() && ingress() && given() && conversation->current();
        });
    };
}

// A predicate that asks the conversation again from inside checks() retires it, and the outer call
// then answers false through m_retired. An exception from checks(), such as a missing room
// history, counts as false.
bool BitchatPrivateConversation::current() {
    if (m_retired) return false;
    if (m_checking) {
        retire();
        return false;
    }
    m_checking = true;
    bool passes = false;
    try {
        passes = checks();
    } catch (...) {
        passes = false;
    }
    m_checking = false;
    if (!passes) retire();
    return passes && !m_retired;
}

// The predicates in the middle may replace the room's history or retire the conversation, so the
// generation is compared first and again last, with the history fetched anew. Before ready() there
// is no moderation access and that test is skipped.
bool BitchatPrivateConversation::checks() {
    BitchatHistoryStore* roomHistory = m_room->history();
    if (roomHistory == nullptr) throw StateError(kNoHistory);
    if (roomHistory->database().bitchatHistoryGeneration() != m_historyGeneration) return false;
    if (!conversationAnswers(m_mode.read)) return false;
    if (!conversationAnswers(m_receiveRoute)) return false;
    if (m_retired || !m_room->current()) return false;
    if (m_generation->snapshot() != m_snapshot) return false;
    if (!m_channel->current()) return false;
    if (!m_loan || !m_loan->current()) return false;
    if (m_moderationAccess && !m_moderationAccess()) return false;
    if (m_retired) return false;
    roomHistory = m_room->history();
    return roomHistory != nullptr && roomHistory->database().bitchatHistoryGeneration() == m_historyGeneration;
}

void BitchatPrivateConversation::check() {
    if (!current()) throw StateError(kRetired);
}

// m_retired is set before the others are told, so a call coming back from them returns at once.
// The members are tested because a check that fails during init() can get here before they exist.
void BitchatPrivateConversation::retire() {
    if (m_retired) return;
    m_retired = true;
    if (m_inbox) m_inbox->retire();
    if (m_consent) m_consent->retire();
    if (m_loan) m_loan->retire();
}

// Checks the conversation on both sides of the action: a result reached after retirement is
// dropped and kRetired thrown, even if the action already stored something. receive() awaits
// ready(), itself a job, from inside its own job, so jobs must be able to overlap.
template <typename T>
SharedResult<T> BitchatPrivateConversation::job(std::function<QCoro::Task<T>()> action) {
    if (m_retired) return SharedResult<T>::failed(StateError(kRetired));
    auto self = shared_from_this();
    return m_jobs.run([self, action = std::move(action)]() -> QCoro::Task<T> {
        self->check();
        auto task = action();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            self->check();
        } else {
            T value = co_await std::move(task);
            self->check();
            co_return value;
        }
    });
}

SharedResult<void> BitchatPrivateConversation::ready() {
    // The memo keeps a failure too: if loading fails once, later calls get the same failure.
    if (m_readyMemo) return *m_readyMemo;
    auto self = shared_from_this();
    m_readyMemo = job<void>([self]() -> QCoro::Task<void> {
        const auto loading = self->m_loan->ready();
        const auto moderation = co_await loading;
        self->check();
        if (!moderation) throw StateError(kRetired);
        self->m_moderation = moderation;
        // Must come before the consent is loaded, because the consent's owner check needs
        // m_moderationAccess and would otherwise retire it.
        self->m_moderationAccess = moderation->captureAccess();
        self->check();
        // A choice handed over from a replaced conversation needs no load.
        if (!self->m_consent->pendingChoice()) {
            const auto consentReady = self->m_consent->ready();
            co_await consentReady;
        }
        self->check();
    });
    return *m_readyMemo;
}

BitchatConsentState BitchatPrivateConversation::state() {
    if (!m_moderationAccess) return BitchatConsentState::unavailable;
    return m_consent->current() ? m_consent->state() : BitchatConsentState::unavailable;
}

bool BitchatPrivateConversation::requested() {
    if (!m_moderationAccess) return false;
    return m_consent->current() && m_consent->requested();
}

std::function<bool()> BitchatPrivateConversation::captureNotification() {
    if (!m_moderation || !current()) return {};
    return m_moderation->captureNotification();
}

const std::string& BitchatPrivateConversation::fingerprint() const { return m_consent->pair().remoteNoise; }

const std::string& BitchatPrivateConversation::localPersona() const { return m_history->persona(); }

// Does not wait for ready(), so it can answer from the history before moderation and consent are
// loaded.
SharedResult<std::optional<std::int64_t>> BitchatPrivateConversation::firstIncomingSequence(
    std::function<bool()> guard) {
    auto self = shared_from_this();
    return job<std::optional<std::int64_t>>(
        [self, guard = std::move(guard)]() -> QCoro::Task<std::optional<std::int64_t>> {
            const auto asking = self->m_history->firstPrivateIncomingSequence(guard, self->fingerprint());
            const auto first = co_await asking;
            co_return first;
        });
}

// Makes room for one more remembered part. At the limit it drops the oldest text, and turns to
// voices and then images when no text can go, even if an image is older. The part whose receipt is
// being sent is passed over; with nothing else left the answer is false.
bool BitchatPrivateConversation::reserveCourtesy() {
    if (rememberedParts() < kRememberedParts) return true;
    for (Parts* parts : {&m_texts, &m_voices, &m_images}) {
        for (auto it = parts->begin(); it != parts->end(); ++it) {
            if (it->second == m_courtesyPart) continue;
            parts->erase(it);
            return true;
        }
    }
    return false;
}

std::shared_ptr<BitchatReceivedPart> BitchatPrivateConversation::find(const Parts& parts, const std::string& id) {
    for (const auto& [key, part] : parts) {
        if (key == id) return part;
    }
    return nullptr;
}

SharedResult<std::shared_ptr<BitchatIncomingText>> BitchatPrivateConversation::receive(
    BitchatChannelEvent message, std::function<bool()> ingress) {
    using Result = std::shared_ptr<BitchatIncomingText>;
    // One receive at a time across texts, images and voices, because m_ingress is a single slot.
    // The flag is set before the job starts, so a second call is refused even if the first has not
    // begun its work.
    if (m_ingressRunning || m_retired) return SharedResult<Result>::failed(StateError(kIngressOwned));
    m_ingressRunning = true;
    auto physical = std::make_shared<BitchatLatch>(std::move(ingress));
    auto self = shared_from_this();
    return job<Result>([self, physical, message = std::move(message)]() -> QCoro::Task<Result> {
        // Frees the slot however the body ends. If the job's first check fails this object is not
        // made, but the conversation is then retired and refuses receives anyway.
        struct Clear {
            BitchatPrivateConversation* conversation;
            ~Clear() {
                conversation->m_ingress = nullptr;
                conversation->m_ingressRunning = false;
            }
        } clear{self.get()};
        const auto readying = self->ready();
        co_await readying;
        if (!physical->current()) co_return Result();
        // Set after the wait for ready() and just before the inbox needs it, which opens gate()
        // for this message.
        self->m_ingress = [physical] { return physical->current(); };
        const auto storing = self->m_inbox->receive(message);
        Result record = co_await storing;
        self->check();
        if (!record || !record->current() || !physical->current()) co_return Result();
        auto part = find(self->m_texts, record->messageId);
        if (!part) {
            // Without room the message is still kept and returned; it just gets no receipts.
            if (!self->reserveCourtesy()) {
                if (self->m_changed) self->m_changed();
                co_return record;
            }
            part = std::make_shared<BitchatReceivedPart>();
            part->text = record;
            self->m_texts.emplace_back(record->messageId, part);
        } else {
            // The part keeps the record of its first receive; a new receive
            // earns its receipts again.
            part->revision = std::make_shared<const int>(0);
            part->deliveredSent = false;
            part->readSent = false;
        }
        auto sending = courtesy(self, part, false, {});
        co_await std::move(sending);
        if (self->m_changed) self->m_changed();
        co_return record;
    });
}

// Follows the course of receive() for files. Record and image must agree: the type picks the inbox
// call and the flag picks the list, and the two callers below pass matching pairs.
template <typename Record>
SharedResult<std::shared_ptr<Record>> BitchatPrivateConversation::receiveFile(BitchatChannelEvent file,
                                                                             std::function<bool()> ingress,
                                                                             bool image) {
    using Result = std::shared_ptr<Record>;
    if (m_ingressRunning || m_retired) return SharedResult<Result>::failed(StateError(kIngressOwned));
    m_ingressRunning = true;
    auto physical = std::make_shared<BitchatLatch>(std::move(ingress));
    auto self = shared_from_this();
    return job<Result>([self, physical, image, file = std::move(file)]() -> QCoro::Task<Result> {
        struct Clear {
            BitchatPrivateConversation* conversation;
            ~Clear() {
                conversation->m_ingress = nullptr;
                conversation->m_ingressRunning = false;
            }
        } clear{self.get()};
        const auto readying = self->ready();
        co_await readying;
        if (!physical->current()) co_return Result();
        std::function<bool()> predicate = [physical] { return physical->current(); };
        self->m_ingress = predicate;
        Result record;
        if constexpr (std::is_same_v<Record, BitchatIncomingImage>) {
            const auto storing = self->m_inbox->receiveImage(file, predicate);
            record = co_await storing;
        } else {
            const auto storing = self->m_inbox->receiveVoice(file, predicate);
            record = co_await storing;
        }
        self->check();
        if (!record || !record->current() || !physical->current()) co_return Result();
        // A file without a receipt id is returned like the others but not remembered, so no
        // receipt is sent for it.
        if (record->receiptId) {
            Parts& parts = image ? self->m_images : self->m_voices;
            auto part = find(parts, record->id());
            if (!part) {
                if (!self->reserveCourtesy()) {
                    if (self->m_changed) self->m_changed();
                    co_return record;
                }
                part = std::make_shared<BitchatReceivedPart>();
                part->media = record;
                parts.emplace_back(record->id(), part);
            } else {
                // The revision is the new object's address; its value 0 carries nothing. A receipt
                // still being written for the old revision then leaves this part unmarked.
                part->revision = std::make_shared<const int>(0);
                part->deliveredSent = false;
                part->readSent = false;
            }
            auto sending = courtesy(self, part, false, {});
            co_await std::move(sending);
        }
        if (self->m_changed) self->m_changed();
        co_return record;
    });
}

SharedResult<std::shared_ptr<BitchatIncomingImage>> BitchatPrivateConversation::receiveImage(
    BitchatChannelEvent file, std::function<bool()> ingress) {
    return receiveFile<BitchatIncomingImage>(std::move(file), std::move(ingress), true);
}

SharedResult<std::shared_ptr<BitchatIncomingVoice>> BitchatPrivateConversation::receiveVoice(
    BitchatChannelEvent file, std::function<bool()> ingress) {
    return receiveFile<BitchatIncomingVoice>(std::move(file), std::move(ingress), false);
}

// Sends one receipt and answers whether it went out while all conditions still held. With
// deliveredSent set, another delivered receipt is turned away but a read receipt still goes; with
// readSent set, nothing more is sent until the part is received again.
QCoro::Task<bool> BitchatPrivateConversation::courtesy(std::shared_ptr<BitchatPrivateConversation> self,
                                                       std::shared_ptr<BitchatReceivedPart> part, bool read,
                                                       std::function<bool()> visible) {
    if (self->m_courtesyRunning || part->readSent || (!read && part->deliveredSent)) co_return false;
    self->m_courtesyRunning = true;
    SharedResult<void> done;
    // readFile() waits on this result for the slot to come free.
    self->m_courtesyDone = done;
    self->m_courtesyPart = part;
    const auto revision = part->revision;
    // Captured now, so a decision taken while the receipt is being written ends it. An undecided
    // peer gets no receipt; flushDelivery() catches up after an acceptance.
    const std::function<bool()> accepted = self->m_consent->captureAccepted();
    const std::weak_ptr<BitchatPrivateConversation> weak = self;
    auto original = std::make_shared<BitchatLatch>([weak, accepted, part, read, visible] {
        const auto conversation = weak.lock();
        if (!conversation || !conversation->current() || !accepted() || !part->current()) return false;
        if (!conversationAnswers(conversation->m_sendRoute)) return false;
        if (read && !conversationAnswers(visible)) return false;
        return conversation->current();
    });
    bool sent = false;
    try {
        // m_allowMessage is outside code, so the conditions are tested before and after it, again
        // once the receipt's bytes exist, and are handed to m_write as well.
        if (original->current() && conversationAnswers(self->m_allowMessage) && original->current()) {
            const Bytes bytes = self->m_channel->sendReceipt(
                read ? BitchatReceiptKind::read : BitchatReceiptKind::delivered, part->id());
            if (original->current() && self->m_write) {
                const std::function<bool()> still = [original] { return original->current(); };
                auto writing = self->m_write(bytes, still);
                co_await std::move(writing);
                sent = original->current();
            }
        }
    } catch (const std::exception& error) {
        // A failed receipt ends as a log line; the message it belongs to stays received.
        qCDebug(lcBitchat) << "Bitchat courtesy receipt not sent:" << error.what();
        sent = false;
    }
    // A new receive during the write replaces the revision, and this receipt does not count for
    // it. A read receipt sets both flags, since it covers delivery too.
    if (sent && part->revision == revision) {
        part->deliveredSent = true;
        if (read) part->readSent = true;
    }
    // The slot is freed before done completes, so a waiter that resumes can start its own receipt
    // at once.
    self->m_courtesyPart = nullptr;
    self->m_courtesyRunning = false;
    self->m_courtesyDone.reset();
    done.complete();
    co_return sent;
}

// Sends the delivered receipts held back before the acceptance. The parts are copied first,
// because a receive may add to or drop from the lists during a wait; courtesy() passes over parts
// already marked.
QCoro::Task<void> BitchatPrivateConversation::flushDelivery(std::shared_ptr<BitchatPrivateConversation> self) {
    std::vector<std::shared_ptr<BitchatReceivedPart>> held;
    for (const Parts* parts : {&self->m_texts, &self->m_voices, &self->m_images}) {
        for (const auto& entry : *parts) held.push_back(entry.second);
    }
    for (const auto& part : held) {
        if (self->m_courtesyRunning) co_return;
        auto sending = courtesy(self, part, false, {});
        co_await std::move(sending);
        self->check();
    }
}

// Binds an outbox made for the same room, peer key, persona snapshot, database and account; a
// different earlier one must be closed first. m_attaching turns away a second call made from the
// predicates that check() runs. A failure leaves m_outbox as it was.
void BitchatPrivateConversation::attachOutbox(std::shared_ptr<BitchatPrivateOutbox> outbox) {
    if (m_attaching || m_retired) throw StateError(kAttachOwned);
    m_attaching = true;
    try {
        const bool agrees = outbox && outbox->room() == m_room && outbox->remoteNoise() == fingerprint() &&
                            outbox->snapshot() == m_snapshot && &outbox->history().database() == m_mode.database &&
                            outbox->history().account() == m_mode.account &&
                            (!m_outbox || m_outbox == outbox || m_outbox->closed());
        if (!agrees) throw ArgumentError(kAttachMismatch);
        check();
        m_outbox = std::move(outbox);
    } catch (...) {
        m_attaching = false;
        throw;
    }
    m_attaching = false;
}

SharedResult<void> BitchatPrivateConversation::decide(bool accept, std::shared_ptr<BitchatConsentAction> action) {
    auto self = shared_from_this();
    auto running = job<void>([self, accept, action = std::move(action)]() -> QCoro::Task<void> {
        const auto readying = self->ready();
        co_await readying;
        // A claimed choice is pending before decide() returns, so a refusal is seen here without
        // waiting for the store. With nothing pending the optional is empty, which differs from
        // false, and the queue is left alone.
        const auto deciding = self->m_consent->decide(accept, action);
        // Nothing more goes to a peer from the moment the user refuses.
        if (self->m_consent->pendingChoice() == std::optional<bool>(false) && self->m_outbox) {
            self->m_outbox->revokeQueued();
        }
        co_await deciding;
        self->check();
        if (accept) {
            auto flushing = flushDelivery(self);
            co_await std::move(flushing);
        }
    });
    // A separate task follows the job so that m_changed runs before the caller's result settles,
    // after success and failure alike. If that task cannot start, the caller gets the job's own
    // result, without the notice.
    SharedResult<void> answered;
    const bool started = m_tasks.start(
        [self, running, answered]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await running;
            } catch (...) {
                error = std::current_exception();
            }
            if (self->m_changed) self->m_changed();
            if (error) {
                answered.fail(error);
            } else {
                answered.complete();
            }
        },
        "bitchat conversation decision");
    return started ? answered : running;
}

// Answers false for a text that is unknown or was dropped from the list, and also when another
// receipt is being sent; readFile() waits in that case.
SharedResult<bool> BitchatPrivateConversation::read(std::string messageId, std::function<bool()> visible) {
    auto self = shared_from_this();
    return job<bool>([self, messageId = std::move(messageId), visible = std::move(visible)]() -> QCoro::Task<bool> {
        const auto readying = self->ready();
        co_await readying;
        const auto part = find(self->m_texts, messageId);
        if (!part) co_return false;
        auto sending = courtesy(self, part, true, visible);
        const bool sent = co_await std::move(sending);
        co_return sent;
    });
}

SharedResult<bool> BitchatPrivateConversation::readFile(std::string messageId, std::function<bool()> visible,
                                                        bool image) {
    auto self = shared_from_this();
    return job<bool>(
        [self, image, messageId = std::move(messageId), visible = std::move(visible)]() -> QCoro::Task<bool> {
            const auto readying = self->ready();
            co_await readying;
            const auto part = find(image ? self->m_images : self->m_voices, messageId);
            if (!part) co_return false;
            const auto revision = part->revision;
            const std::weak_ptr<BitchatPrivateConversation> weak = self;
            // Holds while the same part is in the list at the same revision. A file dropped or
            // received again during the wait ends it, so an earlier viewing does not answer for
            // the new receive.
            auto still = std::make_shared<BitchatLatch>([weak, image, messageId, part, revision, visible] {
                const auto conversation = weak.lock();
                if (!conversation || !conversation->current()) return false;
                if (find(image ? conversation->m_images : conversation->m_voices, messageId) != part) return false;
                if (part->revision != revision || !part->current() || !conversationAnswers(visible)) return false;
                return conversation->current();
            });
            const std::function<bool()> stillWanted = [still] { return still->current(); };
            // Each round either takes the free slot or waits for the receipt holding it and tests
            // everything again, because another waiter may have taken the slot first.
            while (still->current()) {
                if (!self->m_courtesyRunning) {
                    auto sending = courtesy(self, part, true, stillWanted);
                    const bool sent = co_await std::move(sending);
                    co_return sent;
                }
                // Copied, since courtesy() resets m_courtesyDone before completing it. It has a
                // value whenever m_courtesyRunning is set, as both change with no wait in between.
                const SharedResult<void> inFlight = *self->m_courtesyDone;
                co_await inFlight;
                self->check();
            }
            co_return false;
        });
}

SharedResult<bool> BitchatPrivateConversation::readImage(std::string messageId, std::function<bool()> visible) {
    return readFile(std::move(messageId), std::move(visible), true);
}

SharedResult<bool> BitchatPrivateConversation::readVoice(std::string messageId, std::function<bool()> visible) {
    return readFile(std::move(messageId), std::move(visible), false);
}

// The pointer stands for one receive of the message: receiving it again gives another pointer, so
// callers can compare. Null means retired, unknown or no longer current.
std::shared_ptr<const int> BitchatPrivateConversation::revisionIn(const Parts& parts, const std::string& id) {
    if (!current()) return nullptr;
    const auto part = find(parts, id);
    if (!part || !part->current()) return nullptr;
    return part->revision;
}

std::shared_ptr<const int> BitchatPrivateConversation::receivedRevision(const std::string& messageId) {
    return revisionIn(m_texts, messageId);
}

std::shared_ptr<const int> BitchatPrivateConversation::receivedImageRevision(const std::string& messageId) {
    return revisionIn(m_images, messageId);
}

std::shared_ptr<const int> BitchatPrivateConversation::receivedVoiceRevision(const std::string& messageId) {
    return revisionIn(m_voices, messageId);
}

std::optional<BitchatPrivateConsentRecovery> BitchatPrivateConversation::recovery() const {
    if (!m_closed) throw StateError(kStillOwned);
    return m_consent->recovery();
}

// The memo is set before the task starts, so repeated calls share one closing. If the task cannot
// start, the result fails and m_closed stays false.
SharedResult<void> BitchatPrivateConversation::close() {
    if (m_closeMemo) return *m_closeMemo;
    retire();
    SharedResult<void> pending;
    m_closeMemo = pending;
    auto self = shared_from_this();
    if (!m_tasks.start([self, pending] { return finishClose(self, pending); }, "bitchat conversation close")) {
        pending.fail(std::make_exception_ptr(StateError(kRetired)));
    }
    return pending;
}

// Jobs go first, since they use what is closed after them; the inbox goes before the consent and
// the history it was made with. A step that throws skips the rest and leaves m_closed false, so
// recovery() keeps throwing. The attached outbox is not closed here.
QCoro::Task<void> BitchatPrivateConversation::finishClose(std::shared_ptr<BitchatPrivateConversation> self,
                                                          SharedResult<void> pending) {
    std::exception_ptr error;
    try {
        auto draining = self->m_jobs.close();
        co_await std::move(draining);
        const auto closingInbox = self->m_inbox->close();
        co_await closingInbox;
        const auto closingConsent = self->m_consent->close();
        co_await closingConsent;
        const auto closingHistory = self->m_history->close();
        co_await closingHistory;
        const auto closingLoan = self->m_loan->close();
        co_await closingLoan;
        self->m_texts.clear();
        self->m_voices.clear();
        self->m_images.clear();
        self->m_closed = true;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        pending.fail(error);
    } else {
        pending.complete();
    }
}

}  // namespace ulvox::bitchat

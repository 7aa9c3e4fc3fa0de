/*
 * Takes one peer's private texts, voice notes and images into the local history, one receive at a
 * time. A receive claims the single slot, runs as a job and passes the same stages: look up the
 * id, ask the admission, record, read the row back, build a record that carries its own currency
 * latch. The guard is asked again after each suspension, because the account, channel or consent
 * may have changed meanwhile. A refused part yields a null record; a guard that lapses while work
 * is under way generally yields a StateError. The inbox itself retires on its first failed check
 * and stays retired.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_inbox.h"

#include <QCoroTask>

#include <type_traits>
#include <utility>

#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox::bitchat {

namespace {

// Fails closed: an empty function and one that throws both count as false, so callers can ask
// optional callbacks without a test or a try block of their own.
bool inboxAnswers(const std::function<bool()>& predicate) {
    try {
        return predicate && predicate();
    } catch (...) {
        return false;
    }
}

// A column without an integer reads as -1. That keeps an absent outgoing value from passing the
// comparison with 0, and an absent message_type from matching through a default of 0.
std::int64_t inboxInteger(const SqlRow& row, const char* column) {
    return row.get(column).optionalInteger().value_or(-1);
}

// What differs between the two kinds of received file.
template <typename Record>
struct FileKind;

// Lets storeFile run one sequence for both kinds. The record functions beneath take the same
// values in different orders: voice wants fingerprint, false, prepared file; image wants prepared
// file, fingerprint, false.
template <>
struct FileKind<BitchatIncomingVoice> {
    using Prepared = PreparedBitchatVoice;
    using PreparationFailed = AudioPreparationException;
    using PreparationRetired = BitchatVoicePreparationRetired;
    static constexpr const char* kInputRetired = BitchatPrivateInbox::kVoiceInputRetired;
    static constexpr const char* kDefaultName = "voice.m4a";
    static constexpr BitchatStoredKind kStored = BitchatStoredKind::voice;
    // Called for its exception only: a FormatError makes storeFile refuse the file before anything
    // is looked up or recorded.
    static void inspect(const BitchatFilePacket& packet) { BitchatVoiceClip::inspectFile(packet); }
    static SharedResult<bool> record(BitchatHistoryStore& store, BitchatHistoryPurpose purpose, std::string id,
                                     std::string fingerprint, std::shared_ptr<Prepared> prepared) {
        return BitchatMediaHistory::recordPrivateVoice(store, std::move(purpose), std::move(id),
                                                       std::move(fingerprint), false, std::move(prepared));
    }
};

template <>
struct FileKind<BitchatIncomingImage> {
    using Prepared = PreparedBitchatImage;
    using PreparationFailed = ImagePreparationException;
    using PreparationRetired = BitchatImagePreparationRetired;
    static constexpr const char* kInputRetired = BitchatPrivateInbox::kImageInputRetired;
    static constexpr const char* kDefaultName = "image.jpg";
    static constexpr BitchatStoredKind kStored = BitchatStoredKind::image;
    static void inspect(const BitchatFilePacket& packet) { BitchatImageClip::inspectFile(packet); }
    static SharedResult<bool> record(BitchatHistoryStore& store, BitchatHistoryPurpose purpose, std::string id,
                                     std::string fingerprint, std::shared_ptr<Prepared> prepared) {
        return BitchatImageHistory::recordPrivateImage(store, std::move(purpose), std::move(id), std::move(prepared),
                                                       std::move(fingerprint), false);
    }
};

// Retires a prepared file however the receive ends.
template <typename Prepared>
struct RetireOnExit {
    std::shared_ptr<Prepared> prepared;
    // Runs on each co_return and on each exception after the guard exists, so the prepared file
    // stays usable through the recording and no later than the receive. The pointer is null until
    // the preparation succeeds.
    ~RetireOnExit() {
        if (prepared) prepared->retire();
    }
};

}  // namespace

// Answers the predicate until its first false, then false for good without asking it again. A
// predicate that calls back into the same latch retires it: the inner call finds m_checking set,
// and the outer call then returns false even if its own predicate answered true.
bool BitchatLatch::current() {
    if (m_retired) return false;
    if (m_checking) {
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool passes = false;
    try {
        passes = m_predicate && m_predicate();
    } catch (...) {
        passes = false;
    }
    m_checking = false;
    if (!passes) m_retired = true;
    // Returns the flag and not `passes`, since a nested call may have retired the latch while the
    // predicate ran.
    return !m_retired;
}

// The inbox has to be owned by a shared_ptr, because receives and close call shared_from_this.
std::shared_ptr<BitchatPrivateInbox> BitchatPrivateInbox::create(BitchatPrivateInboxSetup setup) {
    return std::shared_ptr<BitchatPrivateInbox>(new BitchatPrivateInbox(std::move(setup)));
}

BitchatPrivateInbox::BitchatPrivateInbox(BitchatPrivateInboxSetup setup)
    : m_mode(std::move(setup.mode)),
      m_admitText(std::move(setup.admitText)),
      m_admitImage(std::move(setup.admitImage)),
      m_admitVoice(std::move(setup.admitVoice)),
      m_consent(std::move(setup.consent)),
      m_conversation(std::move(setup.conversationCurrent)),
      m_history(std::move(setup.history)),
      m_voiceMedia(std::move(setup.voiceMedia)),
      m_imageMedia(std::move(setup.imageMedia)) {
    // Must come before the lines below, which dereference both pointers.
    if (!m_consent || !m_history) throw ArgumentError(kForeignJournal);
    // The persona is the peer id of the local static key, the first 8 bytes
    // of its SHA-256: the first 16 digits of the local fingerprint.
    const std::string persona = m_consent->pair().localNoise.substr(0, 16);
    // The history, the mode and the consent must describe the same account, database and persona.
    // The database is compared by address, so another object opened on the same data does not
    // agree.
    const bool agrees = m_history->account() == m_mode.account && m_consent->pair().account == m_mode.owner &&
                        m_mode.database == &m_history->database() && m_history->persona() == persona;
    if (!agrees) throw ArgumentError(kForeignJournal);
    m_localPeerId = hexDecode(persona).value_or(Bytes{});
    // Pins the history generation of this moment. current() compares against it, so a later change
    // retires the inbox; it never moves on to the new generation.
    m_generation = m_history->database().bitchatHistoryGeneration();
}

// Same one-way latch as BitchatLatch::current, with the same rule for nested calls.
bool BitchatPrivateInbox::current() {
    if (m_retired) return false;
    if (m_checking) {
        m_retired = true;
        return false;
    }
    m_checking = true;
    bool passes = false;
    try {
        // The callbacks may run code that retires this inbox or changes the history, hence
        // m_retired is asked between them and the generation again at the end. With generation 5
        // pinned, a callback that moves it to 6 passes the first comparison and fails the last.
        passes = m_history->database().bitchatHistoryGeneration() == m_generation && inboxAnswers(m_mode.read) &&
                 inboxAnswers(m_conversation) && !m_retired && m_consent->current() && !m_retired &&
                 m_history->database().bitchatHistoryGeneration() == m_generation;
    } catch (...) {
        passes = false;
    }
    m_checking = false;
    if (!passes) m_retired = true;
    return !m_retired;
}

// The event holds its channel weakly. An expired channel is refused, and so is a different channel
// object, even one to the same peer.
bool BitchatPrivateInbox::onChannel(const BitchatChannelEvent& event) {
    const auto channel = event.channel.lock();
    return channel && channel == m_consent->channel() && channel->current();
}

// Admits a single receive at a time. A second call while one runs fails at once with kStillOwned;
// it is not queued, so the caller must wait for the first to end.
template <typename T>
SharedResult<T> BitchatPrivateInbox::receiveOriginal(std::function<QCoro::Task<T>()> action) {
    if (m_retired || m_receiving) return SharedResult<T>::failed(StateError(kStillOwned));
    // Set before the job is handed over, so that a call arriving before the job's first step
    // already finds the slot taken.
    m_receiving = true;
    auto self = shared_from_this();
    return m_jobs.run([self, action = std::move(action)]() -> QCoro::Task<T> {
        struct Clear {
            BitchatPrivateInbox* inbox;
            // Frees the slot on return and on exception alike; otherwise one failed receive would
            // block the later ones.
            ~Clear() { inbox->m_receiving = false; }
        } clear{self.get()};
        auto running = action();
        T value = co_await std::move(running);
        co_return value;
    });
}

SharedResult<std::shared_ptr<BitchatIncomingText>> BitchatPrivateInbox::receive(BitchatChannelEvent message) {
    auto self = shared_from_this();
    return receiveOriginal<std::shared_ptr<BitchatIncomingText>>(
        [self, message = std::move(message)]() -> QCoro::Task<std::shared_ptr<BitchatIncomingText>> {
            auto storing = store(self, message);
            auto record = co_await std::move(storing);
            // A null record passes through as a refusal, while a record that lapsed before
            // delivery becomes an error, so the caller does not get a stale one.
            if (record && !record->current()) throw StateError(kResultRetired);
            co_return record;
        });
}

SharedResult<std::shared_ptr<BitchatIncomingVoice>> BitchatPrivateInbox::receiveVoice(BitchatChannelEvent file,
                                                                                      std::function<bool()> ingress) {
    auto self = shared_from_this();
    return receiveOriginal<std::shared_ptr<BitchatIncomingVoice>>(
        [self, file = std::move(file),
         ingress = std::move(ingress)]() -> QCoro::Task<std::shared_ptr<BitchatIncomingVoice>> {
            auto storing = storeFile<BitchatIncomingVoice>(self, file, ingress);
            auto record = co_await std::move(storing);
            if (record && !record->current()) throw StateError(kVoiceRetired);
            co_return record;
        });
}

SharedResult<std::shared_ptr<BitchatIncomingImage>> BitchatPrivateInbox::receiveImage(BitchatChannelEvent file,
                                                                                      std::function<bool()> ingress) {
    auto self = shared_from_this();
    return receiveOriginal<std::shared_ptr<BitchatIncomingImage>>(
        [self, file = std::move(file),
         ingress = std::move(ingress)]() -> QCoro::Task<std::shared_ptr<BitchatIncomingImage>> {
            auto storing = storeFile<BitchatIncomingImage>(self, file, ingress);
            auto record = co_await std::move(storing);
            if (record && !record->current()) throw StateError(kImageRetired);
            co_return record;
        });
}

// Until the first wait a failed check means null, as nothing has been started. After a wait, a
// lapsed `original` throws kPartRetired; an admission that already answers false before recording
// still counts as a refusal and gives null.
QCoro::Task<std::shared_ptr<BitchatIncomingText>> BitchatPrivateInbox::store(std::shared_ptr<BitchatPrivateInbox> self,
                                                                            BitchatChannelEvent event) {
    if (!self->current() || !event.message || !self->onChannel(event)) co_return std::shared_ptr<BitchatIncomingText>();
    const std::string messageId = event.message->messageId();
    const std::string body = event.message->body();
    if (messageId.empty() || body.empty()) co_return std::shared_ptr<BitchatIncomingText>();
    const auto channel = self->m_consent->channel();
    const std::function<bool()> receiveCheck = self->m_consent->captureReceive();
    const std::weak_ptr<BitchatPrivateInbox> weak = self;
    // Holds the inbox weakly, so a guard kept by the history does not prolong its life. The inbox
    // is asked first and last because the calls between may retire it.
    const std::function<bool()> original = [weak, channel, receiveCheck] {
        const auto inbox = weak.lock();
        return inbox && inbox->current() && channel->current() && receiveCheck() && inbox->current();
    };
    if (!inboxAnswers(original)) co_return std::shared_ptr<BitchatIncomingText>();
    const std::string fingerprint = self->m_consent->pair().remoteNoise;

    const auto reading = self->m_history->privatePart(original, messageId, fingerprint, false);
    const auto stored = co_await reading;
    if (!inboxAnswers(original)) throw StateError(kPartRetired);
    // An id already stored is accepted again only with the same body. If "hi" is stored under an
    // id, a second "hi" goes on as a repeat, while "ho" under that id is refused and the stored
    // text stays.
    if (stored && stored->get("body").optionalText() != body) co_return std::shared_ptr<BitchatIncomingText>();

    // The second argument is true for a part not yet stored. The answer is itself a guard: an
    // empty function is a refusal, and a filled one must keep answering true until the part is
    // recorded and read back.
    auto asking = self->m_admitText(event, !stored.has_value());
    const std::function<bool()> admission = co_await std::move(asking);
    if (!inboxAnswers(original)) throw StateError(kPartRetired);
    if (!admission) co_return std::shared_ptr<BitchatIncomingText>();
    // Asks `original` on both sides of the admission, since the admission is foreign code and
    // could end the inbox or the channel.
    const std::function<bool()> commit = [original, admission] {
        return original() && admission() && original();
    };
    if (!inboxAnswers(commit)) co_return std::shared_ptr<BitchatIncomingText>();

    // A text of a peer the user has not answered is a request: kept within
    // the request bounds.
    const bool request = self->m_consent->state() == BitchatConsentState::undecided;
    const SharedResult<bool> recording =
        request ? self->m_history->recordPrivateRequest(body, commit, messageId, fingerprint,
                                                        self->m_consent->pair().account)
                : self->m_history->recordPrivate(body, commit, messageId, fingerprint);
    const bool recorded = co_await recording;
    if (!inboxAnswers(commit)) throw StateError(kPartRetired);
    // The row is read back to obtain its sequence and to confirm that the history holds this id
    // and body as an incoming part.
    const auto readingBack = self->m_history->privatePart(commit, messageId, fingerprint, false);
    const auto row = co_await readingBack;
    if (!inboxAnswers(commit)) throw StateError(kPartRetired);
    if (!row || row->get("body").optionalText() != body || row->get("message_id").optionalText() != messageId ||
        inboxInteger(*row, "outgoing") != 0) {
        co_return std::shared_ptr<BitchatIncomingText>();
    }
    // Comes last, so the consent learns of a text only once its row is confirmed. A refusal here
    // returns null although the row is already in the history.
    if (!self->m_consent->receive(event)) co_return std::shared_ptr<BitchatIncomingText>();
    if (!inboxAnswers(commit)) throw StateError(kPartRetired);

    auto record = std::make_shared<BitchatIncomingText>();
    record->messageId = messageId;
    record->body = body;
    record->sequence = inboxInteger(*row, "sequence");
    record->recorded = recorded;
    // Narrower than `commit`: it leaves out the receive check and the admission, so the record
    // outlives both and lapses only with the inbox or the channel.
    record->currency = BitchatLatch([weak, channel] {
        const auto inbox = weak.lock();
        return inbox && inbox->current() && channel->current() && inbox->current();
    });
    co_return record;
}

// Follows the stages of store with stricter conditions: the guard asks for accepted consent, there
// is no request path, and the peer's state must have announced that it accepts files. Images also
// need the mode's image permission, at the start and at each guard check.
template <typename Record>
QCoro::Task<std::shared_ptr<Record>> BitchatPrivateInbox::storeFile(std::shared_ptr<BitchatPrivateInbox> self,
                                                                    BitchatChannelEvent event,
                                                                    std::function<bool()> ingress) {
    using Kind = FileKind<Record>;
    static constexpr bool kImage = std::is_same_v<Record, BitchatIncomingImage>;
    const std::weak_ptr<BitchatPrivateInbox> weak = self;
    auto images = [weak] {
        const auto inbox = weak.lock();
        return inbox && inboxAnswers(inbox->m_mode.images);
    };
    if (!self->current() || !event.file || !self->onChannel(event)) co_return std::shared_ptr<Record>();
    if (kImage && !images()) co_return std::shared_ptr<Record>();
    const auto channel = self->m_consent->channel();
    const std::function<bool()> accepted = self->m_consent->captureAccepted();
    const auto peerState = channel->peerState();
    if (!peerState || (peerState->capabilities() & BitchatPeerState::kAcceptsFiles) == 0) co_return std::shared_ptr<Record>();
    // Pins the peer state just examined. If the revision is 7 here and becomes 8 during the
    // receive, the guard fails even when the new state still accepts files.
    const std::uint64_t stateRevision = channel->peerStateRevision();
    auto sameState = [channel, stateRevision] { return channel->current() && channel->peerStateRevision() == stateRevision; };
    // Shared, so that copies of `original` given to the history, the preparation and the record
    // use one latch: a failure seen by one ends them all. The conditions are asked again after
    // `ingress`, which is the caller's code and may change them.
    auto latched = std::make_shared<BitchatLatch>([weak, channel, accepted, sameState, ingress, images] {
        const auto inbox = weak.lock();
        if (!inbox || !inbox->current()) return false;
        if (kImage && !images()) return false;
        if (!channel->current() || !accepted() || !sameState() || !inboxAnswers(ingress)) return false;
        if (!inbox->current() || !channel->current() || !accepted()) return false;
        if (kImage && !images()) return false;
        return sameState();
    });
    const std::function<bool()> original = [latched] { return latched->current(); };
    // For use after work has begun, where a lapse is an error and no longer a refusal.
    auto check = [&original] {
        if (!inboxAnswers(original)) throw StateError(Kind::kInputRetired);
    };
    if (!inboxAnswers(original)) co_return std::shared_ptr<Record>();

    const BitchatFilePacket& packet = event.file->packet;
    try {
        Kind::inspect(packet);
    } catch (const FormatError&) {
        co_return std::shared_ptr<Record>();
    }
    check();

    // A file name that yields a stable id gives the same id when the file is sent again, so the
    // lookup below finds the earlier row. Without one the local file id serves, and the record's
    // receiptId stays empty.
    const std::optional<std::string> stable =
        BitchatPrivateMediaIdentity::stableId(packet.fileName(), self->m_localPeerId, channel->peerId());
    const std::string id = stable.value_or(event.file->localFileId);
    const std::string fingerprint = self->m_consent->pair().remoteNoise;
    const auto key = BitchatMediaKey::forPrivate(id, fingerprint, false, self->m_history->persona());

    const auto reading = self->m_history->privatePart(original, id, fingerprint, false);
    const auto stored = co_await reading;
    check();
    // An id already taken by the other kind is refused: a voice note cannot land on the row of an
    // image.
    if (stored && inboxInteger(*stored, "message_type") != storedValue(Kind::kStored)) co_return std::shared_ptr<Record>();

    auto& admit = kImage ? self->m_admitImage : self->m_admitVoice;
    auto asking = admit(event, !stored.has_value());
    const std::function<bool()> admission = co_await std::move(asking);
    check();
    if (!admission) co_return std::shared_ptr<Record>();
    const std::function<bool()> commit = [original, admission] {
        return original() && admission() && original();
    };
    if (!inboxAnswers(commit)) co_return std::shared_ptr<Record>();

    const std::string name = packet.fileName().value_or(Kind::kDefaultName);
    const Bytes bytes(packet.content().begin(), packet.content().end());
    auto source = std::make_shared<NamedMemoryFile>(bytes, name);
    RetireOnExit<typename Kind::Prepared> guard;
    try {
        auto preparing =
            Kind::Prepared::prepare(commit, name, kImage ? self->m_imageMedia : self->m_voiceMedia, source);
        guard.prepared = co_await std::move(preparing);
    } catch (const typename Kind::PreparationFailed&) {
        // A file that cannot be prepared is refused with null while the receive still stands. If
        // the receive lapsed too, the lapse takes precedence and is reported as an error.
        if (inboxAnswers(original)) co_return std::shared_ptr<Record>();
        throw StateError(Kind::kInputRetired);
    } catch (const typename Kind::PreparationRetired&) {
        throw StateError(Kind::kInputRetired);
    }
    if (!inboxAnswers(commit)) throw StateError(Kind::kInputRetired);

    bool recorded = false;
    try {
        const auto recording = Kind::record(*self->m_history, commit, id, fingerprint, guard.prepared);
        recorded = co_await recording;
    } catch (const BitchatHistoryConflict&) {
        // A conflict with what the history already holds is a refusal, not a failure of the
        // receive, unless the guard has lapsed in the meantime.
        if (inboxAnswers(commit)) co_return std::shared_ptr<Record>();
        throw StateError(Kind::kInputRetired);
    }
    if (!inboxAnswers(commit)) throw StateError(Kind::kInputRetired);
    const auto readingBack = self->m_history->privatePart(commit, id, fingerprint, false);
    const auto row = co_await readingBack;
    if (!inboxAnswers(commit)) throw StateError(Kind::kInputRetired);
    if (!row || row->get("message_id").optionalText() != id || inboxInteger(*row, "outgoing") != 0 ||
        inboxInteger(*row, "message_type") != storedValue(Kind::kStored)) {
        co_return std::shared_ptr<Record>();
    }

    auto record = std::make_shared<Record>();
    record->key = key;
    record->receiptId = stable;
    record->sequence = inboxInteger(*row, "sequence");
    record->recorded = recorded;
    // Wider than a text's currency: the record also lapses when the admission, the ingress, the
    // accepted consent or the pinned peer state revision no longer holds.
    record->currency = BitchatLatch(commit);
    co_return record;
}

SharedResult<void> BitchatPrivateInbox::close() {
    // Repeated calls share the first call's result, so the jobs are drained once.
    if (m_closing) return *m_closing;
    // Retiring first turns away new receives and makes the guards of a running one fail at their
    // next check, so the drain below does not wait on fresh work.
    retire();
    // The inbox is passed as a parameter, not captured: a parameter lives in the coroutine's
    // frame, whereas a capture would vanish with the temporary lambda at the first suspension.
    m_closing = SharedResult<void>::fromTask([](std::shared_ptr<BitchatPrivateInbox> self) -> QCoro::Task<void> {
        auto draining = self->m_jobs.close();
        co_await std::move(draining);
    }(shared_from_this()));
    return *m_closing;
}

}  // namespace ulvox::bitchat

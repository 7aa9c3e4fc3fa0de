/*
 * Keeps one account's public room bound to a single generation of the history database, and
 * retires it for good at the first currency check that fails. The room hands receiving, sending,
 * reading and moderation to helpers it owns, which reach back only through weak callbacks. Most
 * asynchronous calls pass through job(), which registers the work, checks that the room (and the
 * radio, if given) still holds, and then runs the helper's body. A radio binding may come and go
 * during the room's life, while the history store is installed once, by readySteps or attachRadio.
 * Closing ends radios, jobs, moderations and history in that order, and recovery() answers only
 * after that.
 */
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_log.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_checks.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_jobs.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_moderations.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_radio.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_reads.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_reception.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_sending.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat {

namespace {

// Demands the exact length and lower case, so "AB" fails for length 2 while "ab" passes. Callers
// use 16 digits for an 8-byte persona id and 64 for a 32-byte fingerprint.
bool lowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (const char letter : text) {
        if (!((letter >= '0' && letter <= '9') || (letter >= 'a' && letter <= 'f'))) return false;
    }
    return true;
}

// Runs one job of the room: the tickets keep it in the room's (and the
// radio's) job set until the body has ended.
template <typename T>
QCoro::Task<T> runJob(std::function<void()> entryCheck, std::function<QCoro::Task<T>()> body,
                      BitchatRoomJobs::Ticket roomTicket, std::optional<BitchatRoomJobs::Ticket> radioTicket) {
    // Failures are held here rather than allowed to escape at once, so that the tickets are given
    // back on the failing path before the exception goes on.
    std::exception_ptr failure;
    // A void job has no result to store, so a bool stands in for it; otherwise the optional lets T
    // be a type without a default constructor.
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    try {
        // Checked inside the try, so a refusal leaves the job sets like any other failure and the
        // body is not called.
        entryCheck();
        // The body stays in this coroutine's frame until the job ends. That matters for lambdas
        // that are themselves coroutines: their captures live in the closure, and would dangle if
        // it were destroyed at the first suspension.
        QCoro::Task<T> running = body();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(running);
            value.emplace(true);
        } else {
            value.emplace(co_await std::move(running));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Leaving comes before the result is handed on, so whoever awaits the job finds it already out
    // of both sets.
    roomTicket.leave();
    if (radioTicket) radioTicket->leave();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace

std::string BitchatPublicRoom::hex(ByteView bytes) { return hexEncode(bytes); }

// Builds the room and then its helpers, whose callbacks refer back to it. The database must be the
// very object the transport uses, and the account the one signed in there; a missing transport,
// empty account or missing message cache is refused too.
std::shared_ptr<BitchatPublicRoom> BitchatPublicRoom::create(
    std::string account, std::function<void()> changed, std::function<bool()> ownerCurrent, DatabaseService& database,
    std::function<bool()> imagePermission, std::shared_ptr<BitchatPublicCache> publicMessages,
    std::function<std::string()> nickname, std::optional<BitchatRoomRecovery> recovery,
    std::shared_ptr<BitchatRoomTransport> transport) {
    if (!transport || account.empty() || transport->historyDatabase() != &database ||
        transport->signedInAccount() != account || !publicMessages) {
        throw ArgumentError(kOriginalAccount);
    }
    // Recovered choices are accepted only for the same database object and account, because
    // readySteps later applies them to this room's own history without asking again.
    if (recovery && (recovery->database != &database || recovery->account != account)) {
        throw ArgumentError(kChoicesAccount);
    }
    std::shared_ptr<BitchatPublicRoom> room(new BitchatPublicRoom());
    room->m_database = &database;
    room->m_publicMessages = std::move(publicMessages);
    room->m_images = std::make_shared<SocialProfileAction>(std::move(imagePermission));
    room->m_recovery = std::move(recovery);
    room->m_account = std::move(account);
    room->m_transport = transport;
    room->m_nickname = std::move(nickname);
    room->m_changed = std::move(changed);
    room->m_ownerCurrent = std::move(ownerCurrent);
    // The generation is fixed at creation. Once the database moves to another one, current() turns
    // false and the room retires, so a later generation needs a new room.
    room->m_generation = database.bitchatHistoryGeneration();
    room->m_jobs = BitchatRoomJobs::create();

    // The room owns the helpers and they own these callbacks, so a strong pointer here would form
    // a cycle and keep the room alive for good.
    const std::weak_ptr<BitchatPublicRoom> weak = room;
    // A destroyed room counts as not current. Asking is not a pure read: current() retires the
    // room when the answer is false.
    const std::function<bool()> roomCurrent = [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
    const std::function<void()> roomCheck = [weak] {
        const auto self = weak.lock();
        if (!self) throw StateError(kRetired);
        self->check();
    };
    const std::function<std::shared_ptr<BitchatHistoryStore>()> history = [weak] {
        const auto self = weak.lock();
        return self ? self->m_history : nullptr;
    };
    const std::function<void()> notify = [weak] {
        if (const auto self = weak.lock()) self->changed();
    };
    const std::function<bool(const std::shared_ptr<BitchatRoomRadio>&)> owns =
        [weak](const std::shared_ptr<BitchatRoomRadio>& radio) {
            const auto self = weak.lock();
            return self && self->ownsRadio(radio);
        };
    // Holds the database by reference, as the room does by pointer, so the database must outlive
    // the helpers that ask for the time.
    const std::function<std::int64_t()> now = [&database] { return database.nowMilliseconds(); };

    // Built before reception and reads, which receive a copy of this pointer; in another order
    // they would hold null.
    room->m_moderations = std::make_shared<BitchatRoomModerations>(BitchatRoomModerations::Host{
        roomCurrent, roomCheck, history,
        [weak] {
            const auto self = weak.lock();
            if (!self || !self->m_radio || !self->m_radio->ingress()) return std::vector<std::string>{};
            return self->m_radio->ingress()->retainedHintAuthors();
        },
        notify});
    room->m_reception = std::make_shared<BitchatRoomReception>(
        BitchatRoomReception::Host{roomCurrent, owns, now, notify}, transport, room->m_moderations);
    room->m_sending = std::make_shared<BitchatRoomSending>(
        BitchatRoomSending::Host{owns,
                                 [weak] {
                                     const auto self = weak.lock();
                                     return self && self->canUseImages();
                                 },
                                 now,
                                 [weak] {
                                     const auto self = weak.lock();
                                     // An unset nickname callback, or a room already gone, gives
                                     // an empty name; calling an empty std::function would throw.
                                     return self && self->m_nickname ? self->m_nickname() : std::string();
                                 },
                                 notify},
        transport, room->m_publicMessages);
    room->m_reads = std::make_shared<BitchatRoomReads>(
        BitchatRoomReads::Host{[weak] {
                                   const auto self = weak.lock();
                                   // Reports a vanished room as a failed result rather than a
                                   // throw, so the reads meet it at the same place as a failed
                                   // start.
                                   if (!self) return SharedResult<void>::failed(StateError(kRetired));
                                   return self->ready();
                               },
                               roomCurrent, roomCheck, history},
        room->m_moderations);
    return room;
}

BitchatPublicRoom::~BitchatPublicRoom() = default;

// --- currency and life ---------------------------------------------------------------

bool BitchatPublicRoom::historyCurrent() const { return m_generation == m_database->bitchatHistoryGeneration(); }

// Decides whether the room still holds, and makes a false answer permanent. The owner's callback
// may call back into the room: the inner call then finds m_checking set, retires the room and
// answers false, and the outer call sees m_retired at the end of its own test and answers false as
// well.
bool BitchatPublicRoom::current() {
    if (m_retired) return false;
    if (m_checking) {
        // Asked again from inside its own evaluation.
        retire();
        return false;
    }
    m_checking = true;
    // The generation is compared both before and after the owner's callback, since that callback
    // can run other code that changes it. m_retired is read last for the same reason.
    const bool ok = !m_database->isClosed() && m_generation == m_database->bitchatHistoryGeneration() &&
                    roomCheckHolds(m_ownerCurrent) && historyCurrent() && !m_retired;
    m_checking = false;
    if (!ok) {
        retire();
        return false;
    }
    return true;
}

// The throwing form of current(). Coroutines call it again after a suspension, because the room
// may have retired while they waited.
void BitchatPublicRoom::check() {
    if (!current()) throw StateError(kRetired);
}

void BitchatPublicRoom::changed() {
    if (m_changed) m_changed();
}

// Stops new work but waits for nothing; close() does the waiting. Only the active pointer m_radio
// is dropped: the retired bindings stay in m_radios so that closeSteps can still find and close
// them. It may run more than once, for example from current() and then from close().
void BitchatPublicRoom::retire() {
    m_retired = true;
    m_moderations->retire();
    for (const auto& radio : m_radios) radio->retire();
    m_radio.reset();
}

// Starts a body as registered work of the room and, when a radio is given, of that binding too. A
// body must not await the room's close(), or the close of the radio it was given: those wait for
// the job's ticket, which is returned only when the body has ended.
template <typename T>
SharedResult<T> BitchatPublicRoom::job(std::function<QCoro::Task<T>()> body, std::shared_ptr<BitchatRoomRadio> radio) {
    // Tickets are taken before the task starts, so a close that begins at any later moment already
    // counts this job.
    BitchatRoomJobs::Ticket roomTicket = m_jobs->enter();
    std::optional<BitchatRoomJobs::Ticket> radioTicket;
    if (radio) radioTicket.emplace(radio->jobs()->enter());
    const std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    // Runs just before the body. A radio that was active when the caller picked it may have been
    // replaced or retired since, which gives kRadioRetired instead of work on a stale binding.
    std::function<void()> entryCheck = [weak, radio] {
        const auto self = weak.lock();
        if (!self) throw StateError(kRetired);
        self->check();
        if (radio && !self->ownsRadio(radio)) throw StateError(kRadioRetired);
    };
    return SharedResult<T>::fromTask(
        runJob<T>(std::move(entryCheck), std::move(body), std::move(roomTicket), std::move(radioTicket)));
}

// Starts the room once and shares the outcome: the first call launches readySteps, later calls get
// the same result, a failure included.
SharedResult<void> BitchatPublicRoom::ready() {
    if (m_ready) return *m_ready;
    const std::shared_ptr<BitchatPublicRoom> self = shared_from_this();
    m_ready = job<void>([self]() -> QCoro::Task<void> { return readySteps(self); });
    return *m_ready;
}

// Waits for the history to settle, opens the database, finds which persona to read under, and
// installs the store. The self argument keeps the room alive across the suspensions, and each wait
// is followed by check() before members are used again.
QCoro::Task<void> BitchatPublicRoom::readySteps(std::shared_ptr<BitchatPublicRoom> self) {
    QCoro::Task<void> settling = self->m_database->bitchatHistorySettled();
    co_await std::move(settling);
    self->check();
    // attachRadio may have installed a store while this was waiting; the persona lookup is then
    // skipped.
    if (!self->m_history) {
        QCoro::Task<void> opening = self->m_database->open();
        co_await std::move(opening);
        self->check();
        const std::string account = self->m_account;
        // The persona of the newest public message wins: with sequence 7 stored under one persona
        // and 9 under another, the one at 9 is taken. No row, or a null persona, gives nullopt.
        auto newest = [account](SqlDatabase& database) -> std::optional<std::string> {
            auto statement = database.prepare(
                "SELECT persona FROM bitchat_public_messages WHERE account = ? ORDER BY sequence DESC LIMIT 1");
            statement.bindAll(account);
            if (!statement.step()) return std::nullopt;
            return statement.optionalText(0);
        };
        auto reading = self->m_database->run(std::move(newest));
        std::optional<std::string> persona = co_await std::move(reading);
        self->check();
        // An account without public messages may still have peer rows, so any one of them supplies
        // the persona. If neither table has one, the room starts without a store, and attachRadio
        // or the recovery below can still install it.
        if (!persona) {
            auto anyPeer = [account](SqlDatabase& database) -> std::optional<std::string> {
                auto statement = database.prepare("SELECT persona FROM bitchat_peers WHERE account = ? LIMIT 1");
                statement.bindAll(account);
                if (!statement.step()) return std::nullopt;
                return statement.optionalText(0);
            };
            auto peers = self->m_database->run(std::move(anyPeer));
            persona = co_await std::move(peers);
            self->check();
        }
        if (persona) self->installHistory(*persona);
    }
    // The recovered choices are restored even when a binding installed the
    // store first: an unsaved block must not be lost to the order of start.
    if (self->m_recovery) {
        self->installHistory(self->m_recovery->persona);
        self->m_moderations->restore(self->m_recovery->choices);
    }
}

// The first persona installed stays for the life of the room. Later calls still check that the
// room is current and the text is 16 lower-case hex digits, and then leave the existing store
// alone.
void BitchatPublicRoom::installHistory(const std::string& persona) {
    check();
    if (!lowerHex(persona, 16)) throw FormatError(kUnavailableHistory);
    if (m_history) return;
    const std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    // The store belongs to the room, so its currency callback is weak; it answers false as soon as
    // the room has retired or gone.
    m_history = std::make_shared<BitchatHistoryStore>(
        m_account,
        [weak] {
            const auto self = weak.lock();
            return self && self->current();
        },
        *m_database, persona);
}

// Idempotent: the shared result is stored before retire() and closeSteps run, so a second call,
// even one made from inside them, gets the same result rather than a second shutdown.
SharedResult<void> BitchatPublicRoom::close() {
    if (m_closing) return *m_closing;
    SharedResult<void> result;
    m_closing = result;
    retire();
    // The returned task is dropped on purpose: the coroutine holds the room through its self
    // argument and reports through result.
    closeSteps(shared_from_this(), result);
    return result;
}

// The order follows use: radios go first because their ingress still takes in packets, then the
// remaining jobs, which may use moderations and history, then those two. An exception ends the
// sequence, fails the result and leaves m_closed false.
QCoro::Task<void> BitchatPublicRoom::closeSteps(std::shared_ptr<BitchatPublicRoom> self, SharedResult<void> result) {
    try {
        // Works on a copy because closeRadioSteps erases each binding from m_radios, which would
        // invalidate the iterators of a loop over the member.
        const std::vector<std::shared_ptr<BitchatRoomRadio>> radios = self->m_radios;
        for (const auto& radio : radios) {
            const SharedResult<void> closing = self->closeRadio(radio);
            co_await closing;
        }
        QCoro::Task<void> draining = self->m_jobs->drained();
        co_await std::move(draining);
        QCoro::Task<void> moderations = self->m_moderations->close();
        co_await std::move(moderations);
        if (self->m_history) {
            const SharedResult<void> closing = self->m_history->close();
            co_await closing;
        }
        // From here on recovery() may take the choices, since nothing of this room is still
        // working on them.
        self->m_closed = true;
        result.complete();
    } catch (...) {
        result.fail(std::current_exception());
    }
}

// Hands over what the moderations still need to carry on, in the form create() accepts for a room
// on the same database and account. Before a completed close it throws kChoicesOwned, and with no
// choices it returns nullopt. Choices without a store throw, because the persona to restore them
// under is unknown.
std::optional<BitchatRoomRecovery> BitchatPublicRoom::recovery() {
    if (!m_closed) throw StateError(kChoicesOwned);
    std::map<std::string, BitchatRoomChoice> choices = m_moderations->recoveryChoices();
    if (choices.empty()) return std::nullopt;
    if (!m_history) throw StateError(kNoHistory);
    return BitchatRoomRecovery{m_database, m_account, m_history->persona(), std::move(choices)};
}

// --- radio bindings ------------------------------------------------------------------

std::shared_ptr<BitchatRoomRadio> BitchatPublicRoom::attachRadio(BitchatRoomRadioParts parts) {
    check();
    // One binding at a time: m_radios must be empty, so a retired binding blocks a new one until
    // closeRadio has finished with it. The rest proves that channel, persona, snapshot and history
    // belong together; null tests stand before the calls that dereference, and the history's
    // persona must be the hex of the snapshot's peer id.
    const bool matching =
        m_radios.empty() && parts.channel && parts.persona && parts.snapshot &&
        parts.channel->persona() == parts.persona && parts.channel->snapshot() == parts.snapshot && parts.history &&
        &parts.history->database() == m_database && parts.history->account() == m_account &&
        parts.history->persona() == hex(parts.snapshot->peerId) && parts.writePublic && parts.readVoiceFrameBytes;
    if (!matching) throw StateError(kRadioMismatch);
    const std::string author = hex(parts.snapshot->peerId);
    // Installs the room's own store if it has none. This is a separate object from parts.history,
    // which the ingress writes to.
    installHistory(author);

    const std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    auto radio = std::make_shared<BitchatRoomRadio>(
        [weak] {
            const auto self = weak.lock();
            return self && self->current();
        },
        std::move(parts), author);
    m_radios.push_back(radio);
    m_radio = radio;
    try {
        const BitchatRoomRadioParts& held = radio->parts();
        // The binding will own the ingress, so the ingress may refer to the binding only weakly.
        const std::weak_ptr<BitchatRoomRadio> weakRadio = radio;
        // The history goes in by reference and must outlive the ingress; the binding's parts hold
        // it.
        radio->setIngress(BitchatPublicIngress::create(
            m_account, m_reception->admission(radio),
            [weakRadio] {
                const auto binding = weakRadio.lock();
                return binding && binding->current();
            },
            held.diagnostics, held.privateKeys, *held.history, held.imagePreparer,
            [weak] {
                const auto self = weak.lock();
                return self && self->canUseImages();
            },
            held.snapshot, m_publicMessages, held.persona, held.voicePreparer));
    } catch (...) {
        radio->retire();
        throw;
    }
    return radio;
}

// Takes a binding out of use without waiting for its jobs. The active pointer is cleared only if
// it is this binding, so retiring an old one leaves its successor in place. The binding stays in
// m_radios until closeRadioSteps erases it.
void BitchatPublicRoom::retireRadio(const std::shared_ptr<BitchatRoomRadio>& radio) {
    if (!radio) return;
    radio->retire();
    if (m_radio == radio) m_radio.reset();
}

// A null or already erased binding counts as closed. While a close is running, its result is kept
// in the binding, so the radio's owner and the room's own close() can both ask and wait for the
// same one.
SharedResult<void> BitchatPublicRoom::closeRadio(const std::shared_ptr<BitchatRoomRadio>& radio) {
    if (!radio || std::find(m_radios.begin(), m_radios.end(), radio) == m_radios.end()) {
        return SharedResult<void>::completed();
    }
    if (radio->closing()) return *radio->closing();
    SharedResult<void> result;
    radio->closing() = result;
    retireRadio(radio);
    closeRadioSteps(shared_from_this(), radio, result);
    return result;
}

QCoro::Task<void> BitchatPublicRoom::closeRadioSteps(std::shared_ptr<BitchatPublicRoom> self,
                                                     std::shared_ptr<BitchatRoomRadio> radio,
                                                     SharedResult<void> result) {
    // A failed ingress close is put aside so that the jobs are still drained and the binding still
    // erased; otherwise it would stay in m_radios and block attachRadio.
    std::exception_ptr failure;
    try {
        if (radio->ingress()) {
            const SharedResult<void> closing = radio->ingress()->close();
            co_await closing;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<void> draining = radio->jobs()->drained();
    co_await std::move(draining);
    // Erased only after draining, so a new binding cannot attach while jobs of this one are
    // running.
    std::erase(self->m_radios, radio);
    if (failure) {
        result.fail(failure);
    } else {
        result.complete();
    }
}

bool BitchatPublicRoom::ownsRadio(const std::shared_ptr<BitchatRoomRadio>& radio) {
    return radio && radio == m_radio && radio->current();
}

std::shared_ptr<BitchatRoomRadio> BitchatPublicRoom::radioToken() {
    // The local copy keeps the binding alive during current(), which can lead back into the room
    // and make it drop m_radio.
    const std::shared_ptr<BitchatRoomRadio> radio = m_radio;
    return radio && radio->current() ? radio : nullptr;
}

bool BitchatPublicRoom::canWrite() {
    if (!current()) return false;
    const std::shared_ptr<BitchatRoomRadio> radio = m_radio;
    // The room is asked again at the end because the binding's canWrite() may run callbacks that
    // retire it.
    return radio && radio->canWrite() && current();
}

// A packet from a binding that is no longer active is logged and answered with false, not an
// error. If the binding is lost between this test and the start of the job, the entry check fails
// the result with kRadioRetired instead.
SharedResult<bool> BitchatPublicRoom::receive(BitchatFrame frame, std::string source, std::function<bool()> admission,
                                              std::shared_ptr<BitchatRoomRadio> radio) {
    if (!ownsRadio(radio)) {
        logBitchatPublicDrop("radioReplaced", frame);
        return SharedResult<bool>::completed(false);
    }
    const std::shared_ptr<BitchatRoomReception> reception = m_reception;
    return job<bool>(
        [reception, frame = std::move(frame), source = std::move(source), admission = std::move(admission),
         radio]() -> QCoro::Task<bool> { return reception->receive(frame, source, admission, radio); },
        radio);
}

// --- authors -------------------------------------------------------------------------

SharedResult<std::shared_ptr<BitchatPeerModeration>> BitchatPublicRoom::moderation(std::string fingerprint) {
    const std::shared_ptr<BitchatRoomModerations> moderations = m_moderations;
    return job<std::shared_ptr<BitchatPeerModeration>>(
        [moderations, fingerprint = std::move(fingerprint)]() -> QCoro::Task<std::shared_ptr<BitchatPeerModeration>> {
            return moderations->moderation(fingerprint);
        });
}

std::shared_ptr<BitchatPeerModeration> BitchatPublicRoom::authorChoice(const std::string& author) {
    return m_moderations->authorChoice(author);
}

// Refuses when in doubt: a retired room or an author without a loaded choice gives false. Only
// blocking counts here, not muting.
bool BitchatPublicRoom::publicAuthorAllowed(const std::string& author) {
    if (!current()) return false;
    const std::shared_ptr<BitchatPeerModeration> store = authorChoice(author);
    return store && !store->blocked() && current();
}

// The permission callback can run other code, so the room's currency is tested on both sides of
// it.
bool BitchatPublicRoom::canUseImages() { return current() && m_images->current() && current(); }

// --- sending -------------------------------------------------------------------------

SharedResult<void> BitchatPublicRoom::startSend(
    const char* unavailable, std::function<QCoro::Task<void>(std::shared_ptr<BitchatRoomRadio>)> body) {
    const std::shared_ptr<BitchatRoomRadio> radio = m_radio;
    // One send at a time, whether text, image or voice. The refusal arrives as a failed result
    // carrying the message of the kind that was asked for.
    if (m_sendingNow || m_retired || !radio) return SharedResult<void>::failed(StateError(unavailable));
    // Set before the job starts, since the body may run at once and a second send begun from
    // inside it must be refused.
    m_sendingNow = true;
    const std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    auto sending = [weak, body, radio]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            QCoro::Task<void> running = body(radio);
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        if (const auto self = weak.lock()) {
            // Cleared before changed(), so a listener that looks at the room then finds it free to
            // send again.
            self->m_sendingNow = false;
            self->changed();
        }
        if (failure) std::rethrow_exception(failure);
    };
    SharedResult<void> result = job<void>(sending, radio);
    // When the entry check fails, the lambda that clears the flag has not run, and without this
    // every later send would be refused. A body that ran to its end has cleared the flag already.
    if (result.isFinished() && m_sendingNow) {
        // The job refused before its body ran.
        m_sendingNow = false;
        changed();
    }
    return result;
}

SharedResult<void> BitchatPublicRoom::send(BitchatTextPlan plan, std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomSending> sending = m_sending;
    return startSend(BitchatRoomSending::kText.unavailable,
                     [sending, plan = std::move(plan), action](std::shared_ptr<BitchatRoomRadio> radio) {
                         return sending->sendText(std::move(radio), plan, action);
                     });
}

SharedResult<void> BitchatPublicRoom::sendImage(std::shared_ptr<PreparedBitchatImage> image,
                                                std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomSending> sending = m_sending;
    return startSend(BitchatRoomSending::kImage.unavailable,
                     [sending, image, action](std::shared_ptr<BitchatRoomRadio> radio) {
                         return sending->sendImage(std::move(radio), image, action);
                     });
}

SharedResult<void> BitchatPublicRoom::sendVoice(std::shared_ptr<PreparedBitchatVoice> voice,
                                                std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomSending> sending = m_sending;
    return startSend(BitchatRoomSending::kVoice.unavailable,
                     [sending, voice, action](std::shared_ptr<BitchatRoomRadio> radio) {
                         return sending->sendVoice(std::move(radio), voice, action);
                     });
}

std::function<bool()> BitchatPublicRoom::captureImagePurpose() {
    const std::shared_ptr<BitchatRoomRadio> radio = radioToken();
    // Without an active binding or image permission the caller still gets a callable, one that
    // answers false, so it needs no separate error path.
    if (!radio || !canUseImages()) return [] { return false; };
    return m_sending->captureImagePurpose(radio);
}

std::function<bool()> BitchatPublicRoom::captureImageRead() {
    const std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    // The revision is compared by address, not by value. Holding the pointer keeps the old object
    // alive, so a later revision cannot reuse its address. For example, a capture made before a
    // hide keeps object P while the room moves to Q, and its answer turns false.
    const std::shared_ptr<const int> revision = m_imageRevision;
    return latched([weak, revision] {
        const auto self = weak.lock();
        return self && self->canUseImages() && self->m_imageRevision == revision;
    });
}

SharedResult<std::int64_t> BitchatPublicRoom::readImageFrameBytes() {
    const std::shared_ptr<BitchatRoomRadio> radio = radioToken();
    if (!radio) return SharedResult<std::int64_t>::failed(StateError(BitchatRoomSending::kImage.unavailable));
    const std::shared_ptr<BitchatRoomSending> sending = m_sending;
    // The last argument picks the kind: true for images here, false in readVoiceFrameBytes.
    // Passing the radio makes its close wait for this read.
    return job<std::int64_t>([sending, radio] { return sending->readFrameBytes(radio, true); }, radio);
}

SharedResult<std::int64_t> BitchatPublicRoom::readVoiceFrameBytes() {
    const std::shared_ptr<BitchatRoomRadio> radio = radioToken();
    if (!radio) return SharedResult<std::int64_t>::failed(StateError(BitchatRoomSending::kVoice.unavailable));
    const std::shared_ptr<BitchatRoomSending> sending = m_sending;
    return job<std::int64_t>([sending, radio] { return sending->readFrameBytes(radio, false); }, radio);
}

// --- reading -------------------------------------------------------------------------

SharedResult<BitchatRoomHistoryPage> BitchatPublicRoom::page(std::optional<std::int64_t> beforeSequence) {
    const std::shared_ptr<BitchatRoomReads> reads = m_reads;
    // No radio is passed, so pages can be read while no binding is attached.
    return job<BitchatRoomHistoryPage>([reads, beforeSequence] { return reads->page(beforeSequence); });
}

// Compares the author with the persona stored in the same row, not with the current one, so rows
// written under an earlier persona still count as own. A null author is not own, even when the
// persona is null as well.
bool BitchatPublicRoom::ownRow(const SqlRow& row) {
    const std::optional<std::string> author = row.get("author").optionalText();
    return author && author == row.get("persona").optionalText();
}

// --- local choices -------------------------------------------------------------------

SharedResult<void> BitchatPublicRoom::choose(std::string author, std::shared_ptr<SocialProfileAction> action,
                                             std::optional<bool> blocked, std::optional<bool> muted) {
    const std::shared_ptr<BitchatRoomModerations> moderations = m_moderations;
    return job<void>([moderations, author = std::move(author), action, blocked, muted] {
        return moderations->choose(author, action, blocked, muted);
    });
}

SharedResult<void> BitchatPublicRoom::restoreAuthor(std::string author, std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomModerations> moderations = m_moderations;
    return job<void>(
        [moderations, author = std::move(author), action] { return moderations->restoreAuthor(author, action); });
}

SharedResult<void> BitchatPublicRoom::restoreChoice(std::string fingerprint,
                                                    std::shared_ptr<SocialProfileAction> action) {
    const std::shared_ptr<BitchatRoomModerations> moderations = m_moderations;
    return job<void>([moderations, fingerprint = std::move(fingerprint), action] {
        return moderations->restoreChoice(fingerprint, action);
    });
}

SharedResult<void> BitchatPublicRoom::hide(std::string messageId, bool hidden,
                                           std::shared_ptr<SocialProfileAction> action) {
    const std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    return job<void>([weak, messageId = std::move(messageId), hidden, action]() -> QCoro::Task<void> {
        auto self = weak.lock();
        if (!self) throw StateError(kRetired);
        if (!action || !action->claim()) throw StateError("Original hide action retired");
        // Replaced before the write starts, so image reads captured earlier end at once, even if
        // the write then fails. Showing a message again does the same.
        self->m_imageRevision = std::make_shared<const int>(0);
        self->changed();
        // This path does not wait for ready(), so a call made before a store is installed fails
        // here.
        if (!self->m_history) throw StateError(kNoHistory);
        // The store gets a condition to ask, which turns false once the room or the user's action
        // no longer holds.
        const SharedResult<void> hiding = self->m_history->hidePublic(messageId, hidden, [weak, action] {
            const auto room = weak.lock();
            return room && room->current() && action->current();
        });
        // Let go before the wait, so a slow write does not keep the room alive; the room is looked
        // up again afterwards.
        self.reset();
        co_await hiding;
        self = weak.lock();
        if (self && self->current()) self->changed();
    });
}

SharedResult<std::vector<BitchatLocalChoice>> BitchatPublicRoom::localChoices(std::string after) {
    const std::shared_ptr<BitchatRoomReads> reads = m_reads;
    return job<std::vector<BitchatLocalChoice>>(
        [reads, after = std::move(after)] { return reads->localChoices(after); });
}

std::vector<BitchatPendingLocalChoice> BitchatPublicRoom::pendingLocalChoices() {
    return m_moderations->pendingLocalChoices();
}

std::vector<BitchatHiddenPerson> BitchatPublicRoom::hiddenPeople() { return m_moderations->hiddenPeople(); }

// Throws directly for a retired room or a malformed fingerprint, unlike the job-based calls, which
// report through their result.
std::shared_ptr<BitchatModerationLoan> BitchatPublicRoom::borrowModeration(std::string fingerprint) {
    check();
    if (!lowerHex(fingerprint, 64)) throw ArgumentError(BitchatPeerModeration::kInvalidFingerprint);
    const std::weak_ptr<BitchatPublicRoom> weak = weak_from_this();
    // The loan loads the choices through moderation(), so that work is registered as a job and
    // close() waits for it. The weak pointer keeps an outstanding loan from holding the room.
    return m_moderations->borrow(fingerprint, [weak, fingerprint] {
        const auto self = weak.lock();
        if (!self) return SharedResult<std::shared_ptr<BitchatPeerModeration>>::failed(StateError(kRetired));
        return self->moderation(fingerprint);
    });
}

}  // namespace ulvox::bitchat

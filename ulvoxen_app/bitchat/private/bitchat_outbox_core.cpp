/*
 * Decides whether an outbox may still act, and runs its work one operation at a time. current()
 * walks a chain of checks and turns a failed one into a permanent retirement, which spreads to the
 * binding, the receipt trackers and the moderation loan. job() and exclusive() put that check
 * around asynchronous work, so a coroutine resuming after retirement ends in a StateError. The
 * constructor leaves the currency slot empty; until attach() fills it, the history store's owner
 * check answers false. ready() adds the peer's moderation access to the chain.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_core.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox::bitchat {

namespace {

constexpr const char* kForeignKeys = "Private outbox requires its original account/keys";
constexpr const char* kNotAccepted = "Original accepted private conversation unavailable";

// Upper-case digits are refused, so one key has one spelling; the text goes unchanged into the
// history lookups.
bool isFingerprint(const std::string& value) {
    if (value.size() != 64) return false;
    for (const char digit : value) {
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) return false;
    }
    return true;
}

}  // namespace

BitchatOutboxCore::BitchatOutboxCore(BitchatPrivateOutboxSetup setup)
    : mode(std::move(setup.mode)),
      onChanged(std::move(setup.changed)),
      ownerCurrent(std::move(setup.ownerCurrent)),
      cycle(std::move(setup.cycle)),
      remoteNoise(std::move(setup.remoteNoise)),
      generation(std::move(setup.generation)),
      room(std::move(setup.room)),
      voiceMedia(std::move(setup.voiceMedia)),
      imageMedia(std::move(setup.imageMedia)),
      random(std::move(setup.random)) {
    if (!random) random = [](std::size_t count) { return crypto::randomBytes(count); };
    // A null room and a room without history both end in kNoHistory, before the history is
    // dereferenced.
    BitchatHistoryStore* roomHistory = room ? room->history() : nullptr;
    if (roomHistory == nullptr) throw StateError(kNoHistory);
    historyGeneration = roomHistory->database().bitchatHistoryGeneration();
    // The databases are compared by address, so the mode and the room must share the same open
    // object. The order matters too: cycle and generation are tested before they are dereferenced.
    const bool agrees = mode.database == &roomHistory->database() && roomHistory->account() == mode.account &&
                        cycle && generation && cycle->active() == generation && generation->snapshot() &&
                        isFingerprint(remoteNoise);
    if (!agrees) throw ArgumentError(kForeignKeys);
    local = generation->snapshot();
    localNoise = hexEncode(crypto::sha256(local->noiseKey));
    // The store's owner is this outbox's currency; the outbox is not yet
    // shared, so the check goes through a slot that attach() fills.
    m_history = std::make_shared<BitchatHistoryStore>(
        mode.account,
        [slot = m_currencySlot] { return *slot && (*slot)(); }, roomHistory->database(), hexEncode(local->peerId));
    // Borrowed last, so a setup refused above leaves no loan behind.
    loan = room->borrowModeration(remoteNoise);
}

// Needs a shared owner: before one exists the weak pointer is empty and the callback would answer
// false for good. Calling the result runs current(), so a failed check also retires the outbox.
std::function<bool()> BitchatOutboxCore::currency() {
    std::weak_ptr<BitchatOutboxCore> weak = weak_from_this();
    return [weak] {
        const auto self = weak.lock();
        return self && self->current();
    };
}

void BitchatOutboxCore::attach() { *m_currencySlot = currency(); }

// Not a plain getter, since a false answer is final. If a callback inside checks() asks current()
// again, the inner call finds m_checking set and retires the outbox; the outer call then answers
// false as well, even when its remaining checks pass.
bool BitchatOutboxCore::current() {
    if (retired) return false;
    if (m_checking) {
        // A check that re-entered itself through one of its callbacks.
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
    // Reached after an exception too. Left set, the flag would make the next ordinary call look
    // like re-entry and retire the outbox.
    m_checking = false;
    if (!passes) retire();
    return passes && !retired;
}

bool BitchatOutboxCore::checks() {
    BitchatHistoryStore* roomHistory = room->history();
    if (roomHistory == nullptr) throw StateError(kNoHistory);
    if (roomHistory->database().bitchatHistoryGeneration() != historyGeneration) return false;
    if (!mode.read || !mode.read()) return false;
    if (!ownerCurrent || !ownerCurrent()) return false;
    if (retired || !room->current()) return false;
    if (!generation->current() || generation->snapshot() != local) return false;
    if (!loan || !loan->current()) return false;
    // Empty until ready() has captured it; before that the loan alone stands for moderation.
    if (moderationAccess && !moderationAccess()) return false;
    if (retired) return false;
    // The callbacks above may have replaced the room's history or moved its generation, so both
    // are read afresh instead of through the earlier pointer.
    roomHistory = room->history();
    return roomHistory != nullptr && roomHistory->database().bitchatHistoryGeneration() == historyGeneration;
}

void BitchatOutboxCore::check() {
    if (!current()) throw StateError(kRetired);
}

void BitchatOutboxCore::retire() {
    if (retired) return;
    // Latched before the others are told, so a call that comes back here returns at once.
    retired = true;
    if (binding) binding->retire();
    for (const auto& slot : slots.slots()) {
        if (slot->owner) slot->owner->retire();
    }
    if (loan) loan->retire();
}

void BitchatOutboxCore::changed() {
    if (onChanged) onChanged();
}

bool BitchatOutboxCore::imageRead() {
    try {
        return mode.images && mode.images();
    } catch (...) {
        return false;
    }
}

// A text part answers false here, so the flush asks only about file parts.
bool BitchatOutboxCore::filePolicy(const BitchatOutboxPart& part) {
    if (part.kind == BitchatStoredKind::voice) return true;
    if (part.kind == BitchatStoredKind::image) return imageRead();
    return false;
}

SharedResult<void> BitchatOutboxCore::ready() {
    if (readyMemo) return *readyMemo;
    auto self = shared_from_this();
    // Stored while the job still runs, so concurrent callers share one run. The memo keeps a
    // failed result as well.
    readyMemo = job<void>([self]() -> QCoro::Task<void> {
        auto loading = self->loan->ready();
        const auto moderation = co_await loading;
        self->check();
        if (!moderation) throw StateError(kRetired);
        // Captured before the second check, so that check already covers the peer's access and the
        // history is changed only if it passes.
        self->moderationAccess = moderation->captureAccess();
        self->check();
        std::weak_ptr<BitchatOutboxCore> weak = self;
        const BitchatHistoryPurpose purpose = [weak] {
            const auto outbox = weak.lock();
            return outbox && outbox->current() && outbox->cycle->active() == outbox->generation;
        };
        auto failing = self->m_history->failOtherPersonaOutbox(purpose);
        co_await failing;
        self->check();
    });
    return *readyMemo;
}

// The result holds only for the moment: a caller that suspends afterwards has to test the binding
// again.
std::shared_ptr<BitchatOutboxBinding> BitchatOutboxCore::accepted() {
    check();
    const auto held = binding;
    if (!held || !held->current() || !held->consent()->current() ||
        held->consent()->state() != BitchatConsentState::accepted) {
        throw StateError(kNotAccepted);
    }
    return held;
}

std::shared_ptr<BitchatOutboxBinding> BitchatOutboxCore::admitting() {
    check();
    const auto held = binding;
    if (!held || !held->admits()) throw StateError(kNotAccepted);
    return held;
}

// The returned result covers the action and its cleanup. A coalescing call that joins drops its
// own action; while only a bind runs there is nothing to join, so it fails like the others.
SharedResult<void> BitchatOutboxCore::exclusive(std::function<QCoro::Task<void>()> action, bool coalesce) {
    if (!exclusiveOperation && !bindingInProgress) {
        SharedResult<void> pending;
        // Claimed before the action starts, so code the action reaches immediately already finds
        // the slot taken.
        exclusiveOperation = pending;
        auto running = job<void>(std::move(action));
        m_tasks.start([self = shared_from_this(), pending, running] { return finishExclusive(self, pending, running); },
                      "bitchat outbox operation");
        return pending;
    }
    if (exclusiveOperation && coalesce) return *exclusiveOperation;
    return SharedResult<void>::failed(StateError(kStillOwned));
}

QCoro::Task<void> BitchatOutboxCore::finishExclusive(std::shared_ptr<BitchatOutboxCore> self,
                                                     SharedResult<void> pending, SharedResult<void> running) {
    std::exception_ptr error;
    try {
        co_await running;
    } catch (...) {
        error = std::current_exception();
    }
    // The slot is freed before the result settles, so whoever waited on it can start the next
    // exclusive operation straight away.
    if (self->exclusiveOperation && self->exclusiveOperation->sameAs(pending)) self->exclusiveOperation.reset();
    if (error) {
        pending.fail(error);
    } else {
        pending.complete();
    }
}

}  // namespace ulvox::bitchat

/*
 * Walks the queue under one binding and hands each eligible part to the route's writer through the
 * part's receipt tracker. flush() first waits for readiness and lets reconcile() align the queue
 * with the history, then calls flushEntry() per entry and decides from its step or exception
 * whether to go on. Dispatch joins the tracker's checks to the route's, and marks the attempt at
 * the moment the bytes are released. Because nearly every step can suspend, the binding, the
 * consent and the tracker are tested again after waiting.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_flush.h"

#include <exception>
#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_receipts.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

// A NULL state equals neither value and so answers false.
bool queuedOrSent(const SqlRow& row) {
    const auto state = row.get("state").optionalInteger();
    return state == storedValue(BitchatStoredState::queued) || state == storedValue(BitchatStoredState::sent);
}

// The binding's latch is read on both sides because the core's check can retire the binding on its
// way. The route's availability is not asked here.
bool live(BitchatOutboxCore& core, BitchatOutboxBinding& binding) {
    return !binding.retired() && core.current() && binding.consent()->current() && !binding.retired();
}

// The writer the tracker gets: it hands the ciphertext to the route's
// writer and, in the moment the route lets the bytes go, marks the attempt
// dispatched and schedules its recording right after the route's call.
struct Dispatch {
    std::shared_ptr<BitchatOutboxCore> core;
    std::shared_ptr<BitchatOutboxBinding> binding;
    std::shared_ptr<BitchatReceiptSlot> slot;
    std::shared_ptr<BitchatQueuedPart> entry;
    std::shared_ptr<BitchatOutboxAttempt> attempt;
    bool handedOff = false;

    void write(ByteView bytes, const std::function<bool()>& trackerLive, const std::function<bool()>& trackerBefore) {
        handedOff = false;
        const BitchatOutboxPart& part = slot->part;
        const std::function<bool()> original = [this, &trackerLive, &part] {
            if (!trackerLive()) return false;
            if (part.isFile() && !(binding->available() && core->filePolicy(part))) return false;
            // Asked a second time because the file checks call out and may have retired the
            // tracker meanwhile.
            return trackerLive();
        };
        const std::function<bool()> handoff = [this, &original, &trackerBefore, &part] {
            // One write releases its bytes at most once, even if the route's writer asks twice.
            if (handedOff) return false;
            if (!binding->current() || !original()) return false;
            // While a receipt for this very message is being applied, a new copy is held back.
            if (core->receiptMessageId == part.messageId) return false;
            if (!slot->owner || slot->owner->acknowledged() != BitchatAcknowledged::pending) return false;
            // The pending result is attached to the attempt and the slot before the tracker is
            // asked, so code reached from there can already find it. On refusal it completes with
            // false, so nobody waits on it forever.
            SharedResult<bool> recorded;
            attempt->handoff = recorded;
            slot->lastAttempt = attempt;
            if (!trackerBefore()) {
                recorded.complete(false);
                return false;
            }
            handedOff = true;
            attempt->dispatched = true;
            entry->lastAttempt = attempt;
            // flush() skips the entry while a binding with this same token is in place. A route
            // with another token makes it eligible again.
            entry->dispatchToken = binding->token();
            if (part.isFile()) {
                // Remembers how the peer treated retries at this dispatch. Clearing manualRetry
                // uses up the explicit retry, so one request pays for one dispatch.
                entry->withoutRetry = !slot->automaticRetry;
                entry->manualRetry = false;
            }
            core->start(
                [core = core, part = part, attempt = attempt, recorded]() -> QCoro::Task<void> {
                    // The route sends only after this callback has answered true, so the database
                    // work waits a turn of the event loop. The part is captured by value because
                    // the reference to it does not outlast the write.
                    co_await yieldToEventLoop();
                    try {
                        auto recording = BitchatOutboxReceipts::recordAttempt(core, part, attempt);
                        recorded.complete(co_await recording);
                    } catch (...) {
                        recorded.fail(std::current_exception());
                    }
                },
                "bitchat outbox dispatch record");
            return true;
        };
        const auto& writer = part.isFile() ? binding->route().writeFile : binding->route().writeText;
        if (!writer) throw StateError("Original Bitchat writer did not dispatch");
        writer(bytes, original, handoff);
    }
};

}  // namespace

QCoro::Task<void> BitchatOutboxFlush::reconcile(std::shared_ptr<BitchatOutboxCore> core) {
    const auto purpose = core->currency();
    // Maintenance runs first, so the rows read below already reflect it.
    auto maintaining = core->m_history->maintain(purpose);
    co_await maintaining;
    for (const auto& entry : core->queue.entries()) {
        auto reading = core->m_history->privatePart(purpose, entry->part.messageId, core->remoteNoise, true);
        const auto row = co_await reading;
        core->check();
        // An entry stays only while its row exists, matches the part and is queued or sent. A part
        // whose row has turned to failed, for example, leaves the queue here.
        if (!row || !entry->part.matches(*row) || !queuedOrSent(*row)) core->queue.removeEntry(entry);
    }
}

QCoro::Task<void> BitchatOutboxFlush::flush(std::shared_ptr<BitchatOutboxCore> core) {
    const auto readying = core->ready();
    co_await readying;
    auto reconciling = reconcile(core);
    co_await std::move(reconciling);
    // The whole pass keeps to this binding. If another replaces it meanwhile, the pass does not
    // switch over.
    const auto binding = core->binding;
    if (!binding || !binding->current() || !binding->consent()->current() ||
        binding->consent()->state() != BitchatConsentState::accepted) {
        // Not an error: the entries stay queued for a later flush under an accepted binding.
        co_return;
    }
    for (const auto& entry : core->queue.entries()) {
        if (!binding->available()) co_return;
        const BitchatOutboxPart& part = entry->part;
        if (part.isFile() && (!binding->available() || !core->filePolicy(part))) continue;
        // A null token means the entry was not dispatched yet or that an explicit retry cleared
        // it; both let it through.
        if (entry->dispatchToken && entry->dispatchToken == binding->token()) continue;
        // Carries the attempt out of flushEntry() even when that throws and its return value is
        // lost. The error path below needs it to tell whether the bytes had left.
        auto made = std::make_shared<std::shared_ptr<BitchatOutboxAttempt>>();
        std::exception_ptr error;
        Step step = Step::next;
        try {
            auto flushing = flushEntry(core, binding, entry, made);
            step = co_await std::move(flushing);
        } catch (...) {
            error = std::current_exception();
        }
        if (step == Step::end) co_return;
        if (!error) continue;
        const auto slot = core->slots.find(part.messageId);
        // A failure is announced when the bytes left, when no slot exists, or when the tracker
        // still waits for an acknowledgement. With an acknowledged part that was not dispatched in
        // this pass, the failure changes nothing to show.
        const bool notice = (*made && (*made)->dispatched) || !slot ||
                            (slot->owner && slot->owner->acknowledged() == BitchatAcknowledged::pending);
        if (!notice) continue;
        core->changed();
        // The change callback runs foreign code that may retire the outbox or the binding, so both
        // are tested before the next entry.
        if (!(core->current() && live(*core, *binding))) co_return;
    }
}

QCoro::Task<BitchatOutboxFlush::Step> BitchatOutboxFlush::flushEntry(
    std::shared_ptr<BitchatOutboxCore> core, std::shared_ptr<BitchatOutboxBinding> binding,
    std::shared_ptr<BitchatQueuedPart> entry, std::shared_ptr<std::shared_ptr<BitchatOutboxAttempt>> made) {
    const BitchatOutboxPart part = entry->part;
    // An earlier dispatch is recorded first, so the row read below, and the attempt count taken
    // from it, already include it.
    if (entry->lastAttempt && !entry->lastAttempt->recorded) {
        auto recording = BitchatOutboxReceipts::recordAttempt(core, part, entry->lastAttempt);
        co_await recording;
    }
    std::weak_ptr<BitchatOutboxBinding> weakBinding = binding;
    const std::function<bool()> bindingCurrent = [weakBinding] {
        const auto held = weakBinding.lock();
        return held && held->current();
    };
    auto reading = core->m_history->privatePart(bindingCurrent, part.messageId, core->remoteNoise, true);
    const auto row = co_await reading;
    if (!row || !part.matches(*row) || !queuedOrSent(*row)) co_return Step::next;
    auto slotting = BitchatOutboxReceipts::slot(core, part, binding);
    const auto slot = co_await std::move(slotting);
    // Keeps a file from going twice to a peer that does not retry. Dispatched once with
    // withoutRetry set, it stays put even under a new binding until retry() sets manualRetry,
    // which opens this gate for one more dispatch.
    if (part.isFile() && entry->lastAttempt && entry->lastAttempt->dispatched && !entry->manualRetry &&
        (entry->withoutRetry || !slot->automaticRetry)) {
        co_return Step::next;
    }
    if (part.isFile()) {
        // The limit belongs to the current link, so it is read for each dispatch. A part that does
        // not fit fails here, before an attempt is made.
        auto sizing = binding->route().readFrameBytes();
        const std::int64_t frameBytes = co_await std::move(sizing);
        part.requireBudget(frameBytes);
    }
    if (!live(*core, *binding)) co_return Step::end;
    if (part.isFile() && !core->filePolicy(part)) co_return Step::end;
    // Asked after the other refusals, so a part that would not go anyway does not reach the
    // message budget. A refusal ends the pass, because the budget is the peer's and the next part
    // would meet the same one.
    if (!binding->route().allowMessage || !binding->route().allowMessage() || !live(*core, *binding)) {
        co_return Step::end;
    }
    auto attempt = std::make_shared<BitchatOutboxAttempt>();
    attempt->attempts = row->get("attempts").optionalInteger().value_or(0);
    *made = attempt;
    auto dispatch = std::make_shared<Dispatch>(Dispatch{core, binding, slot, entry, attempt, false});
    const BitchatOutgoingPart::Writer writer = [dispatch](ByteView bytes, const std::function<bool()>& trackerLive,
                                                          const std::function<bool()>& before) {
        dispatch->write(bytes, trackerLive, before);
    };
    std::exception_ptr failure;
    if (part.isFile()) {
        // Kept for comparison only until the file is read. Reading suspends, and the slot's
        // tracker may be replaced meanwhile; the test below prevents a call through a stale
        // pointer.
        BitchatOutgoingPart* owner = slot->owner.get();
        const std::function<bool()> guard = [bindingCurrent, slot] {
            return bindingCurrent() && slot->owner && slot->owner->current();
        };
        auto readingFile = BitchatOutboxReceipts::readQueuedFile(core, part, guard);
        const BitchatFilePacket packet = co_await std::move(readingFile);
        if (slot->owner.get() != owner) throw StateError(BitchatOutboxCore::kRetired);
        try {
            owner->dispatchFile(packet, writer);
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        try {
            slot->owner->dispatch(writer);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // A failure of the writer is held back until here: if the bytes had already been released,
    // their recording must finish first. The first failure is the one reported.
    if (dispatch->handedOff && attempt->handoff) {
        try {
            const SharedResult<bool> handoff = *attempt->handoff;
            co_await handoff;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    if (part.isFile()) {
        const auto trackerCurrent = [slot] { return slot->owner && slot->owner->current(); };
        // For a peer without automatic retry nothing further is due after the dispatch, so the
        // history row is completed and the entry dropped. If the binding or tracker ended during
        // the write, the entry stays and reconcile() later goes by the stored row.
        if (attempt->dispatched && !slot->automaticRetry && live(*core, *binding) && trackerCurrent()) {
            const std::function<bool()> guard = [bindingCurrent, trackerCurrent] {
                return bindingCurrent() && trackerCurrent();
            };
            auto completing = BitchatMediaHistory::completeFileWithoutRetry(*core->m_history, guard, part.messageId,
                                                                            part.kind, core->remoteNoise);
            co_await completing;
            if (live(*core, *binding) && trackerCurrent()) {
                core->queue.removeEntry(entry);
                core->changed();
            }
        }
    }
    co_return Step::next;
}

}  // namespace ulvox::bitchat

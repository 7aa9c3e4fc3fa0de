/*
 * Pairs queued parts with outgoing trackers, counts their dispatches in the history and applies
 * the peer's receipts. A receipt enters through receiveReceipt, which hands applyReceipt to the
 * core as a job; that finds the slot, lets prepareCommit write the stored row, and then shows the
 * event to the tracker. The tracker's commit callback, built in slot, writes nothing itself: it
 * reports the answer left in the slot's committed field. The receipt marks on the core last for
 * one application. Bindings and permissions are asked again after waits, because they can lapse
 * while a coroutine is suspended.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_receipts.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

// A permission that stays false once it answered false or threw.
std::function<bool()> latched(std::function<bool()> permission) {
    // The state is shared, so copies of the returned function close together: a refusal seen
    // during the history write also holds for the tracker's commit. An empty permission counts as
    // a refusal, and once closed the original is not called again.
    auto state = std::make_shared<std::pair<std::function<bool()>, bool>>(std::move(permission), true);
    return [state] {
        if (!state->second) return false;
        bool answer = false;
        try {
            answer = state->first && state->first();
        } catch (...) {
            answer = false;
        }
        if (!answer) state->second = false;
        return answer;
    };
}

// Clears the receipt marks however the application ends.
struct ReceiptMarks {
    // Held strongly, so the core is still alive when the destructor resets its marks.
    std::shared_ptr<BitchatOutboxCore> core;
    ~ReceiptMarks() {
        core->receiptPermission = nullptr;
        core->receiptMessageId.reset();
        core->receiving = false;
    }
};

}  // namespace

QCoro::Task<BitchatFilePacket> BitchatOutboxReceipts::readQueuedFile(std::shared_ptr<BitchatOutboxCore> core,
                                                                     BitchatOutboxPart part,
                                                                     std::function<bool()> guard) {
    const auto key = BitchatMediaKey::forPrivate(part.messageId, core->remoteNoise, true, core->persona());
    std::string fileName;
    std::string digest;
    Bytes bytes;
    // Tells a missing file from an empty one. Without it, a miss would leave empty strings and
    // zero bytes, which would match a part whose digest and name are empty and whose length is 0.
    bool found = false;
    if (part.kind == BitchatStoredKind::voice) {
        auto reading = BitchatMediaHistory::readVoice(*core->m_history, key, guard);
        const auto stored = co_await reading;
        if (!guard()) throw StateError(kFileReadRetired);
        if (stored) {
            found = true;
            fileName = stored->fileName;
            digest = stored->digest;
            bytes.assign(stored->clip.bytes().begin(), stored->clip.bytes().end());
        }
    } else if (part.kind == BitchatStoredKind::image) {
        auto reading = BitchatImageHistory::readImage(*core->m_history, key, guard);
        const auto stored = co_await reading;
        if (!guard()) throw StateError(kFileReadRetired);
        if (stored) {
            found = true;
            fileName = stored->fileName;
            digest = stored->digest;
            bytes.assign(stored->clip.bytes().begin(), stored->clip.bytes().end());
        }
    } else {
        throw BitchatHistoryConflict();
    }
    if (!found || digest != part.digest || fileName != part.fileName ||
        static_cast<std::int64_t>(bytes.size()) != part.byteLength) {
        throw BitchatHistoryConflict();
    }
    co_return BitchatFilePacket::local(bytes, fileName, part.mimeType());
}

QCoro::Task<std::shared_ptr<BitchatReceiptSlot>> BitchatOutboxReceipts::slot(
    std::shared_ptr<BitchatOutboxCore> core, BitchatOutboxPart part, std::shared_ptr<BitchatOutboxBinding> binding) {
    if (auto existing = core->slots.find(part.messageId)) {
        if (existing->part.kind == part.kind && existing->owner && existing->owner->current() &&
            existing->binding == binding) {
            co_return existing;
        }
        // The stale slot goes before the limit is looked at, so remaking a part's slot costs no
        // other part its place: with 100 held, removal leaves 99 and full() is false.
        if (existing->owner) {
            existing->owner->retire();
            existing->owner->close();
        }
        core->slots.removeSlot(existing);
    }
    if (core->slots.full()) {
        const auto evicted = core->slots.evictionCandidate();
        if (!evicted) throw BitchatOutboxFull();
        // Once a slot is evicted, a later receipt for its message finds nothing and applyReceipt
        // answers false.
        if (evicted->owner) {
            evicted->owner->retire();
            evicted->owner->close();
        }
        core->slots.removeSlot(evicted);
    }
    core->check();
    auto made = std::make_shared<BitchatReceiptSlot>();
    made->part = part;
    made->binding = binding;
    // The tracker commits what the receipt's application already stored;
    // see applyReceipt.
    std::weak_ptr<BitchatReceiptSlot> weakSlot = made;
    // Both captures are weak because the slot owns the tracker and the tracker is given this
    // callback. A strong capture could make the slot keep itself alive.
    std::weak_ptr<BitchatOutboxCore> weakCore = core;
    BitchatOutgoingPart::ReceiptCommit commit = [weakSlot, weakCore](bool,
                                                                     const std::function<bool()>& canCommit) {
        const auto held = weakSlot.lock();
        const auto outbox = weakCore.lock();
        // Outside an application there is no receipt permission and no stored answer, so the
        // commit refuses. The unnamed bool is ignored because the row has already been written by
        // then.
        if (!held || !outbox || !outbox->receiptPermission || !held->committed) return false;
        const auto permission = outbox->receiptPermission;
        // The binding is asked on both sides of the two callbacks, since either may run code that
        // retires it. The history's answer comes last: a false there makes the commit false even
        // when all permissions hold.
        return held->binding->current() && canCommit() && permission() && held->binding->current() &&
               *held->committed;
    };
    std::weak_ptr<BitchatOutboxBinding> weakBinding = binding;
    const auto bindingCurrent = [weakBinding] {
        const auto held = weakBinding.lock();
        return held && held->current();
    };
    if (!part.isFile()) {
        made->owner = BitchatOutgoingPart::text(commit, binding->consent()->captureOutgoing(), part.body,
                                                bindingCurrent, part.messageId);
    } else {
        const auto policy = [weakCore, part] {
            const auto outbox = weakCore.lock();
            return outbox && outbox->filePolicy(part);
        };
        const std::function<bool()> guard = [bindingCurrent, policy] { return bindingCurrent() && policy(); };
        auto reading = readQueuedFile(core, part, guard);
        const BitchatFilePacket packet = co_await std::move(reading);
        const std::function<bool()> originalFile = [bindingCurrent, policy] {
            return bindingCurrent() && policy() && bindingCurrent();
        };
        made->owner = part.kind == BitchatStoredKind::voice
                          ? BitchatOutgoingPart::voice(commit, binding->consent()->captureOutgoing(), originalFile,
                                                       packet)
                          : BitchatOutgoingPart::image(commit, binding->consent()->captureOutgoing(), originalFile,
                                                       packet);
        // The text tracker is given the part's id, but the file trackers are built without it.
        // Their own id must therefore be compared with the queued one, or receipts would be
        // matched to the wrong message.
        if (made->owner->messageId() != part.messageId) {
            made->owner->close();
            throw BitchatHistoryConflict();
        }
        made->automaticRetry = made->owner->supportsAutomaticRetry();
    }
    // Entered only when the tracker is complete, so a failed file read or id check leaves no
    // half-made slot. A slot replaced or evicted on the way stays gone even then.
    core->slots.put(made);
    co_return made;
}

SharedResult<bool> BitchatOutboxReceipts::recordAttempt(const std::shared_ptr<BitchatOutboxCore>& core,
                                                        const BitchatOutboxPart& part,
                                                        const std::shared_ptr<BitchatOutboxAttempt>& attempt) {
    if (attempt->recorded) return SharedResult<bool>::completed(true);
    if (attempt->recording) return *attempt->recording;
    // Order matters here: a finished recording answers true and a running one is shared before the
    // dispatch itself is required.
    if (!attempt->dispatched) return SharedResult<bool>::failed(StateError(kNothingToRecord));
    auto recording = SharedResult<bool>::fromTask(recordAttemptWork(core, part, attempt));
    // The task starts running when it is created and may end without suspending. Then there is
    // nothing to share, and the result goes straight back. A failure is not kept either, so the
    // next call can try again.
    if (recording.isFinished()) return recording;
    // Stored before the watcher starts, so that the watcher finds it to clear even if the
    // recording ends at once.
    attempt->recording = recording;
    core->start(
        [attempt, recording]() -> QCoro::Task<void> {
            try {
                co_await recording;
            } catch (...) {
                // The callers of the recording see its failure.
            }
            // Clears only its own recording, so that a newer one is left in place. After a failure
            // this opens the way for another try; after a success the recorded flag answers
            // instead.
            if (attempt->recording && attempt->recording->sameAs(recording)) attempt->recording.reset();
        },
        "bitchat outbox recording");
    return recording;
}

QCoro::Task<bool> BitchatOutboxReceipts::recordAttemptWork(std::shared_ptr<BitchatOutboxCore> core,
                                                           BitchatOutboxPart part,
                                                           std::shared_ptr<BitchatOutboxAttempt> attempt) {
    const auto purpose = core->currency();
    auto reading = core->m_history->privatePart(purpose, part.messageId, core->remoteNoise, true);
    const auto row = co_await reading;
    if (!row || !part.matches(*row)) throw BitchatHistoryConflict();
    const auto attempts = row->get("attempts").optionalInteger().value_or(-1);
    // The count makes the recording repeatable. For an attempt made at count 2, a row at 2 is
    // counted now; a row at 3 already includes this dispatch and is only marked as recorded; a row
    // at 4, or one without a count (-1), belongs to another course of events and is a conflict.
    if (attempts == attempt->attempts) {
        auto recording = core->m_history->dispatched(purpose, part.messageId, part.kind, core->remoteNoise);
        const bool counted = co_await recording;
        if (!counted) throw StateError(kNotRecorded);
    } else if (attempts != attempt->attempts + 1) {
        throw BitchatHistoryConflict();
    }
    core->check();
    attempt->recorded = true;
    co_return true;
}

SharedResult<bool> BitchatOutboxReceipts::receiveReceipt(const std::shared_ptr<BitchatOutboxCore>& core,
                                                         BitchatChannelEvent event,
                                                         std::function<bool()> permission) {
    if (core->receiving || core->retired) return SharedResult<bool>::completed(false);
    std::function<QCoro::Task<bool>()> action = [core, event = std::move(event),
                                                 permission = std::move(permission)]() -> QCoro::Task<bool> {
        core->receiving = true;
        // Lives in the job's coroutine until the application returns or throws, so the receiving
        // flag cannot stay set after a failure and block later receipts.
        const ReceiptMarks marks{core};
        auto applying = applyReceipt(core, event, permission);
        co_return co_await std::move(applying);
    };
    return core->job<bool>(std::move(action));
}

QCoro::Task<bool> BitchatOutboxReceipts::applyReceipt(std::shared_ptr<BitchatOutboxCore> core,
                                                      BitchatChannelEvent event, std::function<bool()> permission) {
    if (!event.receipt) co_return false;
    const auto slot = core->slots.find(event.receipt->messageId());
    if (!slot || !slot->owner || !slot->binding->current() ||
        event.channel.lock() != slot->binding->consent()->channel()) {
        co_return false;
    }
    bool allowed = false;
    try {
        allowed = permission && permission();
    } catch (...) {
        allowed = false;
    }
    if (!allowed) co_return false;
    // Asked once directly above, then latched for the rest: prepareCommit and the tracker's commit
    // both use this one through the core.
    core->receiptPermission = latched(std::move(permission));
    core->receiptMessageId = slot->part.messageId;
    const bool read = event.receipt->kind() == BitchatReceiptKind::read;
    // The tracker is synchronous while the history is not: the row is
    // committed first, and only for a receipt the tracker will take (its
    // own id, dispatched, not yet acknowledged that far).
    const auto acknowledged = slot->owner->acknowledged();
    // A read receipt is wanted after pending or delivered, a delivered one only while pending. So
    // delivered then read applies twice, while a repeated read or a delivered after a read stops
    // here without touching the history.
    const bool wanted = read ? acknowledged != BitchatAcknowledged::read : acknowledged == BitchatAcknowledged::pending;
    if (!slot->owner->dispatched() || !wanted || !event.current()) co_return false;
    auto preparing = prepareCommit(core, slot, read);
    const bool committed = co_await std::move(preparing);
    // Must be set before receive, whose commit callback reads it, and is reset on both ways out so
    // that the answer cannot serve a later receipt.
    slot->committed = committed;
    bool accepted = false;
    try {
        accepted = slot->owner && slot->owner->receive(event);
    } catch (...) {
        slot->committed.reset();
        throw;
    }
    slot->committed.reset();
    if (accepted && slot->binding->current()) {
        // Only the queue entry goes. The slot stays, so that a read receipt following the
        // delivered one still finds its tracker.
        core->queue.remove(slot->part.messageId);
        core->changed();
    }
    co_return accepted;
}

QCoro::Task<bool> BitchatOutboxReceipts::prepareCommit(std::shared_ptr<BitchatOutboxCore> core,
                                                       std::shared_ptr<BitchatReceiptSlot> slot, bool read) {
    const auto attempt = slot->lastAttempt;
    if (!attempt || !attempt->handoff) co_return false;
    const auto binding = slot->binding;
    // Also handed to the history below, so the write depends on the same conditions. The
    // permission is read from the core at each call: once the marks are cleared, this answers
    // false.
    const std::function<bool()> holds = [core, slot, binding] {
        const auto permission = core->receiptPermission;
        return binding->current() && slot->owner && slot->owner->current() && permission && permission() &&
               binding->current();
    };
    if (!holds()) co_return false;
    if (!attempt->recorded) {
        // A flag carries the failure out of the handler, because co_await is not allowed inside a
        // catch block.
        bool failed = false;
        try {
            const SharedResult<bool> handoff = *attempt->handoff;
            const bool recorded = co_await handoff;
            if (!recorded) co_return false;
        } catch (...) {
            failed = true;
        }
        if (failed) {
            // The recording after the handoff failed: try it once more for
            // a part that really went out.
            if (!holds() || !attempt->dispatched) co_return false;
            auto again = recordAttempt(core, slot->part, attempt);
            const bool recorded = co_await again;
            if (!recorded) co_return false;
        }
    }
    // The wait for the recording may have been long, so everything is asked again before the row
    // is changed.
    if (!holds()) co_return false;
    auto applying = core->m_history->receipt(holds, slot->part.messageId, slot->part.kind, core->remoteNoise, read);
    co_return co_await applying;
}

}  // namespace ulvox::bitchat

/*
 * Steers one shared BitchatOutboxCore: most calls here only pass the core to the flush, text,
 * media or receipt helpers. Sends, retries, cancels and flushes go through core->exclusive(),
 * while bind() and close() first publish a pending result in the core and then finish in a
 * coroutine. A new route takes effect only after the old binding is retired, a running operation
 * has ended and the consent has matched twice. Lambdas and coroutines hold the core, not the
 * outbox, so they can outlive this object.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"

#include <exception>
#include <utility>

#include "ulvoxen_app/bitchat/private/bitchat_outbox_flush.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_media_admission.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_receipts.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_text_admission.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"

namespace ulvox::bitchat {

std::shared_ptr<BitchatPrivateOutbox> BitchatPrivateOutbox::create(BitchatPrivateOutboxSetup setup) {
    auto core = std::make_shared<BitchatOutboxCore>(std::move(setup));
    core->attach();
    return std::shared_ptr<BitchatPrivateOutbox>(new BitchatPrivateOutbox(std::move(core)));
}

BitchatPrivateOutbox::~BitchatPrivateOutbox() {
    // Work still running keeps the core; it ends at its next check.
    m_core->retire();
}

// Throws ArgumentError for a null consent, one for another account or noise pair, one whose
// snapshot differs from core.local, or one no longer current. The null test must stay first, as
// the rest dereferences the pointer. The core is checked again at the end in case it changed while
// the consent was asked.
void BitchatPrivateOutbox::validateConsent(BitchatOutboxCore& core,
                                           const std::shared_ptr<BitchatPrivateConsent>& consent) {
    core.check();
    const bool matches = consent && consent->pair().account == core.mode.owner &&
                         consent->pair().localNoise == core.localNoise &&
                         consent->pair().remoteNoise == core.remoteNoise && consent->snapshot() == core.local &&
                         consent->current();
    if (!matches) throw ArgumentError(kBindingMismatch);
    core.check();
}

// Works in two halves: this one refuses a second bind, a retired core or a wrong consent and takes
// the old binding out of use before returning; finishBind() waits and installs the new one. A
// consent refused here leaves the old binding untouched, but a failure in finishBind() leaves the
// core unbound until another bind succeeds.
SharedResult<void> BitchatPrivateOutbox::bind(BitchatOutboxRoute route) {
    auto& core = *m_core;
    if (core.bindingInProgress || core.retired) return SharedResult<void>::failed(StateError(kBindingOwned));
    SharedResult<void> pending;
    // Set before the consent check, so a nested bind() made from that check fails with
    // kBindingOwned.
    core.bindingInProgress = pending;
    try {
        validateConsent(core, route.consent);
    } catch (...) {
        core.bindingInProgress.reset();
        pending.fail(std::current_exception());
        return pending;
    }
    if (core.binding) {
        core.binding->retire();
        core.binding.reset();
    }
    // No receipt is taken under the old binding from now on.
    auto retiredSlots = core.slots.slots();
    // This same list goes to finishBind(), which closes and removes exactly these slots; one added
    // in the meantime is left alone. A slot may have no owner.
    for (const auto& slot : retiredSlots) {
        if (slot->owner) slot->owner->retire();
    }
    core.start([core = m_core, route = std::move(route), retiredSlots = std::move(retiredSlots),
                pending]() mutable { return finishBind(core, std::move(route), std::move(retiredSlots), pending); },
               "bitchat outbox bind");
    return pending;
}

// Parameters are taken by value so that the coroutine frame keeps its own core, route and slots
// across the waits. An error is held back until the in-progress mark is cleared, so both outcomes
// share that step.
QCoro::Task<void> BitchatPrivateOutbox::finishBind(std::shared_ptr<BitchatOutboxCore> core, BitchatOutboxRoute route,
                                                   std::vector<std::shared_ptr<BitchatReceiptSlot>> retiredSlots,
                                                   SharedResult<void> pending) {
    std::exception_ptr error;
    try {
        if (core->exclusiveOperation) {
            // A copy, since the core may reset or replace exclusiveOperation during the wait.
            const SharedResult<void> running = *core->exclusiveOperation;
            try {
                co_await running;
            } catch (...) {
                // The operation's own caller sees its failure.
            }
        }
        for (const auto& slot : retiredSlots) {
            if (slot->owner) slot->owner->close();
            core->slots.removeSlot(slot);
        }
        const auto readying = core->ready();
        co_await readying;
        core->check();
        // The consent may have changed during the waits above, so it is asked again. No co_await
        // lies between this check and the new binding, so no other event loop work can slip in.
        validateConsent(*core, route.consent);
        core->binding = std::make_shared<BitchatOutboxBinding>(core->currency(), std::move(route));
    } catch (...) {
        error = std::current_exception();
    }
    // Only this bind's own mark is removed, and before the result settles, so that a caller
    // resumed by it can bind again at once.
    if (core->bindingInProgress && core->bindingInProgress->sameAs(pending)) core->bindingInProgress.reset();
    if (error) {
        pending.fail(error);
    } else {
        pending.complete();
    }
}

namespace {

QCoro::Task<void> endOf(SharedResult<void> running) {
    try {
        co_await running;
    } catch (...) {
        // Its caller hears how it ended; a waiter only waits.
    }
}

}  // namespace

// Follows one piece of work, chosen at the call: with both an operation and a bind pending it
// waits for the operation, and with neither it is already complete. Work started later is not
// covered.
SharedResult<void> BitchatPrivateOutbox::idle() const {
    const auto& running = m_core->exclusiveOperation ? m_core->exclusiveOperation : m_core->bindingInProgress;
    if (!running) return SharedResult<void>::completed();
    return SharedResult<void>::fromTask(endOf(*running));
}

SharedResult<void> BitchatPrivateOutbox::flush() {
    const auto core = m_core;
    return core->exclusive([core] { return BitchatOutboxFlush::flush(core); }, true);
}

SharedResult<void> BitchatPrivateOutbox::send(BitchatTextPlan plan, std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    // The lambda only describes the work: the helper is called when exclusive() invokes it, so the
    // plan and the action are captured by value to last until then.
    return core->exclusive([core, plan = std::move(plan), action = std::move(action)] {
        return BitchatOutboxTextAdmission::send(core, plan, action);
    });
}

SharedResult<void> BitchatPrivateOutbox::retry(std::string messageId, std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive([core, messageId = std::move(messageId), action = std::move(action)] {
        return BitchatOutboxTextAdmission::retry(core, messageId, action);
    });
}

SharedResult<void> BitchatPrivateOutbox::retryAdmission(std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive(
        [core, action = std::move(action)] { return BitchatOutboxTextAdmission::retryAdmission(core, action); });
}

SharedResult<void> BitchatPrivateOutbox::cancelDraft(std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive(
        [core, action = std::move(action)] { return BitchatOutboxTextAdmission::cancelDraft(core, action); });
}

// Images and voice notes share the same media helpers; the BitchatStoredKind passed along tells
// them apart.
std::function<bool()> BitchatPrivateOutbox::captureImagePurpose() {
    return BitchatOutboxMediaAdmission::capturePurpose(m_core, BitchatStoredKind::image);
}

std::function<bool()> BitchatPrivateOutbox::captureVoicePurpose() {
    return BitchatOutboxMediaAdmission::capturePurpose(m_core, BitchatStoredKind::voice);
}

SharedResult<std::int64_t> BitchatPrivateOutbox::readImageFrameBytes() {
    return BitchatOutboxMediaAdmission::readFrameBytes(m_core, BitchatStoredKind::image);
}

SharedResult<std::int64_t> BitchatPrivateOutbox::readVoiceFrameBytes() {
    return BitchatOutboxMediaAdmission::readFrameBytes(m_core, BitchatStoredKind::voice);
}

// Unlike sendImage(), this calls the helper directly and takes no exclusive turn here.
SharedResult<void> BitchatPrivateOutbox::admitImage(std::shared_ptr<PreparedBitchatImage> image,
                                                    std::shared_ptr<SocialProfileAction> action) {
    return BitchatOutboxMediaAdmission::admitImage(m_core, std::move(image), std::move(action));
}

SharedResult<void> BitchatPrivateOutbox::sendImage(std::shared_ptr<PreparedBitchatImage> image,
                                                   std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    // Converted to the common file type so that images and voice notes use the same send(), which
    // gets no separate kind, unlike the retry and cancel calls.
    std::shared_ptr<PreparedBitchatFile> file = std::move(image);
    return core->exclusive([core, file, action = std::move(action)] {
        return BitchatOutboxMediaAdmission::send(core, file, action);
    });
}

SharedResult<void> BitchatPrivateOutbox::sendVoice(std::shared_ptr<PreparedBitchatVoice> voice,
                                                   std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    std::shared_ptr<PreparedBitchatFile> file = std::move(voice);
    return core->exclusive([core, file, action = std::move(action)] {
        return BitchatOutboxMediaAdmission::send(core, file, action);
    });
}

SharedResult<void> BitchatPrivateOutbox::retryImage(std::string messageId,
                                                    std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive([core, messageId = std::move(messageId), action = std::move(action)] {
        return BitchatOutboxMediaAdmission::retry(core, messageId, action, BitchatStoredKind::image);
    });
}

SharedResult<void> BitchatPrivateOutbox::retryVoice(std::string messageId,
                                                    std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive([core, messageId = std::move(messageId), action = std::move(action)] {
        return BitchatOutboxMediaAdmission::retry(core, messageId, action, BitchatStoredKind::voice);
    });
}

SharedResult<void> BitchatPrivateOutbox::retryImageAdmission(std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive([core, action = std::move(action)] {
        return BitchatOutboxMediaAdmission::retryAdmission(core, action, BitchatStoredKind::image);
    });
}

SharedResult<void> BitchatPrivateOutbox::retryVoiceAdmission(std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive([core, action = std::move(action)] {
        return BitchatOutboxMediaAdmission::retryAdmission(core, action, BitchatStoredKind::voice);
    });
}

SharedResult<void> BitchatPrivateOutbox::cancelImageDraft(std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive([core, action = std::move(action)] {
        return BitchatOutboxMediaAdmission::cancelDraft(core, action, BitchatStoredKind::image);
    });
}

SharedResult<void> BitchatPrivateOutbox::cancelVoiceDraft(std::shared_ptr<SocialProfileAction> action) {
    const auto core = m_core;
    return core->exclusive([core, action = std::move(action)] {
        return BitchatOutboxMediaAdmission::cancelDraft(core, action, BitchatStoredKind::voice);
    });
}

// Empties the queue and retires the slot owners, but leaves the slots listed and the binding in
// place; finishBind() or finishClose() removes the slots.
void BitchatPrivateOutbox::revokeQueued() {
    m_core->queue.clear();
    for (const auto& slot : m_core->slots.slots()) {
        if (slot->owner) slot->owner->retire();
    }
}

SharedResult<bool> BitchatPrivateOutbox::receiveReceipt(BitchatChannelEvent event,
                                                        std::function<bool()> permission) {
    return BitchatOutboxReceipts::receiveReceipt(m_core, std::move(event), std::move(permission));
}

// The second current() catches a core that stopped being current during imageRead().
bool BitchatPrivateOutbox::canUseImages() { return m_core->current() && m_core->imageRead() && m_core->current(); }

// Later calls get the first call's result, even if that close failed. The memo is set before
// retire(), so a close() reached from there joins this one instead of starting a second.
SharedResult<void> BitchatPrivateOutbox::close() {
    auto& core = *m_core;
    if (core.closeMemo) return *core.closeMemo;
    SharedResult<void> pending;
    core.closeMemo = pending;
    core.retire();
    core.start([core = m_core, pending] { return finishClose(core, pending); }, "bitchat outbox close");
    return pending;
}

// The order matters: the bind and the jobs end first, so that they no longer use the slots, the
// history or the loan when these are closed. An exception outside the bind wait skips the
// remaining steps: closed is not set and pending fails with that error.
QCoro::Task<void> BitchatPrivateOutbox::finishClose(std::shared_ptr<BitchatOutboxCore> core,
                                                    SharedResult<void> pending) {
    std::exception_ptr error;
    try {
        if (core->bindingInProgress) {
            // finishBind() resets bindingInProgress before settling its result, so the wait needs
            // its own copy.
            const SharedResult<void> binding = *core->bindingInProgress;
            try {
                co_await binding;
            } catch (...) {
                // A failed bind leaves nothing to undo.
            }
        }
        auto draining = core->jobs.close();
        co_await std::move(draining);
        for (const auto& slot : core->slots.slots()) {
            if (slot->owner) slot->owner->close();
        }
        const auto closingHistory = core->m_history->close();
        co_await closingHistory;
        const auto closingLoan = core->loan->close();
        co_await closingLoan;
        // Reached only once the history and the loan have closed without error.
        core->slots.clear();
        core->queue.clear();
        core->imageDraft.reset();
        core->closed = true;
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

/*
 * Turns a text into stored and queued parts, and handles retry and cancellation. The send method
 * makes a draft on the core and runs admit, which writes the rows, reads them back and only then
 * fills the queue; a flush follows. If admission fails the draft stays, and retryAdmission repeats
 * it with the same ids or cancelDraft withdraws its rows. New sends and part retries are refused
 * while a draft is pending. The given action must be claimed before any of these does its work.
 */
#include "ulvoxen_app/bitchat/private/bitchat_outbox_text_admission.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_flush.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {

namespace {

// Empty text counts as blank too. The cast is needed because isspace is undefined for negative
// values, which bytes of UTF-8 text can be where char is signed.
bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char letter) { return std::isspace(static_cast<unsigned char>(letter)); });
}

std::int64_t integerOf(const SqlRow& row, const char* column) {
    return row.get(column).optionalInteger().value_or(-1);
}

}  // namespace

QCoro::Task<void> BitchatOutboxTextAdmission::send(std::shared_ptr<BitchatOutboxCore> core, BitchatTextPlan plan,
                                                   std::shared_ptr<SocialProfileAction> action) {
    const auto readying = core->ready();
    co_await readying;
    // The draft is checked first, so a send refused for a pending draft does not use up the
    // action's claim.
    if (core->anyDraft() || !action || !action->claim()) throw StateError(kResolveDraft);
    (void)core->admitting();
    if (blank(plan.text()) || plan.limit() != BitchatTextPlan::kPrivateLimit || plan.parts().empty() ||
        plan.parts().size() > kMaxParts) {
        throw BitchatOutboxFull();
    }
    auto ticket = core->cycle->preparePrivateOutgoing();
    if (!ticket || core->cycle->active() != core->generation) throw StateError(kPersonaUnavailable);
    auto draft = std::make_shared<BitchatPrivateDraft>();
    for (const auto& part : plan.parts()) {
        // Ids are drawn once, here. A repeated admission reuses the draft and so addresses the
        // same rows instead of adding the text a second time.
        draft->parts.push_back(BitchatStoredPart{base64UrlEncode(core->random(kIdBytes)), part.text});
    }
    draft->text = plan.text();
    draft->ticket = std::move(ticket);
    // Must be in place before admit runs, whose condition requires the core to hold this very
    // draft.
    core->textDraft = draft;
    core->changed();
    auto admitting = admit(core, draft, action);
    co_await std::move(admitting);
    auto flushing = BitchatOutboxFlush::flush(core);
    co_await std::move(flushing);
}

QCoro::Task<void> BitchatOutboxTextAdmission::admit(std::shared_ptr<BitchatOutboxCore> core,
                                                    std::shared_ptr<const BitchatPrivateDraft> draft,
                                                    std::shared_ptr<SocialProfileAction> action) {
    const auto binding = core->admitting();
    // Bound, the decision must stay the one the admission began under; away
    // from the peer, the acceptance the binding retired with stands until a
    // new binding replaces it.
    const std::function<bool()> accepted =
        binding->current() ? binding->consent()->captureAccepted() : std::function<bool()>();
    std::weak_ptr<BitchatOutboxCore> weak = core;
    const BitchatHistoryPurpose admissible = [weak, draft, binding, accepted, action] {
        const auto outbox = weak.lock();
        // If the binding was not current at the start, accepted is empty, so a binding that became
        // current meanwhile would not pass on a decision that was never captured.
        const bool consents = binding->current() ? accepted && accepted() : binding->admits();
        return outbox && outbox->current() && outbox->textDraft == draft && consents && action->current() &&
               outbox->current();
    };
    try {
        auto reconciling = BitchatOutboxFlush::reconcile(core);
        co_await std::move(reconciling);
        if (!admissible()) throw StateError(kAdmissionRetired);
        auto enqueueing = core->m_history->enqueueParts(admissible, core->remoteNoise, draft->parts);
        co_await enqueueing;
        for (const auto& part : draft->parts) {
            // Each row must be back as written: same body, text type, queued, 0 attempts. A row
            // already counted once is a conflict, since queueing it as new would not fit the
            // history.
            auto reading = core->m_history->privatePart(admissible, part.messageId, core->remoteNoise, true);
            const auto row = co_await reading;
            if (!row || row->get("body").optionalText() != part.body ||
                integerOf(*row, "message_type") != storedValue(BitchatStoredKind::text) ||
                integerOf(*row, "attempts") != 0 || integerOf(*row, "state") != storedValue(BitchatStoredState::queued)) {
                throw BitchatHistoryConflict();
            }
        }
        // From here to the end of the block nothing suspends, so the ticket, the queue and the
        // draft change in one stretch. The ticket comes first: if it is refused, no part has been
        // queued.
        if (!admissible()) throw StateError(kAdmissionRetired);
        if (!core->cycle->committedPrivateOutgoing(draft->ticket)) throw StateError(kTicketRetired);
        for (const auto& part : draft->parts) {
            auto entry = std::make_shared<BitchatQueuedPart>();
            entry->part = BitchatOutboxPart::text(part);
            core->queue.put(std::move(entry));
        }
        core->textDraft.reset();
        core->admissionMark = std::make_shared<int>(0);
        core->changed();
    } catch (...) {
        // The draft is kept on failure, so that it can be admitted again or cancelled.
        core->changed();
        throw;
    }
}

QCoro::Task<void> BitchatOutboxTextAdmission::retry(std::shared_ptr<BitchatOutboxCore> core, std::string messageId,
                                                    std::shared_ptr<SocialProfileAction> action) {
    const auto readying = core->ready();
    co_await readying;
    if (core->anyDraft()) throw StateError(kResolveDraft);
    if (!action || !action->claim()) throw StateError(kRetryGesture);
    const auto binding = core->accepted();
    const auto accepted = binding->consent()->captureAccepted();
    std::weak_ptr<BitchatOutboxCore> weak = core;
    const BitchatHistoryPurpose wanted = [weak, binding, accepted, action] {
        const auto outbox = weak.lock();
        return binding->current() && accepted() && action->current() && outbox && outbox->current();
    };
    auto reading = core->m_history->privatePart(wanted, messageId, core->remoteNoise, true);
    const auto row = co_await reading;
    if (!row || integerOf(*row, "message_type") != storedValue(BitchatStoredKind::text)) {
        throw StateError(kPartUnavailable);
    }
    const auto state = integerOf(*row, "state");
    // Only a failed row is put back in the history. Queued and sent rows go straight on to another
    // dispatch, and a row in any other state ends the retry quietly.
    if (state == storedValue(BitchatStoredState::failed)) {
        auto requeueing = core->m_history->retry(wanted, messageId, core->remoteNoise);
        const bool requeued = co_await requeueing;
        if (!requeued) throw StateError(kRetryUnavailable);
    } else if (state != storedValue(BitchatStoredState::queued) && state != storedValue(BitchatStoredState::sent)) {
        co_return;
    }
    if (!wanted()) throw StateError(kRetryRetired);
    // An entry still queued keeps its place and last attempt; otherwise one is rebuilt from the
    // stored body and goes last.
    auto entry = core->queue.find(messageId);
    if (!entry) {
        entry = std::make_shared<BitchatQueuedPart>();
        entry->part = BitchatOutboxPart::text(BitchatStoredPart{messageId, row->get("body").optionalText().value_or("")});
    }
    entry->dispatchToken.reset();
    core->queue.put(entry);
    auto flushing = BitchatOutboxFlush::flush(core);
    co_await std::move(flushing);
}

QCoro::Task<void> BitchatOutboxTextAdmission::retryAdmission(std::shared_ptr<BitchatOutboxCore> core,
                                                             std::shared_ptr<SocialProfileAction> action) {
    const auto readying = core->ready();
    co_await readying;
    const auto draft = core->textDraft;
    if (!draft || !action || !action->claim()) throw StateError(kDraftUnavailable);
    auto admitting = admit(core, draft, action);
    co_await std::move(admitting);
    auto flushing = BitchatOutboxFlush::flush(core);
    co_await std::move(flushing);
}

QCoro::Task<void> BitchatOutboxTextAdmission::cancelDraft(std::shared_ptr<BitchatOutboxCore> core,
                                                          std::shared_ptr<SocialProfileAction> action) {
    const auto readying = core->ready();
    co_await readying;
    const auto draft = core->textDraft;
    if (!draft || !action || !action->claim()) throw StateError(kDraftUnavailable);
    std::weak_ptr<BitchatOutboxCore> weak = core;
    // Asks for no binding or consent, unlike admission, so a draft can be withdrawn while the peer
    // is away.
    const BitchatHistoryPurpose permitted = [weak, draft, action] {
        const auto outbox = weak.lock();
        return outbox && outbox->current() && outbox->textDraft == draft && action->current() && outbox->current();
    };
    try {
        auto cancelling = core->m_history->cancelUnsentParts(permitted, core->remoteNoise, draft->parts);
        co_await cancelling;
        // Asked again after the wait, so that only the draft that was cancelled is dropped from
        // the core.
        if (!permitted()) throw StateError(kCancellationRetired);
        core->textDraft.reset();
        core->changed();
    } catch (...) {
        core->changed();
        throw;
    }
}

}  // namespace ulvox::bitchat

// The operations of the moment runtime that change what the account shared:
// publishing to the contacts of a plan, withdrawing one own moment, and
// settling an outcome that stayed in doubt.
#include <algorithm>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"
#include "ulvoxen_app/social/moments/moment_draft_text.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

using transport::ContactMomentAuthor;

// Signs one moment for each choice of the plan under a common id, stores them in a single call and
// then passes each author to sendAdmitted. False means that nothing was started; once the action
// is claimed, a failure arrives as an exception instead.
QCoro::Task<bool> ContactMomentRuntime::publish(std::shared_ptr<SocialProfileAction> action,
                                                std::shared_ptr<MomentAudiencePlan> plan, MomentDraftText text) {
    auto self = shared_from_this();
    // A pending outcome blocks both publish and withdraw until reconcilePending has settled it.
    if (m_busy || m_pending || !current() || !plan || !action || plan->sociable() != m_sociable || !plan->current()) {
        co_return false;
    }
    const auto& choices = plan->choices();
    // One choice that is not a contact refuses the whole plan; the rest is not published without
    // it.
    if (std::any_of(choices.begin(), choices.end(),
                    [](const auto& choice) { return choice->audience().kind != MomentAudience::kContact; })) {
        co_return false;
    }
    // Claimed after the other checks, so a refusal above leaves the action unclaimed.
    if (!action->claim()) co_return false;
    setBusy(true);
    std::vector<ContactMomentAuthor> authors;
    std::exception_ptr failure;
    try {
        const auto policy = m_sociable->captureMomentAudiencePolicy();
        // Taken once, before signing, so time spent on signatures counts against it and all
        // entries share one deadline.
        const ProtocolTime deadline = m_store->database().incomingFileNow() + MomentLifetime::kLongest;
        // 18 bytes are 144 bits, which makes 24 base64url characters with no padding needed.
        const std::string momentId = base64UrlEncode(crypto::randomBytes(18));
        std::set<std::string> contacts;
        for (const auto& choice : choices) contacts.insert(choice->audience().id);
        // The body fills authors by reference for the sends after it, so it must not run on once
        // runFor has returned.
        Body body = [self, action, plan, policy, deadline, momentId, text = text.text(),
                     &authors](std::function<bool()> allowed) -> QCoro::Task<void> {
            const std::function<bool()> foreground = [allowed, policy, action, plan] {
                return momentCheckHolds(allowed) && momentCheckHolds(policy) && action->current() && plan->current();
            };
            if (!foreground()) throw MomentOperationCancelled();
            // Every author is prepared before the first signature, so one contact without an
            // author cancels the publication while nothing is signed or stored.
            for (const auto& choice : plan->choices()) {
                auto author = self->m_transport->prepareAuthor(self->m_endpoint, choice->audience().id, foreground);
                if (!author || !self->m_transport->ownsAuthor(self->m_endpoint, *author)) {
                    throw MomentOperationCancelled();
                }
                authors.push_back(std::move(*author));
            }
            // A copy for canCommit, which is handed to the signing and to the store and so must
            // not depend on the outer frame's vector.
            const std::vector<ContactMomentAuthor> kept = authors;
            // All or nothing: with three contacts, losing the author of one makes this false for
            // the other two as well.
            const std::function<bool()> canCommit = [self, foreground, kept] {
                if (!foreground()) return false;
                return std::all_of(kept.begin(), kept.end(), [&](const ContactMomentAuthor& author) {
                    return self->m_transport->ownsAuthor(self->m_endpoint, author);
                });
            };
            std::vector<MomentPublicationEntry> entries;
            for (const auto& author : kept) {
                auto signing = author.publish(momentId, text, canCommit);
                SignedMoment moment = co_await signing;
                // The fingerprint ties the entry to the identity the contact has now; withdraw
                // compares the same kind of fingerprint before it signs.
                entries.push_back({std::move(moment), author.localProfile, MomentAudience::contact(author.contactId),
                                   momentProfileFingerprint(author.contactProfile.identity)});
            }
            // Only an uncertain outcome leaves a pending item, with the authors needed to send
            // later. It is still rethrown, so the caller learns of the doubt; other errors pass
            // through and leave nothing to reconcile.
            std::exception_ptr stored;
            try {
                auto storing = self->m_store->publish(canCommit, deadline, std::move(entries));
                co_await storing;
            } catch (const MomentPublicationUncertain& uncertain) {
                auto item = std::make_shared<Pending>();
                item->uncertain = uncertain;
                item->authors = kept;
                self->m_pending = std::move(item);
                stored = std::current_exception();
            }
            if (stored) std::rethrow_exception(stored);
        };
        auto running = runFor(std::move(contacts), std::move(body));
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // Sending waits until the store has finished without an error, so a failed or uncertain
    // publication sends nothing from here.
    if (!failure) {
        for (const auto& author : authors) sendAdmitted(author);
    }
    // The failure was kept rather than thrown at once so that the busy flag is cleared on both
    // paths.
    setBusy(false);
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

// Signs a withdrawal of one own moment, admits it to the store and sends it. When admitting fails,
// the store is asked what really happened before the outcome is reported.
QCoro::Task<bool> ContactMomentRuntime::withdraw(StoredMoment moment, std::shared_ptr<SocialProfileAction> action) {
    auto self = shared_from_this();
    // The recipient fingerprint is required here because the body dereferences it without another
    // test.
    if (m_busy || m_pending || !current() || !action || moment.content.author != m_account ||
        moment.content.audience.kind != MomentAudience::kContact ||
        moment.content.operation != MomentOperation::publication || !moment.recipientFingerprint) {
        co_return false;
    }
    if (!action->claim()) co_return false;
    setBusy(true);
    std::optional<ContactMomentAuthor> prepared;
    std::exception_ptr failure;
    try {
        const auto policy = m_sociable->captureMomentAudiencePolicy();
        const std::string contactId = moment.content.audience.id;
        Body body = [self, action, policy, moment, contactId,
                     &prepared](std::function<bool()> allowed) -> QCoro::Task<void> {
            const std::function<bool()> foreground = [allowed, policy, action] {
                return momentCheckHolds(allowed) && momentCheckHolds(policy) && action->current();
            };
            if (!foreground()) throw MomentOperationCancelled();
            // A withdrawal that is already in effect counts as success. prepared stays empty then,
            // so nothing is signed or sent again.
            auto asking = self->m_store->withdrawalApplied(moment);
            if (co_await asking) co_return;
            auto author = self->m_transport->prepareAuthor(self->m_endpoint, contactId, foreground);
            if (!author) throw MomentOperationCancelled();
            prepared = *author;
            const ContactMomentAuthor kept = *author;
            const std::function<bool()> canCommit = [self, foreground, kept] {
                return foreground() && self->m_transport->ownsAuthor(self->m_endpoint, kept);
            };
            if (!canCommit()) throw MomentOperationCancelled();
            // Both identities must still be the ones recorded with the moment. If the contact or
            // the account has a different one now, the withdrawal is cancelled before signing.
            if (momentProfileFingerprint(kept.contactProfile.identity) != *moment.recipientFingerprint ||
                momentProfileFingerprint(kept.localProfile.identity) != moment.authorFingerprint) {
                throw MomentOperationCancelled();
            }
            auto signing = kept.withdraw(moment.packet, canCommit);
            const SignedMoment withdrawal = co_await signing;
            DatabaseService& database = self->m_store->database();
            const ProtocolTime deadline = moment.deadline;
            std::exception_ptr storing;
            try {
                auto admitting = self->m_store->admit(
                    moment.content.audience, kept.localProfile, canCommit, withdrawal,
                    [&database, deadline] {
                        // The withdrawal gets what is left of the moment's own deadline, not a
                        // fresh span: with five hours left it has five hours, and past the
                        // deadline this is negative.
                        return std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                                     database.incomingFileNow());
                    },
                    moment.recipientFingerprint);
                (void)co_await admitting;
            } catch (...) {
                // The error alone does not tell whether the withdrawal was stored, so it is held
                // back until the store has been asked again.
                storing = std::current_exception();
            }
            if (!storing) co_return;
            // Three outcomes: true means it took effect despite the error and the call succeeds,
            // false brings back the original error, and empty means that the second question
            // failed too.
            std::optional<bool> applied;
            try {
                auto again = self->m_store->withdrawalApplied(moment);
                applied = co_await again;
            } catch (...) {
            }
            // Only this case leaves a pending item, which keeps the moment to ask about and the
            // author to send with.
            if (!applied) {
                auto item = std::make_shared<Pending>();
                item->withdrawal = moment;
                item->authors = {kept};
                self->m_pending = std::move(item);
                throw MomentWithdrawalUncertain();
            }
            if (!*applied) std::rethrow_exception(storing);
        };
        auto running = runFor({contactId}, std::move(body));
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && prepared) sendAdmitted(*prepared);
    setBusy(false);
    if (failure) std::rethrow_exception(failure);
    co_return true;
}

QCoro::Task<bool> ContactMomentRuntime::reconcilePublication(std::shared_ptr<SocialProfileAction> action) {
    auto reconciling = reconcilePending(MomentPendingKind::publication, std::move(action));
    co_return co_await reconciling;
}

QCoro::Task<bool> ContactMomentRuntime::reconcileWithdrawal(std::shared_ptr<SocialProfileAction> action) {
    auto reconciling = reconcilePending(MomentPendingKind::withdrawal, std::move(action));
    co_return co_await reconciling;
}

// Asks the store about the pending item and, if it did take effect, makes up the sends that were
// held back. False can mean a refused call or an answer that the change was not applied; only the
// second clears the pending item.
QCoro::Task<bool> ContactMomentRuntime::reconcilePending(MomentPendingKind kind,
                                                         std::shared_ptr<SocialProfileAction> action) {
    auto self = shared_from_this();
    // The claim stands last in the chain, so a wrong kind or a busy runtime does not use up the
    // action.
    if (m_busy || !m_pending || m_pending->kind() != kind || !current() || !action || !action->claim()) {
        co_return false;
    }
    setBusy(true);
    // A local pointer keeps the item alive across the wait and lets the reset below clear only the
    // item that was asked about.
    const auto item = m_pending;
    std::optional<bool> answer;
    std::exception_ptr failure;
    try {
        if (item->uncertain) {
            auto asking = m_store->reconcilePublication(*item->uncertain);
            answer = co_await asking;
        } else {
            auto asking = m_store->withdrawalApplied(*item->withdrawal);
            answer = co_await asking;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Without an answer the item stays pending, so the question can be put again with another
    // action.
    if (answer) {
        if (m_pending == item) m_pending.reset();
        if (*answer) {
            for (const auto& author : item->authors) sendAdmitted(author);
        }
    }
    setBusy(false);
    if (failure) std::rethrow_exception(failure);
    // There is an answer here, since the only way to have none is an exception, and that was
    // rethrown just before.
    co_return *answer;
}

}  // namespace ulvox

/*
 * Runs one Attempt per contact key through a resumable handshake. request() supplies the user's
 * approval and receive() the peer's signals; both only record state on the Attempt and then call
 * advance(), which runs step() to do whatever that state now allows. An attempt counts only while
 * current() holds, so code that resumes from a wait asks again before acting. Longer jobs go
 * through track(), whose table close() empties before it closes the catalog.
 */
#include "ulvoxen_app/private_internet/private_internet_agreements.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::private_internet {

namespace {

// Runs `then` once the result has finished, whichever way.
void afterwards(SharedResult<void> result, std::function<void(const SharedResult<void>&)> then) {
    // A finished result calls back at once, inside the caller's own call, so `then` must be ready
    // to run before afterwards() returns.
    if (result.isFinished()) {
        then(result);
        return;
    }
    // The lambda captures nothing and takes its values as parameters, because a coroutine frame
    // keeps its parameters, while captures would die with this temporary lambda at its first
    // suspension.
    [](SharedResult<void> result, std::function<void(const SharedResult<void>&)> then) -> QCoro::Task<void> {
        try {
            // The wait only marks the end. An error is swallowed here because `then` gets the
            // result and can read the failure from it.
            co_await result;
        } catch (...) {
        }
        then(result);
    }(std::move(result), std::move(then));
}

}  // namespace

// The state of one agreement with one contact over one session. Finishing `done` ends it for good:
// current() is false from then on, and a later agreement needs a new Attempt.
struct PrivateInternetAgreements::Attempt {
    transport::PrivateInternetNoiseBinding binding;
    SharedResult<void> done;
    Check approval;
    // The relays offered when the user first approved. step() stops once one of them is no longer
    // offered.
    std::optional<std::vector<std::string>> offered;
    // The approval given for a reviewed proposal, with that proposal's id, so it can't carry over
    // to another proposal.
    std::optional<std::pair<Check, std::string>> review;
    // This device's reserved route; its local() is the proposal sent to the peer.
    RouteRef route;
    // The peer's proposal, which may arrive before the user has approved anything.
    std::optional<PrivateInternetProposal> proposal;
    std::optional<PrivateInternetConfirmation> confirmation;
    // Set while a step is under way, so that further calls of advance() join it instead of
    // starting a second one.
    std::optional<SharedResult<void>> advancing;
    bool proposalSent = false;
    bool confirmationSent = false;
};

PrivateInternetAgreements::PrivateInternetAgreements(Setup setup) : m_setup(std::move(setup)) {
    if (!m_setup.catalog) throw ArgumentError("Private internet agreements need the route catalog");
}

PrivateInternetAgreements::~PrivateInternetAgreements() = default;

void PrivateInternetAgreements::changed() {
    if (m_setup.changed) m_setup.changed();
}

void PrivateInternetAgreements::warn(const std::string& text) const {
    if (m_setup.warn) m_setup.warn(text);
}

// The setup's `negotiated` callback, when present, replaces the session's own answer. A binding
// without a `current` check counts as unavailable, and after close() every binding does.
bool PrivateInternetAgreements::available(const transport::PrivateInternetNoiseBinding& binding) const {
    const bool negotiated = m_setup.negotiated
                                ? m_setup.negotiated(binding)
                                : binding.session && binding.session->privateInternetNegotiated();
    return !m_closed && negotiated && binding.current && binding.current();
}

// Three things must hold: the attempt isn't done, it is still the table's entry for its contact,
// and its binding is available. An attempt replaced by a newer one therefore fails even if its
// session lives on.
bool PrivateInternetAgreements::current(const AttemptRef& attempt) const {
    if (!attempt || attempt->done.isFinished()) return false;
    const auto found = m_attempts.find(attempt->binding.contactKey);
    return found != m_attempts.end() && found->second == attempt && available(attempt->binding);
}

// Returns the peer's proposal only while the user still has to look at it. With defaults {A, B}, a
// proposal naming {A} needs no review, while {A, C} does because of C.
std::optional<PrivateInternetProposal> PrivateInternetAgreements::toReview(const Attempt& attempt) const {
    if (!attempt.proposal) return std::nullopt;
    const auto& defaults = m_setup.defaultRelays;
    const auto& relays = attempt.proposal->relays();
    const bool foreign = std::any_of(relays.begin(), relays.end(), [&](const std::string& relay) {
        return std::find(defaults.begin(), defaults.end(), relay) == defaults.end();
    });
    if (!foreign) return std::nullopt;
    // A review counts only for the same proposal id and only while its approval still answers
    // true; once that lapses, the proposal is up for review again.
    if (attempt.review && attempt.review->second == attempt.proposal->id() && attempt.review->first &&
        attempt.review->first()) {
        return std::nullopt;
    }
    return attempt.proposal;
}

// Reuses the contact's attempt only when it belongs to the same session and is still current.
// Otherwise the old one is cancelled, which also discards its route, and an empty one takes its
// place.
PrivateInternetAgreements::AttemptRef PrivateInternetAgreements::attemptFor(
    const transport::PrivateInternetNoiseBinding& binding) {
    if (!available(binding)) throw FeatureAdmissionCancelled();
    const auto found = m_attempts.find(binding.contactKey);
    if (found != m_attempts.end() && found->second->binding.session == binding.session && current(found->second)) {
        return found->second;
    }
    if (found != m_attempts.end()) cancel(found->second);
    auto attempt = std::make_shared<Attempt>();
    attempt->binding = binding;
    m_attempts[binding.contactKey] = attempt;
    return attempt;
}

PrivateInternetAgreements::AttemptRef PrivateInternetAgreements::currentAttempt(const std::string& contact) const {
    const auto found = m_attempts.find(contact);
    if (found == m_attempts.end() || !current(found->second)) return nullptr;
    return found->second;
}

// Safe to repeat: a finished attempt returns at once, so its route is discarded at most once.
// `discarding` is false where the route is settled another way, by confirm() or by the catalog's
// withdraw().
void PrivateInternetAgreements::cancel(const AttemptRef& given, bool discarding) {
    // A copy: the caller's reference may be the table's own entry, which the
    // erase below destroys.
    const AttemptRef attempt = given;
    if (!attempt || attempt->done.isFinished()) return;
    // Finishing `done` first makes current() false for any step still waiting on this attempt.
    attempt->done.complete();
    const auto found = m_attempts.find(attempt->binding.contactKey);
    // The entry goes only if it is this attempt, so cancelling an old one can't remove its
    // successor.
    if (found != m_attempts.end() && found->second == attempt) m_attempts.erase(found);
    if (discarding && attempt->route) {
        const std::shared_ptr<PrivateInternetRouteCatalog> catalog = m_setup.catalog;
        const RouteRef route = attempt->route;
        // The discard is tracked, so close() waits for it before closing the catalog. Its failure
        // is only warned about, since cancel() has no caller waiting on the outcome.
        track([this, catalog, route]() -> QCoro::Task<void> {
            try {
                auto discarding = catalog->discard(route);
                co_await discarding;
            } catch (...) {
                warn("Private internet route not discarded: " + describeException(std::current_exception()));
            }
        });
    }
    changed();
}

// Starts the job at once and returns a result that others can share. The entry is made before the
// job starts, because a job that never suspends erases it before this method returns.
SharedResult<void> PrivateInternetAgreements::track(std::function<QCoro::Task<void>()> work) {
    const std::uint64_t id = m_nextTracked++;
    SharedResult<void> result;
    m_tracked.emplace(id, result);
    // `work` is a parameter, so this frame keeps it alive: when it is a coroutine lambda, its
    // captures live in that object and are read after every suspension.
    [](PrivateInternetAgreements* self, std::uint64_t id, SharedResult<void> result,
       std::function<QCoro::Task<void>()> work) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            auto running = work();
            co_await running;
        } catch (...) {
            failure = std::current_exception();
        }
        // The entry is erased before the result finishes, so a waiter in close() that resumes from
        // it no longer finds the job in the table.
        self->m_tracked.erase(id);
        if (failure) {
            result.fail(failure);
        } else {
            result.complete();
        }
    }(this, id, result, std::move(work));
    return result;
}

// `signal` is a reference that may name a temporary, so its bytes are taken before the first
// suspension. The attempt's `done` goes along with the delivery.
QCoro::Task<void> PrivateInternetAgreements::send(AttemptRef attempt, const PrivateInternetSignal& signal,
                                                  Check check) {
    if (!attempt->binding.send) throw FeatureAdmissionCancelled();
    auto sending = attempt->binding.send(signal.bytes(), std::move(check), attempt->done);
    co_await sending;
}

// --- request and receive --------------------------------------------------------------------

QCoro::Task<void> PrivateInternetAgreements::request(transport::PrivateInternetNoiseBinding binding,
                                                     transport::PrivateInternetCheck approval,
                                                     std::optional<std::string> reviewedId) {
    const AttemptRef attempt = attemptFor(binding);
    // The review state is read before this approval is stored, so it shows what the user had to
    // decide on.
    const std::optional<PrivateInternetProposal> review = toReview(*attempt);
    const std::optional<std::string> reviewId = review ? std::optional<std::string>(review->id()) : std::nullopt;
    const bool enabled = m_setup.enabled && m_setup.enabled();
    // The id the caller reviewed must equal the one pending now. If proposal P waits for review, a
    // request without an id or with another id is refused; with nothing pending, only a request
    // without an id passes.
    if (!enabled || !approval || !approval() || reviewedId != reviewId) throw FeatureAdmissionCancelled();
    // A second request is accepted only to answer a review, and only while the first approval
    // still holds.
    if (attempt->approval && (!review || !attempt->approval())) throw FeatureAdmissionCancelled();
    // The first approval and its relay list stay for the whole attempt. If the user asked first
    // and a foreign proposal came later, the second approval goes into `review` alone.
    if (!attempt->approval) attempt->approval = approval;
    if (!attempt->offered) attempt->offered = m_setup.catalog->offeredRelays();
    if (review) attempt->review = std::make_pair(approval, review->id());
    changed();
    const SharedResult<void> stepping = advance(attempt);
    co_await stepping;
}

QCoro::Task<void> PrivateInternetAgreements::receive(transport::PrivateInternetNoiseBinding binding, Bytes bytes) {
    if (!available(binding)) throw FeatureAdmissionCancelled();
    ParsedPrivateInternetSignal signal = parsePrivateInternetSignal(bytes, *m_setup.catalog->curve());
    // A withdrawal is handled before the enabled check, so the peer can take back a proposal even
    // while the feature is switched off here.
    if (const auto* withdrawal = std::get_if<PrivateInternetWithdrawal>(&signal)) {
        const auto found = m_attempts.find(binding.contactKey);
        // Only an attempt holding the withdrawn proposal is cancelled; the catalog is told in
        // either case.
        if (found != m_attempts.end() && found->second->proposal &&
            found->second->proposal->id() == withdrawal->proposalId()) {
            cancel(found->second);
        }
        auto withdrawing = m_setup.catalog->withdraw(binding.contactKey, withdrawal->proposalId());
        changed();
        co_await withdrawing;
        co_return;
    }
    if (!m_setup.enabled || !m_setup.enabled()) throw FeatureAdmissionCancelled();
    const AttemptRef attempt = attemptFor(binding);
    if (auto* proposal = std::get_if<PrivateInternetProposal>(&signal)) {
        const RouteRef active = m_setup.catalog->activeRoute(binding.contactKey);
        // A repeat of the proposal behind the active route is ignored, so it doesn't begin a new
        // agreement.
        if (active && active->remote() && active->remote()->id() == proposal->id()) co_return;
        // One attempt takes one peer proposal. The same id may come again, a different one is an
        // error.
        if (attempt->proposal && attempt->proposal->id() != proposal->id()) throw FormatError(kConflictingProposal);
        attempt->proposal = std::move(*proposal);
        changed();
    } else if (auto* confirmation = std::get_if<PrivateInternetConfirmation>(&signal)) {
        // A confirmation counts only if it accepts the route reserved here; before a reservation,
        // or for another route, it is dropped quietly.
        if (!attempt->route || confirmation->acceptedId() != attempt->route->local().id()) co_return;
        attempt->confirmation = std::move(*confirmation);
    }
    // Without the user's approval advance() does nothing, so a proposal simply stays on the
    // attempt until request() comes.
    const SharedResult<void> stepping = advance(attempt);
    // The step isn't awaited: its failure goes to the log and not to whoever delivered the bytes.
    afterwards(stepping, [this](const SharedResult<void>& result) {
        if (result.isFailed()) {
            warn("Private internet agreement failed: " + describeException(result.error()));
        }
    });
}

// --- the agreement step -------------------------------------------------------------------------

bool PrivateInternetAgreements::confirmsPair(const Attempt& attempt) const {
    return attempt.route && attempt.proposal && attempt.confirmation &&
           attempt.confirmation->proposalId() == attempt.proposal->id() &&
           attempt.confirmation->acceptedId() == attempt.route->local().id();
}

// Runs at most one step at a time per attempt once it has suspended; callers meanwhile share its
// result.
SharedResult<void> PrivateInternetAgreements::advance(AttemptRef attempt) {
    if (attempt->advancing) return *attempt->advancing;
    if (!attempt->approval) return SharedResult<void>::completed();
    SharedResult<void> running = track([this, attempt]() { return step(attempt); });
    // A step that ended without suspending is returned as it is. Hooking the rerun below to it
    // would call back at once, and with a lapsed approval that could recurse without end.
    if (running.isFinished()) return running;
    attempt->advancing = running;
    // A signal may arrive after the step passed the check for it, and its own advance() only
    // joined the running step. So another step runs if a confirmation is still to be sent or the
    // pair is now complete. With ours sent and the peer's missing, neither holds and the rerunning
    // stops.
    afterwards(running, [this, attempt](const SharedResult<void>&) {
        // Cleared first, or the advance() below would return the step that has just ended.
        attempt->advancing.reset();
        if (current(attempt) && !toReview(*attempt) && attempt->route && attempt->proposal &&
            (!attempt->confirmationSent || confirmsPair(*attempt))) {
            afterwards(advance(attempt), [this](const SharedResult<void>& again) {
                if (again.isFailed()) {
                    warn("Private internet agreement failed: " + describeException(again.error()));
                }
            });
        }
    });
    return running;
}

// Picks up where the last step stopped: the stored route and the two sent flags skip work already
// done. Each wait is followed by a check, since cancelling, a new session or a changed setting can
// happen meanwhile.
QCoro::Task<void> PrivateInternetAgreements::step(AttemptRef attempt) {
    const Check stepCurrent = [this, attempt] {
        if (!current(attempt) || !m_setup.enabled || !m_setup.enabled() || !attempt->approval ||
            !attempt->approval()) {
            return false;
        }
        // Each relay offered at approval must still be offered. With {A, B} approved, losing B
        // stops the step, while gaining C changes nothing.
        const std::vector<std::string> offered = m_setup.catalog->offeredRelays();
        for (const std::string& relay : attempt->offered.value_or(std::vector<std::string>{})) {
            if (std::find(offered.begin(), offered.end(), relay) == offered.end()) return false;
        }
        return true;
    };
    // Stricter than stepCurrent: it also turns false when the peer's proposal needs review, so our
    // proposal may go out but no confirmation.
    const Check approved = [this, attempt, stepCurrent] { return stepCurrent() && !toReview(*attempt); };
    std::exception_ptr failure;
    try {
        // The body runs once; the loop lets each `break` reach the shared ending below.
        while (true) {
            if (!stepCurrent()) break;
            if (!attempt->route) {
                auto reserving = m_setup.catalog->reserve(attempt->binding.contactKey, stepCurrent, attempt->offered);
                attempt->route = co_await reserving;
            }
            if (!stepCurrent()) break;
            if (!attempt->proposalSent) {
                auto sending = send(attempt, attempt->route->local(), stepCurrent);
                co_await sending;
                if (!stepCurrent()) break;
                // Marked only after the send has finished, so a send that failed or was cut off
                // isn't taken as done.
                attempt->proposalSent = true;
            }
            if (attempt->proposal && approved()) {
                if (!attempt->confirmationSent) {
                    const PrivateInternetConfirmation confirmation(attempt->route->local().id(),
                                                                   attempt->proposal->id());
                    auto sending = send(attempt, confirmation, approved);
                    co_await sending;
                    if (!stepCurrent() || toReview(*attempt)) break;
                    attempt->confirmationSent = true;
                }
                if (confirmsPair(*attempt)) {
                    auto confirming = m_setup.catalog->confirm(attempt->route, *attempt->proposal,
                                                               *attempt->confirmation, approved);
                    co_await confirming;
                    // The route now belongs to the agreed pair, so the attempt lets go of it and
                    // ends without a discard.
                    attempt->route = nullptr;
                    cancel(attempt, false);
                }
            }
            break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure ends the attempt and discards its route. After a confirmed pair this call does
    // nothing, since `done` is already finished. A lapsed approval alone leaves the attempt in
    // place.
    if (failure || !current(attempt)) cancel(attempt);
    if (failure) std::rethrow_exception(failure);
}

// --- withdrawals --------------------------------------------------------------------------

QCoro::Task<void> PrivateInternetAgreements::sendWithdrawals(transport::PrivateInternetNoiseBinding binding) {
    // An attempt is needed even without approval, because send() takes its binding and `done` from
    // it.
    const AttemptRef attempt = attemptFor(binding);
    const std::shared_ptr<PrivateInternetRouteCatalog> catalog = m_setup.catalog;
    const SharedResult<void> running = track([this, attempt, catalog]() -> QCoro::Task<void> {
        auto listing = catalog->withdrawals(attempt->binding.contactKey);
        const std::vector<PrivateInternetWithdrawal> owed = co_await listing;
        const auto live = [this, attempt] { return !attempt->done.isFinished() && current(attempt); };
        for (const PrivateInternetWithdrawal& withdrawal : owed) {
            if (!live()) co_return;
            auto sending = send(attempt, withdrawal, [this, attempt] { return current(attempt); });
            co_await sending;
            if (!live()) co_return;
            // Acknowledged only after the send has finished and the attempt is still live; an
            // interruption before that leaves this withdrawal unacknowledged.
            auto acknowledging = catalog->acknowledgeWithdrawal(withdrawal);
            co_await acknowledging;
        }
    });
    co_await running;
}

QCoro::Task<void> PrivateInternetAgreements::withdraw(std::string contact) {
    const auto found = m_attempts.find(contact);
    // No discard here, because the catalog's withdraw() follows for the whole contact, without a
    // proposal id.
    if (found != m_attempts.end()) cancel(found->second, false);
    auto withdrawing = m_setup.catalog->withdraw(std::move(contact), std::nullopt);
    changed();
    co_await withdrawing;
}

void PrivateInternetAgreements::sessionClosed(const std::string& contact, const SecureSession& session) {
    const auto found = m_attempts.find(contact);
    // The session is compared, so a late close of an old session leaves an attempt on the
    // contact's new session alone.
    if (found != m_attempts.end() && found->second->binding.session.data() == &session) cancel(found->second);
}

// --- queries ---------------------------------------------------------------------------------

bool PrivateInternetAgreements::requestedByPeer(const std::string& contact) const {
    const AttemptRef attempt = currentAttempt(contact);
    return attempt && attempt->proposal.has_value();
}

bool PrivateInternetAgreements::waitingForPeer(const std::string& contact) const {
    const AttemptRef attempt = currentAttempt(contact);
    // False while a proposal waits for review, since then the user's answer is missing and not the
    // peer's.
    return attempt && attempt->approval && !toReview(*attempt);
}

std::optional<PrivateInternetProposal> PrivateInternetAgreements::proposalToReview(const std::string& contact) const {
    const AttemptRef attempt = currentAttempt(contact);
    return attempt ? toReview(*attempt) : std::nullopt;
}

std::optional<transport::PrivateInternetProposal> PrivateInternetAgreements::relayProposalToReview(
    const std::string& contact) const {
    const std::optional<PrivateInternetProposal> proposal = proposalToReview(contact);
    if (!proposal) return std::nullopt;
    return portProposal(*proposal);
}

QCoro::Task<void> PrivateInternetAgreements::close() {
    // Set before anything else: it makes available() false, so running steps stop at their next
    // check and no new attempt can begin.
    m_closed = true;
    // A copy, because cancel() erases from m_attempts during the loop.
    const std::map<std::string, AttemptRef> attempts = m_attempts;
    for (const auto& [contact, attempt] : attempts) cancel(attempt);
    std::exception_ptr failure;
    // The table is read afresh each round, as jobs leave it when they end and others may join. The
    // first failure is kept until the catalog has closed too.
    while (!m_tracked.empty()) {
        const SharedResult<void> next = m_tracked.begin()->second;
        try {
            co_await next;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    auto closing = m_setup.catalog->close();
    co_await closing;
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox::private_internet

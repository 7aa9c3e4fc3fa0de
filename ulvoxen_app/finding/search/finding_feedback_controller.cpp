/*
 * Keeps one native feedback output in step with the selection the user made. A change of the
 * search client, a new start, a stop or the end of the native output adjusts the selection, sets
 * the dirty flag and asks for a pump. The pump runs rounds that close an outdated output, open one
 * for the current selection and update it, until the flag stays clear. Coroutines and callbacks
 * hold the alive flag weakly to notice that the controller is gone. A failed close sets the
 * blocked state, and pumping is refused until a cleanup retry lifts it.
 */
#include "ulvoxen_app/finding/search/finding_feedback_controller.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::finding {

namespace {

// Reports the failure of a result no caller waits for.
QCoro::Task<void> reportFeedbackFailure(std::weak_ptr<bool> alive, FindingErrorReporter* reporter, SharedResult<void> result) {
    try {
        co_await result;
    } catch (...) {
        if (alive.expired()) co_return;
        try {
            reporter->report(std::current_exception());
        } catch (...) {
        }
    }
}

}  // namespace

FindingFeedbackController::FindingFeedbackController(FindingFeedbackPorts& ports, FindingSearchClient& client,
                                                     ProtocolClockFunction clock, FindingErrorReporter& reporter)
    : m_ports(ports), m_client(client), m_clock(std::move(clock)), m_reporter(reporter) {
    m_source = connect(&m_client, &FindingSearchClient::changed, this, [this] { observe(); });
}

FindingFeedbackController::~FindingFeedbackController() {
    disconnect(m_source);
    // The expired flag tells the native end callback and suspended coroutines that the controller
    // no longer exists.
    m_alive.reset();
}

void FindingFeedbackController::report(std::exception_ptr error) noexcept {
    try {
        m_reporter.report(std::move(error));
    } catch (...) {
    }
}

// All refusals come before the running selection is touched, so a failed start leaves it in place.
// Replacing the selection does not close the old output here: observe() sees the mismatch, retires
// it and leaves the closing to the pump.
std::shared_ptr<FindingFeedbackSelection> FindingFeedbackController::start(
    std::shared_ptr<FindingSeekerSession> session, bool haptic, bool sound) {
    if (!session || !session->current()) throw FeatureAdmissionCancelled();
    if (!haptic && !sound) throw ArgumentError(kNoFeedbackSelected);
    if (!checkHolds([this] { return m_ports.canFeedback(); })) throw UnsupportedError(kFindingFeedbackUnavailable);
    if (m_selection) m_selection->retire();
    // The constructor takes sound before haptic, the reverse of this method's parameters. Both are
    // bool, so a swap would compile unnoticed.
    m_selection = std::make_shared<FindingFeedbackSelection>(std::move(session), sound, haptic);
    // observe() clears m_selection if the session has just ended, so the caller gets this copy,
    // which may already be retired.
    const auto selection = m_selection;
    observe();
    return selection;
}

// Each retire call has its own try block, so a failure of the first cannot skip the second. The
// output stays in m_output until closeActive() has closed it, and stop() followed by closeActive()
// comes through here twice.
void FindingFeedbackController::retireActive() {
    if (!m_output) return;
    try {
        m_output->work->retire();
    } catch (...) {
        report(std::current_exception());
    }
    try {
        m_output->native->retire();
    } catch (...) {
        report(std::current_exception());
    }
}

void FindingFeedbackController::observe() {
    // A session's currency check may stop it, and its change comes back here.
    const auto selection = m_selection;
    if (selection && !selection->current()) {
        selection->retire();
        // The check above can re-enter this method and change m_selection, so only the selection
        // that was examined is cleared.
        if (m_selection == selection) m_selection.reset();
    }
    if (m_output && (m_output->selection != m_selection || !m_output->work->current())) retireActive();
    m_dirty = true;
    // Nobody awaits this pump, so its failure goes to the reporter. While blocked, the pump would
    // fail at once and each client change would report the same failure again.
    if (!m_blocked) reportFeedbackFailure(m_alive, &m_reporter, pump());
    Q_EMIT changed();
}

SharedResult<void> FindingFeedbackController::pump() {
    if (m_blocked) {
        if (m_cleanupFailure) return SharedResult<void>::failed(m_cleanupFailure);
        return SharedResult<void>::failed(StateError(kFindingFeedbackCleanupRequired));
    }
    return m_pumping.run([this] { return rounds(); });
}

// The flag is cleared at the start of a round, so a change that arrives during an await sets it
// again and causes another round. A continue without setting it ends the loop.
QCoro::Task<void> FindingFeedbackController::rounds() {
    const std::weak_ptr<bool> alive = m_alive;
    std::shared_ptr<FindingFeedbackSelection> starting;
    std::exception_ptr failure;
    try {
        while (m_dirty) {
            m_dirty = false;
            if (m_output && (m_output->selection != m_selection || !m_output->work->current())) {
                co_await closeActive();
                if (alive.expired()) co_return;
            }
            const auto selection = m_selection;
            // A negative value means that the contact has not acknowledged the search yet. The
            // loop ends instead of waiting, as the client's next change brings it back.
            if (!selection || selection->retired() || !selection->session()->current() ||
                selection->session()->acknowledged() < 0) {
                break;
            }
            if (!m_output) {
                co_await m_ports.refreshHost();
                if (alive.expired()) co_return;
                // The selection may have been stopped or replaced during the await, so the round
                // starts over.
                if (m_selection != selection || selection->retired() || !selection->session()->current()) {
                    m_dirty = true;
                    continue;
                }
                if (!checkHolds([this] { return m_ports.canFeedback(); })) {
                    throw UnsupportedError(kFindingFeedbackUnavailable);
                }
                // Until m_output holds the selection, this variable lets the failure path below
                // find and retire it.
                starting = selection;
                auto output = std::make_shared<Output>();
                output->selection = selection;
                output->work = m_client.feedback(selection->session(), selection->haptic(), selection->sound());
                // The output owns the native object, which may keep this callback, so a strong
                // reference could form a cycle.
                std::weak_ptr<Output> weak = output;
                output->native = m_ports.reserveFeedback(output->work, [this, alive, weak] {
                    if (alive.expired()) return;
                    if (const auto ended = weak.lock()) nativeEnded(ended);
                });
                if (!output->native) {
                    // m_output is not set yet, so closeActive() would not reach this work record.
                    output->work->retire();
                    throw UnsupportedError(kFindingFeedbackUnavailable);
                }
                m_output = output;
                starting.reset();
            }
            const auto output = m_output;
            const auto snapshot = output->work->snapshot();
            const auto now = m_clock();
            if (!output->work->current()) {
                if (m_selection == output->selection) output->selection->retire();
                m_dirty = true;
                continue;
            }
            const std::optional<FindingSignalBand> band =
                snapshot ? std::optional<FindingSignalBand>(snapshot->band) : std::nullopt;
            // The first update and a change of band go out at once. In an unchanged band, an
            // update sent at 0 seconds is not repeated at 7 but is at 10. Without a snapshot there
            // is no repeat.
            const bool skip = output->lastUpdateAt && band == output->lastBand &&
                              (!snapshot || now - *output->lastUpdateAt < kRepeat);
            if (skip) continue;
            bool updated = false;
            std::exception_ptr updateFailure;
            try {
                co_await output->native->update();
                updated = true;
            } catch (...) {
                updateFailure = std::current_exception();
            }
            if (alive.expired()) co_return;
            if (!updated) {
                // A failed update matters only while its output is still wanted. Otherwise the
                // error is dropped and the output closed.
                if (output->selection == m_selection && !output->selection->retired() &&
                    output->selection->session()->current()) {
                    std::rethrow_exception(updateFailure);
                }
                co_await closeActive();
                if (alive.expired()) co_return;
                m_dirty = true;
                continue;
            }
            ++m_updates;
            if (output->work->current()) {
                output->lastUpdateAt = now;
                output->lastBand = band;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        Q_EMIT changed();
        co_return;
    }
    const auto concerned = m_output ? m_output->selection : starting;
    // A retired selection stops the next round early, so the same failure is not repeated on each
    // client change.
    if (concerned) concerned->retire();
    try {
        co_await closeActive();
    } catch (...) {
        if (alive.expired()) co_return;
        // The clean-up's failure is the one that matters now.
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    Q_EMIT changed();
    std::rethrow_exception(failure);
}

// On failure the output stays in m_output, so that a retry can close the same one again. A close
// that returns false counts as a failure too.
QCoro::Task<void> FindingFeedbackController::closeActive() {
    if (!m_output) co_return;
    const std::weak_ptr<bool> alive = m_alive;
    const auto output = m_output;
    retireActive();
    std::exception_ptr failure;
    try {
        const bool closed = co_await output->native->close();
        if (!closed) throw StateError(kFindingFeedbackRemainsOwned);
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) co_return;
    if (failure) {
        m_blocked = true;
        m_cleanupFailure = failure;
        std::rethrow_exception(failure);
    }
    if (m_output == output) m_output.reset();
    m_cleanupFailure = nullptr;
}

void FindingFeedbackController::nativeEnded(const std::shared_ptr<Output>& output) {
    if (output != m_output) return;
    // Retiring the selection keeps the pump from reopening an output the host has just ended.
    if (m_selection && output->selection == m_selection) output->selection->retire();
    observe();
}

SharedResult<void> FindingFeedbackController::stop(const std::shared_ptr<FindingFeedbackSelection>& selection) {
    if (!selection) return SharedResult<void>::completed();
    selection->retire();
    if (selection != m_selection) return SharedResult<void>::completed();
    m_selection.reset();
    retireActive();
    m_dirty = true;
    Q_EMIT changed();
    return pump();
}

// The block must be lifted before the pump is asked, which would refuse otherwise. If the close
// fails again, closeActive() sets it anew.
SharedResult<void> FindingFeedbackController::retryCleanup() {
    m_blocked = false;
    m_cleanupFailure = nullptr;
    m_dirty = true;
    const std::weak_ptr<bool> alive = m_alive;
    auto flight = pump();
    // The values are passed as parameters because the coroutine frame keeps those, while captures
    // would die with the temporary lambda.
    return SharedResult<void>::fromTask([](std::weak_ptr<bool> alive, FindingFeedbackController* self,
                                           SharedResult<void> flight) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            co_await flight;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!alive.expired()) Q_EMIT self->changed();
        if (failure) std::rethrow_exception(failure);
    }(alive, this, flight));
}

SharedResult<void> FindingFeedbackController::retrySelectionCleanup(
    const std::shared_ptr<FindingFeedbackSelection>& selection) {
    if (m_output && m_output->selection == selection) return retryCleanup();
    return SharedResult<void>::completed();
}

}  // namespace ulvox::finding

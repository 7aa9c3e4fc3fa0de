// AppInvitationOperation<T>: the handle of one run of an application
// invitation (opening one, whose result is the temporary LAN invitation
// host, or joining one, whose result is the secure session with the
// inviting device). It starts the run once, tells whether its owner still
// wants it, and ends it once, releasing whatever the run produced even when
// the run finishes after the end was asked for.
//
// The operation's state is shared with the coroutines it starts, so a run
// that finishes after the handle is gone records into live state; the owner
// still has to close() the operation to release the run's result.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/shared_result.h"

namespace ulvox {

inline constexpr const char* kInvitationEnded = "Invitation ended";

template <typename T>
class AppInvitationOperation {
public:
    // Performs the run and yields its result, possibly later.
    using Run = std::function<QCoro::Task<T>()>;
    // Releases a result (nothing when the run has yielded none); called more
    // than once with the same result, so it must tolerate that.
    using Release = std::function<QCoro::Task<void>(std::optional<T>)>;
    // Called first when the operation ends.
    using Stop = std::function<void()>;
    // Whether the run's owner still wants it.
    using IsWanted = std::function<bool()>;

    AppInvitationOperation(Run run, Release release, Stop stop, IsWanted isWanted)
        : m_state(std::make_shared<State>(std::move(run), std::move(release), std::move(stop), std::move(isWanted))) {}

    // False once ended. A false or failing answer of the owner ends the
    // operation (a failure passes on).
    bool current() { return isCurrent(*m_state); }
    bool isEnded() const { return m_state->ended; }
    // True once a close finished without failure.
    bool isClosed() const { return m_state->closed; }

    // The first start's result on every call. Fails with "Invitation ended"
    // when the operation is not current at the start or when the run yields.
    SharedResult<T> start() {
        auto& state = *m_state;
        if (state.started) return *state.started;
        SharedResult<T> result;
        state.started = result;
        try {
            if (!isCurrent(state)) {
                result.fail(std::make_exception_ptr(StateError(kInvitationEnded)));
                return result;
            }
        } catch (...) {
            result.fail(std::current_exception());
            return result;
        }
        runStart(m_state, result);
        return result;
    }

    // The first close's result on every call: stops, releases, waits for the
    // run, releases again; fails with the first failure met, after every step.
    SharedResult<void> close() {
        auto& state = *m_state;
        if (state.closing) return *state.closing;
        state.ended = true;
        SharedResult<void> result;
        state.closing = result;
        std::exception_ptr first;
        try {
            state.stop();
        } catch (...) {
            first = std::current_exception();
        }
        runClose(m_state, result, first);
        return result;
    }

private:
    struct State {
        State(Run runCallback, Release releaseCallback, Stop stopCallback, IsWanted wantedCallback)
            : run(std::move(runCallback)),
              release(std::move(releaseCallback)),
              stop(std::move(stopCallback)),
              isWanted(std::move(wantedCallback)) {}

        Run run;
        Release release;
        Stop stop;
        IsWanted isWanted;
        std::optional<SharedResult<T>> started;
        std::optional<SharedResult<void>> closing;
        std::optional<T> recorded;
        bool ended = false;
        bool closed = false;
    };

    static bool isCurrent(State& state) {
        if (state.ended) return false;
        bool wanted = false;
        try {
            wanted = state.isWanted();
        } catch (...) {
            state.ended = true;
            throw;
        }
        if (!wanted) state.ended = true;
        return wanted;
    }

    static QCoro::Task<void> runStart(std::shared_ptr<State> state, SharedResult<T> result) {
        std::optional<T> value;
        try {
            auto run = state->run();
            value.emplace(co_await run);
        } catch (...) {
            result.fail(std::current_exception());
            co_return;
        }
        state->recorded = *value;
        try {
            if (isCurrent(*state)) {
                result.complete(*value);
            } else {
                result.fail(std::make_exception_ptr(StateError(kInvitationEnded)));
            }
        } catch (...) {
            result.fail(std::current_exception());
        }
    }

    // What one release ended with: nothing, or its failure.
    struct ReleaseOutcome {
        std::exception_ptr failure;
    };

    static QCoro::Task<ReleaseOutcome> releaseRecorded(std::shared_ptr<State> state) {
        ReleaseOutcome outcome;
        try {
            auto release = state->release(state->recorded);
            co_await release;
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        co_return outcome;
    }

    static QCoro::Task<void> runClose(std::shared_ptr<State> state, SharedResult<void> result,
                                      std::exception_ptr first) {
        auto firstRelease = releaseRecorded(state);
        auto released = co_await firstRelease;
        if (!first) first = released.failure;
        if (state->started) {
            const auto started = *state->started;
            try {
                co_await started;
            } catch (...) {
                // The start's own failure belongs to whoever awaited it.
            }
        }
        auto secondRelease = releaseRecorded(state);
        released = co_await secondRelease;
        if (!first) first = released.failure;
        if (first) {
            result.fail(first);
            co_return;
        }
        state->closed = true;
        result.complete();
    }

    std::shared_ptr<State> m_state;
};

}  // namespace ulvox

// Helpers for asynchronous tests: run a coroutine to its end on a QEventLoop
// with a real-time safety limit, expect a task's error of a given type and
// message, await a shared result as a task, and a fixture that holds a
// VirtualTimerFactory.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QCoroTask>

#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_async/blocking_wait.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_async/virtual_timer_factory.h"

namespace ulvox::test {

// Thrown (after a test failure is recorded) when a coroutine overruns the
// safety limit; the test stops there.
class CoroutineTimedOut : public std::runtime_error {
public:
    CoroutineTimedOut() : std::runtime_error("coroutine did not finish in time") {}
};

// Runs the task's coroutine to its end on a nested event loop and returns its
// value (or rethrows its error). The limit is real time: it only catches a
// hang; tests wait on virtual time.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds safetyLimit = std::chrono::seconds(10)) {
    auto state = std::make_shared<ulvox::detail::BlockingWaitState<T>>();
    ulvox::detail::driveToEnd(state, std::move(task));
    if (!state->done) {
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, &state->loop, &QEventLoop::quit);
        safety.start(safetyLimit);
        state->loop.exec();
    }
    if (!state->done) {
        ADD_FAILURE() << "coroutine did not finish within " << safetyLimit.count() << " ms";
        throw CoroutineTimedOut();
    }
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// A task's error, expected of type E with `message`.
template <typename E, typename T>
void expectTaskError(QCoro::Task<T> task, const std::string& message) {
    expectError<E>([&] { runTask(std::move(task)); }, message);
}

// What awaiting something ended with: the error's dynamic type and message,
// or no type for success. Lets a test compare what several awaiters saw.
struct Outcome {
    std::optional<std::type_index> errorType;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

template <typename E>
Outcome errorOutcome(const std::string& message) {
    return {std::type_index(typeid(E)), message};
}

template <typename Awaitable>
QCoro::Task<Outcome> captureOutcome(Awaitable awaitable) {
    try {
        co_await awaitable;
        co_return Outcome{};
    } catch (const std::exception& error) {
        co_return Outcome{std::type_index(typeid(error)), error.what()};
    }
}

// A result the test settles, or never does (a network reply, a local write),
// as a task that passes its value or error on.
template <typename T>
QCoro::Task<T> awaitResult(SharedResult<T> result) {
    co_return co_await result;
}

// Fixture: virtual time plus a fresh event loop state per test.
class AsyncTest : public ::testing::Test {
protected:
    void TearDown() override {
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void settle() { VirtualTimerFactory::settle(); }
    void advance(std::chrono::milliseconds duration) { timers.advance(duration); }

    template <typename T>
    T run(QCoro::Task<T> task) {
        return runTask(std::move(task));
    }

    VirtualTimerFactory timers;
};

}  // namespace ulvox::test

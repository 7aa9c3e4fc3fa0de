// Waiting for a coroutine from code that is not one (the end of main, a
// benchmark's set-up): blockingWait runs the task to its end on a nested
// event loop and returns its value or rethrows its failure.
//
// QCoro::waitFor is not used for this: a task that fails leaves its helper
// coroutine without quitting the nested loop, so the caller waits forever
// instead of learning of the failure.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <QEventLoop>
#include <QCoroTask>

namespace ulvox {

namespace detail {

template <typename T>
struct BlockingWaitState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    QEventLoop loop;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
};

// Every outcome, a failure among them, ends the nested loop.
template <typename T>
QCoro::Task<void> driveToEnd(std::shared_ptr<BlockingWaitState<T>> state, QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            state->value.emplace();
        } else {
            state->value.emplace(co_await task);
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}

}  // namespace detail

template <typename T>
T blockingWait(QCoro::Task<T> task) {
    auto state = std::make_shared<detail::BlockingWaitState<T>>();
    detail::driveToEnd(state, std::move(task));
    if (!state->done) state->loop.exec();
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace ulvox

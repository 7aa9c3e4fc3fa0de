// Waiting on the event loop in a benchmark's own thread: spinning until a
// condition holds, and running a task to its end with its result or its
// failure. The spin is bounded by rounds, not by time, so a slow machine
// only takes longer.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QCoroTask>

namespace ulvox::bench {

template <typename Condition>
bool spinUntil(Condition condition, int rounds = 100'000'000, int maximumWaitMs = 50) {
    for (int round = 0; round < rounds && !condition(); ++round) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, maximumWaitMs);
    }
    return condition();
}

template <typename T>
T awaitTask(QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    auto runner = [](QCoro::Task<T> inner, std::optional<T>& out, std::exception_ptr& failed,
                     bool& finished) -> QCoro::Task<void> {
        try {
            out.emplace(co_await std::move(inner));
        } catch (...) {
            failed = std::current_exception();
        }
        finished = true;
    };
    [[maybe_unused]] auto running = runner(std::move(task), value, failure, done);
    spinUntil([&] { return done; });
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

inline void awaitVoid(QCoro::Task<void> task) {
    awaitTask([](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task)));
}

}  // namespace ulvox::bench

// Heavy, self-contained jobs (opening and checking a database file, copying
// a history, talking to the Secret Service) run on Qt's thread pool and are
// awaited on the event loop, which keeps turning meanwhile. The job's
// exception reaches the awaiter with its exact type.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <QCoroFwd>
#include <QCoroTask>

namespace ulvox {

// Runs `work` on a pool thread; `name` only names the job in logs. The job
// must own what it touches (copies of paths and keys): the awaiter may be
// gone when it ends.
QCoro::Task<void> runInBackground(std::string name, std::function<void()> work);

// runInBackground for a job with a result.
template <typename Work>
auto runInBackgroundFor(std::string name, Work work) -> QCoro::Task<std::invoke_result_t<Work&>> {
    using R = std::invoke_result_t<Work&>;
    auto output = std::make_shared<std::optional<R>>();
    auto running =
        runInBackground(std::move(name), [work = std::move(work), output]() mutable { output->emplace(work()); });
    co_await running;
    R value = std::move(**output);
    co_return value;
}

}  // namespace ulvox

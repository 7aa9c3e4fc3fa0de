// Event-loop posting and late-outcome logging for the rendezvous waits.
#include "ulvox_async/rendezvous.h"

#include <atomic>

#include <QCoreApplication>
#include <QMetaObject>

#include "ulvox_async/async_log.h"
#include "ulvox_async/event_loop_posts.h"

namespace ulvox::detail {

namespace {
// Posting happens on worker threads too (a finished storage job, say).
std::atomic<std::uint64_t> rendezvousPosted{0};
}  // namespace

void postToEventLoop(std::function<void()> function) {
    auto* application = QCoreApplication::instance();
    if (!application) {
        function();
        return;
    }
    rendezvousPosted.fetch_add(1, std::memory_order_relaxed);
    QMetaObject::invokeMethod(application, std::move(function), Qt::QueuedConnection);
}

void logLateOutcome(const std::exception_ptr& error) {
    if (error) qCDebug(lcAsync) << "failure after the wait had ended:" << describeException(error).c_str();
}

}  // namespace ulvox::detail

namespace ulvox {

std::uint64_t postedToEventLoop() { return detail::rendezvousPosted.load(std::memory_order_relaxed); }

}  // namespace ulvox

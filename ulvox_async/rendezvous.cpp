// Event-loop posting and late-outcome logging for the rendezvous waits.
#include "ulvox_async/rendezvous.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "ulvox_async/async_log.h"

namespace ulvox::detail {

void postToEventLoop(std::function<void()> function) {
    auto* application = QCoreApplication::instance();
    if (!application) {
        function();
        return;
    }
    QMetaObject::invokeMethod(application, std::move(function), Qt::QueuedConnection);
}

void logLateOutcome(const std::exception_ptr& error) {
    if (error) qCDebug(lcAsync) << "failure after the wait had ended:" << describeException(error).c_str();
}

}  // namespace ulvox::detail

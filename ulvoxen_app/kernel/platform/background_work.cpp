// Jobs on Qt's thread pool, awaited on the event loop.
#include "ulvoxen_app/kernel/platform/background_work.h"

#include <exception>

#include <QCoroFuture>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/crypto_thread_state.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

QCoro::Task<void> runInBackground(std::string name, std::function<void()> work) {
    // QtConcurrent hands on only QException types; everything else is
    // carried across as an exception_ptr and rethrown here unchanged.
    QFuture<std::exception_ptr> job = QtConcurrent::run([work = std::move(work)]() -> std::exception_ptr {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // The pool thread outlives the job, and perhaps OpenSSL's clean-up.
        crypto::releaseThreadState();
        return failure;
    });
    const std::exception_ptr error = co_await job;
    if (error) {
        qCDebug(lcPlatform) << "background job failed:" << name.c_str();
        std::rethrow_exception(error);
    }
}

}  // namespace ulvox

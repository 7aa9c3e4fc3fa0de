#include "ulvoxen_app/kernel/foreground_gate.h"

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

namespace {

constexpr std::chrono::milliseconds kForegroundPoll{500};

}  // namespace

bool appHasForegroundFocus(const NativeFocusReader& nativeFocus, std::optional<bool> fallback) {
    if (nativeFocus) {
        if (const auto answer = nativeFocus()) return *answer;
    }
    if (fallback) return *fallback;
    return AppLifecycleBinding::instance().isResumed();
}

QCoro::Task<bool> waitForAppForeground(CancellationToken cancellation, std::function<bool()> admission,
                                       std::chrono::milliseconds limit, TimerFactory& timers,
                                       NativeFocusReader nativeFocus) {
    if (!admission()) co_return false;
    if (appHasForegroundFocus(nativeFocus)) co_return true;

    SharedResult<bool> completion;
    // The waiter: on a return to resumed, after the current frame (a queued
    // call), complete with the admission when focus is present.
    auto done = std::make_shared<bool>(false);
    QObject waiter;
    QObject::connect(&AppLifecycleBinding::instance(), &AppLifecycleBinding::stateChanged, &waiter,
                     [done, completion, admission, nativeFocus, guard = QPointer<QObject>(&waiter)](
                         AppLifecycleState state) {
                         if (*done || completion.isFinished() || state != AppLifecycleState::resumed) return;
                         QMetaObject::invokeMethod(
                             guard.data(),
                             [done, completion, admission, nativeFocus] {
                                 if (*done || completion.isFinished()) return;
                                 if (appHasForegroundFocus(nativeFocus)) completion.complete(admission());
                             },
                             Qt::QueuedConnection);
                     });
    std::unique_ptr<Timer> poll;
    if (nativeFocus && nativeFocus().has_value()) {
        poll = timers.createPeriodic(kForegroundPoll);
        QObject::connect(poll.get(), &Timer::fired, &waiter, [completion, admission, nativeFocus] {
            if (completion.isFinished()) return;
            const bool admitted = admission();
            const bool focused = appHasForegroundFocus(nativeFocus);
            if (!admitted || focused) completion.complete(admitted && focused);
        });
        poll->start();
    }
    const auto registration = cancellation.onCancel([completion] { completion.complete(false); });

    bool result = false;
    try {
        auto waiting = withTimeout(timers, limit, completion, "Foreground wait timed out");
        const bool completed = co_await std::move(waiting);
        result = completed && admission() && appHasForegroundFocus(nativeFocus);
    } catch (const TimeoutError&) {
        result = false;
    }
    *done = true;
    if (poll) poll->stop();
    co_return result;
}

}  // namespace ulvox

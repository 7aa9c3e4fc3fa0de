// The one handler slot of UncaughtErrors. The slot is guarded so that a
// report from another thread than the installer's stays sound; the handler
// runs on the reporter's thread, outside the lock and on a copy, so that it
// may replace itself while it runs.
#include "ulvox_async/uncaught_errors.h"

#include <mutex>
#include <utility>

namespace ulvox {

namespace {

struct UncaughtErrorsSlot {
    std::mutex mutex;
    UncaughtErrors::Handler handler;
    std::uint64_t installation = 0;
};

UncaughtErrorsSlot& uncaughtErrorsSlot() {
    static UncaughtErrorsSlot slot;
    return slot;
}

}  // namespace

std::uint64_t UncaughtErrors::install(Handler handler, Handler* previous) {
    auto& slot = uncaughtErrorsSlot();
    const std::lock_guard lock(slot.mutex);
    if (previous != nullptr) *previous = std::move(slot.handler);
    slot.handler = std::move(handler);
    return ++slot.installation;
}

bool UncaughtErrors::isCurrent(std::uint64_t installation) {
    auto& slot = uncaughtErrorsSlot();
    const std::lock_guard lock(slot.mutex);
    return slot.installation == installation;
}

void UncaughtErrors::restore(Handler handler) {
    auto& slot = uncaughtErrorsSlot();
    const std::lock_guard lock(slot.mutex);
    slot.handler = std::move(handler);
    ++slot.installation;
}

bool UncaughtErrors::report(const std::exception_ptr& error, const std::string& stackTrace) {
    Handler handler;
    {
        auto& slot = uncaughtErrorsSlot();
        const std::lock_guard lock(slot.mutex);
        handler = slot.handler;
    }
    return handler ? handler(error, stackTrace) : false;
}

}  // namespace ulvox

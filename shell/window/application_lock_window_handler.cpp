// The Linux answers on "com.ulvoxen/application_lock_window".
#include "shell/window/application_lock_window_handler.h"

#include <QCoroTask>

#include "ulvoxen_app/screens/lock/quick_lock_window.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {
namespace {

// Keeps "no text" apart from an empty text: only a missing optional becomes the empty Value.
Value lockWindowOptionalText(const std::optional<QString>& text) {
    if (!text) return Value();
    return Value(text->toStdString());
}

struct LockWindowProtection {
    QString window;
    bool enabled = false;
};

LockWindowProtection lockWindowProtection(const Value& arguments) {
    const ValueMap* map = arguments.map();
    // The map is checked before it is indexed, so arguments that are no map leave both pointers
    // null and end in the same exception as a missing or mistyped entry.
    const std::string* window = map != nullptr ? arguments["window"].text() : nullptr;
    const bool* enabled = map != nullptr ? arguments["enabled"].boolean() : nullptr;
    if (window == nullptr || enabled == nullptr) {
        throw PlatformException("invalid-arguments", "Expected a window text and an enabled flag");
    }
    return {QString::fromStdString(*window), *enabled};
}

QString lockWindowTicket(const Value& arguments) {
    const std::string* ticket = arguments.text();
    if (ticket == nullptr) throw PlatformException("invalid-arguments", "Expected a ticket text");
    return QString::fromStdString(*ticket);
}

}  // namespace

ApplicationLockWindowHandler::ApplicationLockWindowHandler(std::shared_ptr<QuickApplicationLockWindow> window)
    : m_window(std::move(window)) {}

void ApplicationLockWindowHandler::install(PlatformChannels& channels) {
    // The closure holds a bare pointer to this handler and no share in it, hence the lifetime rule
    // for the registration.
    channels.setNativeHandler(kApplicationLockWindowChannel, [this](std::string method, Value arguments) {
        return handle(std::move(method), std::move(arguments));
    });
}

// Both parameters are taken by value because the coroutine can suspend: its frame then owns them,
// and the caller's originals may be gone by the time it resumes.
QCoro::Task<Value> ApplicationLockWindowHandler::handle(std::string method, Value arguments) {
    // Held for the call: a ticket report waits for frames.
    const std::shared_ptr<QuickApplicationLockWindow> window = m_window;
    if (method == "identity") {
        auto reading = window->identity();
        const std::optional<QString> identity = co_await std::move(reading);
        co_return lockWindowOptionalText(identity);
    }
    if (method == "setProtected") {
        // Decoded before the window is touched, so a malformed call throws without changing the
        // protection.
        const LockWindowProtection protection = lockWindowProtection(arguments);
        auto protecting = window->protect(protection.window, protection.enabled);
        const bool answer = co_await std::move(protecting);
        co_return Value(answer);
    }
    if (method == "paintTicket") {
        auto asking = window->ticket();
        const std::optional<QString> ticket = co_await std::move(asking);
        co_return lockWindowOptionalText(ticket);
    }
    if (method == "painted") {
        // The ticket is copied into a local of the coroutine, which lives until the report has
        // been answered.
        const QString ticket = lockWindowTicket(arguments);
        auto reporting = window->painted(ticket);
        const bool answer = co_await std::move(reporting);
        co_return Value(answer);
    }
    // Reached only by an unknown name, since each branch above returns its answer.
    throw MissingPluginException(kApplicationLockWindowChannel, method);
}

}  // namespace ulvox

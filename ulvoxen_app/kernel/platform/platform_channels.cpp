// Method channels between the application and the native shell.
#include "ulvoxen_app/kernel/platform/platform_channels.h"

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

// Both maps use the same channel names, so one channel can have a handler on each side. The struct
// is shared so that a waiting invokeApplication() can keep it alive after the PlatformChannels
// object is gone.
struct PlatformChannels::Handlers {
    std::map<std::string, PlatformChannelHandler> native;
    std::map<std::string, PlatformChannelHandler> application;
};

namespace {

// An empty handler is erased, not stored: a stored one would make hasNativeHandler() answer true
// and would fail as an empty std::function when called, instead of with MissingPluginException.
void setChannelHandler(std::map<std::string, PlatformChannelHandler>& handlers, const std::string& channel,
                       PlatformChannelHandler handler) {
    if (handler) {
        handlers[channel] = std::move(handler);
    } else {
        handlers.erase(channel);
    }
}

}  // namespace

bool answeredTrue(const Value& answer) { return answer.isTrue(); }

PlatformChannels::PlatformChannels() : m_handlers(std::make_shared<Handlers>()) {}

PlatformChannels::~PlatformChannels() = default;

void PlatformChannels::setNativeHandler(const std::string& channel, PlatformChannelHandler handler) {
    setChannelHandler(m_handlers->native, channel, std::move(handler));
}

void PlatformChannels::setApplicationHandler(const std::string& channel, PlatformChannelHandler handler) {
    setChannelHandler(m_handlers->application, channel, std::move(handler));
}

bool PlatformChannels::hasNativeHandler(const std::string& channel) const {
    return m_handlers->native.contains(channel);
}

QCoro::Task<Value> PlatformChannels::invokeNative(std::string channel, std::string method, Value arguments) {
    const auto found = m_handlers->native.find(channel);
    if (found == m_handlers->native.end()) throw MissingPluginException(channel, method);
    // A copy: the handler may replace itself while the call runs.
    const PlatformChannelHandler handler = found->second;
    // The local `handler` stays in the coroutine frame until the answer is in, which also keeps a
    // coroutine lambda's captures alive while its task is suspended.
    auto call = handler(std::move(method), std::move(arguments));
    Value answer = co_await call;
    co_return answer;
}

QCoro::Task<Value> PlatformChannels::invokeApplication(std::string channel, std::string method, Value arguments) {
    // The call arrives as an event: the shell's call returns to its caller
    // before any application code runs.
    auto handlers = m_handlers;
    SharedResult<void> turn;
    detail::postToEventLoop([turn] { turn.complete(); });
    // After this wait only the local `handlers` is used, never a member, because this object may
    // be destroyed before the loop turns.
    co_await turn;
    // Looked up after the wait, so a handler set or removed while the call was queued counts.
    const auto found = handlers->application.find(channel);
    if (found == handlers->application.end()) throw MissingPluginException(channel, method);
    const PlatformChannelHandler handler = found->second;
    auto call = handler(std::move(method), std::move(arguments));
    Value answer = co_await call;
    co_return answer;
}

QCoro::Task<Value> MethodChannel::invokeMethod(std::string method, Value arguments) const {
    auto call = m_channels->invokeNative(m_name, std::move(method), std::move(arguments));
    Value answer = co_await call;
    co_return answer;
}

// A failed call throws through here; it does not count as false.
QCoro::Task<bool> MethodChannel::invokeFlag(std::string method, Value arguments) const {
    auto call = invokeMethod(std::move(method), std::move(arguments));
    const Value answer = co_await call;
    co_return answeredTrue(answer);
}

QCoro::Task<Value> MethodChannel::invokeIgnoringMissing(std::string method, Value arguments) const {
    // Copied first, since `method` is moved into the call before the catch block needs its text.
    const std::string name = method;
    try {
        auto call = invokeMethod(std::move(method), std::move(arguments));
        Value answer = co_await call;
        co_return answer;
    } catch (const MissingPluginException&) {
        // This also catches a MissingPluginException that the handler itself let through from a
        // nested call. It reads m_name after the wait, so the MethodChannel must still exist then.
        qCDebug(lcPlatform) << "no native handler for" << name.c_str() << "on" << m_name.c_str();
    }
    co_return Value();
}

// Handlers belong to the channel name, not to this object: another MethodChannel of the same name
// replaces this handler.
void MethodChannel::setMethodCallHandler(PlatformChannelHandler handler) const {
    m_channels->setApplicationHandler(m_name, std::move(handler));
}

}  // namespace ulvox

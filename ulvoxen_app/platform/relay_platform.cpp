/*
 * Sends each request to the shell over one method channel and turns the shell's "changed" call
 * into the changes() signal. Only powered() installs the handler for that call, so no signal comes
 * before it has been asked on a supported bridge. dispose() awaits the switch-off first, then
 * removes the handler and sets m_disposed, after which installHandler() does nothing.
 */
#include "ulvoxen_app/platform/relay_platform.h"

#include <exception>
#include <utility>

#include <QCoroTask>

namespace ulvox {

RelayPlatform::RelayPlatform(PlatformChannels& channels, bool supported)
    : m_channel(channels, kRelayChannel), m_supported(supported) {}

// The handler captures `this`, so it must be cleared before the object goes; after dispose() this
// does nothing.
RelayPlatform::~RelayPlatform() { removeHandler(); }

void RelayPlatform::installHandler() {
    if (m_handlerInstalled || m_disposed) return;
    m_handlerInstalled = true;
    m_channel.setMethodCallHandler([this](std::string method, Value) -> QCoro::Task<Value> {
        if (method == "changed" && !m_disposed) Q_EMIT changes();
        co_return Value();
    });
}

void RelayPlatform::removeHandler() {
    if (!m_handlerInstalled) return;
    m_handlerInstalled = false;
    m_channel.setMethodCallHandler({});
}

QCoro::Task<std::optional<bool>> RelayPlatform::powered() {
    std::optional<bool> result;
    if (!m_supported) co_return result;
    installHandler();
    auto call = m_channel.invokeMethod("state");
    const auto state = co_await call;
    if (const auto* map = state.map()) {
        // A reply that is no map, or whose "powered" is missing or not a bool, leaves the result
        // none instead of false.
        if (const auto* powered = map->find("powered"); powered != nullptr && powered->isBool()) {
            result = *powered->boolean();
        }
    }
    co_return result;
}

QCoro::Task<bool> RelayPlatform::setActive(bool active) {
    if (!m_supported) co_return false;
    auto call = m_channel.invokeFlag("active", ValueMap{{"enabled", active}});
    co_return co_await call;
}

QCoro::Task<bool> RelayPlatform::setBackground(bool enabled, std::optional<std::string> reason) {
    ValueMap arguments{{"enabled", enabled}};
    // Without a reason the key is left out altogether, not sent as null.
    if (reason) arguments.set("reason", *reason);
    auto call = m_channel.invokeFlag("setBackground", std::move(arguments));
    co_return co_await call;
}

QCoro::Task<void> RelayPlatform::cancelBackgroundEnable() {
    auto call = m_channel.invokeMethod("cancelBackgroundEnable");
    co_await call;
}

QCoro::Task<bool> RelayPlatform::isHiddenLaunch() {
    auto call = m_channel.invokeFlag("hiddenLaunch");
    co_return co_await call;
}

QCoro::Task<bool> RelayPlatform::claimHiddenExit() {
    auto call = m_channel.invokeFlag("claimHiddenExit");
    co_return co_await call;
}

QCoro::Task<bool> RelayPlatform::backgroundLaunchRegistered() {
    auto call = m_channel.invokeFlag("backgroundLaunchRegistered");
    co_return co_await call;
}

QCoro::Task<void> RelayPlatform::dispose() {
    // The failure is kept until the handler is gone and m_disposed is set, so a shell that refuses
    // cannot stop the clean-up.
    std::exception_ptr error;
    if (m_supported) {
        try {
            auto switching = setActive(false);
            co_await switching;
        } catch (...) {
            error = std::current_exception();
        }
    }
    removeHandler();
    m_disposed = true;
    if (error) std::rethrow_exception(error);
}

}  // namespace ulvox

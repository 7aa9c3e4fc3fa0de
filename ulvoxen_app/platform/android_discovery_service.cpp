/*
 * Mirrors the shell's state and carries calls both ways. ready() installs handleShellCall(), then
 * refresh() reads a state map that applyState() spreads over the cells; refreshBattery() reads the
 * same map but updates the battery cells alone. Requests to the shell await its answer, and
 * several read the state again afterwards. Operations that need a user interface look at m_showUi,
 * which both the state map and the shell's own calls write.
 */
#include "ulvoxen_app/platform/android_discovery_service.h"

#include <chrono>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

namespace {

constexpr std::chrono::milliseconds kDiscoveryBatteryLimit = std::chrono::seconds(2);
constexpr const char* kDiscoveryBatteryTimedOut = "Battery state timed out";

const Value* discoveryEntry(const ValueMap& state, const char* key) { return state.find(key); }

// A boolean, or none for anything else.
std::optional<bool> discoveryOptionalBool(const ValueMap& state, const char* key) {
    const auto* value = discoveryEntry(state, key);
    if (value == nullptr || !value->isBool()) return std::nullopt;
    return *value->boolean();
}

// Anything but false counts as true.
bool discoveryUnlessFalse(const ValueMap& state, const char* key) {
    // A missing key or a value of another type reads true here, so attachment and background
    // permission are withdrawn only by an explicit false.
    const auto* value = discoveryEntry(state, key);
    return value == nullptr || !value->isBool() || *value->boolean();
}

// The opposite default to discoveryUnlessFalse(): a key the shell leaves out reads false, so relay
// mode and wake support need an explicit true.
bool discoveryExactlyTrue(const ValueMap& state, const char* key) {
    const auto* value = discoveryEntry(state, key);
    return value != nullptr && value->isTrue();
}

std::optional<int> discoveryPercent(const ValueMap& state) {
    const auto* value = discoveryEntry(state, "batteryPercent");
    if (value == nullptr || !value->isInteger()) return std::nullopt;
    const auto percent = *value->integer();
    // The range is checked before the narrowing to int: 0 and 100 pass, while -1 and 101 read as
    // unknown rather than being clamped.
    if (percent < 0 || percent > 100) return std::nullopt;
    return static_cast<int>(percent);
}

std::optional<std::int64_t> discoveryInteger(const Value& value) {
    if (!value.isInteger()) return std::nullopt;
    return *value.integer();
}

}  // namespace

DiscoveryNotificationTexts DiscoveryNotificationTexts::of(const AppLocalizations& texts) {
    return DiscoveryNotificationTexts{
        .serviceTitle = texts.backgroundNotificationTitle().toStdString(),
        .serviceBody = texts.backgroundNotificationBody().toStdString(),
        .stopLabel = texts.backgroundStopAction().toStdString(),
        .relayBody = texts.relayModeNotification().toStdString(),
        .relayStopLabel = texts.relayModeStop().toStdString(),
    };
}

AndroidDiscoveryService::AndroidDiscoveryService(PlatformChannels& channels, TimerFactory& timers, bool supported)
    : m_timers(timers), m_channel(channels, kDiscoveryChannel), m_supported(supported) {}

AndroidDiscoveryService::~AndroidDiscoveryService() {
    // The handler captures this, so it must go before the object does; m_ready holds a value only
    // where ready() installed it.
    if (m_ready) m_channel.setMethodCallHandler({});
}

SharedResult<void> AndroidDiscoveryService::ready() {
    if (!m_supported) return SharedResult<void>::completed();
    // The result is kept even when refresh() gave up on a channel error, so a later ready() does
    // not read again; refresh() does.
    if (!m_ready) m_ready = SharedResult<void>::fromTask(initialize());
    return *m_ready;
}

QCoro::Task<void> AndroidDiscoveryService::initialize() {
    // Goes in before the first read, so that a shell call arriving while refresh() is suspended
    // already finds its handler.
    m_channel.setMethodCallHandler(
        [this](std::string method, Value arguments) { return handleShellCall(std::move(method), std::move(arguments)); });
    co_await refresh();
}

// Replaces the whole mirror; nothing is merged. A map holding only relayEnabled = true also sets
// m_showUi and m_backgroundAllowed to true, m_relayActive to false, the radio and battery cells to
// none and the stop revision to 0.
void AndroidDiscoveryService::applyState(const ValueMap& state) {
    m_showUi = discoveryUnlessFalse(state, "uiAttached");
    m_bluetooth = discoveryOptionalBool(state, "bluetooth");
    m_wifi = discoveryOptionalBool(state, "wifi");
    applyBattery(state);
    m_backgroundAllowed = discoveryUnlessFalse(state, "backgroundAllowed");
    m_relayEnabled = discoveryExactlyTrue(state, "relayEnabled");
    m_relayActive = discoveryExactlyTrue(state, "relayActive");
    m_externallyPowered = discoveryOptionalBool(state, "externallyPowered");
    m_batteryOptimized = discoveryOptionalBool(state, "batteryOptimized");
    m_wakeSupported = discoveryExactlyTrue(state, "wakeSupported");
    const auto* revision = discoveryEntry(state, "relayStopRevision");
    m_relayStopRevision = revision != nullptr ? discoveryInteger(*revision).value_or(0) : 0;
}

void AndroidDiscoveryService::applyBattery(const ValueMap& state) {
    m_batteryPercent = discoveryPercent(state);
    m_charging = discoveryOptionalBool(state, "charging");
}

// On a channel error or an answer that is no map the cells keep their last values and changes()
// stays silent. Other exceptions reach the caller.
QCoro::Task<void> AndroidDiscoveryService::refresh() {
    if (!m_supported) co_return;
    Value state;
    try {
        auto call = m_channel.invokeMethod("state");
        state = co_await call;
    } catch (const PlatformException& error) {
        qCDebug(lcPlatform) << "Discovery state unavailable:" << error.what();
        co_return;
    } catch (const MissingPluginException& error) {
        qCDebug(lcPlatform) << "Discovery state unavailable:" << error.what();
        co_return;
    }
    if (!state.isMap()) co_return;
    applyState(*state.map());
    Q_EMIT changes();
}

QCoro::Task<void> AndroidDiscoveryService::refreshBattery() {
    if (!m_supported) co_return;
    std::optional<Value> state;
    try {
        auto call = m_channel.invokeMethod("state");
        auto limited = withTimeout(m_timers, kDiscoveryBatteryLimit, std::move(call), kDiscoveryBatteryTimedOut);
        state = co_await limited;
    } catch (const PlatformException& error) {
        qCDebug(lcPlatform) << "Battery state unavailable:" << error.what();
    } catch (const MissingPluginException& error) {
        qCDebug(lcPlatform) << "Battery state unavailable:" << error.what();
    } catch (const TimeoutError& error) {
        qCDebug(lcPlatform) << "Battery state unavailable:" << error.what();
    }
    if (state && state->isMap()) {
        applyBattery(*state->map());
    } else {
        // Unlike refresh(), a failed reading clears the cells: an old percentage must not pass for
        // the current one.
        m_batteryPercent = std::nullopt;
        m_charging = std::nullopt;
    }
}

QCoro::Task<void> AndroidDiscoveryService::runtimeReady(bool success) {
    if (!m_supported) co_return;
    auto call = m_channel.invokeMethod("ready", ValueMap{{"success", success}});
    co_await call;
}

QCoro::Task<void> AndroidDiscoveryService::setEligibility(bool eligible) {
    if (!m_supported) co_return;
    auto call = m_channel.invokeIgnoringMissing("eligibility", ValueMap{{"eligible", eligible}});
    co_await call;
}

QCoro::Task<void> AndroidDiscoveryService::configure(DiscoveryNotificationTexts texts) {
    if (!m_supported) co_return;
    // The enabled flag comes from the cell, not from a parameter, so a caller that changes the
    // permission must write m_backgroundAllowed first, as setBackgroundAllowed() does.
    ValueMap arguments{
        {"enabled", m_backgroundAllowed.value()},
        {"serviceTitle", texts.serviceTitle},
        {"serviceBody", texts.serviceBody},
        {"stopLabel", texts.stopLabel},
        {"relayBody", texts.relayBody},
        {"relayStopLabel", texts.relayStopLabel},
    };
    auto call = m_channel.invokeMethod("configure", std::move(arguments));
    co_await call;
}

QCoro::Task<bool> AndroidDiscoveryService::enableBluetooth() {
    if (!m_supported || !m_showUi.value()) co_return false;
    auto call = m_channel.invokeFlag("enableBluetooth");
    const bool enabled = co_await call;
    co_await refresh();
    co_return enabled;
}

QCoro::Task<void> AndroidDiscoveryService::openBatterySettings() {
    if (!m_supported || !m_showUi.value()) co_return;
    auto call = m_channel.invokeMethod("batterySettings");
    co_await call;
}

QCoro::Task<void> AndroidDiscoveryService::openWifiSettings() {
    if (!m_supported || !m_showUi.value()) co_return;
    auto call = m_channel.invokeMethod("wifiSettings");
    co_await call;
    co_await refresh();
}

QCoro::Task<void> AndroidDiscoveryService::setBackgroundAllowed(bool enabled, DiscoveryNotificationTexts texts) {
    if (!m_supported || !m_showUi.value()) co_return;
    auto call = m_channel.invokeMethod("backgroundAllowed", ValueMap{{"enabled", enabled}});
    co_await call;
    // Written only once the shell accepted the change, since a throw above leaves the cell as it
    // was, and before configure(), which sends it.
    m_backgroundAllowed = enabled;
    auto configuring = configure(std::move(texts));
    co_await configuring;
    co_await refresh();
}

QCoro::Task<void> AndroidDiscoveryService::setRelayEnabled(bool enabled, DiscoveryNotificationTexts texts,
                                                           std::int64_t stopRevision, AdmissionCheck admissionCheck) {
    // Switching off needs no user interface: with m_showUi false, enabled = false goes on while
    // enabled = true throws. An unsupported service throws for both.
    if (!m_supported || (enabled && !m_showUi.value())) throw StateError(kRelayUiUnavailable);
    auto configuring = configure(std::move(texts));
    co_await configuring;
    // Asked after configure(), right before the request, because the answer may change while that
    // call is awaited. A refusal ends here with the texts already sent and relay mode untouched.
    if (enabled && admissionCheck) {
        auto admitted = admissionCheck();
        if (!co_await admitted) co_return;
    }
    try {
        auto call = m_channel.invokeMethod("relayMode", ValueMap{{"enabled", enabled}, {"stopRevision", stopRevision}});
        co_await call;
    } catch (const PlatformException& error) {
        // The user turned the request down in the shell.
        if (error.code() != "CANCELLED") throw;
        qCDebug(lcPlatform) << "Relay mode change cancelled";
    }
    // Also runs after a cancelled request, so the relay cells show what the shell kept.
    co_await refresh();
}

QCoro::Task<void> AndroidDiscoveryService::eraseLocalState() {
    if (!m_supported) co_return;
    auto call = m_channel.invokeMethod("resetLocalData");
    co_await call;
    m_backgroundAllowed = true;
}

QCoro::Task<void> AndroidDiscoveryService::callWake(bool showUi) {
    if (!m_wake) co_return;
    auto waking = m_wake(showUi);
    co_await waking;
}

QCoro::Task<Value> AndroidDiscoveryService::handleShellCall(std::string method, Value arguments) {
    if (method == "uiAttached" || method == "showUi") {
        // Set before the wake, so the callback already sees an attached user interface.
        m_showUi = true;
        co_await callWake(true);
    } else if (method == "uiDetached") {
        m_showUi = false;
    } else if (method == "wakeRuntime") {
        const auto* map = arguments.map();
        // Arguments that are no map, or lack showUi, wake the runtime without a user interface;
        // m_showUi is left alone.
        const auto* showUi = map != nullptr ? map->find("showUi") : nullptr;
        co_await callWake(showUi != nullptr && showUi->isTrue());
    } else if (method == "sleepRuntime") {
        if (m_sleep) {
            auto sleeping = m_sleep();
            co_await sleeping;
        }
    } else if (method == "relayChanged" || method == "radiosChanged") {
        co_await refresh();
    } else if (method == "backgroundDisabled") {
        const auto* map = arguments.map();
        const auto* revision = map != nullptr ? map->find("stopRevision") : nullptr;
        // A missing or non-integer revision keeps the last one, where applyState() would fall back
        // to 0.
        if (revision != nullptr && revision->isInteger()) m_relayStopRevision = *revision->integer();
        m_backgroundAllowed = false;
        m_relayEnabled = false;
        m_relayActive = false;
        Q_EMIT changes();
    }
    // A method matched by no branch gets this same empty answer, not an error.
    co_return Value();
}

}  // namespace ulvox

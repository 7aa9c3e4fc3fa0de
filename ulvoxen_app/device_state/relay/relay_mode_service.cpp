/*
 * Decides whether this device relays, from the user's choice, the permission to communicate and
 * external power, and applies the decision through one of two paths: the discovery service or the
 * relay platform. m_requested holds what is asked for, m_enabled what has been accepted, and
 * m_state the outcome. Changes and host signals lead to refreshNow(), which shares m_chain with
 * applyChange() and removeBackground(). State can shift at each suspension, so m_closed, the
 * permission and m_requestRevision are read again after waits. Background relaying is withdrawn
 * separately and handled only on the platform path.
 */
#include "ulvoxen_app/device_state/relay/relay_mode_service.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/device_state/ports/relay_mode_ports.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/platform/relay_platform.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

RelayModeService::RelayModeService(Inputs inputs) : m_inputs(std::move(inputs)) {
    // Without a host background relaying is not allowed, and the host's policy is not consulted
    // while communication is refused.
    m_backgroundAllowed.setBinding([this] {
        return m_inputs.communicationAllowed.value() && m_inputs.host && m_inputs.host->backgroundRelayPolicy();
    });
}

RelayModeService::~RelayModeService() {
    // The list is emptied as it is taken, so observers already stopped by closeNow() are not
    // stopped a second time.
    for (const auto& stop : std::exchange(m_observers, {})) stop();
    disconnect(m_hostChanges);
}

bool RelayModeService::discoveryPath() const { return m_inputs.discovery && m_inputs.discovery->supported(); }

// Discovery takes precedence: if both services are supported, only discoveryPath() is true. The
// two are therefore never true together, though both can be false.
bool RelayModeService::platformPath() const {
    return !discoveryPath() && m_inputs.relayPlatform && m_inputs.relayPlatform->supported();
}

bool RelayModeService::backgroundHandled() const { return m_inputs.backgroundSupported && platformPath(); }

void RelayModeService::relayPerformance(bool on) {
    if (m_inputs.host) m_inputs.host->setRelayPerformance(on);
}

void RelayModeService::onInit() {
    AppLifecycle::onInit();
    auto starting = ready();
    m_tasks.start(
        [this, starting]() -> QCoro::Task<void> {
            try {
                co_await starting.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception& error) {
                qCWarning(lcPlatform) << "Relay mode could not start:" << error.what();
                if (!m_closed) m_state = RelayModeState::unavailable;
            }
        },
        "relay mode start watch");
}

SharedResult<void> RelayModeService::ready() {
    // The start runs once; onInit() and each change() wait on this same result, so its outcome is
    // shared by all of them.
    if (!m_ready) m_ready = m_tasks.run([this] { return initialize(); }, "relay mode start");
    return *m_ready;
}

QCoro::Task<void> RelayModeService::initialize() {
    if (!bridged()) co_return;
    if (m_inputs.discovery) {
        auto hostReady = m_inputs.discovery->ready();
        co_await hostReady.wait(m_tasks.token());
    }
    // After closeNow() has stopped the observers, connecting or observing here would add ones it
    // has already passed by.
    if (m_closed) co_return;
    if (discoveryPath()) {
        m_enabled = m_inputs.discovery->relayEnabled().value();
        m_hostChanges = connect(m_inputs.discovery.get(), &AndroidDiscoveryService::changes, this,
                                &RelayModeService::hostChanged);
    } else {
        m_enabled = m_inputs.preferences->getBool(kRelayModeKey).value_or(false);
        m_hostChanges =
            connect(m_inputs.relayPlatform.get(), &RelayPlatform::changes, this, &RelayModeService::hostChanged);
    }
    // refreshNow() needs both flags to keep relaying, so a stored choice that is on would be
    // stopped by the first refresh if m_requested were left false.
    m_requested = m_enabled.value();
    m_observers.push_back(observe(m_inputs.communicationAllowed, [this](bool allowed) { permissionChanged(allowed); }));
    if (backgroundHandled()) {
        m_backgroundRelay = m_inputs.preferences->getBool(kBackgroundRelayKey).value_or(false);
        m_observers.push_back(observe(QBindable<bool>(&m_backgroundAllowed), [this](bool allowed) {
            if (!allowed) withdrawBackgroundRelay();
        }));
        // The stored background choice is loaded above because withdrawBackgroundRelay() reads it
        // to decide whether anything has to be removed. This check covers a launch where the relay
        // is already off or no longer allowed.
        if (!m_enabled.value() || !m_backgroundAllowed.value()) withdrawBackgroundRelay();
        // A registration status that cannot be read counts as not registered and does not fail the
        // start.
        bool registered = false;
        try {
            auto reading = m_inputs.relayPlatform->backgroundLaunchRegistered();
            registered = co_await reading;
        } catch (const std::exception& error) {
            qCDebug(lcPlatform) << "Background relay status unreadable:" << error.what();
        }
        if (m_closed) co_return;
        m_backgroundStatus = registered;
    }
    auto refreshing = refresh();
    co_await refreshing;
}

SharedResult<void> RelayModeService::refresh() {
    return m_chain.run([this] { return refreshNow(); });
}

QCoro::Task<void> RelayModeService::storeChoice(bool enabled) {
    auto writing = m_inputs.preferences->setBool(kRelayModeKey, enabled);
    // A refused write becomes an exception, so callers do not reach the lines that would treat the
    // choice as stored.
    if (!co_await writing) throw StateError(kRelayPreferenceUnavailable);
}

// On the discovery path only the performance schedule and the state change here; the platform is
// switched off only when it is the path in use.
QCoro::Task<void> RelayModeService::stopRelay() {
    if (platformPath()) {
        auto switching = m_inputs.relayPlatform->setActive(false);
        co_await switching;
    }
    relayPerformance(false);
    m_state = RelayModeState::stopped;
}

// Brings the relay in line with permission, request and power. Any route that does not end in a
// decided state falls through to stopRelay(), and a failure leaves the state unavailable and is
// rethrown to whoever waits.
QCoro::Task<void> RelayModeService::refreshNow() {
    if (m_closed || !bridged()) co_return;
    try {
        const bool platform = platformPath();
        // Finishes a switch-off that an earlier change did not complete. The flag is cleared only
        // after both the platform and the preference have accepted it, so a failure at either step
        // is tried again by the next refresh.
        if (m_stopPending && platform) {
            relayPerformance(false);
            auto switching = m_inputs.relayPlatform->setActive(false);
            co_await switching;
            auto storing = storeChoice(false);
            co_await storing;
            m_stopPending = false;
        }
        if (!platform) m_enabled = m_inputs.discovery->relayEnabled().value();
        // Losing the permission also drops the request, and on the platform path stores the choice
        // as off, so a refresh after the permission returns does not resume relaying by itself.
        if (!communicating()) {
            m_requested = false;
            m_enabled = false;
            relayPerformance(false);
            if (platform) {
                auto switching = m_inputs.relayPlatform->setActive(false);
                co_await switching;
                auto storing = storeChoice(false);
                co_await storing;
            }
        }
        // Evaluated again after each wait below. If it turns false while setActive(true) is
        // running, the code falls through to stopRelay(), which switches the platform off again.
        const auto wanted = [this] { return !m_closed && communicating() && m_requested.value(); };
        if (communicating() && m_enabled.value() && m_requested.value()) {
            std::optional<bool> powered;
            if (platform) {
                auto reading = m_inputs.relayPlatform->powered();
                powered = co_await reading;
            } else {
                powered = m_inputs.discovery->externallyPowered().value();
            }
            if (wanted()) {
                bool active = false;
                if (powered == true) {
                    if (platform) {
                        auto switching = m_inputs.relayPlatform->setActive(true);
                        active = co_await switching;
                    } else {
                        active = m_inputs.discovery->relayActive().value();
                    }
                }
                if (wanted()) {
                    // Without power, or when activation was refused, the platform is explicitly
                    // switched off, which also ends relaying that was active before power was
                    // lost.
                    if (!active) {
                        relayPerformance(false);
                        if (platform) {
                            auto switching = m_inputs.relayPlatform->setActive(false);
                            co_await switching;
                        }
                    }
                    relayPerformance(active);
                    // Power true with an active relay gives active, and power false gives
                    // waitingForPower. Power true with an inactive relay gives unavailable. An
                    // unknown power status gives powerStatusUnavailable on the platform path but
                    // unavailable on the discovery path.
                    if (powered == true && active) {
                        m_state = RelayModeState::active;
                    } else if (powered == false) {
                        m_state = RelayModeState::waitingForPower;
                    } else if (powered.has_value() || !platform) {
                        m_state = RelayModeState::unavailable;
                    } else {
                        m_state = RelayModeState::powerStatusUnavailable;
                    }
                    co_return;
                }
            }
        }
        auto stopping = stopRelay();
        co_await stopping;
    } catch (...) {
        relayPerformance(false);
        m_state = RelayModeState::unavailable;
        throw;
    }
}

SharedResult<void> RelayModeService::setEnabled(bool enabled, const AppLocalizations& texts) {
    return setEnabled(enabled, DiscoveryNotificationTexts::of(texts));
}

SharedResult<void> RelayModeService::setEnabled(bool enabled, DiscoveryNotificationTexts texts) {
    return m_tasks.run([this, enabled, texts = std::move(texts)] { return change(enabled, texts); },
                       "relay mode change");
}

QCoro::Task<void> RelayModeService::change(bool enabled, DiscoveryNotificationTexts texts) {
    auto starting = ready();
    co_await starting.wait(m_tasks.token());
    // Turning on is ignored while another change is busy, but turning off is let through so that
    // it can overtake a slow start.
    if (m_closed || (enabled && m_busy.value()) || !bridged()) co_return;
    // Makes this the current request. If turning on holds revision 5 and turning off takes 6, the
    // first finds 5 unequal to 6 when it resumes and leaves m_busy and m_requested to the second.
    const auto revision = ++m_requestRevision;
    const std::int64_t stopRevision = discoveryPath() ? m_inputs.discovery->relayStopRevision() : 0;
    m_requested = enabled;
    // Turning off shows at once, before the queued work runs. m_stopPending lets a refresh
    // complete the switch-off even if applyChange() fails.
    if (!enabled) {
        if (platformPath()) m_stopPending = true;
        m_enabled = false;
        m_state = RelayModeState::stopped;
        relayPerformance(false);
    }
    m_busy = true;
    // Held until the switch has been released below, so that a failed change does not leave it
    // busy.
    std::exception_ptr failure;
    try {
        auto applying = m_chain.run([this, enabled, texts, revision, stopRevision] {
            return applyChange(enabled, texts, revision, stopRevision);
        });
        co_await applying;
        auto refreshing = refresh();
        co_await refreshing;
    } catch (...) {
        failure = std::current_exception();
    }
    // A newer change owns the switch now.
    if (revision == m_requestRevision) {
        m_busy = false;
        // A change that was not accepted falls back to the accepted value here.
        m_requested = m_enabled.value();
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> RelayModeService::applyChange(bool enabled, DiscoveryNotificationTexts texts,
                                                std::uint64_t revision, std::int64_t stopRevision) {
    if (enabled && !communicating()) throw StateError(kRelayUnavailable);
    if (enabled) {
        auto starting = m_inputs.host->startBluetooth();
        co_await starting;
    }
    // Starting Bluetooth may take long enough for the request to be replaced or the permission
    // lost; a stale change then ends without storing anything.
    if (m_closed || revision != m_requestRevision || (enabled && !communicating())) co_return;
    if (discoveryPath()) {
        // Gives the discovery service a way to ask, at a time of its choosing, whether this
        // request still stands.
        AndroidDiscoveryService::AdmissionCheck confirm = [this, revision]() -> QCoro::Task<bool> {
            co_return !m_closed && revision == m_requestRevision && communicating() && m_requested.value();
        };
        auto changing = m_inputs.discovery->setRelayEnabled(enabled, std::move(texts), stopRevision, confirm);
        co_await changing;
        // Taken from the service rather than from the argument, since the service decides whether
        // the request was admitted.
        m_enabled = m_inputs.discovery->relayEnabled().value();
        co_return;
    }
    // Only switching off touches the platform here. Switching on merely stores the choice; the
    // refresh that change() runs next activates the platform if there is power.
    if (!enabled) {
        auto switching = m_inputs.relayPlatform->setActive(false);
        co_await switching;
    }
    auto storing = storeChoice(enabled);
    co_await storing;
    // Once the new choice is stored, an earlier unfinished switch-off is either done or
    // superseded.
    m_stopPending = false;
    m_enabled = enabled;
}

void RelayModeService::refreshInBackground() {
    if (m_closed) return;
    auto refreshing = refresh();
    m_tasks.start(
        [this, refreshing]() -> QCoro::Task<void> {
            try {
                co_await refreshing.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception& error) {
                // The refresh has already set the state to unavailable.
                qCDebug(lcPlatform) << "Relay mode refresh failed:" << error.what();
            }
        },
        "relay mode refresh");
}

void RelayModeService::hostChanged() {
    if (m_closed) return;
    if (discoveryPath()) {
        // m_enabled still holds the value from the last refresh, so a difference means the service
        // turned the relay off by itself.
        const bool hostStopped = m_enabled.value() && !m_inputs.discovery->relayEnabled().value();
        const bool backgroundRefused = m_requested.value() && !m_inputs.discovery->backgroundAllowed().value();
        if (hostStopped || backgroundRefused) {
            // The new revision makes a change in flight stale. Such a change no longer releases
            // the switch when it ends, so m_busy is cleared here.
            ++m_requestRevision;
            m_requested = false;
            m_busy = false;
            relayPerformance(false);
        }
    }
    refreshInBackground();
}

void RelayModeService::permissionChanged(bool allowed) {
    if (m_closed) return;
    if (!allowed) {
        ++m_requestRevision;
        m_requested = false;
        relayPerformance(false);
    }
    refreshInBackground();
}

SharedResult<void> RelayModeService::withdrawBackgroundRelay() {
    if (!backgroundHandled()) return SharedResult<void>::completed();
    ++m_backgroundRevision;
    // Remembers that a removal is owed until removeBackground() succeeds. If the first attempt
    // fails, m_backgroundRelay is already false, but the intent is still true and the next
    // withdrawal tries again.
    m_backgroundIntent = m_backgroundIntent || m_backgroundRelay.value();
    m_backgroundRelay = false;
    m_backgroundArmed = false;
    if (m_backgroundEnablePending) {
        m_backgroundEnablePending = false;
        // Captures the platform itself rather than this object, so the cancellation does not
        // depend on the service's members.
        m_tasks.start(
            [platform = m_inputs.relayPlatform]() -> QCoro::Task<void> {
                try {
                    auto cancelling = platform->cancelBackgroundEnable();
                    co_await cancelling;
                } catch (const std::exception& error) {
                    qCDebug(lcPlatform) << "Background relay enable not cancelled:" << error.what();
                }
            },
            "background relay cancel");
    }
    if (!m_backgroundIntent || m_closed) return SharedResult<void>::completed();
    auto removal = m_chain.run([this] { return removeBackground(); });
    m_tasks.start([this, removal] { return retireAfterRemoval(removal); }, "background relay withdrawal");
    return removal;
}

// Attempts both steps even if the first fails, so a preference that cannot be written does not
// leave the launch registered. The preference failure is reported first, and the intent is cleared
// only when both steps succeeded.
QCoro::Task<void> RelayModeService::removeBackground() {
    std::exception_ptr preferenceFailure;
    std::exception_ptr registrationFailure;
    try {
        auto storing = m_inputs.preferences->setBool(kBackgroundRelayKey, false);
        if (!co_await storing) throw StateError(kBackgroundPreferenceUnavailable);
    } catch (...) {
        preferenceFailure = std::current_exception();
    }
    try {
        auto unregistering = m_inputs.relayPlatform->setBackground(false);
        if (!co_await unregistering) throw StateError(kBackgroundRegistrationUnavailable);
    } catch (...) {
        registrationFailure = std::current_exception();
    }
    if (preferenceFailure) std::rethrow_exception(preferenceFailure);
    if (registrationFailure) std::rethrow_exception(registrationFailure);
    m_backgroundIntent = false;
    m_backgroundStatus = false;
}

QCoro::Task<void> RelayModeService::retireAfterRemoval(SharedResult<void> removal) {
    try {
        co_await removal.wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCWarning(lcPlatform) << "Background relay not withdrawn:" << error.what();
    }
    if (m_closed) co_return;
    try {
        auto retiring = m_inputs.host->backgroundRelayWithdrawn();
        co_await retiring;
    } catch (const std::exception& error) {
        qCDebug(lcPlatform) << "Hidden launch not retired:" << error.what();
    }
}

QCoro::Task<void> RelayModeService::onClose() {
    // Run outside m_tasks because closeNow() closes m_tasks and waits for it. Repeated calls await
    // the same result.
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeNow());
    const auto closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> RelayModeService::closeNow() {
    // Set before anything is awaited, so a refresh still queued returns at its first check.
    m_closed = true;
    for (const auto& stop : std::exchange(m_observers, {})) stop();
    disconnect(m_hostChanges);
    if (m_backgroundEnablePending && m_inputs.relayPlatform) {
        m_backgroundEnablePending = false;
        try {
            auto cancelling = m_inputs.relayPlatform->cancelBackgroundEnable();
            co_await cancelling;
        } catch (const std::exception& error) {
            qCDebug(lcPlatform) << "Background relay enable not cancelled:" << error.what();
        }
    }
    // Work on the chain may be using the platform, so it is waited for before the platform is
    // disposed.
    auto drained = m_chain.drained();
    co_await drained;
    relayPerformance(false);
    if (platformPath()) {
        try {
            auto disposing = m_inputs.relayPlatform->dispose();
            co_await disposing;
        } catch (const std::exception& error) {
            qCWarning(lcPlatform) << "Relay platform not switched off:" << error.what();
        }
    }
    // What still waits (a start behind a host that never answers) ends here.
    m_tasks.cancel();
    auto owned = m_tasks.close();
    co_await owned;
    auto base = AppLifecycle::onClose();
    co_await base;
}

}  // namespace ulvox

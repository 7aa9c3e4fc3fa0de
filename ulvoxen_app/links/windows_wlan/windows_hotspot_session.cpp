/*
 * Moves one Wi-Fi interface onto a contact's hotspot and later puts the earlier connection back.
 * start() guards the single use and hands over to runStart(), which records the current
 * connection, requests the temporary one and polls until it has a usable address. stop() raises
 * m_cancelled, and runStop() waits for a running start to unwind before it touches the interface.
 * The two interleave at their delays on one thread, so plain flags coordinate them.
 * m_connectRequested tells stop whether there is anything to undo.
 */
#include "ulvoxen_app/links/windows_wlan/windows_hotspot_session.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/hotspot_errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox {

WindowsHotspotSession::WindowsHotspotSession(WindowsWlanApi& api, std::string token, HotspotParameters parameters,
                                             Clock now, Delay delay)
    : m_api(api),
      m_token(std::move(token)),
      m_parameters(std::move(parameters)),
      m_now(std::move(now)),
      m_delay(std::move(delay)) {
    if (!isToken(m_token)) throw FormatError("Invalid hotspot token");
}

// Both the profile name and the SSID must match; no connection at all counts as not ours.
bool WindowsHotspotSession::ours(const std::optional<WindowsWlanConnection>& connection) const {
    return connection && connection->profileName == profileName() && connection->ssid == m_parameters.ssid();
}

void WindowsHotspotSession::checkActive() const {
    if (m_cancelled) throw StateError("Hotspot session cancelled");
}

QCoro::Task<std::string> WindowsHotspotSession::start(bool confirmed) {
    // m_started is never cleared, so a session serves one start, even after a failure; a stop that
    // came first also bars it.
    if (m_started || m_cancelled) throw StateError("Hotspot session already owned");
    if (!confirmed) throw StateError("Wi-Fi change requires confirmation");
    m_started = true;
    m_startRunning = true;
    std::exception_ptr failure;
    std::string address;
    try {
        auto starting = runStart();
        address = co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on success and failure alike before anything leaves this method, because runStop()
    // polls this flag and would otherwise wait forever.
    m_startRunning = false;
    if (failure) std::rethrow_exception(failure);
    co_return address;
}

QCoro::Task<std::string> WindowsHotspotSession::runStart() {
    const std::vector<std::string> interfaces = m_api.interfaces();
    if (interfaces.empty()) throw StateError("No Wi-Fi interface available");
    m_interface = interfaces.front();
    m_previous = m_api.connection(*m_interface);
    // Going back works by profile name through connectProfile(), so a connection without a saved,
    // named profile could not be restored and is left untouched.
    if (m_previous && (m_previous->temporary || m_previous->profileName.empty())) {
        throw StateError("Existing temporary Wi-Fi connection is in use");
    }
    m_api.connectTemporary(*m_interface, m_token, m_parameters);
    // Set after the call returns: if connectTemporary() throws, a later stop finds nothing to
    // undo.
    m_connectRequested = true;
    // One deadline covers both loops: an association that takes 9 of the 15 seconds leaves 6 for
    // the address and the network category.
    const auto deadline = m_now() + kWindowsJoinTime;
    while (true) {
        checkActive();
        const auto current = m_api.connection(*m_interface);
        if (ours(current)) {
            m_reached = true;
            break;
        }
        // The interface may still report the earlier profile, or nothing, while it switches; both
        // mean keep waiting. A third network means that someone else chose it, and the join gives
        // way.
        const bool previousProfile = m_previous && current && current->profileName == m_previous->profileName;
        if (current && !previousProfile) {
            throw StateError("Wi-Fi changed by user");
        }
        if (m_now() >= deadline) throw TimeoutError("Temporary Wi-Fi connection timed out");
        auto waiting = m_delay(kWindowsPollTime);
        co_await waiting;
    }
    while (true) {
        checkActive();
        if (m_now() >= deadline) throw TimeoutError("Temporary Wi-Fi address unavailable");
        if (!ours(m_api.connection(*m_interface))) throw StateError("Temporary Wi-Fi connection lost");
        const auto local = m_api.localAddress(*m_interface);
        if (local && HotspotParameters::sameSubnet(m_parameters.host(), local->address, local->prefixLength)) {
            const std::optional<bool> isPublic = m_api.readPublicNetwork(*m_interface);
            // The connection may have changed between the address and the category readings, so it
            // is checked again before either is believed.
            if (!ours(m_api.connection(*m_interface))) throw StateError("Temporary Wi-Fi connection changed");
            // An undecided category equals neither true nor false, so it falls through to another
            // poll until the deadline.
            if (isPublic == true) co_return local->address;
            if (isPublic == false) throw WindowsPublicNetworkRequired();
        }
        auto waiting = m_delay(kWindowsPollTime);
        co_await waiting;
    }
}

QCoro::Task<void> WindowsHotspotSession::stop() {
    // Set before the first wait, so that a running start fails at its next checkActive().
    m_cancelled = true;
    // One stop at a time; a caller that comes meanwhile waits it out and
    // then finds the work done (or tries again after a failure).
    while (m_stopRunning) {
        auto waiting = m_delay(kWindowsPollTime);
        co_await waiting;
    }
    m_stopRunning = true;
    std::exception_ptr failure;
    try {
        auto stopping = runStop();
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    // Lowered before the rethrow, so that a waiting or later stop can try again;
    // m_connectRequested is still set then.
    m_stopRunning = false;
    if (failure) std::rethrow_exception(failure);
    // Undone: a later stop leaves the Wi-Fi alone.
    m_connectRequested = false;
}

QCoro::Task<void> WindowsHotspotSession::runStop() {
    // The start sees the cancellation at its next check.
    while (m_startRunning) {
        auto waiting = m_delay(kWindowsPollTime);
        co_await waiting;
    }
    if (!m_connectRequested || !m_interface) co_return;
    const auto current = m_api.connection(*m_interface);
    // Another network is left alone if it is not the earlier one, if there was no earlier one, or
    // if the hotspot had already been reached. The earlier profile seen before the hotspot was
    // reached falls through, as the requested switch may still be pending.
    if (current && !ours(current) &&
        ((m_previous && current->profileName != m_previous->profileName) || !m_previous || m_reached)) {
        // The user or Windows has moved on: their network stays.
        co_return;
    }
    m_api.disconnect(*m_interface);
    if (!m_previous) co_return;
    m_api.connectProfile(*m_interface, m_previous->profileName);
    const auto deadline = m_now() + kWindowsJoinTime;
    while (true) {
        const auto now = m_api.connection(*m_interface);
        // Any connection other than the temporary one ends the wait, be it the earlier profile or
        // one picked meanwhile. No connection, or still the temporary one, polls on.
        if (now && (now->profileName == m_previous->profileName || now->profileName != profileName() ||
                    now->ssid != m_parameters.ssid())) {
            co_return;
        }
        if (m_now() >= deadline) throw TimeoutError("Previous Wi-Fi connection unavailable");
        auto waiting = m_delay(kWindowsPollTime);
        co_await waiting;
    }
}

}  // namespace ulvox

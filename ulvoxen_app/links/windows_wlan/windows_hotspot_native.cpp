/*
 * Turns hotspot requests into messages to a WLAN worker and turns its answers and failure codes
 * into the app's own types and errors. The worker is spawned by the first state or join, and later
 * calls share it. A join holds the worker until a stop with the same token, even when it failed
 * after being claimed. Closing shuts the worker down before it ends the stream of lost tokens.
 */
#include "ulvoxen_app/links/windows_wlan/windows_hotspot_native.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/hotspot_errors.h"
#include "ulvoxen_app/links/windows_wlan/windows_wlan_worker.h"

namespace ulvox {

WindowsHotspotNative::WindowsHotspotNative(Spawn spawn) : m_spawn(std::move(spawn)) {}

WindowsHotspotNative::~WindowsHotspotNative() = default;

QCoro::Task<std::shared_ptr<WindowsWlanWorker>> WindowsHotspotNative::worker() {
    if (m_closed) throw WindowsWlanFailure("CLOSED");
    // A failed spawn is kept too: later calls get the same failure instead of a new attempt.
    if (!m_worker) m_worker = SharedResult<std::shared_ptr<WindowsWlanWorker>>::fromTask(m_spawn());
    const SharedResult<std::shared_ptr<WindowsWlanWorker>> spawning = *m_worker;
    co_return co_await spawning;
}

QCoro::Task<HotspotNativeState> WindowsHotspotNative::state() {
    HotspotNativeState state;
    try {
        auto starting = worker();
        const auto wlan = co_await starting;
        auto asking = wlan->request("state");
        const Value answer = co_await asking;
        state.canJoin = answer["canJoin"].isTrue();
    } catch (const std::exception&) {
        // Without a usable WLAN (not on Windows, or the worker gone) this
        // computer neither hosts nor joins.
        state = {};
    }
    co_return state;
}

QCoro::Task<HotspotHostNetwork> WindowsHotspotNative::host(std::string) {
    throw UnsupportedError(kWindowsDoesNotHost);
    // Not reached, but the co_return makes this a coroutine, so the error arrives when the task is
    // awaited.
    co_return HotspotHostNetwork("unreachable", "unreachable", {});
}

QCoro::Task<HotspotJoinedNetwork> WindowsHotspotNative::join(std::string token, HotspotParameters parameters) {
    ValueMap body = parameters.toPrivateMap();
    body.append("token", token);
    // The worker fails a join without this flag.
    body.append("confirmed", true);
    Value answer;
    try {
        auto starting = worker();
        const auto wlan = co_await starting;
        auto joining = wlan->request("join", std::move(body));
        answer = co_await joining;
    } catch (const WindowsWlanFailure& failure) {
        const std::string& code = failure.code();
        if (code == "PERMISSION" || code == "PUBLIC_NETWORK") throw HotspotPermissionRequired();
        if (code == "UNAVAILABLE" || code == "BUSY" || code == "WORKER" || code == "CLOSED") {
            throw StateError(kWindowsWlanUnavailableOrOwned);
        }
        // Other codes, such as INVALID for a malformed body, pass through unchanged.
        throw;
    }
    const Value& source = answer["sourceAddress"];
    // The type is tested first because text() is dereferenced right after it.
    if (!source.isText() || !HotspotParameters::isHotspotAddress(*source.text())) {
        throw FormatError(kInvalidJoinedHotspotInterface);
    }
    HotspotJoinedNetwork joined;
    joined.sourceAddress = *source.text();
    co_return joined;
}

QCoro::Task<void> WindowsHotspotNative::stop(std::string token) {
    // Without a worker nothing can be joined, and asking worker() would spawn one just to stop it.
    if (m_closed || !m_worker) co_return;
    auto starting = worker();
    const auto wlan = co_await starting;
    auto stopping = wlan->request("stop", ValueMap{{"token", token}});
    co_await stopping;
}

QCoro::Task<void> WindowsHotspotNative::close() {
    if (m_closed) co_return;
    const SharedResult<void> closing = m_closing.run([this]() -> QCoro::Task<void> {
        if (m_worker) {
            const SharedResult<std::shared_ptr<WindowsWlanWorker>> spawning = *m_worker;
            std::shared_ptr<WindowsWlanWorker> wlan;
            try {
                wlan = co_await spawning;
            } catch (const std::exception&) {
                // A worker that never started has nothing to close.
            }
            if (wlan) {
                auto closingWorker = wlan->close();
                co_await closingWorker;
            }
        }
        // Set after the worker has closed; if that close throws, the service does not count as
        // closed and the stream stays open.
        m_closed = true;
        m_lost.end();
    });
    co_await closing;
}

}  // namespace ulvox

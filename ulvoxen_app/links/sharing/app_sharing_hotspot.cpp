/*
 * Runs one temporary sharing network from its first question to its full release. start() runs the
 * steps once and shares their result; after each wait the owner is asked again, and a refusal
 * retires the object for good. Retiring forgets the network and completes the signal that the
 * pending questions were given. close() retires too, then stops the collaborator, the native
 * network and the LAN reservation in that order, and a timer repeats a stop that failed. A lost
 * network takes the same path through the event loop.
 */
#include "ulvoxen_app/links/sharing/app_sharing_hotspot.h"

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/rendezvous.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/hotspot_errors.h"
#include "ulvox_protocol/hotspot_parameters.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"

namespace ulvox {

namespace {

// Puts a backslash before each character that has a meaning in the QR text, so the name a;b
// becomes a\;b.
std::string sharingQrEscape(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        if (c == '\\' || c == ';' || c == ',' || c == ':' || c == '"') escaped += '\\';
        escaped += c;
    }
    // Readers may take a bare value of hex digits as raw bytes, so cafe1234 is written in double
    // quotes. Such a value has nothing to escape, so the two rules never meet.
    const bool hexOnly = !value.empty() && value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    return hexOnly ? "\"" + escaped + "\"" : escaped;
}

}  // namespace

std::string wifiNetworkQr(const std::string& ssid, const std::string& password) {
    if (!HotspotParameters::validSsid(ssid) || !HotspotParameters::validPassword(password)) {
        throw FormatError(kInvalidProtectedWifiNetwork);
    }
    // The name Ulvoxen 12 with the password password1 gives WIFI:T:WPA;S:Ulvoxen 12;P:password1;;
    // as the text.
    return "WIFI:T:WPA;S:" + sharingQrEscape(ssid) + ";P:" + sharingQrEscape(password) + ";;";
}

AppSharingHotspot::AppSharingHotspot(std::shared_ptr<HotspotNative> native,
                                     AppSharingHotspotCollaborators collaborators, TimerFactory& timers)
    : m_native(std::move(native)), m_collaborators(std::move(collaborators)), m_timers(timers), m_token(newToken()) {
    std::weak_ptr<const int> alive = m_alive;
    // The listeners run while this object exists: the subscription goes with it.
    m_lost = m_native->lostTokens().listen(
        [this, alive](const std::string& token) {
            // A loss reported for another token is not ours and is ignored.
            if (alive.lock() && token == m_token) lost();
        },
        [this, alive] {
            // This callback carries no token, so it counts as the loss of this network.
            if (alive.lock()) lost();
        });
}

AppSharingHotspot::~AppSharingHotspot() = default;

void AppSharingHotspot::retire() {
    m_retired = true;
    m_network.reset();
    m_abandoned.complete();
}

// Once false, always false: a refusal or an exception from the owner retires the object, and later
// calls no longer ask.
bool AppSharingHotspot::current() {
    if (m_retired) return false;
    bool answer = false;
    try {
        answer = m_collaborators.current();
    } catch (...) {
        retire();
        throw;
    }
    if (!answer) retire();
    // The owner's callback may itself have closed this hotspot, so the flag decides and not the
    // answer.
    return !m_retired;
}

void AppSharingHotspot::check() {
    if (!current()) throw StateError(kSharingNetworkEnded);
}

SharedResult<HotspotHostNetwork> AppSharingHotspot::start() {
    bool now = false;
    try {
        // Checked before the stored result, so a retired network reports its end even when its
        // start had succeeded.
        now = current();
    } catch (...) {
        return SharedResult<HotspotHostNetwork>::failed(std::current_exception());
    }
    if (!now) return SharedResult<HotspotHostNetwork>::failed(StateError(kSharingNetworkEnded));
    // Later callers share the one attempt, including its failure; the steps never run twice.
    if (m_start) return *m_start;
    m_start = SharedResult<HotspotHostNetwork>::fromTask(runStart());
    return *m_start;
}

QCoro::Task<HotspotHostNetwork> AppSharingHotspot::runStart() {
    check();
    auto asking = m_native->state();
    const HotspotNativeState state = co_await asking;
    check();
    if (!state.canHost) throw StateError(kSharingNetworkUnavailable);
    // Holds the object weakly because the collaborators may keep this check longer than the
    // hotspot lives; it then answers false. It needs the hotspot to be owned by a shared_ptr.
    std::function<bool()> stillCurrent = [weak = weak_from_this()] {
        auto self = weak.lock();
        return self && self->current();
    };
    auto approving = m_collaborators.approve(stillCurrent, m_abandoned);
    const bool approved = co_await approving;
    check();
    if (!approved) throw StateError(kSharingNetworkNotApproved);
    // Stored before the pause is awaited, so stop() can close the reservation even when the pause
    // fails or the network is retired meanwhile.
    m_reservation = m_collaborators.reserveLan();
    auto pausing = m_reservation->pause();
    co_await pausing;
    check();
    auto permitting = m_collaborators.permission(stillCurrent, m_abandoned);
    const bool permitted = co_await permitting;
    check();
    if (!permitted) throw HotspotPermissionRequired();
    // Set before the request goes out, so a stop during hosting already knows that the token must
    // be released.
    m_hostRequested = true;
    auto hosting = m_native->host(m_token);
    HotspotHostNetwork network = co_await hosting;
    // If the object was retired while the network came up, the network is not stored; the second
    // release in stop() takes it down.
    check();
    m_network = network;
    co_return network;
}

std::shared_ptr<HotspotLanReservation> AppSharingHotspot::reservation() {
    check();
    if (!m_reservation || !m_network) throw StateError(kSharingNetworkNotReady);
    return m_reservation;
}

QCoro::Task<void> AppSharingHotspot::close() {
    if (m_close) {
        // A copy, because runClose() clears m_close before it reports the outcome.
        const SharedResult<void> running = *m_close;
        co_await running;
        co_return;
    }
    if (m_stopped) co_return;
    retire();
    // Kept here too: a stop that ends at once forgets the member first.
    const SharedResult<void> pending;
    m_close = pending;
    // QCoro tasks start at once and run on without their handle, so the stop does not depend on
    // this caller; pending carries the outcome to everyone who waits.
    runClose(pending);
    co_await pending;
}

QCoro::Task<void> AppSharingHotspot::runClose(SharedResult<void> pending) {
    std::weak_ptr<const int> alive = m_alive;
    std::exception_ptr failure;
    try {
        auto stopping = stop();
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive.lock()) {
        if (failure) {
            pending.fail(failure);
        } else {
            pending.complete();
        }
        co_return;
    }
    // Cleared before the outcome is reported, so a close() made in answer to a failure starts a
    // new attempt and does not join the failed one.
    if (m_close && m_close->sameAs(pending)) m_close.reset();
    if (failure) {
        scheduleRetry(failure);
        pending.fail(failure);
        co_return;
    }
    // An earlier failure may have armed the timer, and this attempt has made it needless.
    if (m_retry) m_retry->stop();
    pending.complete();
}

// Tries the native releases even after an earlier step failed, and throws the first error at the
// end. m_stopped is set only when nothing failed, so a retry goes through the whole sequence
// again.
QCoro::Task<void> AppSharingHotspot::stop() {
    std::exception_ptr failure;
    const auto attempt = [&failure](std::exception_ptr error) {
        if (!failure) failure = std::move(error);
    };
    try {
        auto stopping = m_collaborators.stop();
        co_await stopping;
    } catch (...) {
        attempt(std::current_exception());
    }
    if (m_hostRequested) {
        try {
            auto releasing = m_native->stop(m_token);
            co_await releasing;
        } catch (...) {
            attempt(std::current_exception());
        }
    }
    if (m_start) {
        // The start must have ended before the last release, or a host request still under way
        // could raise the network afterwards.
        const SharedResult<HotspotHostNetwork> starting = *m_start;
        try {
            co_await starting;
        } catch (const std::exception&) {
            // The start's own failure went to its caller.
        }
    }
    if (m_hostRequested) {
        // A host that came up after the first stop is released too.
        try {
            auto releasing = m_native->stop(m_token);
            co_await releasing;
        } catch (...) {
            attempt(std::current_exception());
        }
    }
    // While the native network may still be up, the LAN stays reserved.
    if (!failure && m_reservation) {
        try {
            auto closing = m_reservation->close();
            co_await closing;
        } catch (...) {
            attempt(std::current_exception());
        }
    }
    // Losses are still listened for until a stop succeeds.
    if (!failure) m_lost.reset();
    if (failure) std::rethrow_exception(failure);
    m_stopped = true;
}

void AppSharingHotspot::scheduleRetry(const std::exception_ptr& failure) {
    qCWarning(lcPlatform) << "sharing network did not stop:" << describeException(failure).c_str()
                          << "- trying again in" << kSharingStopRetry.count() << "s";
    // The timer is created and connected once; later failures only start it again.
    if (!m_retry) {
        m_retry = m_timers.createSingleShot(kSharingStopRetry);
        std::weak_ptr<const int> alive = m_alive;
        QObject::connect(m_retry.get(), &Timer::fired, [this, alive] {
            if (!alive.lock()) return;
            auto closing = SharedResult<void>::fromTask(close());
            (void)closing;
        });
    }
    m_retry->start();
}

void AppSharingHotspot::lost() {
    if (m_stopped) return;
    retire();
    // The first loss schedules the close; if that fails, the timer repeats it, so further losses
    // need no close of their own.
    if (m_closeScheduled) return;
    m_closeScheduled = true;
    std::weak_ptr<const int> alive = m_alive;
    // Closing can drop the m_lost subscription, which must not happen inside that subscription's
    // own callback.
    detail::postToEventLoop([this, alive] {
        if (!alive.lock()) return;
        auto closing = SharedResult<void>::fromTask(close());
        (void)closing;
    });
}

}  // namespace ulvox

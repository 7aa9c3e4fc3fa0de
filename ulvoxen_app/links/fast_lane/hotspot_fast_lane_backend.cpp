/*
 * Sets up a hotspot link by either joining the peer's network or hosting one, and undoes all of it
 * when the attempt ends. prepare() creates a HotspotPreparation, holds it in m_current and waits
 * for its start; the link itself arrives later through the preparation's connection. Failure,
 * cancel() and a lost network all lead to the preparation's close(), which runs stop() and tries
 * again on a timer if that fails. The backend keeps such unreleased attempts alive, while an
 * attempt uses a weak token to tell whether the backend still exists.
 */
#include "ulvoxen_app/links/fast_lane/hotspot_fast_lane_backend.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/hotspot_errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"

namespace ulvox {

namespace {

// Settles the rendezvous with "Hotspot cancelled" once the signal completes.
template <typename T>
QCoro::Task<void> hotspotFailOnCancel(std::weak_ptr<detail::Rendezvous<T>> weak, SharedResult<void> cancelled) {
    // The coroutine holds the rendezvous weakly, so a signal that never completes does not keep a
    // finished wait alive. A signal that ends in failure counts as no cancellation.
    try {
        co_await cancelled;
    } catch (const std::exception&) {
        co_return;
    }
    if (auto rendezvous = weak.lock()) {
        rendezvous->setError(std::make_exception_ptr(StateError(kHotspotCancelled)), detail::Wake::now);
    }
}

// The first of the task's outcome and the preparation's cancellation.
template <typename T>
QCoro::Task<T> hotspotUntilCancelled(QCoro::Task<T> task, SharedResult<void> cancelled) {
    auto rendezvous = std::make_shared<detail::Rendezvous<T>>();
    // The watcher's task object is dropped on purpose: QCoro tasks start at once and run on
    // without it. Cancelling ends the wait only; nothing here tells the task itself to stop, which
    // is why the hooks are also handed the signal.
    hotspotFailOnCancel<T>(rendezvous, cancelled);
    detail::forwardInto(rendezvous, std::move(task));
    co_return co_await detail::Rendezvous<T>::awaitable(std::move(rendezvous));
}

// Wraps a shared result as a task, the form hotspotUntilCancelled takes.
template <typename T>
QCoro::Task<T> hotspotAwaitResult(SharedResult<T> result) {
    co_return co_await result;
}

}  // namespace

HotspotSocketHost::~HotspotSocketHost() = default;
HotspotSockets::~HotspotSockets() = default;

// One attempt of the backend: approval, native state and role, the LAN
// reservation, the radios, then joining and connecting or hosting and
// listening. Every wait is followed by the check that the attempt is still
// wanted.
class HotspotPreparation final : public PreparedFastLane, public std::enable_shared_from_this<HotspotPreparation> {
public:
    HotspotPreparation(HotspotFastLaneBackend& backend, FastLanePreparation preparation)
        : m_backend(backend), m_preparation(std::move(preparation)), m_alive(backend.m_alive) {}

    ~HotspotPreparation() override { QObject::disconnect(m_updates); }

    const std::string& token() const { return m_preparation.token; }
    bool wantedNow() const { return wanted(); }
    const ValueMap& parameters() const override { return m_empty; }
    SharedResult<std::shared_ptr<FastLaneLink>> connection() override { return m_link; }

    // Must run after construction, since weak_from_this() is empty until a shared_ptr owns the
    // object. The callbacks hold it weakly because the object owns their subscriptions and would
    // otherwise keep itself alive.
    void watchNativeAndPeer() {
        std::weak_ptr<HotspotPreparation> weak = weak_from_this();
        m_lost = m_backend.m_native->lostTokens().listen([weak](const std::string& token) {
            auto self = weak.lock();
            if (!self || self->m_stopped || token != self->token()) return;
            // Failing the link before the close gives waiters the connection error instead of the
            // cancelled error that stop() sets.
            self->m_link.fail(std::make_exception_ptr(FastLaneConnectionException()));
            self->closeIgnoringFailure();
        });
        if (m_preparation.parameterUpdates) {
            m_updates = QObject::connect(m_preparation.parameterUpdates.get(), &FastLaneParameterStream::updated,
                                         [weak](const ValueMap& map) {
                                             if (auto self = weak.lock()) self->intake(map);
                                         });
        }
        // The map that came with the request goes through the same path as later updates, as it
        // may already hold the host's parameters.
        intake(m_preparation.parameters);
    }

    SharedResult<void> start() {
        if (!m_starting) m_starting = SharedResult<void>::fromTask(runStart());
        return *m_starting;
    }

    QCoro::Task<void> close() override {
        // Later callers share the running close. They wait on a copy, because a failed close
        // resets the member.
        if (m_closing) {
            const SharedResult<void> running = *m_closing;
            co_await running;
            co_return;
        }
        // Kept here too: a close that ends at once forgets the member first.
        const SharedResult<void> pending;
        m_closing = pending;
        runClose(pending);
        co_await pending;
    }

    void closeIgnoringFailure() {
        auto closing = SharedResult<void>::fromTask(close());
        (void)closing;
    }

private:
    // The order matters: the backend's members are read only after the weak token has shown that
    // it still exists.
    bool wanted() const {
        return !m_stopped && m_alive.lock() && !m_backend.m_closed && m_backend.m_hooks.available();
    }

    void check() const {
        if (!wanted()) throw StateError(kHotspotCancelled);
    }

    void intake(const ValueMap& map) {
        // Only a connector needs the host's parameters, and the first map that is not empty
        // settles them. Empty maps are skipped, so an offer without parameters leaves the attempt
        // waiting for an update.
        if (m_stopped || m_preparation.physicalRole != FastLaneRole::connector || m_peerParameters.isFinished() ||
            map.empty()) {
            return;
        }
        try {
            m_peerParameters.complete(HotspotParameters::fromPrivateMap(map));
        } catch (...) {
            // A malformed map ends the wait in runStart() with the parse error.
            m_peerParameters.fail(std::current_exception());
        }
    }

    QCoro::Task<void> runStart() {
        const auto keep = shared_from_this();
        std::function<bool()> stillWanted = [weak = weak_from_this()] {
            auto self = weak.lock();
            return self && self->wanted();
        };
        auto& hooks = m_backend.m_hooks;
        // Approval comes before anything that touches the network, so a refusal leaves the LAN and
        // the radios as they were.
        auto approving = hotspotUntilCancelled(hooks.approve(m_preparation, stillWanted, m_cancelled), m_cancelled);
        const bool approved = co_await approving;
        check();
        if (!approved) throw FastLaneApprovalRequired();

        auto asking = m_backend.m_native->state();
        const HotspotNativeState state = co_await asking;
        check();
        const bool joins = m_preparation.physicalRole != FastLaneRole::listener;
        // Only the ability for the requested role counts: a device that can host but not join
        // fails here as a connector.
        if (joins ? !state.canJoin : !state.canHost) throw StateError(kHotspotRoleUnavailable);

        // Held in a member before the first wait on it, so stop() can close the reservation
        // whichever later step fails.
        m_reservation = hooks.reserveLan();
        auto pausing = m_reservation->pause();
        co_await pausing;
        check();

        if (joins) {
            // May wait until the peer has published its network, with cancellation as the way out.
            auto learning = hotspotUntilCancelled(hotspotAwaitResult(m_peerParameters), m_cancelled);
            const HotspotParameters host = co_await learning;
            check();
            auto radios = prepareRadios();
            co_await radios;
            const FastLanePlatform platform = m_backend.m_platform;
            const bool systemPrompts = platform == FastLanePlatform::android || platform == FastLanePlatform::apple;
            if (systemPrompts && m_preparation.onNetworkChanging) m_preparation.onNetworkChanging(true);
            // The exception is parked so that the network-changing notice is switched off again
            // after a failed join as well as a good one.
            std::exception_ptr failure;
            std::optional<HotspotJoinedNetwork> joined;
            try {
                auto joining = m_backend.m_native->join(token(), host);
                joined = co_await joining;
            } catch (...) {
                failure = std::current_exception();
            }
            if (systemPrompts && m_preparation.onNetworkChanging) m_preparation.onNetworkChanging(false);
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const HotspotPermissionRequired&) {
                    throw;
                } catch (...) {
                    // On Android and Apple a failed join is reported as a missing approval, except
                    // for a permission error, which prepare() handles by its type. On other
                    // platforms the failure passes unchanged.
                    if (systemPrompts) throw FastLaneApprovalRequired();
                    throw;
                }
            }
            check();
            // The connection is watched in a task of its own, so runStart() returns, and prepare()
            // with it, while the sockets may still be connecting.
            m_watching = SharedResult<void>::fromTask(
                watch(SharedResult<std::shared_ptr<FastLaneLink>>::fromTask(
                    m_backend.m_sockets->connect(token(), host, std::move(*joined)))));
            co_return;
        }

        auto radios = prepareRadios();
        co_await radios;
        auto hosting = m_backend.m_native->host(token());
        const HotspotHostNetwork network = co_await hosting;
        check();
        // The order is fixed by what each step yields: the network supplies the addresses to
        // listen on, and the listener supplies the address and port that are published. The peer
        // therefore learns of the host only once it is listening.
        auto listening = m_backend.m_sockets->listen(token(), network.addresses());
        // Assigned before the check, so stop() closes the listener even if the attempt was
        // cancelled during this wait.
        m_host = co_await listening;
        check();
        const HotspotParameters published(network.ssid(), network.password(), m_host->address(), m_host->port());
        auto publishing = m_preparation.publishParameters(published.toPrivateMap());
        co_await publishing;
        check();
        m_watching = SharedResult<void>::fromTask(watch(m_host->connection()));
    }

    QCoro::Task<void> prepareRadios() {
        std::function<bool()> stillWanted = [weak = weak_from_this()] {
            auto self = weak.lock();
            return self && self->wanted();
        };
        auto preparing = hotspotUntilCancelled(
            m_backend.m_hooks.prepareRadios(m_preparation.mayPrompt, m_preparation.physicalRole, stillWanted,
                                            m_cancelled),
            m_cancelled);
        const bool ready = co_await preparing;
        check();
        if (ready) co_return;
        // A refusal that came while prompting was allowed can be cured by a new approval; without
        // prompting it ends as an unavailable permission.
        if (m_preparation.mayPrompt) throw FastLaneApprovalRequired();
        throw StateError(kHotspotPermissionUnavailable);
    }

    QCoro::Task<void> watch(SharedResult<std::shared_ptr<FastLaneLink>> pending) {
        const auto keep = shared_from_this();
        try {
            std::shared_ptr<FastLaneLink> link = co_await pending;
            // Recorded before the test, so stop() finds the link even if it was delivered in the
            // same moment as a cancellation.
            m_delivered = link;
            if (wanted()) {
                m_link.complete(link);
            } else {
                auto closing = link->close();
                co_await closing;
            }
        } catch (...) {
            // Every failure ends in the link's result and none leaves the coroutine, so stop() can
            // wait on it without being cut short.
            m_link.fail(std::current_exception());
        }
    }

    QCoro::Task<void> runClose(SharedResult<void> pending) {
        const auto keep = shared_from_this();
        try {
            auto stopping = stop();
            co_await stopping;
        } catch (...) {
            // Forgetting this close lets the retry or another caller begin a new one; the
            // comparison leaves a different close in place.
            if (m_closing && m_closing->sameAs(pending)) m_closing.reset();
            const std::exception_ptr failure = std::current_exception();
            // prepare() and cancel() drop m_current even after a failed close, and the retry timer
            // holds only a weak pointer, so without this the attempt could vanish before its
            // network is released.
            if (m_alive.lock()) m_backend.keepUntilReleased(shared_from_this());
            scheduleStopRetry(failure);
            pending.fail(failure);
            co_return;
        }
        // A close from elsewhere can succeed while a retry is still pending, which then has
        // nothing left to do.
        if (m_retry) m_retry->stop();
        if (m_alive.lock()) m_backend.released(this);
        pending.complete();
    }

    QCoro::Task<void> stop() {
        // The flag comes first, so steps woken by the cancellation or the native stop see at their
        // next check that they are unwanted.
        m_stopped = true;
        m_cancelled.complete();
        m_link.fail(std::make_exception_ptr(StateError(kHotspotCancelled)));
        // If this throws, the rest is skipped and the LAN reservation stays held. The next close
        // runs the whole sequence again.
        auto releasing = m_backend.m_native->stop(token());
        co_await releasing;
        if (m_starting) {
            const SharedResult<void> starting = *m_starting;
            try {
                // After this wait runStart() can no longer assign a host, a watch or a
                // reservation, so the members read below are final.
                co_await starting;
            } catch (const std::exception&) {
                // The start's failure belongs to prepare.
            }
        }
        if (m_host) {
            auto closing = m_host->close();
            co_await closing;
        }
        if (m_watching) {
            const SharedResult<void> watching = *m_watching;
            // The watch must end before m_delivered is read, since it is what sets that member.
            co_await watching;
        }
        if (m_delivered) {
            auto closing = m_delivered->close();
            co_await closing;
        }
        // Last of the resources, so the LAN resumes only after the hotspot network and its sockets
        // are gone.
        if (m_reservation) {
            auto closing = m_reservation->close();
            co_await closing;
        }
        m_lost.reset();
        QObject::disconnect(m_updates);
    }

    // The released network is what lets the LAN come back: a stop the shell
    // refused is tried again until it goes through.
    void scheduleStopRetry(const std::exception_ptr& failure) {
        if (!m_alive.lock()) return;
        qCWarning(lcPlatform) << "hotspot stop failed:" << describeException(failure).c_str() << "- trying again in"
                              << kHotspotStopRetry.count() << "s";
        // Created once and started again after each failed stop; being single-shot, it does not
        // fire while a close is still running on its account.
        if (!m_retry) {
            m_retry = m_backend.m_timers.createSingleShot(kHotspotStopRetry);
            std::weak_ptr<HotspotPreparation> weak = weak_from_this();
            QObject::connect(m_retry.get(), &Timer::fired, [weak] {
                if (auto self = weak.lock(); self && self->m_alive.lock()) self->closeIgnoringFailure();
            });
        }
        m_retry->start();
    }

    // A plain reference that does not keep the backend alive; m_alive tells whether it may still
    // be used.
    HotspotFastLaneBackend& m_backend;
    FastLanePreparation m_preparation;
    std::weak_ptr<const int> m_alive;
    ValueMap m_empty;
    // Completed by stop() to end the waits on approval, peer parameters and radios.
    SharedResult<void> m_cancelled;
    SharedResult<HotspotParameters> m_peerParameters;
    SharedResult<std::shared_ptr<FastLaneLink>> m_link;
    std::shared_ptr<void> m_lost;
    QMetaObject::Connection m_updates;
    std::shared_ptr<HotspotLanReservation> m_reservation;
    std::shared_ptr<HotspotSocketHost> m_host;
    std::shared_ptr<FastLaneLink> m_delivered;
    std::optional<SharedResult<void>> m_starting;
    std::optional<SharedResult<void>> m_closing;
    std::optional<SharedResult<void>> m_watching;
    std::unique_ptr<Timer> m_retry;
    bool m_stopped = false;
};

HotspotFastLaneBackend::HotspotFastLaneBackend(FastLanePlatform platform, std::shared_ptr<HotspotNative> native,
                                               std::shared_ptr<HotspotSockets> sockets, TimerFactory& timers,
                                               HotspotFastLaneHooks hooks)
    : m_platform(platform),
      m_native(std::move(native)),
      m_sockets(std::move(sockets)),
      m_timers(timers),
      m_hooks(std::move(hooks)) {}

HotspotFastLaneBackend::~HotspotFastLaneBackend() = default;

void HotspotFastLaneBackend::keepUntilReleased(const std::shared_ptr<HotspotPreparation>& preparation) {
    // Each failed retry comes through here, so the attempt is added only if it is not yet listed.
    if (std::find(m_unreleased.begin(), m_unreleased.end(), preparation) == m_unreleased.end()) {
        m_unreleased.push_back(preparation);
    }
}

void HotspotFastLaneBackend::released(const HotspotPreparation* preparation) {
    std::erase_if(m_unreleased, [preparation](const auto& kept) { return kept.get() == preparation; });
}

QCoro::Task<FastLaneCapabilities> HotspotFastLaneBackend::capabilities() {
    auto asking = m_native->state();
    const HotspotNativeState state = co_await asking;
    std::set<FastLaneMedium> media;
    // Tested after the wait, so a backend closed during the query offers no medium.
    if (!m_closed && (state.canHost || state.canJoin)) media.insert(FastLaneMedium::hotspot);
    FastLaneCapabilities capabilities(m_platform, std::move(media),
                                      {.canHostHotspot = state.canHost,
                                       .canJoinHotspot = state.canJoin,
                                       .sharedNetworkInUse = m_hooks.sharedNetworkInUse()});
    co_return capabilities;
}

QCoro::Task<std::shared_ptr<PreparedFastLane>> HotspotFastLaneBackend::prepare(FastLanePreparation preparation) {
    // An attempt still held in m_current blocks a second one, whatever its token.
    if (m_closed || m_current || !m_hooks.available() || m_hooks.sharedNetworkInUse() ||
        preparation.medium != FastLaneMedium::hotspot || !isToken(preparation.token)) {
        throw StateError(kHotspotUnavailableOrOwned);
    }
    // The original is moved into the attempt, and the permission hooks below still need the
    // request.
    const FastLanePreparation request = preparation;
    auto prepared = std::make_shared<HotspotPreparation>(*this, std::move(preparation));
    // Set before the first wait, so a prepare() arriving meanwhile is refused and cancel() can
    // find the attempt.
    m_current = prepared;
    prepared->watchNativeAndPeer();
    std::exception_ptr failure;
    try {
        const SharedResult<void> starting = prepared->start();
        co_await starting;
        // Catches a cancellation that falls between the end of the start and this coroutine's
        // resumption.
        if (!prepared->wantedNow()) throw StateError(kHotspotCancelled);
    } catch (...) {
        failure = std::current_exception();
    }
    // After success m_current stays set until cancel() clears it.
    if (!failure) co_return std::static_pointer_cast<PreparedFastLane>(prepared);
    try {
        auto closing = prepared->close();
        co_await closing;
    } catch (const std::exception& error) {
        qCWarning(lcPlatform) << "hotspot attempt did not stop:" << error.what();
    }
    // cancel() may have cleared the member during the wait and a newer attempt taken its place,
    // which must not be dropped.
    if (m_current == prepared) m_current.reset();
    try {
        // Other failures leave the function from here unchanged. Only the two permission errors
        // are caught, and after their hook they reach the caller as FastLaneApprovalRequired.
        std::rethrow_exception(failure);
    } catch (const HotspotNarrowPermissionRequired&) {
        if (m_hooks.onNarrowPermissionRequired) {
            try {
                m_hooks.onNarrowPermissionRequired(request);
            } catch (const std::exception&) {
            }
        }
    } catch (const HotspotPermissionRequired&) {
        if (m_hooks.onPermissionRequired) {
            try {
                m_hooks.onPermissionRequired(request);
            } catch (const std::exception&) {
            }
        }
    }
    throw FastLaneApprovalRequired();
}

QCoro::Task<void> HotspotFastLaneBackend::cancel(std::string token) {
    // The local copy keeps the attempt alive across the wait. A token that matches no current
    // attempt is ignored.
    const std::shared_ptr<HotspotPreparation> prepared = m_current;
    if (!prepared || prepared->token() != token) co_return;
    std::exception_ptr failure;
    try {
        auto closing = prepared->close();
        co_await closing;
    } catch (...) {
        // Parked so that m_current is cleared even when the stop failed; the caller still gets the
        // error afterwards.
        failure = std::current_exception();
    }
    if (m_current == prepared) m_current.reset();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> HotspotFastLaneBackend::close() {
    // Set before cancelling, so no new attempt can start and the running one finds itself unwanted
    // at its next check.
    m_closed = true;
    if (m_current) {
        auto cancelling = cancel(m_current->token());
        co_await cancelling;
    }
    auto closing = m_native->close();
    co_await closing;
}

}  // namespace ulvox

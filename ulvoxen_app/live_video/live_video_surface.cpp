/*
 * Runs one live video session at a time for the screen: a broadcast to a contact, a group or the
 * public nearby, or a watch of one of those. A start goes through begin, which makes a session
 * token and runs the chosen operation on a later turn. A stop drops the token, closes what the
 * operation made and only then lets another start in. The token's identity ties asynchronous work
 * to its session, so code that resumes after a wait checks it, mostly through a Check, instead of
 * taking locks. Changes in the call or the broadcast lead to synchronize, which ends a session
 * that no longer holds.
 */
#include "ulvoxen_app/live_video/live_video_surface.h"

#include <algorithm>
#include <utility>

#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_live_video.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/live_video/live_video_broadcast.h"
#include "ulvoxen_app/live_video/live_video_call.h"
#include "ulvoxen_app/live_video/live_video_settled.h"
#include "ulvoxen_app/media/live/local_monitor_video_output.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcLiveVideoSurface, "ulvox.live_video.surface")
}  // namespace


LiveVideoSurfaceTransport::~LiveVideoSurfaceTransport() = default;

namespace {

// The first watch a LAN peer sends; fails once the peer ends without one.
SharedResult<LiveVideoSignal> firstWatch(const std::shared_ptr<LanLiveVideoPeer>& peer) {
    SharedResult<LiveVideoSignal> watch;
    // A peer that has already retired may never signal its end again, so the result fails here
    // instead of waiting on the connections below.
    if (peer->retired()) {
        watch.fail(std::make_exception_ptr(StateError(LanLiveVideoPeer::kAliasRetired)));
        return watch;
    }
    // Both handlers must drop both connections, but the second handle exists only after the first
    // handler is made. The shared pair lets each handler read the handles when it runs, so the
    // result is settled once.
    auto connections = std::make_shared<std::pair<QMetaObject::Connection, QMetaObject::Connection>>();
    connections->first = QObject::connect(peer.get(), &LanLiveVideoPeer::signalReceived, peer.get(),
                                          [watch, connections](const LiveVideoSignal& signal) {
                                              // Other signals are passed over and the connections
                                              // stay, so a watch that comes later still completes
                                              // the result.
                                              if (signal.method() != LiveVideoMethod::watch) return;
                                              QObject::disconnect(connections->first);
                                              QObject::disconnect(connections->second);
                                              watch.complete(signal);
                                          });
    connections->second = QObject::connect(peer.get(), &LanLiveVideoPeer::ended, peer.get(), [watch, connections] {
        QObject::disconnect(connections->first);
        QObject::disconnect(connections->second);
        watch.fail(std::make_exception_ptr(StateError(LanLiveVideoPeer::kAliasRetired)));
    });
    return watch;
}

}  // namespace

// The transport must not be null, as it is dereferenced here. m_transport refers into the object
// held by m_transportOwner, so the owner has to be declared first in the class: members are
// initialised in declaration order, not in the order of this list.
LiveVideoSurface::LiveVideoSurface(std::shared_ptr<LiveVideoSurfaceTransport> transport,
                                   AudioRecordingService& recording, TimerFactory& timers)
    : m_transportOwner(std::move(transport)), m_transport(*m_transportOwner), m_recording(recording),
      m_timers(timers) {}

// The connections are cut by hand because QObject would drop them only in its own destructor,
// after the members used by the handlers are gone.
LiveVideoSurface::~LiveVideoSurface() {
    QObject::disconnect(m_peerSubscription);
    if (m_broadcaster) QObject::disconnect(m_broadcaster.get(), nullptr, this, nullptr);
    if (m_viewerCall) QObject::disconnect(m_viewerCall.get(), nullptr, this, nullptr);
    if (m_output) QObject::disconnect(m_output.get(), nullptr, this, nullptr);
}

bool LiveVideoSurface::broadcasting() {
    // m_started is set once the whole start has succeeded, so a broadcast that is still opening
    // its host or sending its invitation does not count yet.
    return m_sessionToken && m_started && m_broadcaster && m_broadcaster->active();
}

// True for a session that is not a running broadcast, which includes the time in which a broadcast
// is still starting.
bool LiveVideoSurface::viewing() { return m_sessionToken && !broadcasting(); }

bool LiveVideoSurface::connected() { return m_sessionToken && m_viewerCall && m_viewerCall->connected(); }

LocalMonitorVideoOutput* LiveVideoSurface::output() { return connected() ? m_output.get() : nullptr; }

std::vector<LiveVideoSurface::Watcher> LiveVideoSurface::watchers() {
    // The list itself is cleared only at the end of a stop. This test hides it as soon as the
    // token is dropped.
    return broadcasting() ? m_watchers : std::vector<Watcher>{};
}

std::size_t LiveVideoSurface::viewerCount() { return m_broadcaster ? m_broadcaster->viewerCount() : 0; }

bool LiveVideoSurface::canStart() const { return !m_closing && !m_active && !m_stopping && !m_starting; }

// A stop that failed leaves m_active set with no token and no stop in progress. In that state a
// start is refused and only another stop can clear the surface.
bool LiveVideoSurface::canRetryStop() const { return m_active && !m_sessionToken && !m_stopping; }

bool LiveVideoSurface::mayWatchPrivate(const transport::PrivateLiveVideoOffer& offer) const {
    // An offer can be taken once. Its id stays refused while it is among the last kTakenOffersKept
    // ids, even if the watch it led to failed.
    return std::find(m_takenOffers.begin(), m_takenOffers.end(), offer.id) == m_takenOffers.end();
}

bool LiveVideoSurface::sessionHolds(const std::shared_ptr<const char>& session) {
    // The null test matters: after a stop m_sessionToken is null, and a null argument would
    // otherwise compare equal to it. Tokens are compared by address, so two sessions never match
    // although both hold the same character.
    if (!session || m_sessionToken != session) return false;
    if (!m_allowed || !m_allowed()) return false;
    // m_offered is set only for a broadcast to a contact and for a private watch. Without it the
    // caller's permission alone decides.
    return !m_offered || m_offered();
}

void LiveVideoSurface::track(SharedResult<void> work) {
    // Finished work is dropped whenever new work arrives, which keeps the list from growing
    // through a long broadcast with many viewers.
    std::erase_if(m_pending, [](const SharedResult<void>& task) { return task.isFinished(); });
    if (!work.isFinished()) m_pending.push_back(std::move(work));
}

// --- starting -------------------------------------------------------------

SharedResult<void> LiveVideoSurface::begin(Check allowed, Operation operation) {
    // A refused start returns a completed result, not a failed one, so a caller has to look at the
    // surface's state to learn whether a session began.
    if (m_closing || m_active || m_stopping || m_starting) return SharedResult<void>::completed();
    if (!allowed || !allowed()) return SharedResult<void>::completed();
    auto session = std::make_shared<const char>('s');
    m_sessionToken = session;
    m_allowed = std::move(allowed);
    m_active = true;
    m_hasFailed = false;
    std::weak_ptr<char> alive = m_lifetime;
    // The lifetime is tested first because sessionHolds reads members. The check holds its own
    // token, so it turns false for good once that session is stopped or replaced.
    Check current = [this, alive, session] { return !alive.expired() && sessionHolds(session); };
    // The operation runs on a turn of its own; the stop waits for it alone.
    SharedResult<void> operating = m_tasks.run([this, operation = std::move(operation), current]() -> QCoro::Task<void> {
        // The wait guarantees that m_starting is set before the operation does anything, so a stop
        // called in between finds the start and waits for it.
        co_await liveVideoNextTurn(this, m_tasks.token());
        // A stop may have run during that turn. Without this test the operation would begin making
        // objects for a session that has ended.
        if (!current()) throw MessageAdmissionCancelled();
        co_await operation(current);
    }, "live video session operation");
    // Held so that runStop can wait for the operation. It is the operation and not the outer
    // result, because finishStart itself waits for a stop after a failure and the two would
    // otherwise wait for each other.
    m_starting = operating;
    SharedResult<void> result;
    m_tasks.start([this, session, operating, result]() -> QCoro::Task<void> {
        co_await finishStart(session, operating);
        // A stop may have cleared m_starting and a new begin may have set it again by now. The
        // comparison keeps this older start from erasing the newer one.
        if (m_starting && m_starting->sameAs(operating)) m_starting.reset();
        update();
        // Completes after a failed start too. The failure reaches the screen through m_hasFailed.
        result.complete();
    }, "live video session start");
    update();
    return result;
}

QCoro::Task<void> LiveVideoSurface::finishStart(std::shared_ptr<const char> session, SharedResult<void> operating) {
    std::exception_ptr failure;
    try {
        co_await operating.wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        // Kept for later because a coroutine cannot await inside a catch block, and the failure
        // path below has to await the stop.
        failure = std::current_exception();
    }
    // A session replaced or stopped meanwhile drops what its start did.
    if (m_sessionToken != session) co_return;
    if (!failure) {
        m_started = true;
        // Before m_started is set, synchronize does not treat an ended call, broadcast or host as
        // the end of the session. This call catches an end that came during the start.
        synchronize();
        co_return;
    }
    // The screen shows one failure text for every start; the log keeps why.
    qCWarning(lcLiveVideoSurface) << "the live video did not start:" << describeException(failure).c_str();
    m_hasFailed = true;
    co_await liveVideoSettled(stop(), m_tasks.token());
}

SharedResult<void> LiveVideoSurface::broadcast(std::optional<std::string> contactId, Check allowed,
                                               std::optional<std::string> groupId) {
    // A contact takes precedence over a group. With neither, the broadcast is public.
    if (contactId) groupId.reset();
    return begin(std::move(allowed), [this, contactId, groupId](Check current) {
        return broadcastTo(contactId, groupId, std::move(current));
    });
}

SharedResult<void> LiveVideoSurface::watchPublic(transport::NearbyLiveVideo video, Check allowed) {
    return begin(std::move(allowed), [this, video = std::move(video)](Check current) {
        return watchPublicLive(video, std::move(current));
    });
}

SharedResult<void> LiveVideoSurface::watchGroup(transport::GroupLiveVideoOffer offer, Check allowed) {
    return begin(std::move(allowed), [this, offer = std::move(offer)](Check current) {
        return watchGroupLive(offer, std::move(current));
    });
}

SharedResult<void> LiveVideoSurface::watchPrivate(std::string contactId, transport::PrivateLiveVideoOffer offer,
                                                  Check allowed) {
    return begin(std::move(allowed), [this, contactId = std::move(contactId), offer = std::move(offer)](Check current) {
        return watchPrivateLive(contactId, offer, std::move(current));
    });
}

QCoro::Task<void> LiveVideoSurface::broadcastTo(std::optional<std::string> contactId,
                                                std::optional<std::string> groupId, Check current) {
    std::optional<transport::LiveVideoContact> contact;
    if (contactId) {
        contact = m_transport.privateLiveVideo(*contactId);
        if (!contact) throw MessageAdmissionCancelled();
        // From here the session also depends on the contact's port: once the port is no longer
        // current, sessionHolds is false and the next synchronize stops the broadcast.
        m_offered = contact->port.current;
    }
    auto broadcaster = std::make_shared<LiveVideoBroadcast>(m_recording, current, m_transport.liveMedia(), m_timers);
    // Stored before the start is awaited, so that a stop arriving meanwhile can close a broadcast
    // that is only half started.
    m_broadcaster = broadcaster;
    QObject::connect(broadcaster.get(), &LiveVideoBroadcast::changed, this, [this] { onSessionChanged(); });
    co_await broadcaster->start().wait(m_tasks.token());
    if (!current()) throw MessageAdmissionCancelled();

    std::weak_ptr<char> alive = m_lifetime;
    // Despite its name this returns true for a viewer who may watch. With "a" in m_excluded it
    // gives false for "a" and true for "b", and it gives false for everyone once the surface is
    // gone.
    auto exclusion = [this, alive](const std::string& viewerId) { return !alive.expired() && !excluded(viewerId); };
    if (contact) {
        co_await broadcaster->inviteContact(*contact).wait(m_tasks.token());
    } else if (groupId) {
        auto host = co_await SharedResult<std::shared_ptr<transport::GroupLiveVideoHost>>::fromTask(
                        m_transport.openGroupLiveVideo(*groupId, broadcaster->sessionId(), exclusion, current))
                        .wait(m_tasks.token());
        // Stored before the session is tested: if the session ended during the wait, the throw
        // below leaves the host where closeNative finds and closes it.
        m_groupHost = host;
        if (!current()) throw MessageAdmissionCancelled();
        // Connected before the invitation goes out, so a viewer who responds at once is not
        // missed.
        accept(host->host(), true, groupId);
        co_await SharedResult<void>::fromTask(host->invite()).wait(m_tasks.token());
    } else {
        auto onHost = [this, alive, current](const std::shared_ptr<LanLiveVideoHost>& host) {
            if (alive.expired()) throw MessageAdmissionCancelled();
            // The host is stored even for a session that has just ended, so the stop's second
            // closing pass can reach it. Only then may the throw refuse it.
            m_publicHost = host;
            if (!current()) throw MessageAdmissionCancelled();
            accept(host, false, std::nullopt);
        };
        co_await SharedResult<std::shared_ptr<LanLiveVideoHost>>::fromTask(
            m_transport.openPublicLiveVideo(broadcaster->sessionId(), onHost, exclusion, current))
            .wait(m_tasks.token());
    }
}

QCoro::Task<void> LiveVideoSurface::watchPublicLive(transport::NearbyLiveVideo video, Check current) {
    auto link = m_transport.watchPublicLiveVideo(video, current);
    if (!link) throw MessageAdmissionCancelled();
    // Kept before waiting for the link to open, which lets a stop close it while it is still
    // opening.
    m_link = link;
    co_await link->opening().wait(m_tasks.token());
    co_await play(transport::LiveVideoPort::alias(link), video.videoId, current, {});
}

QCoro::Task<void> LiveVideoSurface::watchGroupLive(transport::GroupLiveVideoOffer offer, Check current) {
    auto viewer = m_transport.watchGroupLiveVideo(offer, current);
    if (!viewer.peer) throw MessageAdmissionCancelled();
    m_link = viewer.peer;
    co_await viewer.peer->opening().wait(m_tasks.token());
    auto prove = viewer.prove;
    auto proof = [prove](std::string peerId) -> QCoro::Task<std::optional<LiveVideoGroupProof>> {
        // Without a prove function the call gets no proof instead of an error.
        if (!prove) co_return std::nullopt;
        co_return co_await prove(std::move(peerId));
    };
    co_await play(transport::LiveVideoPort::alias(viewer.peer), offer.invitation.session(), current, proof);
}

QCoro::Task<void> LiveVideoSurface::watchPrivateLive(std::string contactId, transport::PrivateLiveVideoOffer offer,
                                                     Check current) {
    const auto pending = m_transport.privateLiveVideoOffer(contactId);
    // An offer matches only if both its id and its link are the same, so an equal id that arrives
    // over another link is not accepted.
    const auto same = [offer](const std::optional<transport::PrivateLiveVideoOffer>& held) {
        return held && held->id == offer.id && held->contact.port.sameLink(offer.contact.port);
    };
    if (!same(pending) || !mayWatchPrivate(offer)) throw MessageAdmissionCancelled();
    std::weak_ptr<char> alive = m_lifetime;
    // The transport is asked again on each check, so the watch ends when the contact's offer is
    // withdrawn or replaced by another.
    m_offered = [this, alive, contactId, same] {
        return !alive.expired() && same(m_transport.privateLiveVideoOffer(contactId));
    };
    // Recorded before playing, so the offer is used up even if the watch then fails. The oldest
    // ids are dropped once more than kTakenOffersKept are held.
    m_takenOffers.push_back(offer.id);
    while (m_takenOffers.size() > kTakenOffersKept) m_takenOffers.pop_front();
    co_await play(offer.contact.port, offer.id, current, {});
}

QCoro::Task<void> LiveVideoSurface::play(
    transport::LiveVideoPort port, std::string sessionId, Check current,
    std::function<QCoro::Task<std::optional<LiveVideoGroupProof>>(std::string)> groupProof) {
    // The port's own check is tested for presence first, since calling an empty std::function
    // throws bad_function_call.
    if (!current() || !port.current || !port.current()) throw MessageAdmissionCancelled();
    auto renderer = m_transport.videoRenderer();
    if (!renderer) throw UnsupportedError("Live video display unavailable");
    auto output = std::make_shared<LocalMonitorVideoOutput>(std::move(renderer));
    m_output = output;
    std::weak_ptr<LocalMonitorVideoOutput> weakOutput = output;
    // The hook refers to the output weakly, so the call does not keep it alive. The lock holds it
    // for the length of its close.
    auto beforeRelease = [weakOutput]() -> QCoro::Task<void> {
        if (const auto held = weakOutput.lock()) co_await held->close();
    };
    std::shared_ptr<LiveVideoCall> call = LiveVideoCall::viewer(beforeRelease, std::move(sessionId),
                                                                std::move(groupProof), std::move(port), current,
                                                                m_transport.liveMedia(), m_timers);
    // The call is stored and connected before it starts, so a stop can close it and no change
    // during the start is lost.
    m_viewerCall = call;
    QObject::connect(output.get(), &LocalMonitorVideoOutput::changed, this, [this] { update(); });
    QObject::connect(call.get(), &LiveVideoCall::changed, this, [this] { onSessionChanged(); });
    co_await call->start().wait(m_tasks.token());
}

// --- LAN viewers of a broadcast ---------------------------------------------

void LiveVideoSurface::accept(const std::shared_ptr<LanLiveVideoHost>& host, bool group,
                              std::optional<std::string> groupId) {
    if (!host) return;
    // Only one host feeds admissions at a time. Replacing the connection keeps a peer from being
    // admitted twice.
    QObject::disconnect(m_peerSubscription);
    m_peerSubscription = QObject::connect(host.get(), &LanLiveVideoHost::peerAccepted, this,
                                          [this, group, groupId](std::shared_ptr<LanLiveVideoPeer> peer) {
                                              if (!peer) return;
                                              // Each admission is tracked, so a stop waits for it
                                              // before the broadcaster and the hosts are released.
                                              track(m_tasks.run([this, peer, group, groupId] {
                                                  return admit(peer, group, groupId);
                                              }, "live video viewer admission"));
                                          });
}

QCoro::Task<void> LiveVideoSurface::admit(std::shared_ptr<LanLiveVideoPeer> peer, bool group,
                                          std::optional<std::string> groupId) {
    bool admitted = false;
    try {
        // Suspends for as long as the peer stays silent. Closing the peer ends the wait, as
        // firstWatch then fails.
        const LiveVideoSignal watch = co_await firstWatch(peer).wait(m_tasks.token());
        const auto alias = peer->remoteAlias();
        // The host is looked up after the wait and not before, because a stop may have released it
        // in the meantime.
        const auto host = group ? (m_groupHost ? m_groupHost->host() : nullptr) : m_publicHost;
        if (!alias || !host || !host->current() || !m_broadcaster || !m_broadcaster->active() ||
            (group && !watch.groupProof())) {
            throw MessageAdmissionCancelled();
        }
        Check permission;
        std::string viewerId;
        if (group) {
            // The local copy keeps the group host alive across the wait, during which a stop may
            // reset the member.
            const auto groupHost = m_groupHost;
            auto admission = co_await SharedResult<std::optional<Check>>::fromTask(groupHost->admit(peer, watch))
                                 .wait(m_tasks.token());
            if (!admission) throw MessageAdmissionCancelled();
            permission = *admission;
            viewerId = watch.groupProof()->member;
        } else {
            std::weak_ptr<LanLiveVideoHost> weakHost = host;
            std::weak_ptr<LanLiveVideoPeer> weakPeer = peer;
            // Weak references keep this long-lived permission from prolonging the life of the host
            // or the peer. When either is gone, the permission is false.
            permission = [weakHost, weakPeer] {
                const auto h = weakHost.lock();
                const auto p = weakPeer.lock();
                return h && p && h->current() && h->owns(*p);
            };
            viewerId = *alias;
        }
        // The group admission above may have suspended, so the peer and the broadcaster are tested
        // again. A viewer already listed is refused: while "m1" is watching, a second peer that
        // proves to be "m1" is closed.
        if (!peer->current() || watcherKnown(viewerId) || !m_broadcaster) throw MessageAdmissionCancelled();
        std::weak_ptr<char> alive = m_lifetime;
        // Joins the surface's exclusions to the transport's permission. Excluding a viewer
        // therefore turns the check false at once, before the peer has finished closing.
        Check wanted = [this, alive, viewerId, permission] {
            return !alive.expired() && !excluded(viewerId) && permission && permission();
        };
        if (!m_broadcaster->admitWatcher(transport::LiveVideoPort::alias(peer), watch, wanted)) {
            throw MessageAdmissionCancelled();
        }
        admitted = true;
        const std::optional<std::string> name = group ? m_transport.groupMemberName(*groupId, viewerId)
                                                      : m_transport.publicLiveVideoWatcherName(*alias);
        m_watchers.push_back(Watcher{peer, viewerId, name});
        // The handler is stored with the peer's own connection. A strong reference there would
        // make the peer keep itself alive.
        std::weak_ptr<LanLiveVideoPeer> weakPeer = peer;
        QObject::connect(peer.get(), &LanLiveVideoPeer::ended, this, [this, weakPeer] {
            const auto gone = weakPeer.lock();
            std::erase_if(m_watchers, [&](const Watcher& watcher) { return !gone || watcher.peer == gone; });
            update();
        });
        update();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
    }
    // Every refusal and error above ends here with the peer closed. It stands after the handlers
    // because a catch block cannot await, and a failing close is ignored.
    if (!admitted) co_await liveVideoSettled(peer->close(), m_tasks.token());
}

bool LiveVideoSurface::excluded(const std::string& id) const {
    return std::any_of(m_excluded.begin(), m_excluded.end(), [&](const Exclusion& e) { return e.id == id; });
}

bool LiveVideoSurface::watcherKnown(const std::string& id) const {
    return std::any_of(m_watchers.begin(), m_watchers.end(), [&](const Watcher& w) { return w.id == id; });
}

std::optional<LiveVideoSurface::Undo> LiveVideoSurface::exclude(const std::shared_ptr<LanLiveVideoPeer>& peer,
                                                                bool block) {
    // Nothing is excluded, and no undo is returned, when no broadcast is running or the peer is
    // not a current watcher.
    if (!broadcasting() || !peer) return std::nullopt;
    const auto found = std::find_if(m_watchers.begin(), m_watchers.end(),
                                    [&](const Watcher& watcher) { return watcher.peer == peer; });
    if (found == m_watchers.end() || !peer->current()) return std::nullopt;
    // Copied because the watcher is erased below while the id is still needed by the work and the
    // undo.
    const std::string id = found->id;
    // The marker stands for this one exclusion. Only the entry in m_excluded keeps it alive after
    // the method returns, so an undo whose entry was replaced or cleared finds it expired.
    auto marker = std::make_shared<const char>('x');
    std::erase_if(m_excluded, [&](const Exclusion& e) { return e.id == id; });
    m_excluded.push_back(Exclusion{id, marker});
    m_watchers.erase(found);
    update();

    // The author is blocked only in a public broadcast. In a group broadcast, block just means
    // that no undo is returned.
    const bool blockAuthor = block && m_publicHost;
    auto broadcaster = m_broadcaster;
    auto work = m_tasks.run([this, broadcaster, peer, id, blockAuthor]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        // All three steps are begun before the first wait, so a slow or failing one does not delay
        // the others. The first failure is kept and reported after all have settled.
        auto excluding = broadcaster ? broadcaster->exclude(transport::LiveVideoPort::alias(peer))
                                     : SharedResult<void>::completed();
        auto closing = peer->close();
        auto blocking = blockAuthor ? SharedResult<void>::fromTask(m_transport.blockAreaAuthor(id))
                                    : SharedResult<void>::completed();
        for (auto* step : {&excluding, &closing, &blocking}) {
            try {
                co_await step->wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) {
            qCWarning(lcLiveVideoSurface) << "a live video viewer was not removed:"
                                          << describeException(failure).c_str();
            m_hasFailed = true;
            update();
        }
    }, "live video viewer exclusion");
    track(work);
    if (block) return std::nullopt;
    std::weak_ptr<char> alive = m_lifetime;
    std::weak_ptr<const char> session = m_sessionToken;
    std::weak_ptr<const char> weakMarker = marker;
    return Undo([this, alive, session, weakMarker, id] {
        if (alive.expired()) return;
        const auto held = session.lock();
        const auto mark = weakMarker.lock();
        if (!held || held != m_sessionToken || !mark) return;
        // Lifts the exclusion but does not bring the viewer back, since the peer was closed. The
        // viewer has to send a new watch. An undo kept from an earlier session has already
        // returned above.
        std::erase_if(m_excluded, [&](const Exclusion& e) { return e.id == id && e.marker == mark; });
    });
}

// --- changes and synchronisation --------------------------------------------

void LiveVideoSurface::onSessionChanged() {
    if (m_viewerCall && m_output && !m_attached) {
        if (const auto picture = m_viewerCall->picture()) {
            // Set before the attach begins, because further changes can arrive while it runs and
            // would otherwise attach the picture a second time.
            m_attached = true;
            std::weak_ptr<LiveVideoCall> weakCall = m_viewerCall;
            auto attaching = m_output->attach(*picture, [weakCall] {
                const auto call = weakCall.lock();
                return call && call->current();
            });
            auto call = m_viewerCall;
            m_tasks.start([this, attaching, call]() -> QCoro::Task<void> {
                try {
                    co_await attaching.wait(m_tasks.token());
                } catch (const OperationCancelled&) {
                    throw;
                } catch (...) {
                    // If the call has ended meanwhile, the failed attach is only a consequence.
                    // The session's end is then handled by synchronize, and no second failure is
                    // shown.
                    if (call->current()) {
                        qCWarning(lcLiveVideoSurface) << "the received live video could not be shown:"
                                                      << describeException(std::current_exception()).c_str();
                        failAndStop();
                    }
                }
            }, "live video attach");
        }
    }
    update();
    // On a later turn, so that a notification never re-enters a stop.
    QMetaObject::invokeMethod(this, [this] { synchronize(); }, Qt::QueuedConnection);
}

// Not among the pending admissions: a stop waits for those, and this one
// waits for the stop.
void LiveVideoSurface::failAndStop() {
    m_hasFailed = true;
    m_tasks.start([this]() -> QCoro::Task<void> { co_await liveVideoSettled(stop(), m_tasks.token()); },
                  "live video failed stop");
}

void LiveVideoSurface::synchronize() {
    // Without a token there is nothing to watch over, and a stop in progress already does the
    // ending.
    if (!m_sessionToken || m_stopping) return;
    const auto session = m_sessionToken;
    // A lost token, permission or offer ends the session at any time. The state of the call, the
    // broadcast and the hosts counts only after the start, since until then finishStart reports
    // what went wrong.
    const bool ends =
        !sessionHolds(session) ||
        (m_started && ((m_viewerCall && m_viewerCall->ended()) || (m_broadcaster && !m_broadcaster->active()) ||
                       (m_groupHost && !m_groupHost->current()) || (m_publicHost && !m_publicHost->current())));
    if (ends) {
        // The screen shows one failure text; the log keeps why a watch or a
        // broadcast ended (an error's text, never a signal's contents).
        if (m_viewerCall && m_viewerCall->failure()) {
            m_hasFailed = true;
            qCWarning(lcLiveVideoSurface) << "the live video watch ended:"
                                          << describeException(m_viewerCall->failure()).c_str();
        } else if (m_broadcaster && m_broadcaster->failure()) {
            m_hasFailed = true;
            qCWarning(lcLiveVideoSurface) << "the live video broadcast ended:"
                                          << describeException(m_broadcaster->failure()).c_str();
        }
        // A session that ended without a failure, such as one whose permission was withdrawn, is
        // stopped the same way but without m_hasFailed.
        m_tasks.start([this]() -> QCoro::Task<void> { co_await liveVideoSettled(stop(), m_tasks.token()); },
                      "live video ending");
        return;
    }
    // A broadcast can hold a failure and still be active. It is shown once and the session goes
    // on.
    if (m_broadcaster && m_broadcaster->failure() && !m_hasFailed) {
        m_hasFailed = true;
        update();
    }
    if (m_broadcaster) m_broadcaster->synchronize();
}

// --- stopping ---------------------------------------------------------------

SharedResult<void> LiveVideoSurface::stop() {
    // Callers that arrive during a stop share its result, so the teardown runs once.
    if (m_stopping) return *m_stopping;
    if (!m_active && !m_starting) return SharedResult<void>::completed();
    // Dropped first: from here every check made by begin is false, and an operation still in
    // progress gives up at its next test.
    m_sessionToken.reset();
    SharedResult<void> stopping;
    m_stopping = stopping;
    update();
    m_tasks.start([this, stopping]() -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            co_await runStop();
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared before the result is settled, so whoever waits for it can call stop again at
        // once. After a failure m_active stays true, which makes canRetryStop true and keeps a new
        // start out.
        m_stopping.reset();
        if (failure) {
            qCWarning(lcLiveVideoSurface) << "the live video did not stop:" << describeException(failure).c_str();
            m_hasFailed = true;
            update();
            stopping.fail(failure);
            co_return;
        }
        m_active = false;
        update();
        stopping.complete();
    }, "live video stop");
    return stopping;
}

QCoro::Task<void> LiveVideoSurface::closeNative() {
    // Every close is begun before the first is awaited, so one that fails cannot keep the rest
    // from closing. If the second and third of four fail, all four are still waited for and the
    // second's error is thrown.
    std::vector<SharedResult<void>> steps;
    if (m_broadcaster) steps.push_back(m_broadcaster->close());
    if (m_viewerCall) steps.push_back(m_viewerCall->close());
    if (m_link) steps.push_back(m_link->close());
    if (m_groupHost) steps.push_back(SharedResult<void>::fromTask(m_groupHost->close()));
    if (m_publicHost) steps.push_back(SharedResult<void>::fromTask(m_transport.stopPublicLiveVideo(m_publicHost)));
    QObject::disconnect(m_peerSubscription);
    std::exception_ptr failure;
    for (auto& step : steps) {
        try {
            co_await step.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> LiveVideoSurface::runStop() {
    // Native first while the start settles, then again for whatever it made.
    auto closing = SharedResult<void>::fromTask(closeNative());
    // The start's own outcome is ignored. What matters is that afterwards it can make no more
    // objects, which is why the second pass below is complete.
    if (m_starting) co_await liveVideoSettled(*m_starting, m_tasks.token());
    // A failure here or in the second pass leaves by exception, before anything is released. The
    // members stay set, so a retried stop can close them again.
    co_await closing.wait(m_tasks.token());
    co_await SharedResult<void>::fromTask(closeNative()).wait(m_tasks.token());
    // Iterates over a copy, because track may change m_pending while this coroutine is suspended.
    for (const auto& task : std::vector<SharedResult<void>>(m_pending)) {
        co_await liveVideoSettled(task, m_tasks.token());
    }
    if (m_output) co_await m_output->close().wait(m_tasks.token());
    if (m_viewerCall) {
        // Disconnected before the dispose, so that a last notification cannot reach
        // onSessionChanged during the teardown.
        QObject::disconnect(m_viewerCall.get(), nullptr, this, nullptr);
        m_viewerCall->dispose();
    }
    if (m_broadcaster) {
        QObject::disconnect(m_broadcaster.get(), nullptr, this, nullptr);
        m_broadcaster->dispose();
    }
    if (m_output) QObject::disconnect(m_output.get(), nullptr, this, nullptr);
    m_viewerCall.reset();
    m_broadcaster.reset();
    m_output.reset();
    m_groupHost.reset();
    m_publicHost.reset();
    m_link.reset();
    m_allowed = nullptr;
    m_offered = nullptr;
    m_starting.reset();
    // Watchers and exclusions last for one session only: a viewer excluded from this broadcast may
    // watch the next.
    m_watchers.clear();
    m_excluded.clear();
    m_attached = false;
    m_started = false;
}

QCoro::Task<void> LiveVideoSurface::onClose() {
    if (isClosed()) co_return;
    // Never set back in the code here, so no new session can begin while the stop is awaited or
    // after it.
    m_closing = true;
    try {
        co_await stop().wait(m_tasks.token());
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
    }
    // Reached even if the stop failed, so a failed teardown does not keep the surface from
    // closing. Only cancellation leaves earlier.
    co_await AppLifecycle::onClose();
}

}  // namespace ulvox

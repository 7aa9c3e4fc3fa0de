/*
 * Runs in-person invitations, hosted or joined, and the temporary sharing network that can carry a
 * hosted one. Opening and joining share one path: the conditions of the moment are captured, the
 * previous invitation is closed, a new addition begins, and an AppInvitationRun is built from run,
 * release and stop callbacks. The run is registered in m_operation before it starts, so a periodic
 * watch and outside events can pass it to review(), which retires it once its check fails. The
 * sharing network in m_network is watched in the same way. A weak copy of m_alive tells callbacks
 * and resumed coroutines whether this object still exists.
 */
#include "ulvoxen_app/app_invitations/transport_app_invitations.h"

#include <chrono>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_transport/lan/app_invitation.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"
#include "ulvoxen_app/app_invitations/app_sharing_content.h"

namespace ulvox::transport {

namespace {

// With timers available, this bounds how long an ended run or network goes unnoticed when nothing
// else calls review(): about one second.
constexpr std::chrono::seconds kWatchInterval{1};
constexpr std::chrono::seconds kSessionCloseWait{10};
constexpr const char* kSessionCloseTimedOut = "Joined invitation session did not close in time";

}  // namespace

// The matcher captures the keys by value, so the link stays usable after the QR object is gone.
LanInvitationLink invitationLinkFor(const AppInvitationQr& qr) {
    LanInvitationLink link;
    link.socketAddress = QUrl(QString::fromStdString(qr.socket()));
    link.matches = [keys = qr.keys()](const PeerProfile& profile) { return keys.matches(profile); };
    return link;
}

TransportAppInvitations::TransportAppInvitations(Ports ports) : m_ports(std::move(ports)) {}

// Dropping m_alive first makes the weak copies in callbacks and suspended coroutines expire before
// the remaining members are destroyed.
TransportAppInvitations::~TransportAppInvitations() {
    m_alive.reset();
    m_watch.reset();
}

FeatureRegistration TransportAppInvitations::registration() { return {"App invitations", {}}; }

// --- the parent -------------------------------------------------------------------

TransportAppInvitations::ParentCapture TransportAppInvitations::captureParent(Check current, Check ownsPermission) {
    // Each precondition must hold now, or the call throws. On success the caller gets a snapshot
    // together with a check that can be asked again later, after any wait. The foreground
    // requirement is strict here; only the later check can relax it.
    if (m_ports.closed() || m_ports.disposed() || !m_ports.lanSubscribed()) {
        throw StateError(kLocalInvitationUnavailable);
    }
    if (!m_ports.hasUi() || !m_ports.uiForeground()) throw StateError(kLocalInvitationUnavailable);
    if (!m_ports.canCommunicate()) throw StateError(kLocalInvitationUnavailable);
    const auto age = m_ports.ageDecision();
    if (!age || !age->settled) throw StateError(kLocalInvitationUnavailable);
    if (current && !current()) throw StateError(kLocalInvitationUnavailable);

    ParentCapture capture;
    capture.account = m_ports.account();
    capture.identity = m_ports.transportIdentity();
    capture.discovery = m_ports.discoveryIdentity();
    const std::weak_ptr<bool> alive = m_alive;
    // Compares live values with the ones captured here, so a switched account, a replaced identity
    // or a changed age decision ends everything built on this capture, even if the new values
    // would be acceptable for a fresh start. The discovery identity is not compared here;
    // prepareInvitation does that itself.
    capture.current = [this, alive, account = capture.account, identity = capture.identity, age = *age, current,
                       ownsPermission] {
        if (alive.expired()) return false;
        if (m_ports.closed() || m_ports.disposed()) return false;
        if (!m_ports.hasUi()) return false;
        // Being in the background is tolerated only while ownsPermission confirms that this flow's
        // own permission request is pending. Without that callback, leaving the foreground fails
        // the check.
        if (!m_ports.uiForeground() && !(ownsPermission && ownsPermission())) return false;
        if (!m_ports.canCommunicate()) return false;
        if (m_ports.account() != account) return false;
        if (m_ports.transportIdentity() != identity) return false;
        const auto now = m_ports.ageDecision();
        if (!now || now->gate != age.gate || now->value != age.value || !now->settled) return false;
        // An empty caller check counts as true.
        return !current || current();
    };
    return capture;
}

QCoro::Task<void> TransportAppInvitations::closeCurrentInvitation() {
    // The local shared pointer keeps the run alive across the wait, even if a retirement resets
    // m_operation meanwhile. This method leaves m_operation as it is; observeInvitation or the
    // retirement replaces or clears it.
    const auto operation = m_operation;
    if (!operation) co_return;
    try {
        const auto closing = operation->close();
        co_await closing;
    } catch (const std::exception& error) {
        // Its retirement reports the failure; a new invitation still opens.
        m_ports.warn(std::string("Previous app invitation did not close: ") + error.what());
    }
}

QCoro::Task<TransportAppInvitations::PreparedInvitation> TransportAppInvitations::prepareInvitation(
    Check current, std::shared_ptr<const void> network) {
    // Capturing comes first, so an unmet precondition throws while the previous invitation is
    // still untouched.
    ParentCapture parent = captureParent(std::move(current));
    const std::weak_ptr<bool> alive = m_alive;
    auto closing = closeCurrentInvitation();
    co_await closing;
    // Closing can suspend, so the captured conditions are tested again before an addition begins.
    // The alive test must come first, since the discovery comparison reads m_ports.
    if (alive.expired() || !parent.current() || m_ports.discoveryIdentity() != parent.discovery) {
        throw StateError(kLocalInvitationEnded);
    }
    if (!m_ports.beginInPersonAddition) throw StateError(kLocalInvitationUnavailable);
    // The revision ties the invitation to this one addition. If it is 7 and inPersonGeneration()
    // later reads 8, prepared.current turns false. The stop callbacks hand the same number back to
    // endInPersonAddition.
    const std::uint64_t revision = m_ports.beginInPersonAddition(std::move(network));

    PreparedInvitation prepared;
    prepared.account = parent.account;
    prepared.discovery = parent.discovery;
    prepared.identity = parent.identity;
    // Two checks leave this method. parentCurrent covers only the captured conditions, while
    // current also needs the same discovery identity and this addition still active. A hosted run
    // is built on the first, a joined run on the second.
    prepared.parentCurrent = parent.current;
    prepared.revision = revision;
    prepared.current = [this, alive, parentCurrent = parent.current, discovery = parent.discovery, revision] {
        if (alive.expired()) return false;
        const bool sameDiscovery = m_ports.discoveryIdentity() == discovery;
        return parentCurrent() && sameDiscovery && m_ports.inPersonGeneration() == revision &&
               m_ports.inPersonActive();
    };
    co_return prepared;
}

// --- opening and joining ----------------------------------------------------------------

QCoro::Task<std::shared_ptr<AppInvitationRun>> TransportAppInvitations::openAppInvitation(
    std::shared_ptr<AppSharingContent> content, std::optional<std::set<std::string>> addresses,
    std::shared_ptr<HotspotLanReservation> reservation, Created created, Check current) {
    // Thrown before the flag is set, so a refused call leaves the flag of the opening in progress
    // alone.
    if (m_invitationOpening) throw StateError(kInvitationOpening);
    // While a sharing network is owned, an invitation may open only with that network's own
    // reservation; any other, or none, is refused.
    if (sharingNetworkOwned()) {
        if (!reservation || m_network->reservation() != reservation) throw StateError(kSharingNetworkAlreadyOwned);
    }
    // With a reservation the caller must name at least one address to bind. Without one, addresses
    // may be absent and are passed on as they are.
    if (reservation && (!addresses || addresses->empty())) throw StateError(kTemporaryNetworkAddressRequired);
    if (!content) throw ArgumentError("Missing app sharing content");

    // Set before the first suspension, so a second open or join arriving during the wait is
    // refused.
    m_invitationOpening = true;
    const std::weak_ptr<bool> alive = m_alive;
    std::shared_ptr<AppInvitationRun> operation;
    // The language forbids co_await inside a catch handler, so the exception is kept here and the
    // asynchronous cleanup runs after the try block.
    std::exception_ptr failure;
    try {
        auto preparing = prepareInvitation(std::move(current), reservation);
        PreparedInvitation prepared = co_await preparing;
        if (!prepared.identity || !prepared.discovery) throw StateError(kLocalInvitationUnavailable);
        const ProtocolTime opened = m_ports.now();
        // Elapsed time is measured from the moment of opening: 2.5 seconds later it reads
        // 2,500,000 microseconds. Once the owner is gone it returns the largest value, so any
        // finite time limit reads as passed.
        InvitationElapsed elapsed = [this, alive, opened] {
            if (alive.expired()) return std::chrono::microseconds::max();
            return std::chrono::duration_cast<std::chrono::microseconds>(m_ports.now() - opened);
        };
        auto invitation = AppInvitation::create(prepared.account, *prepared.identity, prepared.current,
                                                *prepared.discovery, std::move(elapsed));
        // The callbacks need the run that is constructed from them, so they share this cell, which
        // is filled right after construction. It holds a weak pointer because a strong one would
        // make the run own itself and never be freed. While the cell is empty, the checks answer
        // false.
        auto weakOperation = std::make_shared<std::weak_ptr<AppInvitationRun>>();
        const std::uint64_t revision = prepared.revision;

        AppInvitationRun::Run run = [this, alive, invitation, content, addresses, reservation,
                                     weakOperation]() -> QCoro::Task<AppInvitationResult> {
            // The answer holds a value in both cases: a run that is gone gives false, not an empty
            // optional.
            InvitationHttpCurrent httpCurrent = [weakOperation]() -> std::optional<bool> {
                const auto held = weakOperation->lock();
                return held && held->current();
            };
            LanInvitationHostOptions options;
            options.bindAddresses = addresses;
            options.content = [content](QUrl uri) { return content->load(std::move(uri)); };
            options.streamContent = [content](QUrl uri) { return content->loadStream(std::move(uri)); };
            options.httpCurrent = httpCurrent;
            std::shared_ptr<LanInvitationHost> host;
            // The transport is looked up when the run executes, not when it is built, because it
            // may have gone away in between. With a reservation, the reservation does the hosting
            // and no transport is needed at this step.
            if (!reservation) {
                LanTransport* lan = alive.expired() ? nullptr : m_ports.lan();
                if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
                auto hosting = lan->hostInvitation(invitation, std::move(options));
                host = co_await hosting;
            } else {
                auto hosting = reservation->hostInvitation(invitation, std::move(options));
                host = co_await hosting;
            }
            // Content is prepared only once hosting has succeeded, and the check passed along
            // reports whether the run is still wanted.
            auto preparing = content->prepare(invitation, [weakOperation] {
                const auto held = weakOperation->lock();
                return held && held->current();
            });
            co_await preparing;
            co_return AppInvitationResult(host);
        };
        // The order matters: a session that claimed the invitation first gets to finish its direct
        // binding, then the invitation closes, and the content it served closes last. With no
        // result there is no session to wait for.
        AppInvitationRun::Release release = [this, alive, invitation,
                                             content](std::optional<AppInvitationResult> result) -> QCoro::Task<void> {
            if (result) {
                if (const auto* host = std::get_if<std::shared_ptr<LanInvitationHost>>(&*result); host && *host) {
                    auto waiting = waitForDirectBinding((*host)->claimedSession());
                    co_await waiting;
                }
            }
            LanTransport* lan = alive.expired() ? nullptr : m_ports.lan();
            if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
            auto closing = lan->closeInvitation(invitation);
            co_await closing;
            auto closingContent = content->close();
            co_await closingContent;
        };
        // Stopping does not wait for anything. The invitation and content are captured by shared
        // pointer and are retired even after the owner is gone; only ending the addition needs
        // this object.
        AppInvitationRun::Stop stop = [this, alive, invitation, content, revision] {
            invitation->retire();
            content->retire();
            if (!alive.expired()) m_ports.endInPersonAddition(revision);
        };
        // Built on parentCurrent, so the end of the addition window alone does not make a hosted
        // run stale.
        operation = std::make_shared<AppInvitationRun>(std::move(run), std::move(release), std::move(stop),
                                                       prepared.parentCurrent);
        *weakOperation = operation;
        // Registered before start(), so the watch can retire the run while it is still starting.
        observeInvitation(operation, false);
        if (created) created(operation);
        const auto started = operation->start();
        const AppInvitationResult result = co_await started;
        // A retirement or a newer run may have taken over m_operation during the wait; the result
        // is stored only if it still belongs to the registered run.
        if (!alive.expired() && m_operation == operation) m_result = result;
    } catch (...) {
        failure = std::current_exception();
    }
    // With the owner gone no member may be touched, not even the opening flag, so only the outcome
    // is passed on.
    if (alive.expired()) {
        if (failure) std::rethrow_exception(failure);
        co_return operation;
    }
    // A failure before the run was constructed leaves nothing to close. Otherwise the opening flag
    // stays set until the close ends, which keeps a new opening from overlapping the cleanup.
    if (failure && operation) {
        auto closing = closeFailedRun(operation, "opening");
        co_await closing;
    }
    if (!alive.expired()) m_invitationOpening = false;
    if (failure) std::rethrow_exception(failure);
    co_return operation;
}

QCoro::Task<std::shared_ptr<AppInvitationRun>> TransportAppInvitations::joinAppInvitation(AppInvitationQr qr,
                                                                                          Created created,
                                                                                          Check current) {
    if (m_invitationOpening) throw StateError(kInvitationOpening);
    m_invitationOpening = true;
    const std::weak_ptr<bool> alive = m_alive;
    std::shared_ptr<AppInvitationRun> operation;
    std::exception_ptr failure;
    try {
        auto preparing = prepareInvitation(std::move(current), nullptr);
        PreparedInvitation prepared = co_await preparing;
        const std::uint64_t revision = prepared.revision;
        auto weakOperation = std::make_shared<std::weak_ptr<AppInvitationRun>>();
        AppInvitationRun::Run run = [this, alive, qr, weakOperation]() -> QCoro::Task<AppInvitationResult> {
            LanTransport* lan = alive.expired() ? nullptr : m_ports.lan();
            if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
            auto connecting = lan->connectInvitation(invitationLinkFor(qr), [weakOperation] {
                const auto held = weakOperation->lock();
                return held && held->current();
            });
            // A QPointer becomes null when the session object is destroyed, so code holding it
            // across a wait must test it again.
            QPointer<SecureSession> session = co_await connecting;
            co_return AppInvitationResult(session);
        };
        AppInvitationRun::Release release = [this, alive](std::optional<AppInvitationResult> result) -> QCoro::Task<void> {
            QPointer<SecureSession> session;
            if (result) {
                if (const auto* held = std::get_if<QPointer<SecureSession>>(&*result)) session = *held;
            }
            if (!session) co_return;
            if (!alive.expired()) {
                auto waiting = waitForDirectBinding(session.data());
                co_await waiting;
            }
            // The session may have vanished or become verified during the binding wait. A verified
            // session is left open and outlives the invitation; any other is closed.
            if (!session || session->isVerified()) co_return;
            // The close is started before the owner is tested, so the session is closed in either
            // case. Only the bounded wait needs the owner's timers.
            const auto closing = session->close(kLocalInvitationEnded);
            if (alive.expired() || m_ports.timers == nullptr) co_return;
            // The close waits on the peer: bounded, so the run still ends.
            try {
                // A close that finishes after 4 seconds ends the wait then; at 10 seconds the wait
                // gives up with a warning and the release still completes normally. Errors other
                // than the timeout reach the run.
                auto waiting = withTimeout(*m_ports.timers, kSessionCloseWait, closing, kSessionCloseTimedOut);
                co_await waiting;
            } catch (const TimeoutError&) {
                if (!alive.expired()) m_ports.warn(kSessionCloseTimedOut);
            }
        };
        AppInvitationRun::Stop stop = [this, alive, revision] {
            if (!alive.expired()) m_ports.endInPersonAddition(revision);
        };
        // Built on prepared.current, so a joined run also goes stale when its addition ends or the
        // discovery identity changes.
        operation = std::make_shared<AppInvitationRun>(std::move(run), std::move(release), std::move(stop),
                                                       prepared.current);
        *weakOperation = operation;
        observeInvitation(operation, true);
        if (created) created(operation);
        const auto started = operation->start();
        const AppInvitationResult result = co_await started;
        if (!alive.expired() && m_operation == operation) m_result = result;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        if (failure) std::rethrow_exception(failure);
        co_return operation;
    }
    if (failure && operation) {
        auto closing = closeFailedRun(operation, "join");
        co_await closing;
    }
    if (!alive.expired()) m_invitationOpening = false;
    if (failure) std::rethrow_exception(failure);
    co_return operation;
}

// --- the watch and the retirements ------------------------------------------------------

// A run whose start failed is retired and closed; a failing close is only
// logged, the start's own failure is what the caller hears.
QCoro::Task<void> TransportAppInvitations::closeFailedRun(std::shared_ptr<AppInvitationRun> operation,
                                                          std::string what) {
    // The retirement clears m_operation in the background, while the close awaited below holds the
    // caller until the run has ended or its close has failed.
    retireInvitation(operation);
    try {
        const auto closing = operation->close();
        co_await closing;
    } catch (const std::exception& error) {
        m_ports.warn("App invitation close after a failed " + what + " failed: " + error.what());
    }
}

void TransportAppInvitations::observeInvitation(const std::shared_ptr<AppInvitationRun>& operation,
                                                bool endsWithAddition) {
    // The old result must go together with the old run, or ownsSession would match sessions of the
    // previous invitation. The review at the end catches a run that is already stale at
    // registration.
    m_operation = operation;
    m_result.reset();
    m_endsWithAddition = endsWithAddition;
    armWatch();
    review();
}

// A check that throws counts as not current, so review() retires the run and the queries below
// return nothing for it.
bool TransportAppInvitations::runCurrent(const std::shared_ptr<AppInvitationRun>& operation) {
    try {
        return operation->current();
    } catch (const std::exception& error) {
        m_ports.warn(std::string("App invitation check failed: ") + error.what());
        return false;
    }
}

void TransportAppInvitations::review() {
    // Guards against re-entry: a check that leads back into review() returns at once. The
    // m_retiring comparison below keeps the watch from starting another retirement on each tick
    // while one is under way.
    if (m_reviewing) return;
    m_reviewing = true;
    // Any reader of the run's check may have ended it: ended is retired too.
    if (m_operation && m_retiring.lock() != m_operation && !runCurrent(m_operation)) retireInvitation(m_operation);
    // current starts as false, so a check that throws retires the network as well.
    if (m_network && !m_network->isRetired()) {
        bool current = false;
        try {
            current = m_network->current();
        } catch (const std::exception& error) {
            m_ports.warn(std::string("Sharing network check failed: ") + error.what());
        }
        if (!current) retireSharingNetwork(m_network);
    }
    m_reviewing = false;
}

void TransportAppInvitations::armWatch() {
    if (m_ports.timers == nullptr) return;
    // The timer exists only while there is something to watch, so this method is called again
    // whenever m_operation or m_network is set or cleared.
    if (!m_operation && !m_network) {
        m_watch.reset();
        return;
    }
    if (m_watch) return;
    m_watch = m_ports.timers->createPeriodic(kWatchInterval);
    // The timer is also the context object, so the connection ends with it. The destructor resets
    // the timer, which keeps the captured this valid.
    QObject::connect(m_watch.get(), &Timer::fired, m_watch.get(), [this] { review(); });
    m_watch->start();
}

void TransportAppInvitations::retireInvitation(std::shared_ptr<AppInvitationRun> operation) {
    // Recorded before the task starts, so a review() that runs meanwhile sees the retirement as
    // already under way.
    m_retiring = operation;
    m_tasks.start([this, operation] { return runRetireInvitation(operation); }, "app invitation retirement");
}

QCoro::Task<void> TransportAppInvitations::runRetireInvitation(std::shared_ptr<AppInvitationRun> operation) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        const auto closing = operation->close();
        co_await closing;
    } catch (const std::exception& error) {
        if (alive.expired()) co_return;
        connectionProblem = true;
        m_ports.warn(std::string("App invitation retirement failed: ") + error.what());
        co_return;
    }
    if (alive.expired()) co_return;
    // A newer invitation may have replaced this one during the close, so the members are cleared
    // only if they still refer to this run and it really closed. Re-arming then drops the timer if
    // no network remains.
    if (m_operation == operation && operation->isClosed()) {
        m_operation.reset();
        m_result.reset();
        armWatch();
    }
}

void TransportAppInvitations::retireSharingNetwork(std::shared_ptr<AppSharingHotspot> network) {
    m_tasks.start([this, network] { return runRetireNetwork(network); }, "sharing network retirement");
}

QCoro::Task<void> TransportAppInvitations::runRetireNetwork(std::shared_ptr<AppSharingHotspot> network) {
    const std::weak_ptr<bool> alive = m_alive;
    try {
        auto closing = network->close();
        co_await closing;
    } catch (const std::exception& error) {
        if (alive.expired()) co_return;
        connectionProblem = true;
        m_ports.warn(std::string("Sharing network retirement failed: ") + error.what());
        co_return;
    }
    if (alive.expired()) co_return;
    // The network is forgotten only once it has stopped. Until then sharingNetworkOwned() stays
    // true and another sharing network is refused.
    if (m_network == network && network->isStopped()) {
        m_network.reset();
        armWatch();
    }
}

void TransportAppInvitations::retireSharingNetworkUnless(const std::shared_ptr<const void>& keep) {
    if (!m_network) return;
    std::shared_ptr<HotspotLanReservation> held;
    try {
        held = m_network->reservation();
    } catch (const std::exception&) {
        // A network that is not hosted yet holds no reservation to keep.
    }
    // Ownership is compared by pointer: only the very reservation held by this network spares it.
    // A null keep, or a network without a reservation, leads to retirement.
    if (keep && held && keep == std::static_pointer_cast<const void>(held)) return;
    retireSharingNetwork(m_network);
}

void TransportAppInvitations::inPersonWindowEnded(bool generationGiven) {
    if (!m_operation) return;
    // A joined run ends with the window in every case. A hosted run ends only when no generation
    // was given.
    if (m_endsWithAddition || !generationGiven) retireInvitation(m_operation);
}

void TransportAppInvitations::uiForegroundChanged(bool foreground) {
    // A permission request may itself send the app to the background, so the network that owns the
    // pending request is spared. Any other is retired at once instead of at the next tick.
    if (!foreground && m_network && m_permissionOwner.lock() != m_network) retireSharingNetwork(m_network);
    review();
}

// A network that is retired but not yet stopped still counts as owned.
bool TransportAppInvitations::sharingNetworkOwned() const { return m_network && !m_network->isStopped(); }

// --- the contact and the requests -------------------------------------------------------

bool TransportAppInvitations::ownsSession(const AppInvitationRun&, const SecureSession& session) const {
    // The result is stored only after start() completes, so until then no session belongs to the
    // run.
    if (!m_result) return false;
    if (const auto* host = std::get_if<std::shared_ptr<LanInvitationHost>>(&*m_result)) {
        return *host && (*host)->ownsSession(session);
    }
    const auto& joined = std::get<QPointer<SecureSession>>(*m_result);
    // If the joined session was destroyed, the pointer is null and matches no session.
    return joined.data() == &session;
}

std::optional<PeerProfile> TransportAppInvitations::appInvitationContact(
    const std::shared_ptr<AppInvitationRun>& operation) {
    // A run that was replaced or is no longer current yields no contact, even if its sessions are
    // still open.
    if (!operation || operation != m_operation || !runCurrent(operation)) return std::nullopt;
    for (const auto& view : m_ports.sessions()) {
        if (view.session == nullptr || !view.profile) continue;
        if (!ownsSession(*operation, *view.session)) continue;
        // Every one of these conditions must hold on the same session; the first session that
        // meets them all supplies the contact.
        if (view.bindingPending || !view.connectedAndOpen || !view.consented) continue;
        if (!view.peerVerified || !view.conversationConsent || !view.secureReady) continue;
        // The known fingerprint is the public id of the identity the profile names.
        const auto fingerprint = announcedFingerprint(*view.profile);
        if (!fingerprint || !view.knownFingerprint || *view.knownFingerprint != *fingerprint) continue;
        return view.profile;
    }
    return std::nullopt;
}

std::vector<std::shared_ptr<PeerConnectionRequest>> TransportAppInvitations::appInvitationRequests(
    const std::shared_ptr<AppInvitationRun>& operation) {
    std::vector<std::shared_ptr<PeerConnectionRequest>> requests;
    if (!operation || operation != m_operation || !runCurrent(operation)) return requests;
    for (const auto& [session, request] : m_ports.requests()) {
        if (session != nullptr && request && ownsSession(*operation, *session)) requests.push_back(request);
    }
    return requests;
}

QCoro::Task<void> TransportAppInvitations::waitForDirectBinding(SecureSession* session) {
    // A missing session or an unset callback means there is nothing to wait for, and the release
    // goes on at once.
    if (session == nullptr || !m_ports.waitForDirectBinding) co_return;
    auto waiting = m_ports.waitForDirectBinding(session);
    co_await waiting;
}

// --- the sharing network ----------------------------------------------------------------

QCoro::Task<std::shared_ptr<AppSharingHotspot>> TransportAppInvitations::openAppSharingNetwork(
    AppSharingHotspotCollaborators::Ask approve, std::function<QCoro::Task<void>()> stop, NetworkCreated created,
    Check current) {
    if (m_sharingOpening || sharingNetworkOwned() || m_ports.fastLaneAttempt()) throw StateError(kLocalNetworkInUse);
    LanTransport* lan = m_ports.lan();
    if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    if (lan->hasConnections()) throw StateError(kLocalNetworkInUse);

    m_sharingOpening = true;
    const std::weak_ptr<bool> alive = m_alive;
    // Filled once the network exists, this cell lets the callbacks built before it find the
    // network without keeping it alive.
    auto created_network = std::make_shared<std::weak_ptr<AppSharingHotspot>>();
    std::shared_ptr<AppSharingHotspot> network;
    std::exception_ptr failure;
    try {
        // Allows the background only while m_permissionOwner names this very network. Before the
        // network is created the cell is empty and the answer is false.
        ParentCapture parent = captureParent(std::move(current), [this, alive, created_network] {
            if (alive.expired()) return false;
            const auto held = created_network->lock();
            return held && m_permissionOwner.lock() == held;
        });
        auto backend = m_ports.sharingBackend();
        if (!backend || !backend->native || m_ports.timers == nullptr) {
            throw StateError(kSharingNetworkPlatformUnavailable);
        }
        auto closing = closeCurrentInvitation();
        co_await closing;
        if (alive.expired()) throw StateError(kLocalNetworkInUse);
        // Closing the previous invitation can suspend, and in that time a fast lane attempt,
        // another network or a connection may have appeared, so the entry conditions are tested
        // again here.
        if (!parent.current() || sharingNetworkOwned() || m_ports.fastLaneAttempt()) {
            throw StateError(kLocalNetworkInUse);
        }
        LanTransport* stillLan = m_ports.lan();
        if (stillLan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        if (stillLan->hasConnections()) throw StateError(kLocalNetworkInUse);

        AppSharingHotspotCollaborators collaborators;
        collaborators.approve = std::move(approve);
        // An empty stop becomes a coroutine that finishes at once, so the network can call it
        // without testing it.
        collaborators.stop = stop ? std::move(stop) : []() -> QCoro::Task<void> { co_return; };
        collaborators.reserveLan = backend->reserveLan;
        collaborators.current = [this, alive, parentCurrent = parent.current] {
            return !alive.expired() && parentCurrent() && !m_ports.fastLaneAttempt();
        };
        // The backend is copied into the callback because the local optional ends with this
        // coroutine, while the network may ask later.
        collaborators.permission = [this, alive, created_network, backend = *backend](
                                       std::function<bool()> stillWanted,
                                       SharedResult<void> cancelled) -> QCoro::Task<bool> {
            if (alive.expired()) co_return false;
            auto asking = askPermission(*created_network, backend, std::move(stillWanted), std::move(cancelled));
            co_return co_await asking;
        };
        network = std::make_shared<AppSharingHotspot>(backend->native, std::move(collaborators), *m_ports.timers);
        *created_network = network;
        // Set before start(), so losing the foreground or a failed check can retire the network
        // while it is still starting.
        m_network = network;
        armWatch();
        if (created) created(network);
        const auto starting = network->start();
        co_await starting;
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive.expired()) {
        if (failure) std::rethrow_exception(failure);
        co_return network;
    }
    // A network that failed to start is closed before the opening flag is cleared, so the next
    // opening does not overlap its shutdown.
    if (failure && network) {
        try {
            auto closing = network->close();
            co_await closing;
        } catch (const std::exception& error) {
            m_ports.warn(std::string("Sharing network close after a failed opening failed: ") + error.what());
        }
    }
    if (!alive.expired()) m_sharingOpening = false;
    if (failure) std::rethrow_exception(failure);
    co_return network;
}

QCoro::Task<bool> TransportAppInvitations::askPermission(std::weak_ptr<AppSharingHotspot> network,
                                                         AppSharingBackend backend, std::function<bool()> stillWanted,
                                                         SharedResult<void> cancelled) {
    if (!m_ports.hasUi()) co_return false;
    // The direct focus answer wins when there is one. If it is empty, uiForeground() decides: an
    // unknown focus with the UI in the foreground goes on to ask.
    const auto focus = m_ports.appHasForegroundFocus();
    if (!focus.value_or(m_ports.uiForeground())) co_return false;
    if (stillWanted && !stillWanted()) co_return false;
    if (!backend.permission) co_return false;
    const std::weak_ptr<bool> alive = m_alive;
    // From here on, going to the background no longer makes this network stale, which lets it
    // survive its own permission prompt.
    m_permissionOwner = network;
    bool granted = false;
    std::exception_ptr failure;
    try {
        auto asking = backend.permission(std::move(stillWanted), std::move(cancelled));
        granted = co_await asking;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on failure too, before the rethrow, or the background exemption would outlast the
    // request. The comparison leaves an owner set by another network in place.
    if (!alive.expired() && m_permissionOwner.lock() == network.lock()) m_permissionOwner.reset();
    if (failure) std::rethrow_exception(failure);
    co_return granted;
}

}  // namespace ulvox::transport

/*
 * Builds a hotspot-backed fast-lane coordinator on first use, answers its callbacks, and keeps the
 * authenticated lanes it installs, at most one for a peer. A file send enters at openFileFastLane
 * and goes to the coordinator, whose hooks come back here for peer access, authentication and
 * installing the lane. Packets from a lane are decoded in receivePacket and handed to deferred
 * storage or the application dispatcher. Opening or closing a lane raises a shared revision and
 * starts background work to refresh peers. Callbacks hold a weak reference to a cell with this
 * object's address, and look it up again after a wait before using the object.
 */
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QTimer>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/fast_lane/composite_fast_lane_backend.h"
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/connections/nearby_radio_arbiter.h"
#include "ulvoxen_app/links/hotspot/method_channel_hotspot_native.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/ports/sharing_network_ports.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"
#include "ulvoxen_app/links/fast_lane/hotspot_approval.h"
#include "ulvoxen_app/links/fast_lane/hotspot_fast_lane_backend.h"
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"
#include "ulvoxen_app/links/fast_lane/hotspot_sockets.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"

namespace ulvox::transport {

namespace {

// Bounds the wait in canPrepareFileFastLane. When it runs out, the timeout is caught there and the
// answer is simply false.
constexpr std::chrono::seconds kCapabilityLimit{10};
constexpr const char* kCapabilitiesTimedOut = "Fast-lane capabilities timed out";

using Self = std::weak_ptr<TransportFastLanes*>;

// Gives null in two cases: the cell is gone, or the destructor has already cleared it. The pointer
// does not keep the object alive, so it holds only until the next suspension. Code that goes on
// after a co_await must call this again.
TransportFastLanes* alive(const Self& self) {
    const auto owner = self.lock();
    return owner ? *owner : nullptr;
}

}  // namespace

// The cell lets callbacks carry a weak reference although this object itself need not be owned by
// a shared_ptr.
TransportFastLanes::TransportFastLanes(Hooks hooks)
    : m_hooks(std::move(hooks)), m_self(std::make_shared<TransportFastLanes*>(this)) {}

// The body runs before the members are destroyed, so callbacks set off by their destruction find a
// null owner and take their fallback instead of reaching a half-destroyed object.
TransportFastLanes::~TransportFastLanes() {
    // The coordinator and the lanes call back while they go away.
    *m_self = nullptr;
}

void TransportFastLanes::warn(const std::string& text) const {
    if (m_hooks.warn) m_hooks.warn(text);
}

// --- building ------------------------------------------------------------------

FastLaneCoordinator& TransportFastLanes::fastLanes() {
    build();
    return *m_coordinator;
}

// The coordinator is both the last thing assigned and the mark that building is done. If a step
// before it throws, the next call starts over. The transferControl and timers hooks are used
// without a test, so they must be set before the first build.
void TransportFastLanes::build() {
    if (m_coordinator) return;
    std::shared_ptr<FastLaneBackend> hotspot;
    // A supplied backend takes the place of the native one but receives the same hooks, so
    // approval, radio and LAN rules do not differ between the two.
    if (m_hooks.hotspotBackend) {
        hotspot = m_hooks.hotspotBackend(hotspotHooks());
    } else {
        PlatformChannels* channels = m_hooks.channels;
        if (channels == nullptr) {
            // Kept in a member because the channel built from it goes on being used after this
            // function returns.
            m_ownChannels = std::make_unique<PlatformChannels>();
            channels = m_ownChannels.get();
        }
        // This platform's shell offers no hotspot: the service answers that
        // it can neither host nor join, without asking the channel.
        auto native =
            std::make_shared<MethodChannelHotspotNative>(MethodChannel(*channels, kHotspotChannel), false, false);
        auto sockets = std::make_shared<PlatformHotspotSockets>(*m_hooks.timers);
        hotspot = std::make_shared<HotspotFastLaneBackend>(FastLanePlatform::linux, std::move(native),
                                                           std::move(sockets), *m_hooks.timers, hotspotHooks());
    }
    // Hotspot is the only medium registered here, so the composite has no LAN backend to hand a
    // request to.
    m_backend = std::make_shared<CompositeFastLaneBackend>(
        FastLanePlatform::linux, CompositeFastLaneBackend::Served{{FastLaneMedium::hotspot, std::move(hotspot)}});
    m_coordinator = std::make_unique<FastLaneCoordinator>(m_backend, m_hooks.transferControl(), *m_hooks.timers,
                                                          coordinatorHooks());
}

// The callbacks into this object capture only the weak cell, so the coordinator may call them at
// any time. Once the object has gone they answer with no access, an empty proof or false, or do
// nothing. Authentication throws instead, as there is no lane to return.
FastLaneCoordinatorHooks TransportFastLanes::coordinatorHooks() {
    const Self self = m_self;
    FastLaneCoordinatorHooks hooks;
    hooks.accessOf = [self](const std::string& peerId) -> std::optional<FastLanePeerAccess> {
        TransportFastLanes* owner = alive(self);
        return owner ? owner->accessOf(peerId) : std::nullopt;
    };
    hooks.discoveryProof = [self]() -> CurrentDiscovery {
        TransportFastLanes* owner = alive(self);
        // A missing owner, a missing hook and a missing proof all reach the coordinator as the
        // same empty CurrentDiscovery.
        if (!owner || !owner->m_hooks.discoveryProof) return {};
        return owner->m_hooks.discoveryProof().value_or(CurrentDiscovery{});
    };
    hooks.incomingFileWanted = [self](std::string peerId, std::string uniqueId, std::int64_t fileSize,
                                      std::string fileHash) -> QCoro::Task<bool> {
        TransportFastLanes* owner = alive(self);
        if (!owner) co_return false;
        auto asking = owner->incomingFileWanted(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash));
        const bool wanted = co_await asking;
        co_return wanted;
    };
    hooks.openAuthenticated =
        [self](FastLaneLinkBinding binding) -> QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> {
        TransportFastLanes* owner = alive(self);
        if (!owner) throw StateError(kFastPeerRevoked);
        auto opening = owner->authenticate(std::move(binding));
        std::shared_ptr<AuthenticatedFastLane> lane = co_await opening;
        co_return lane;
    };
    hooks.install = [self](const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane) {
        if (TransportFastLanes* owner = alive(self)) owner->laneOpened(peerId, lane);
    };
    hooks.uninstall = [self](const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane) {
        if (TransportFastLanes* owner = alive(self)) owner->laneClosed(peerId, lane);
    };
    hooks.approvalRequired = [self](const std::string& peerId, const std::string& uniqueId) {
        TransportFastLanes* owner = alive(self);
        // Goes to m_approvals directly and not through hotspotApprovals(), so this notice does not
        // create the approval object when no approval has been asked for.
        if (owner && owner->m_approvals) owner->m_approvals->requireNewGesture(peerId, uniqueId);
    };
    // The clock is copied into the hooks, so reading the time does not depend on this object being
    // alive.
    hooks.now = m_hooks.clock;
    return hooks;
}

// Approval and radio preparation answer false once the object has gone, which stops the hotspot
// attempt. Reserving the LAN and asking whether it is in use throw instead, because no returned
// value would mean that the network is unavailable.
HotspotFastLaneHooks TransportFastLanes::hotspotHooks() {
    const Self self = m_self;
    HotspotFastLaneHooks hooks;
    hooks.reserveLan = [self]() -> std::shared_ptr<HotspotLanReservation> {
        TransportFastLanes* owner = alive(self);
        if (!owner) throw UnsupportedError(kLocalNetworkUnavailable);
        return owner->createHotspotLanReservation();
    };
    hooks.approve = [self](const FastLanePreparation& preparation, std::function<bool()> stillWanted,
                           SharedResult<void> cancelled) -> QCoro::Task<bool> {
        TransportFastLanes* owner = alive(self);
        if (!owner) co_return false;
        auto approving = owner->hotspotApprovals().approve(preparation, std::move(stillWanted), std::move(cancelled));
        const bool approved = co_await approving;
        co_return approved;
    };
    hooks.prepareRadios = [self](bool mayPrompt, FastLaneRole role, std::function<bool()> stillWanted,
                                 SharedResult<void> cancelled) -> QCoro::Task<bool> {
        TransportFastLanes* owner = alive(self);
        if (!owner) co_return false;
        auto preparing = owner->prepareRadios(mayPrompt, role, std::move(stillWanted), std::move(cancelled));
        const bool prepared = co_await preparing;
        co_return prepared;
    };
    hooks.available = [self] {
        TransportFastLanes* owner = alive(self);
        if (!owner || owner->closed() || !owner->m_hooks.mayCommunicate()) return false;
        // The first query creates the arbiter. The hotspot counts as available only while the
        // radios are neither in manual use nor leased, so a current lease of any holder makes this
        // false.
        const auto arbiter = owner->nearbyRadioArbiter();
        return !arbiter->manualInUse() && arbiter->currentLease() == nullptr;
    };
    hooks.sharedNetworkInUse = [self] {
        TransportFastLanes* owner = alive(self);
        if (!owner) throw UnsupportedError(kLocalNetworkUnavailable);
        // lan() throws when there is no LAN transport, so the caller gets an error and not a false
        // that would read as an idle network.
        return owner->lan().hasConnections();
    };
    return hooks;
}

// --- access and authentication -----------------------------------------------

std::optional<FastLanePeerAccess> TransportFastLanes::accessOf(const std::string& peerId) const {
    // Two kinds of refusal leave this method. An empty result means the peer cannot be described
    // at all: no contact key, a conflicting pin or no known route. A filled result with allowed
    // set to false means the peer is known but may not use a lane now.
    const std::optional<std::string> key = m_hooks.contactKey(peerId);
    if (!key) return std::nullopt;
    const std::optional<std::string> pin = m_hooks.peerPin ? m_hooks.peerPin(peerId) : std::nullopt;
    // A pin only has to agree when there is one. With contact key A and pin B the peer gets no
    // access; with key A and no pin the contact key alone is used.
    if (pin && *pin != *key) return std::nullopt;
    const std::optional<std::int64_t> hops = m_hooks.routeHops ? m_hooks.routeHops(peerId) : std::nullopt;
    if (!hops) return std::nullopt;
    FastLanePeerAccess access;
    access.identityKey = *key;
    access.routeHops = hops;
    // Worked out afresh on each call, so ending consent or starting a share shows in the next
    // answer without any notice to the coordinator.
    access.allowed = !closed() && !sharingActive() && m_hooks.mayCommunicate() && m_hooks.consented(peerId);
    access.verified = m_hooks.verified(peerId);
    access.restricted = m_hooks.contactsRestricted();
    access.authorized = m_hooks.authorized(peerId);
    return access;
}

// Asked again during a lane's life with the key the lane was bound to. It is narrower than
// accessOf: neither the route length nor active sharing is looked at here.
bool TransportFastLanes::stillPermitted(const std::string& peerId, const std::string& key) const {
    if (closed() || !m_hooks.mayCommunicate()) return false;
    // Compares an optional with the bound key, so a removed contact fails just as a changed key
    // does.
    if (m_hooks.contactKey(peerId) != key) return false;
    const std::optional<std::string> pin = m_hooks.peerPin ? m_hooks.peerPin(peerId) : std::nullopt;
    if (pin && *pin != key) return false;
    const auto files = m_hooks.files ? m_hooks.files() : nullptr;
    // With no file service the answer is no, even if the key and the pin still match.
    return files && files->filePeerPermitted(peerId);
}

// Fills the setup from the binding and leaves permission and discovery as callbacks, so the lane
// can ask for their present state and is not tied to what held when it was opened.
QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> TransportFastLanes::authenticate(FastLaneLinkBinding binding) {
    const Self self = m_self;
    AuthenticatedFastLaneSetup setup;
    setup.timers = m_hooks.timers;
    setup.clock = m_hooks.clock;
    // The peer and key are copied because the callback outlives the binding, which belongs to this
    // coroutine.
    setup.current = [self, peerId = binding.peerId, key = binding.identityKey] {
        TransportFastLanes* owner = alive(self);
        return owner != nullptr && owner->stillPermitted(peerId, key);
    };
    setup.currentDiscovery = [self]() -> std::optional<CurrentDiscovery> {
        TransportFastLanes* owner = alive(self);
        if (!owner || !owner->m_hooks.discoveryProof) return std::nullopt;
        return owner->m_hooks.discoveryProof();
    };
    setup.identity = m_hooks.identity();
    setup.localProfile = m_hooks.localProfile();
    setup.initiator = binding.initiator;
    setup.link = binding.link;
    setup.proof = binding.proof;
    setup.onClosed = binding.onClosed;
    setup.identityKey = binding.identityKey;
    setup.peerId = binding.peerId;
    setup.discovery = binding.discovery;
    // The lane's packets name the lane, which exists only once it opened.
    auto opened = std::make_shared<std::weak_ptr<AuthenticatedFastLane>>();
    // The holder is weak so that the lane's own callback does not keep the lane alive in a cycle.
    // Until it is filled after the open, a delivered packet reaches receivePacket with no lane,
    // and the kinds that need one are refused there.
    setup.deliver = [self, peerId = binding.peerId, opened](Bytes bytes) -> QCoro::Task<void> {
        TransportFastLanes* owner = alive(self);
        if (!owner) throw StateError(kFastPeerRevoked);
        auto receiving = owner->receivePacket(peerId, *opened, std::move(bytes));
        co_await receiving;
    };
    auto opening = AuthenticatedFastLane::open(std::move(setup));
    std::shared_ptr<AuthenticatedFastLane> lane = co_await opening;
    *opened = lane;
    co_return lane;
}

QCoro::Task<void> TransportFastLanes::receivePacket(std::string peerId, std::weak_ptr<AuthenticatedFastLane> weakLane,
                                                    Bytes bytes) {
    const ParsedFrame frame = BinaryCodec::parse(bytes);
    // Only application frames may travel on a lane. Another frame type throws before its payload
    // is decoded.
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) {
        throw FormatError(kInvalidFastApplicationPacket);
    }
    ValueMap map = BinaryCodec::decodeMap(frame.payload, true);
    // This runs inside the lane's own receive: when the lane was let go
    // meanwhile, the reference taken here is its last one, and it is dropped
    // on a later turn of the event loop, never from inside the lane.
    std::shared_ptr<AuthenticatedFastLane> lane = weakLane.lock();
    // Moves the reference into the timer's callback and leaves the variable null. If it is the
    // last one, the lane is destroyed with that callback. An empty variable schedules nothing.
    const auto releaseLater = [](std::shared_ptr<AuthenticatedFastLane>& held) {
        if (held) QTimer::singleShot(0, [last = std::exchange(held, nullptr)] {});
    };
    // The profile is taken as a value, so it can still be used after the lane reference has been
    // given up below.
    const std::optional<PeerProfile> profile = lane ? lane->session().peerProfile() : std::nullopt;
    const std::string* type = map.get("type").text();
    if (type != nullptr && *type == "deferred") {
        // A deferred copy needs both a lane and the sender's profile, because the profile is
        // handed to storage as the source.
        if (!lane || !profile) throw MessageAdmissionCancelled();
        const Self self = m_self;
        // Being connected is not enough: the lane must also still be the registered one. If lane A
        // has been replaced by lane B, this turns false for A even while A is connected. The weak
        // reference keeps the check from prolonging the lane's life.
        Current stillConnected = [self, peerId, weakLane] {
            TransportFastLanes* owner = alive(self);
            const auto current = weakLane.lock();
            return owner != nullptr && current && owner->lane(peerId) == current && current->connected();
        };
        // Given up before the wait, so this coroutine does not hold the lane open while storage
        // works.
        releaseLater(lane);
        if (!m_hooks.receiveDeferred) throw StateError("Deferred storage unavailable");
        // Storage gets the original frame bytes and not the decoded map. The parsed frame must not
        // be used after this move.
        auto receiving = m_hooks.receiveDeferred(*profile, std::move(bytes), std::move(stillConnected), true);
        co_await receiving;
        co_return;
    }
    // Group media is refused without a lane and profile, while other kinds may still be dispatched
    // without them.
    if (type != nullptr && *type == "groupMedia" && (!lane || !profile)) throw GroupAdmissionCancelled();
    if (!m_hooks.dispatchApplication) co_return;
    // The dispatcher gets the lane only together with a known profile. A lane without one is
    // passed as null, so a non-null lane here implies that its session had a profile.
    auto dispatching = m_hooks.dispatchApplication(peerId, std::move(map), lane && profile ? lane : nullptr);
    releaseLater(lane);
    co_await dispatching;
}

QCoro::Task<bool> TransportFastLanes::incomingFileWanted(std::string peerId, std::string uniqueId,
                                                         std::int64_t fileSize, std::string fileHash) {
    const auto files = m_hooks.files ? m_hooks.files() : nullptr;
    if (!files || files->erasingFileHistory()) co_return false;
    try {
        auto asking = files->incomingFileInventory(fileHash, uniqueId, m_hooks.accountId ? m_hooks.accountId() : "",
                                                   peerId, fileSize);
        const FileChunkInventory inventory = co_await asking;
        // Erasing is tested before and after the wait because it can begin while the inventory is
        // being read. A file that is stopped, failed or still waiting to be accepted is not wanted
        // either.
        co_return !inventory.stopped() && !inventory.failed() && !inventory.awaitingAcceptance() &&
            !files->erasingFileHistory();
    } catch (...) {
        co_return false;
    }
}

// --- the lane registry -----------------------------------------------------------

std::shared_ptr<AuthenticatedFastLane> TransportFastLanes::lane(const std::string& peerId) const {
    const auto found = m_lanes.find(peerId);
    return found == m_lanes.end() ? nullptr : found->second;
}

// lane() also returns a registered lane that has lost its connection. This one filters it out, so
// a result here was usable at the moment of the call.
std::shared_ptr<AuthenticatedFastLane> TransportFastLanes::connectedLane(const std::string& peerId) const {
    auto found = lane(peerId);
    return found && found->connected() ? found : nullptr;
}

void TransportFastLanes::laneOpened(const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane) {
    // An earlier lane is replaced, not closed: its own attempt closes it.
    m_lanes.insert_or_assign(peerId, lane);
    fastLaneRevision = fastLaneRevision.value() + 1;
    if (m_hooks.retireInternetPublication) m_hooks.retireInternetPublication();
    if (m_hooks.refreshPeers) {
        // The refresh hook is copied into the task, so it needs no live owner; only the warning
        // does. A failure is logged and does not undo the lane. Running under m_work lets close()
        // wait for it.
        m_work.start([refresh = m_hooks.refreshPeers, self = Self(m_self)]() -> QCoro::Task<void> {
            try {
                auto refreshing = refresh();
                co_await refreshing;
            } catch (...) {
                if (TransportFastLanes* owner = alive(self)) {
                    owner->warn("Peer refresh ignored: " + describeException(std::current_exception()));
                }
            }
        });
    }
}

void TransportFastLanes::laneClosed(const std::string& peerId, const std::shared_ptr<AuthenticatedFastLane>& lane) {
    if (!lane) return;
    const auto found = m_lanes.find(peerId);
    // Only the registered lane may remove the entry. If B has replaced A and A closes late, the
    // entry holds B, so B stays and the revision does not move.
    if (found == m_lanes.end() || found->second != lane) return;
    m_lanes.erase(found);
    fastLaneRevision = fastLaneRevision.value() + 1;
    // The entry is removed and the revision raised even while closing, but no new refresh or
    // transfer is started then.
    if (closed()) return;
    const Self self = m_self;
    m_work.start([self]() -> QCoro::Task<void> {
        // After the coordinator has finished closing the lane.
        auto yielding = yieldToEventLoop();
        co_await yielding;
        TransportFastLanes* owner = alive(self);
        if (!owner || owner->closed()) co_return;
        try {
            if (owner->m_hooks.refreshPeers) {
                auto refreshing = owner->m_hooks.refreshPeers();
                co_await refreshing;
            }
        } catch (...) {
            // A failed refresh is only logged, so the transfers below still get their chance to
            // resume over another route.
            if (TransportFastLanes* still = alive(self)) {
                still->warn("Peer refresh ignored: " + describeException(std::current_exception()));
            }
        }
        // The refresh may have suspended for long enough that the object was closed or destroyed,
        // so the earlier pointer is not trusted past this point.
        owner = alive(self);
        if (!owner || owner->closed()) co_return;
        const auto files = owner->m_hooks.files ? owner->m_hooks.files() : nullptr;
        if (!files) co_return;
        try {
            auto resuming = files->resumeFileTransfers(std::nullopt);
            co_await resuming;
        } catch (...) {
            if (TransportFastLanes* still = alive(self)) {
                still->warn("File transfers not resumed: " + describeException(std::current_exception()));
            }
        }
    });
}

// --- file fast lanes ---------------------------------------------------------------

QCoro::Task<std::shared_ptr<FastLaneLease>> TransportFastLanes::openFileFastLane(std::string peerId,
                                                                                 std::string uniqueId,
                                                                                 std::int64_t fileSize,
                                                                                 std::string fileHash,
                                                                                 FileFastLaneOptions options) {
    // While sharing owns the network the result is a null lease and not an exception, so callers
    // must test the lease before using it. The coordinator is not built in this case.
    if (m_hooks.sharingNetworkOwned && m_hooks.sharingNetworkOwned()) co_return std::shared_ptr<FastLaneLease>();
    FastLaneOpenOptions open;
    open.networkPromptId = std::move(options.networkPromptId);
    open.onPreparationStarted = std::move(options.onPreparationStarted);
    open.stillWanted = std::move(options.stillWanted);
    open.userInitiated = options.userInitiated;
    auto opening =
        fastLanes().open(std::move(peerId), std::move(uniqueId), fileSize, std::move(fileHash), std::move(open));
    std::shared_ptr<FastLaneLease> lease = co_await opening;
    co_return lease;
}

QCoro::Task<bool> TransportFastLanes::canPrepareFileFastLane() {
    if (closed() || sharingActive()) co_return false;
    try {
        build();
        auto asking = withTimeout(*m_hooks.timers, kCapabilityLimit, m_backend->capabilities(), kCapabilitiesTimedOut);
        const FastLaneCapabilities capabilities = co_await asking;
        const auto& media = capabilities.media();
        // LAN alone does not count. Media of only lan give false, lan with hotspot give true, and
        // an empty set gives false.
        co_return std::any_of(media.begin(), media.end(),
                              [](FastLaneMedium medium) { return medium != FastLaneMedium::lan; });
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> TransportFastLanes::abortFileFastLane(std::string peerId, std::string uniqueId) {
    // Nothing is built for an abort.
    if (m_approvals) m_approvals->forgetFile(peerId, uniqueId);
    if (!m_coordinator) co_return;
    // The identifiers are moved away here, so the approval above has to be forgotten first.
    auto cancelling = m_coordinator->cancelFile(std::move(peerId), std::move(uniqueId));
    co_await cancelling;
}

// Before the coordinator has been built there can be no attempt, so this is false and builds
// nothing.
bool TransportFastLanes::fileNetworkBusy() const { return m_coordinator && m_coordinator->hasCurrentAttempt(); }

bool TransportFastLanes::fastLaneBusy() const { return fileNetworkBusy() || sharingActive(); }

bool TransportFastLanes::hasDirectFastRoute(const std::string& peerId) const {
    // Read so that bindings re-evaluate when a lane comes or goes.
    (void)fastLaneRevision.value();
    if (connectedLane(peerId)) return true;
    const std::optional<std::string> endpoint = m_hooks.endpointOf ? m_hooks.endpointOf(peerId) : std::nullopt;
    if (!endpoint || !m_hooks.sessionAt) return false;
    SecureSession* session = m_hooks.sessionAt(*endpoint);
    // Used only when no lane is connected. The session must be both in the connected state and
    // live, so one that has gone quiet without changing state does not count.
    return session != nullptr && session->state() == SessionState::connected && session->isLive();
}

bool TransportFastLanes::hasFastRoute(const std::string& peerId) const {
    if (hasDirectFastRoute(peerId)) return true;
    const std::optional<std::string> endpoint = m_hooks.endpointOf ? m_hooks.endpointOf(peerId) : std::nullopt;
    // Only mesh endpoints are looked at further. The prefix is cut off before asking, so an
    // endpoint made of the prefix and "abc" asks about "abc".
    if (!endpoint || !endpoint->starts_with(kMeshEndpointPrefix) || !m_hooks.highBandwidthRoute) return false;
    return m_hooks.highBandwidthRoute(endpoint->substr(std::string_view(kMeshEndpointPrefix).size()));
}

void TransportFastLanes::markRouteAvailable(const std::string& peerId) { m_unavailableRoutes.erase(peerId); }

// Returns a copy that shares ownership of the lanes, so a caller can walk it while lanes are
// installed or removed. A lane in it may still disconnect meanwhile.
std::vector<std::pair<std::string, std::shared_ptr<AuthenticatedFastLane>>> TransportFastLanes::connectedLanes() const {
    std::vector<std::pair<std::string, std::shared_ptr<AuthenticatedFastLane>>> lanes;
    for (const auto& [peerId, lane] : m_lanes) {
        if (lane && lane->connected()) lanes.emplace_back(peerId, lane);
    }
    return lanes;
}

void TransportFastLanes::markRouteUnavailable(const std::string& peerId) {
    // A repeated mark replaces the earlier time, so the latest failure counts. It is written
    // before the session closes, so whatever the close sets off already sees the route as
    // unavailable.
    m_unavailableRoutes.insert_or_assign(peerId, m_hooks.clock());
    SecureSession* session = m_hooks.sessionOfPeer ? m_hooks.sessionOfPeer(peerId) : nullptr;
    if (session != nullptr) session->close(kHeartbeatTimeout);
}

// --- LAN reservation, approvals, arbiter ---------------------------------------------

LanTransport& TransportFastLanes::lan() const {
    LanTransport* transport = m_hooks.lan ? m_hooks.lan() : nullptr;
    if (transport == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    return *transport;
}

// Throws at once when there is no LAN transport, before a reservation exists. The two callbacks
// run when the reservation pauses and restores hosting.
std::shared_ptr<HotspotLanReservation> TransportFastLanes::createHotspotLanReservation() {
    LanTransport& transport = lan();
    const Self self = m_self;
    auto paused = [self]() -> QCoro::Task<void> {
        TransportFastLanes* owner = alive(self);
        if (!owner) co_return;
        if (owner->m_hooks.hostingPaused) owner->m_hooks.hostingPaused();
        // The pause is reported even while closing, but peers are only told of it while the
        // service is open.
        if (!owner->closed() && owner->m_hooks.announce) owner->m_hooks.announce();
    };
    auto resumed = [self]() -> QCoro::Task<void> {
        TransportFastLanes* owner = alive(self);
        // Hosting comes back only if it is still wanted and allowed now; what held when it was
        // paused does not count.
        if (!owner || owner->closed() || !owner->m_hooks.lanHosting || !owner->m_hooks.lanHosting() ||
            !owner->m_hooks.mayCommunicate()) {
            co_return;
        }
        if (owner->m_hooks.startHosting) {
            auto starting = owner->m_hooks.startHosting();
            co_await starting;
        }
        owner = alive(self);
        if (!owner) co_return;
        // Starting may finish without a bound port. Throwing tells the reservation that
        // restoration is still pending, and it keeps the announcement below from going out without
        // a port.
        if (!owner->lan().port()) throw StateError(kLocalHostingRestorationPending);
        if (owner->m_hooks.announce) owner->m_hooks.announce();
    };
    return std::make_shared<HotspotLanReservation>(transport, std::move(paused), std::move(resumed));
}

// A missing hook counts as not in the foreground, so a process without a user interface cannot
// show the prompt.
bool TransportFastLanes::hotspotForeground() const {
    return m_hooks.hasUi && m_hooks.hasUi() && m_hooks.uiForeground && m_hooks.uiForeground();
}

// Created at the first approval and reused afterwards, so later calls work on the same remembered
// decisions. abortFileFastLane and approvalRequired reach those through m_approvals.
HotspotApproval& TransportFastLanes::hotspotApprovals() {
    if (m_approvals) return *m_approvals;
    const Self self = m_self;
    m_approvals = std::make_unique<HotspotApproval>(
        m_hooks.clock,
        [self] {
            TransportFastLanes* owner = alive(self);
            return owner != nullptr && owner->hotspotForeground();
        },
        [self](const FastLanePreparation& preparation, std::function<bool()> stillWanted,
               SharedResult<void> cancelled) -> QCoro::Task<bool> {
            TransportFastLanes* owner = alive(self);
            if (!owner) co_return false;
            auto asking = owner->prompt(preparation, std::move(stillWanted), std::move(cancelled));
            const bool approved = co_await asking;
            co_return approved;
        });
    return *m_approvals;
}

QCoro::Task<bool> TransportFastLanes::prompt(FastLanePreparation preparation, std::function<bool()> stillWanted,
                                             SharedResult<void> cancelled) {
    // An empty stillWanted means that the request has no withdrawal test and counts as wanted.
    const auto wanted = [&stillWanted] { return !stillWanted || stillWanted(); };
    if (!m_hooks.hasNavigator || !m_hooks.hasNavigator() || !hotspotForeground() || !wanted()) co_return false;
    const std::optional<std::string> name =
        m_hooks.knownContactName ? m_hooks.knownContactName(preparation.peerId) : std::nullopt;
    // A peer without a known contact name is refused without a dialog, since the user could not be
    // told who is asking.
    if (!name) co_return false;
    const auto screens = m_hooks.screens ? m_hooks.screens() : nullptr;
    if (!screens) co_return false;
    HotspotNetworkDialogRequest request;
    request.name = *name;
    // Without a label hook the plain number is shown, so a size of 2048 reads "2048".
    request.size = m_hooks.sizeLabel ? m_hooks.sizeLabel(preparation.fileSize) : std::to_string(preparation.fileSize);
    request.cancelled = std::move(cancelled);
    const Self self = m_self;
    // Handed to the dialog so that it can check again while it is open. It copies stillWanted,
    // whereas the wanted helper above only refers to this coroutine's parameter.
    auto guard = [self, stillWanted] {
        TransportFastLanes* owner = alive(self);
        return owner != nullptr && (!stillWanted || stillWanted()) && owner->hotspotForeground();
    };
    auto showing = screens->showHotspotNetworkDialog(std::move(guard), std::move(request));
    const bool approved = co_await showing;
    co_return approved;
}

QCoro::Task<bool> TransportFastLanes::prepareRadios(bool mayPrompt, FastLaneRole role,
                                                    std::function<bool()> stillWanted, SharedResult<void> cancelled) {
    (void)cancelled;
    // This platform is neither Windows nor Apple: the devices controller
    // prepares the radios.
    if (!m_hooks.prepareHotspotTransfer) co_return false;
    // stillWanted is copied and not moved because it is asked again after the wait.
    auto preparing = m_hooks.prepareHotspotTransfer(mayPrompt, role, stillWanted);
    const bool prepared = co_await preparing;
    if (!prepared) co_return false;
    // Tested before the foreground on purpose of order: a transfer no longer wanted ends with a
    // plain false, while one still wanted but in the background is deferred by the exception
    // below.
    if (stillWanted && !stillWanted()) co_return false;
    if (!hotspotForeground()) throw FastLaneDeferred();
    co_return true;
}

// The arbiter asks back whether nearby use is wanted and whether a fast lane or sharing is busy.
// Both questions answer false once this object has gone.
std::shared_ptr<NearbyRadioArbiter> TransportFastLanes::nearbyRadioArbiter() {
    if (m_arbiter) return m_arbiter;
    const Self self = m_self;
    m_arbiter = std::make_shared<NearbyRadioArbiter>(
        [self] {
            TransportFastLanes* owner = alive(self);
            return owner != nullptr && owner->m_hooks.nearbyWanted && owner->m_hooks.nearbyWanted();
        },
        [self] {
            TransportFastLanes* owner = alive(self);
            return owner != nullptr && owner->fastLaneBusy();
        });
    return m_arbiter;
}

// Parts that were not built are skipped. The background work closes last because closing the
// coordinator can still call laneClosed, which may use it. Members are read after each wait, so
// the object must stay alive until this task completes.
QCoro::Task<void> TransportFastLanes::close() {
    if (m_arbiter) {
        auto closing = m_arbiter->close();
        co_await closing;
    }
    if (m_coordinator) {
        auto closing = m_coordinator->close();
        co_await closing;
    }
    if (m_approvals) m_approvals->close();
    auto owned = m_work.close();
    co_await owned;
}

}  // namespace ulvox::transport

/*
 * Lets one device host a live video for a group on the local network and lets others watch it. On
 * the hosting side, openGroupLiveVideo() creates the host object, its invite() sends the address
 * to members, and admit() decides who may watch. On the watching side, a received invitation
 * becomes an offer in m_offers, watchGroupLiveVideo() connects to it, and the viewer's prove signs
 * what admit() verifies. The conditions of a session are pinned by purpose() and asked again
 * through its check while the session runs. Callbacks test m_alive before touching the owner, and
 * changes to m_offers raise m_revision so that property bindings run again.
 */
#include "ulvoxen_app/live_video/transport_group_live_video.h"

#include <exception>

#include <QCoreApplication>
#include <QCoroTask>
#include <QObject>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/lan_live_video.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/live_video/transport_public_live_video.h"

namespace ulvox::transport {

namespace {

// An unset port counts as "no". For a permission that refuses; for m_ports.blocked or
// m_ports.restricted it means not blocked and not restricted.
bool groupVideoHolds(const std::function<bool()>& check) { return check && check(); }

bool groupVideoHolds(const std::function<bool(const std::string&)>& check, const std::string& id) {
    return check && check(id);
}

// Once false, false for good.
std::function<bool()> latchingGroupCheck(std::function<bool()> check) {
    // Held through a shared pointer because std::function is copied: the LAN connection, the
    // property binding and the proof all hold copies of one check, and a failure seen by one must
    // end it for the others too.
    auto failed = std::make_shared<bool>(false);
    return [failed, check = std::move(check)] {
        if (*failed) return false;
        // An unset check falls through to the failure below, so it latches on the first call.
        if (check && check()) return true;
        *failed = true;
        return false;
    };
}

// Compares only what an ending notice carries. finish() builds that notice without an address, so
// the destination cannot take part.
bool sameInvitation(const GroupLiveVideoInvitation& a, const GroupLiveVideoInvitation& b) {
    return a.session() == b.session() && a.alias() == b.alias();
}

}  // namespace

// Ties one outgoing peer connection to its check: when the check turns false the peer is closed,
// and when the peer ends the watch is removed. Callbacks hold its raw address, so it lives in a
// unique_ptr and stays put while m_watches grows.
struct TransportGroupLiveVideo::PeerWatch {
    // Weak, so that the watch does not keep a connection alive after its viewer has let go of it.
    std::weak_ptr<LanLiveVideoPeer> peer;
    QProperty<bool> current;
    // Declared after current and therefore destroyed before it.
    QPropertyNotifier watcher;
    QMetaObject::Connection ended;
};

TransportGroupLiveVideo::TransportGroupLiveVideo(Ports ports) : m_ports(std::move(ports)) {}

TransportGroupLiveVideo::~TransportGroupLiveVideo() {
    *m_alive = false;
    // These connections were made without a receiver object, so Qt does not cut them when this
    // owner goes away. A peer can outlive the owner through its viewer.
    for (const auto& watch : m_watches) QObject::disconnect(watch->ended);
}

bool TransportGroupLiveVideo::memberAllowed(const GroupTalkieBinding& binding, const PeerProfile& member) const {
    // The group's own rule and the block list apply in both modes, before the restricted mode is
    // looked at.
    if (!binding.allows || !binding.allows(member) || groupVideoHolds(m_ports.blocked, member.id)) return false;
    if (!groupVideoHolds(m_ports.restricted)) return true;
    // In restricted mode the member must be both verified and authorized; if either port is unset,
    // nobody passes.
    return groupVideoHolds(m_ports.verified, member.id) && groupVideoHolds(m_ports.authorized, member.id);
}

// Takes a snapshot of device id, age gate, age decision and alias, and returns a check that holds
// only while they are unchanged. Call it before the first suspension, so that the snapshot belongs
// to the moment of the request. If there is no alias or no age gate at that moment, the check is
// false from its first call.
TransportGroupLiveVideo::Check TransportGroupLiveVideo::purpose(const GroupTalkieBinding& binding,
                                                                Check current) const {
    const std::string device = m_ports.localDeviceId ? m_ports.localDeviceId() : std::string();
    const std::shared_ptr<const void> gate = m_ports.ageGate ? m_ports.ageGate() : nullptr;
    const std::string decision = m_ports.ageDecision ? m_ports.ageDecision() : std::string();
    const std::shared_ptr<const MeshIdentity> alias = m_ports.currentAlias ? m_ports.currentAlias() : nullptr;
    // Weak references let the check notice a replaced gate or alias without keeping the old one
    // alive.
    const std::weak_ptr<const void> weakGate = gate;
    const std::weak_ptr<const MeshIdentity> weakAlias = alias;
    return latchingGroupCheck([this, alive = std::weak_ptr<bool>(m_alive), current = std::move(current),
                               bindingCurrent = binding.current, device, weakGate, decision, weakAlias] {
        // The owner's lifetime is tested first, since the remaining tests read m_ports through
        // this. An early return skips later property reads, so a binding does not depend on them,
        // but by then the latch has made the result final.
        if (alive.expired() || !groupVideoHolds(m_ports.usable) || !groupVideoHolds(current)) return false;
        if (!groupVideoHolds(bindingCurrent)) return false;
        const auto aliasNow = weakAlias.lock();
        // Compares the object, not its id: a new alias object ends the session even if its
        // contents were equal.
        if (!aliasNow || !m_ports.currentAlias || m_ports.currentAlias() != aliasNow) return false;
        if ((m_ports.localDeviceId ? m_ports.localDeviceId() : std::string()) != device) return false;
        const auto gateNow = weakGate.lock();
        return gateNow && m_ports.ageGate && m_ports.ageGate() == gateNow && m_ports.ageDecision &&
               m_ports.ageDecision() == decision;
    });
}

// A yes does not promise that opening succeeds: openGroupLiveVideo() still throws when a video is
// already hosted, or when there is no LAN transport or alias.
bool TransportGroupLiveVideo::canOpenGroupLiveVideo(const std::string& groupId) const {
    return groupVideoHolds(m_ports.usable) && m_ports.captureBinding && m_ports.captureBinding(groupId).has_value();
}

std::vector<GroupLiveVideoOffer> TransportGroupLiveVideo::groupLiveVideoOffers(const std::string& groupId) const {
    // Read first, so that a reactive caller asks again after every change.
    (void)m_revision.value();
    std::vector<GroupLiveVideoOffer> offers;
    if (!groupVideoHolds(m_ports.usable)) return offers;
    for (const auto& [key, offer] : m_offers) {
        if (key.first == groupId && memberAllowed(offer.binding, offer.host)) offers.push_back(offer);
    }
    return offers;
}

// The arguments are taken by value because they are used after the suspension below, when a
// caller's references could be gone.
QCoro::Task<std::shared_ptr<GroupLiveVideoHost>> TransportGroupLiveVideo::openGroupLiveVideo(std::string groupId,
                                                                                             std::string videoId,
                                                                                             MemberFilter memberFilter,
                                                                                             Check current) {
    std::optional<GroupTalkieBinding> binding;
    // First of two looks at m_hosted. This one refuses early; the one after the wait catches an
    // opening that finished in between.
    if (groupVideoHolds(m_ports.usable) && !m_hosted && m_ports.captureBinding)
        binding = m_ports.captureBinding(groupId);
    if (!binding) throw StateError(kGroupLiveVideoUnavailable);
    const Check hostCurrent = purpose(*binding, std::move(current));
    const std::shared_ptr<const MeshIdentity> alias = m_ports.currentAlias ? m_ports.currentAlias() : nullptr;
    LanTransport* lan = m_ports.lan ? m_ports.lan() : nullptr;
    if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    if (!alias) throw StateError(kGroupLiveVideoUnavailable);
    const std::weak_ptr<bool> alive = m_alive;
    std::function<bool(const std::string&)> admission = [this, alive](const std::string& peerAlias) {
        return !alive.expired() && groupVideoHolds(m_ports.videoPeerAllowed, peerAlias);
    };
    auto hosting = lan->hostLiveVideo(std::move(admission), alias, videoId, hostCurrent, true);
    std::shared_ptr<LanLiveVideoHost> lanHost = co_await hosting;
    // The order matters: if the owner is gone, m_hosted must not be read. The new LAN host belongs
    // to nobody else yet, so it is closed here before the error is thrown.
    if (alive.expired() || m_hosted) {
        // Another opening hosted meanwhile: one group video at a time.
        auto closing = lanHost->close();
        co_await closing;
        throw StateError(kGroupLiveVideoUnavailable);
    }
    const GroupTalkieBinding held = *binding;
    // Judges a profile by the binding captured at opening, then by the caller's optional filter.
    // The host uses it for viewers, and target uses it for recipients of invitations.
    std::function<bool(const PeerProfile&)> letThrough = [this, alive, held, memberFilter](const PeerProfile& member) {
        return !alive.expired() && memberAllowed(held, member) && (!memberFilter || memberFilter(member.id));
    };
    // Takes an id and looks the profile up at each call, so a member who has left the roster by
    // the time of sending is refused.
    TransportGroupLiveVideo::MemberFilter target = [this, alive, groupId, letThrough](const std::string& memberId) {
        if (alive.expired() || !m_ports.rosterMember) return false;
        const std::optional<PeerProfile> member = m_ports.rosterMember(groupId, memberId);
        return member && letThrough(*member);
    };
    auto host =
        std::make_shared<GroupLiveVideoHost>(GroupLiveVideoHost::Token{}, *this, std::move(lanHost), held,
                                             std::move(videoId), alias->id(), std::move(letThrough), std::move(target));
    m_hosted = host;
    // The binding and the notifier are stored inside the host, so a strong reference in them would
    // be a cycle and the host would never be freed.
    const std::weak_ptr<GroupLiveVideoHost> weakHost = host;
    // Property reads made inside this binding decide when it runs again and so when the notifier
    // below can fire.
    host->m_live.setBinding([weakHost] {
        const auto live = weakHost.lock();
        return live && !live->m_closed && live->m_host->current();
    });
    host->m_watcher = host->m_live.addNotifier([this, alive, weakHost] {
        const auto live = weakHost.lock();
        if (alive.expired() || !live || live->m_live.value()) return;
        // Closed from the loop, after this notification, and only while it
        // is still the hosted video.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, weakHost] {
                const auto ended = weakHost.lock();
                // Checked again because the call was queued: the owner may be gone, or the host
                // may have been closed and another one opened since.
                if (alive.expired() || !ended || m_hosted != ended || !m_ports.start) return;
                m_ports.start([ended]() -> QCoro::Task<void> { return ended->close(); });
            },
            Qt::QueuedConnection);
    });
    co_return host;
}

void TransportGroupLiveVideo::hostEnded(const GroupLiveVideoHost* host) {
    // The pointer is compared so that a host finishing late cannot clear a newer one.
    if (m_hosted.get() == host) m_hosted.reset();
}

QCoro::Task<void> TransportGroupLiveVideo::closeHostedGroupLiveVideo() {
    // A copy is needed: a successful close() clears m_hosted through hostEnded() while this
    // coroutine is still waiting.
    const std::shared_ptr<GroupLiveVideoHost> hosted = m_hosted;
    if (!hosted) co_return;
    try {
        auto closing = hosted->close();
        co_await closing;
    } catch (const std::exception& error) {
        if (m_ports.warn) m_ports.warn(std::string("Group live video not closed: ") + error.what());
    }
}

// Connects to the host of an offer and returns the peer with the function that proves membership.
// It throws MessageAdmissionCancelled when the offer no longer holds, and UnsupportedError when
// there is no LAN transport.
GroupLiveVideoViewer TransportGroupLiveVideo::watchGroupLiveVideo(const GroupLiveVideoOffer& offer, Check current) {
    if (!groupVideoHolds(m_ports.usable)) throw MessageAdmissionCancelled();
    const std::weak_ptr<bool> alive = m_alive;
    const OfferKey key{offer.group, offer.host.id};
    const GroupLiveVideoInvitation invitation = offer.invitation;
    // Holds while the table still has this very invitation under this host. If the host announces
    // V2 while V1 is watched, the entry is replaced, the comparison fails and the V1 connection is
    // closed.
    Check pending = [this, alive, key, invitation, host = offer.host, binding = offer.binding,
                     current = std::move(current)] {
        if (alive.expired()) return false;
        (void)m_revision.value();
        const auto found = m_offers.find(key);
        return groupVideoHolds(current) && found != m_offers.end() && found->second.invitation == invitation &&
               memberAllowed(binding, host);
    };
    const Check watching = purpose(offer.binding, std::move(pending));
    // Asked once before connecting, so that an outdated offer opens no connection. An offer
    // without a destination has nowhere to connect to.
    if (!watching() || !invitation.destination()) throw MessageAdmissionCancelled();
    LanTransport* lan = m_ports.lan ? m_ports.lan() : nullptr;
    if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
    const std::shared_ptr<const MeshIdentity> alias = m_ports.currentAlias ? m_ports.currentAlias() : nullptr;
    if (!alias) throw MessageAdmissionCancelled();
    std::shared_ptr<LanLiveVideoPeer> peer = lan->connectLiveVideo(
        *invitation.destination(), alias, invitation.session(), watching, invitation.alias(), true);

    auto watch = std::make_unique<PeerWatch>();
    watch->peer = peer;
    // The binding depends on the properties read while the check runs, m_revision among them; that
    // is how a change of offers reaches this watch.
    watch->current.setBinding([watching] { return watching(); });
    PeerWatch* raw = watch.get();
    watch->watcher = watch->current.addNotifier([raw] {
        if (raw->current.value()) return;
        if (const auto ended = raw->peer.lock()) (void)ended->close();
    });
    watch->ended = QObject::connect(peer.get(), &LanLiveVideoPeer::ended, [this, alive, raw] {
        if (alive.expired()) return;
        // Dropped from the loop: the peer's own signal is still running.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, raw] {
                if (alive.expired()) return;
                // The address is only compared, not followed, so the watch may already be gone
                // when this runs.
                std::erase_if(m_watches, [raw](const std::unique_ptr<PeerWatch>& held) { return held.get() == raw; });
            },
            Qt::QueuedConnection);
    });
    m_watches.push_back(std::move(watch));

    GroupLiveVideoViewer viewer;
    viewer.peer = peer;
    const std::weak_ptr<LanLiveVideoPeer> weakPeer = peer;
    const GroupTalkieBinding binding = offer.binding;
    viewer.prove = [this, alive, weakPeer, watching, binding, invitation,
                    viewerAlias = alias->id()](std::string peerId) -> QCoro::Task<LiveVideoGroupProof> {
        const auto connected = weakPeer.lock();
        // Signing can come long after connecting, so the connection and the pinned conditions are
        // tested again.
        if (alive.expired() || !connected || !watching()) throw MessageAdmissionCancelled();
        const std::optional<std::string> transcript = connected->transcript();
        const std::shared_ptr<const MeshIdentity> identity =
            m_ports.deviceIdentity ? m_ports.deviceIdentity() : nullptr;
        if (!transcript || !identity || !m_ports.localProfile) throw MessageAdmissionCancelled();
        // The host fills the same eight values in the same order in admit(), from its own side:
        // its video id is the session here, signal.viewer() is peerId, and the peer's remote alias
        // is viewerAlias. A change in one place needs the same change in the other.
        const LiveVideoWatchContext context{binding.groupId,      binding.epoch, binding.rosterDigest,
                                            invitation.session(), peerId,        invitation.alias(),
                                            viewerAlias,          *transcript};
        const Check signing = [watching, weakPeer] {
            const auto live = weakPeer.lock();
            return watching() && live && live->current();
        };
        co_return LiveVideoGroupProof::sign(signing, m_ports.localProfile(), context, *identity);
    };
    return viewer;
}

void TransportGroupLiveVideo::dropStaleOffers() {
    const std::size_t before = m_offers.size();
    std::erase_if(m_offers, [](const auto& entry) { return !groupVideoHolds(entry.second.binding.current); });
    // Raised only when something was removed, so that a pass without effect does not wake the
    // bindings.
    if (m_offers.size() != before) m_revision = m_revision.value() + 1;
}

// Keeps at most one offer per group and sender. An invitation without a destination removes an
// offer, one with a destination adds or replaces it.
void TransportGroupLiveVideo::receiveGroupLiveVideoInvitation(std::string groupId, PeerProfile sender,
                                                              GroupLiveVideoInvitation invitation, Check current) {
    const OfferKey key{groupId, sender.id};
    if (!invitation.destination()) {
        // The host ended: only the offer of that very video goes.
        const auto found = m_offers.find(key);
        // A late ending notice must not remove a newer video. If the sender has already replaced
        // V1 with V2, the notice for V1 finds session V2 under the key and is ignored.
        if (found == m_offers.end() || !sameInvitation(found->second.invitation, invitation)) return;
        m_offers.erase(found);
        m_revision = m_revision.value() + 1;
        return;
    }
    if (!groupVideoHolds(m_ports.usable) || !groupVideoHolds(current) || !m_ports.captureBinding) return;
    std::optional<GroupTalkieBinding> binding = m_ports.captureBinding(groupId);
    if (!binding || !memberAllowed(*binding, sender)) return;
    // Done before the bound is tested, so that lapsed offers do not take up room. It also lets a
    // repeated invitation be stored with a fresh binding if its old one has lapsed. The lookup
    // follows because erasing could invalidate an earlier iterator.
    dropStaleOffers();
    const auto found = m_offers.find(key);
    if (found != m_offers.end() && found->second.invitation == invitation) return;
    // A peer can make this table grow only up to the bound; an existing
    // key is replaced in place.
    if (found == m_offers.end() && m_offers.size() >= kMaxOffers) return;
    m_offers.insert_or_assign(
        key, GroupLiveVideoOffer{groupId, std::move(sender), std::move(invitation), std::move(*binding)});
    m_revision = m_revision.value() + 1;
}

// --- the hosted video -------------------------------------------------------------------

GroupLiveVideoHost::GroupLiveVideoHost(Token, TransportGroupLiveVideo& owner, std::shared_ptr<LanLiveVideoHost> host,
                                       GroupTalkieBinding binding, std::string videoId, std::string alias,
                                       std::function<bool(const PeerProfile&)> letThrough,
                                       TransportGroupLiveVideo::MemberFilter target)
    : m_owner(&owner),
      m_ownerAlive(owner.m_alive),
      m_host(std::move(host)),
      m_binding(std::move(binding)),
      m_videoId(std::move(videoId)),
      m_alias(std::move(alias)),
      m_letThrough(std::move(letThrough)),
      m_target(std::move(target)) {}

GroupLiveVideoHost::~GroupLiveVideoHost() = default;

// Must be true before m_owner is followed: that is a plain pointer, and the host can outlive its
// owner.
bool GroupLiveVideoHost::owned() const { return !m_ownerAlive.expired(); }

bool GroupLiveVideoHost::current() const { return !m_closed && m_host->current(); }

// Decides whether a connected peer may watch. Refusals give an empty result; success gives a check
// that the caller can keep asking while the peer watches.
QCoro::Task<std::optional<GroupLiveVideoHost::Check>> GroupLiveVideoHost::admit(std::shared_ptr<LanLiveVideoPeer> peer,
                                                                                LiveVideoSignal signal) {
    const std::shared_ptr<GroupLiveVideoHost> self = shared_from_this();
    const std::optional<LiveVideoGroupProof>& proof = signal.groupProof();
    if (!peer || !proof || signal.session() != m_videoId || signal.method() != LiveVideoMethod::watch) {
        co_return std::nullopt;
    }
    const std::optional<std::string> remote = peer->remoteAlias();
    const std::optional<std::string> transcript = peer->transcript();
    if (!remote || !transcript || !owned()) co_return std::nullopt;
    const std::string groupId = m_binding.groupId;
    const std::string memberId = proof->member;
    const auto& roster = m_owner->m_ports.rosterMember;
    const std::optional<PeerProfile> member = roster ? roster(groupId, memberId) : std::nullopt;
    if (!member) co_return std::nullopt;
    const std::weak_ptr<GroupLiveVideoHost> weakSelf = self;
    const std::weak_ptr<LanLiveVideoPeer> weakPeer = peer;
    // Not latched, unlike the checks from purpose(): each call reads the roster afresh, so a
    // member removed or blocked after admission fails the next call. Weak references keep a stored
    // check from prolonging the host or the peer.
    Check watcher = [weakSelf, weakPeer, groupId, memberId] {
        const auto host = weakSelf.lock();
        const auto watching = weakPeer.lock();
        if (!host || !watching || !host->current() || !host->m_host->owns(*watching) || !watching->current()) {
            return false;
        }
        if (!host->owned() || !host->m_owner->m_ports.rosterMember) return false;
        const std::optional<PeerProfile> now = host->m_owner->m_ports.rosterMember(groupId, memberId);
        return now && host->m_letThrough(*now);
    };
    // Membership and connection are settled before the proof is verified, and verify() receives
    // the same check.
    if (!watcher()) co_return std::nullopt;
    const LiveVideoWatchContext context{
        groupId, m_binding.epoch, m_binding.rosterDigest, m_videoId, signal.viewer(), m_alias, *remote, *transcript};
    if (!proof->verify(watcher, *member, context)) co_return std::nullopt;
    co_return watcher;
}

QCoro::Task<void> GroupLiveVideoHost::invite() {
    const std::shared_ptr<GroupLiveVideoHost> self = shared_from_this();
    if (!current()) throw MessageAdmissionCancelled();
    // Callers share one announcement: a second invite() waits for the stored result instead of
    // sending again. closeSteps() waits for it as well.
    if (!m_invitation) m_invitation = SharedResult<void>::fromTask(announce());
    const SharedResult<void> invitation = *m_invitation;
    co_await invitation;
}

QCoro::Task<void> GroupLiveVideoHost::announce() {
    const std::shared_ptr<GroupLiveVideoHost> self = shared_from_this();
    auto listing = m_host->addresses();
    const std::vector<std::string> addresses = co_await listing;
    // Asked again because close() may have run, or the owner gone, while the addresses were being
    // listed.
    if (!current() || !owned() || !m_owner->m_ports.sendInvitation) throw MessageAdmissionCancelled();
    // The invitation names where members reach the host: with no LAN
    // address (a device on loopback alone, or off Wi-Fi) no member can, and
    // the start fails saying so rather than as a cancelled admission.
    if (addresses.empty()) throw StateError(kLiveVideoRequiresLocalWifi);
    const std::weak_ptr<GroupLiveVideoHost> weakSelf = self;
    Check posting = [weakSelf] {
        const auto host = weakSelf.lock();
        return host && host->current();
    };
    auto sending = m_owner->m_ports.sendInvitation(m_binding.groupId,
                                                   GroupLiveVideoInvitation(m_alias, m_videoId, addresses.front()),
                                                   std::move(posting), m_target);
    co_await sending;
}

QCoro::Task<void> GroupLiveVideoHost::finish() {
    const std::shared_ptr<GroupLiveVideoHost> self = shared_from_this();
    // The LAN host is closed before members are told, so the notice goes out when the video has
    // really ended.
    const SharedResult<void> closing = m_host->close();
    co_await closing;
    // Uses the group binding's check, not current(): close() has already set m_closed, so
    // current() is false and would stop the notice. If the binding has lapsed, no notice is sent
    // but the host is still released below.
    if (owned() && groupVideoHolds(m_binding.current) && m_owner->m_ports.sendInvitation) {
        auto ending = m_owner->m_ports.sendInvitation(m_binding.groupId, GroupLiveVideoInvitation(m_alias, m_videoId),
                                                      m_binding.current, m_target);
        co_await ending;
    }
    // Reached only if the steps above did not throw. After a failure m_hosted stays set, so the
    // owner can still find this host and close it again. The self reference matters here, as
    // m_hosted may be the last other owner.
    if (owned()) m_owner->hostEnded(this);
}

QCoro::Task<void> GroupLiveVideoHost::close() {
    const std::shared_ptr<GroupLiveVideoHost> self = shared_from_this();
    // Set before any waiting, so that current() turns false at once: new invitations are refused
    // and the checks given out by admit() fail.
    m_closed = true;
    // Drops the notifier set at opening, so that this close does not queue another one through it.
    m_watcher = QPropertyNotifier();
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps());
    const SharedResult<void> closing = *m_closing;
    try {
        co_await closing;
    } catch (...) {
        // A later close runs the steps again. Cleared here, not inside the
        // steps: steps that fail without waiting end before they are kept.
        if (m_closing && m_closing->sameAs(closing)) m_closing.reset();
        throw;
    }
}

QCoro::Task<void> GroupLiveVideoHost::closeSteps() {
    const std::shared_ptr<GroupLiveVideoHost> self = shared_from_this();
    std::exception_ptr failure;
    try {
        auto finishing = finish();
        co_await finishing;
    } catch (...) {
        // Kept for later, so that a running announcement is still waited for before the failure is
        // passed on.
        failure = std::current_exception();
    }
    if (m_invitation) {
        try {
            const SharedResult<void> invitation = *m_invitation;
            co_await invitation;
        } catch (const std::exception& error) {
            // An announcement cut short by closing is expected to fail, so it is only reported and
            // does not make the close fail.
            if (owned() && m_owner->m_ports.warn) {
                m_owner->m_ports.warn(std::string("Group live video invitation ended: ") + error.what());
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox::transport

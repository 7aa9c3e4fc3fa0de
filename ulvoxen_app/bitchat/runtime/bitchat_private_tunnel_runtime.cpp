/*
 * Keeps a table of contacts reachable through Bitchat peers and moves sealed packets over it in
 * both directions. Recognised announcements enter through remember and become routes. From a live
 * route, borrowEgress makes a callable that builds and writes one packet, while captureArrival
 * ties an incoming packet to a route for a later receive. Everything hangs on current, which binds
 * the owner to one generation, room and radio and retires it for good at the first mismatch.
 * Builds and writes can suspend, so the route is checked again after them.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_private_tunnel_runtime.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_private_tunnel_packet.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"

namespace ulvox::bitchat {

namespace {

constexpr int kTunnelEncryptedType = static_cast<int>(BitchatType::noiseEncrypted);
constexpr int kTunnelFragmentType = static_cast<int>(BitchatType::fragment);

std::string tunnelLinkKey(const BleBitchatLink& link) {
    return BitchatDiscoveryGeneration::linkKey(link.role(), link.device());
}

}  // namespace

// The generation is held weakly, so this owner does not keep it alive. Room and binding are held
// strongly and serve in current as the identities the generation must still have.
BitchatPrivateTunnelOwner::BitchatPrivateTunnelOwner(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                                     std::shared_ptr<BitchatRoom> room,
                                                     std::shared_ptr<BitchatRoomRadio> binding)
    : m_generation(std::move(generation)), m_room(std::move(room)), m_binding(std::move(binding)) {}

// The first failed check retires the owner, so later calls answer false without looking again. A
// call that comes back in while the check runs also gets false, through m_checking, but does not
// retire anything.
bool BitchatPrivateTunnelOwner::current() {
    if (m_retired || m_checking) return false;
    m_checking = true;
    bool holds = false;
    try {
        const auto generation = m_generation.lock();
        holds = generation && generation->visible() && generation->room() == m_room &&
                generation->binding() == m_binding && m_room && m_room->ownsRadio(m_binding);
    } catch (...) {
        // An error counts as a mismatch. Catching it here also lets m_checking be reset below; if
        // it stayed set, later calls would keep answering false.
        holds = false;
    }
    m_checking = false;
    if (!holds) retire();
    return !m_retired;
}

// With the table empty, routeCurrent fails for egresses and arrivals that still hold a Route, so
// they end without being told.
void BitchatPrivateTunnelOwner::retire() {
    m_retired = true;
    m_routes.clear();
}

// Gives a default time once the generation is gone. In that state owns already fails, so
// routeCurrent returns before it compares the value with a route's age.
ProtocolTime BitchatPrivateTunnelOwner::now() const {
    const auto generation = m_generation.lock();
    return generation ? generation->m_runtime.transport().now() : ProtocolTime{};
}

// The link must be the very object the generation now holds under that key. If another link object
// has taken the key, the old one fails even though role and device are the same.
bool BitchatPrivateTunnelOwner::owns(const std::shared_ptr<BleBitchatLink>& link) {
    if (!link || !current()) return false;
    const auto generation = m_generation.lock();
    return generation && generation->usable(link) && generation->link(tunnelLinkKey(*link)) == link;
}

// A route counts only while it is the object stored for its contact, its link is owned and its
// lease is valid. Age is measured from learnedAt: a route learnt at 1000 s holds at 1299 s and
// fails at 1300 s.
bool BitchatPrivateTunnelOwner::routeCurrent(const std::shared_ptr<Route>& route, ProtocolTime time) {
    if (!route || !owns(route->link)) return false;
    const auto found = m_routes.find(route->contact.profile.id);
    if (found == m_routes.end() || found->second != route) return false;
    if (time < route->learnedAt || time - route->learnedAt >= kRouteFor) return false;
    try {
        return route->contact.valid && route->contact.valid();
    } catch (...) {
        return false;
    }
}

bool BitchatPrivateTunnelOwner::prune(ProtocolTime time) {
    // Equal readings pass. A lower one retires the owner, since ages measured from learnedAt would
    // come out too small and routes would outlive their term.
    if (m_lastNow && time < *m_lastNow) {
        retire();
        return false;
    }
    m_lastNow = time;
    std::vector<std::string> gone;
    for (const auto& [contact, route] : m_routes) {
        if (!routeCurrent(route, time)) gone.push_back(contact);
    }
    for (const auto& contact : gone) m_routes.erase(contact);
    return !m_retired;
}

bool BitchatPrivateTunnelOwner::hasRoute(const std::string& contactId) {
    const auto found = m_routes.find(contactId);
    return found != m_routes.end() && routeCurrent(found->second, now());
}

void BitchatPrivateTunnelOwner::remember(const BitchatPublicEvent& event, const std::shared_ptr<BleBitchatLink>& link) {
    if (!owns(link) || !event.current()) return;
    const std::string senderHex = hexEncode(event.frame.sender());
    if (event.kind == BitchatPublicKind::leave) {
        // A leave is matched by sender and not by link, so it drops the peer's route even when
        // heard over a different owned link.
        for (auto route = m_routes.begin(); route != m_routes.end();) {
            route = route->second->senderHex == senderHex ? m_routes.erase(route) : std::next(route);
        }
        return;
    }
    if (!event.announcement) return;
    const auto tag = event.announcement->recognitionTag();
    if (!tag) return;
    const ProtocolTime time = now();
    if (!prune(time)) return;
    const auto generation = m_generation.lock();
    if (!generation) return;
    std::optional<BitchatTunnelContactLease> lease =
        generation->m_runtime.transport().recognizeTunnelContact(event.announcement->noiseKey(), *tag);
    // Link and event are asked again after recognition, so the table changes only if both still
    // hold at this point.
    if (!lease || !owns(link) || !event.current()) return;
    const std::string contactId = lease->profile.id;
    // One peer stands for one contact: a sender already routed for another contact is refused
    // while that route remains. The reverse is allowed, so a contact announcing from a new peer
    // takes over its own entry below.
    for (const auto& [contact, route] : m_routes) {
        if (route->senderHex == senderHex && contact != contactId) return;
    }
    const std::uint64_t announcedAt = event.frame.timestampMilliseconds();
    const auto existing = m_routes.find(contactId);
    // Order comes from the sender's timestamp, not from arrival. With a stored announcedAt of
    // 5000, a repeat stamped 5000 or a late one stamped 4000 is ignored, and 5001 renews the
    // route.
    if (existing != m_routes.end() && announcedAt <= existing->second->announcedAt) return;
    if (existing == m_routes.end() && m_routes.size() >= kMaximumRoutes) return;
    // A renewal also gets a new object, so holders of the previous Route are cut off by the
    // identity check in routeCurrent.
    auto route = std::make_shared<Route>();
    route->contact = std::move(*lease);
    route->senderHex = senderHex;
    route->sender = Bytes(event.frame.sender().begin(), event.frame.sender().end());
    route->link = link;
    route->learnedAt = time;
    route->announcedAt = announcedAt;
    m_routes.insert_or_assign(contactId, std::move(route));
}

// The route is found by sender alone, so the packet may come over an owned link other than the
// route's own. That other link must still be owned too, as routeCurrent checks it.
std::shared_ptr<BitchatPrivateTunnelArrival> BitchatPrivateTunnelOwner::captureArrival(
    const BitchatFrame& frame, const std::shared_ptr<BleBitchatLink>& link) {
    if (!owns(link) || frame.isBroadcast()) return nullptr;
    if (frame.type() != kTunnelEncryptedType && frame.type() != kTunnelFragmentType) return nullptr;
    const ProtocolTime time = now();
    if (!prune(time)) return nullptr;
    const std::string senderHex = hexEncode(frame.sender());
    for (const auto& [contact, route] : m_routes) {
        if (route->senderHex != senderHex) continue;
        if (!routeCurrent(route, time)) return nullptr;
        const auto generation = m_generation.lock();
        if (!generation) return nullptr;
        return std::make_shared<BitchatPrivateTunnelArrival>(weak_from_this(), route, link, time,
                                                             generation->m_runtime.wallClockMilliseconds());
    }
    return nullptr;
}

std::optional<BitchatPrivateEgress> BitchatPrivateTunnelOwner::borrowEgress(const std::string& contactId) {
    if (!current()) return std::nullopt;
    const ProtocolTime time = now();
    if (!prune(time)) return std::nullopt;
    const auto found = m_routes.find(contactId);
    if (found == m_routes.end() || !routeCurrent(found->second, time)) return std::nullopt;
    const auto generation = m_generation.lock();
    if (!generation) return std::nullopt;
    // The egress may use the links owned at this moment, not just the one the route was learnt on.
    // Links that appear later need a new egress.
    std::vector<std::shared_ptr<BleBitchatLink>> links;
    for (const auto& link : generation->usableLinks()) {
        if (owns(link)) links.push_back(link);
    }
    if (links.empty()) return std::nullopt;
    const std::weak_ptr<BitchatPrivateTunnelOwner> weak = weak_from_this();
    const std::shared_ptr<Route> route = found->second;
    // This lambda is not a coroutine. It passes copies of its captures to the static egress, whose
    // frame keeps them while a write is suspended. Until it is called, the owner is held weakly.
    return BitchatPrivateEgress([weak, route, links](TransmissionPriority priority, BitchatGate live,
                                                     BitchatTunnelBuild build) -> QCoro::Task<void> {
        const auto self = weak.lock();
        if (!self) throw StateError(kRouteRetired);
        return egress(self, route, links, priority, std::move(live), std::move(build));
    });
}

QCoro::Task<void> BitchatPrivateTunnelOwner::egress(std::shared_ptr<BitchatPrivateTunnelOwner> self,
                                                    std::shared_ptr<Route> route,
                                                    std::vector<std::shared_ptr<BleBitchatLink>> links,
                                                    TransmissionPriority priority, BitchatGate live,
                                                    BitchatTunnelBuild build) {
    // The combined gate of route and caller; an error in either reads as false. It is also handed
    // to writeFrame, so it captures by value.
    const auto holds = [self, route, live] {
        try {
            return self->routeCurrent(route, self->now()) && live && live();
        } catch (...) {
            return false;
        }
    };
    if (!holds()) throw StateError(kRouteRetired);
    const auto generation = self->m_generation.lock();
    if (!generation) throw StateError(kRouteRetired);
    // The generation waits for the write before it closes.
    const std::uint64_t pending = generation->beginPending();
    // The failure is kept and rethrown after endPending, so the pending mark is lifted on success
    // and on error alike.
    std::exception_ptr failure;
    try {
        const std::int64_t timestamp = generation->m_runtime.wallClockMilliseconds();
        // The number is taken before the build, so a failed build uses it up and the next packet
        // gets a different one.
        const std::int64_t counter = static_cast<std::int64_t>(generation->m_tunnelCounter++);
        auto building = build(generation->m_snapshot->peerId, route->sender, timestamp, counter);
        const Bytes bytes = co_await std::move(building);
        if (!holds()) throw StateError(kRouteRetired);
        const BitchatFrame frame = BitchatFrame::parse(bytes, true);
        BitchatWriteOptions options;
        options.capturedTargets = links;
        options.priority = priority;
        auto writing = generation->writeFrame(frame, holds, std::move(options));
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    generation->endPending(pending);
    if (failure) std::rethrow_exception(failure);
}

// --- arrivals ---------------------------------------------------------------------

bool BitchatPrivateTunnelArrival::live() {
    const auto owner = m_owner.lock();
    if (!owner || !owner->owns(m_link)) return false;
    // A clock reading below the capture time also ends the arrival. Captured at 500 s, it is live
    // at 619 s and no longer at 620 s.
    const ProtocolTime time = owner->now();
    return owner->routeCurrent(m_route, time) && time >= m_capturedAt &&
           time - m_capturedAt < BitchatPrivateTunnelOwner::kArrivalFor;
}

QCoro::Task<bool> BitchatPrivateTunnelArrival::receive(BitchatFrame frame) {
    if (!live()) co_return false;
    const auto owner = m_owner.lock();
    const auto generation = owner ? owner->m_generation.lock() : nullptr;
    if (!generation) co_return false;
    std::optional<BitchatPrivateTunnelPacket> packet =
        BitchatPrivateTunnelPacket::tryDecode(frame, generation->m_snapshot->peerId, m_capturedMs);
    if (!packet) co_return false;
    BitchatRuntimeTransport& transport = generation->m_runtime.transport();
    // The claim comes after decoding, so a packet that is no tunnel packet returns false without
    // making one.
    if (!transport.claimPublicIngress(m_route->senderHex, "bitchat:private:" + tunnelLinkKey(*m_link))) {
        co_return false;
    }
    const std::weak_ptr<BitchatPrivateTunnelOwner> weak = owner;
    const auto route = m_route;
    const auto link = m_link;
    const auto capturedAt = m_capturedAt;
    // The gate repeats the test of live on copies instead of capturing this, so it does not depend
    // on the arrival object's lifetime.
    BitchatGate arrival = [weak, route, link, capturedAt] {
        const auto held = weak.lock();
        if (!held || !held->owns(link)) return false;
        const ProtocolTime time = held->now();
        return held->routeCurrent(route, time) && time >= capturedAt &&
               time - capturedAt < BitchatPrivateTunnelOwner::kArrivalFor;
    };
    auto receiving = transport.receivePrivateTunnel(std::move(*packet), m_route->contact, std::move(arrival));
    const bool taken = co_await std::move(receiving);
    co_return taken;
}

}  // namespace ulvox::bitchat

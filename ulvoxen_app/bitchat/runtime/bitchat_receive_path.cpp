/*
 * Takes a link write, has it filtered and decoded, and queues the frame together with the link,
 * radio, room and relay in force at that moment. The dispatch coroutine then takes frames off the
 * queue: public tunnel packets go to the tunnel owner, the others first to the relay and then to
 * receivePublic, which joins fragments and parts public from private types. receiveBroadcast feeds
 * the room and, for announcements and leaves, the channel, presence and cache as well. Links,
 * rooms and generations can change while a coroutine is suspended, so the same checks come back
 * after a co_await.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_receive_path.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_log.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvox_transport/bitchat/bitchat_presence.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_announcer.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_receive_filter.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_private_tunnel_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_tunnel_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"

namespace ulvox::bitchat {

namespace {

constexpr int kFragmentType = static_cast<int>(BitchatType::fragment);
constexpr int kTunnelType = static_cast<int>(BitchatType::publicTunnel);

// The packets the public room takes (fragments may carry them).
bool publicType(int type) {
    // Decides which drops are logged: a lost private or tunnel packet leaves no line. A fragment
    // counts as public because its content is unknown until it is joined.
    return type == static_cast<int>(BitchatType::announcement) || type == static_cast<int>(BitchatType::message) ||
           type == static_cast<int>(BitchatType::leave) || type == static_cast<int>(BitchatType::fileTransfer) ||
           type == kFragmentType;
}

bool fromPersona(const BitchatFrame& frame, const BitchatPersonaSnapshot& snapshot) {
    // Compared as lower-case hexadecimal text, as peers name each other.
    return hexEncode(frame.sender()) == hexEncode(snapshot.peerId);
}

// The source is held as an untyped pointer; receiveBroadcast passes the link the packet came over.
BitchatPresenceEvent presenceEvent(const BitchatPublicEvent& event, std::shared_ptr<const void> source) {
    BitchatPresenceEvent presence;
    switch (event.kind) {
        case BitchatPublicKind::announce: presence.kind = BitchatPresenceEvent::Kind::announce; break;
        case BitchatPublicKind::message: presence.kind = BitchatPresenceEvent::Kind::message; break;
        case BitchatPublicKind::leave: presence.kind = BitchatPresenceEvent::Kind::leave; break;
        case BitchatPublicKind::file: presence.kind = BitchatPresenceEvent::Kind::file; break;
    }
    const ByteView sender = event.frame.sender();
    // Copied into owned bytes, since sender() gives a view and the presence event may outlive the
    // frame.
    presence.sender = Bytes(sender.begin(), sender.end());
    presence.announcement = event.announcement;
    // The closure shares the scope, so the presence event goes stale together with the public
    // event. An event without a scope is never current.
    presence.current = [scope = event.scope] { return scope && scope->current(); };
    presence.source = std::move(source);
    return presence;
}

}  // namespace

void BitchatReceivePath::receive(const BleEvent& event) {
    BitchatDiscoveryGeneration& generation = m_generation;
    const auto link = generation.link(BitchatDiscoveryGeneration::linkKey(event.role(), event.device()));
    if (!generation.ownsBinding() || !generation.current() || event.data().empty()) return;
    const Bytes& bytes = event.data();
    const auto& diagnostics = generation.m_runtime.diagnostics();
    BitchatReceiveVerdict verdict =
        BitchatReceiveFilter::check(bytes, generation.usable(link), m_arrivals.size() + (m_dispatching ? 1 : 0),
                                    generation.m_snapshot->peerId);
    if (verdict.rejection) diagnostics->reject(*verdict.rejection);
    // The size test must come first: bytes[1] is the type byte, and a shorter write may not have
    // one.
    if (verdict.refused && bytes.size() >= kBitchatMinFrame && publicType(bytes[1])) {
        logBitchatPublicDrop(bitchatIngressRejectionName(*verdict.refused), bytes[1], ByteView());
    }
    if (!verdict.frame) {
        // A diagnosed packet that decodes is counted, an own echo too.
        if (verdict.diagnosed && verdict.ownEcho) diagnostics->frame(bytes[1]);
        return;
    }
    if (verdict.diagnosed) diagnostics->frame(verdict.frame->type());
    std::optional<BitchatFrame> frame = std::move(verdict.frame);
    // Runs before the arrival copies m_relay below, so the copy is the relay this call leaves in
    // place.
    generation.refreshRelay();
    // Captured while the frame is still whole; it is moved into the arrival further down.
    std::shared_ptr<BitchatPrivateTunnelArrival> tunnel =
        generation.m_privateTunnel ? generation.m_privateTunnel->captureArrival(*frame, link) : nullptr;
    std::optional<BitchatPublicTunnelArrival> publicArrival;
    if (frame->type() == kTunnelType && generation.m_publicTunnel) {
        publicArrival = generation.m_publicTunnel->captureArrival();
    }
    // Binding, relay, room and usable links are stored as they are now. Dispatch compares them
    // with the generation's later state, so a packet queued under one room is not handed to its
    // successor.
    m_arrivals.push_back(Arrival{std::move(*frame), link, generation.m_binding, generation.m_relay,
                                 generation.m_room, generation.usableLinks(), std::move(tunnel),
                                 publicArrival});
    // A running dispatch picks up the new arrival in its own loop. Starting a second one would let
    // packets overtake each other at a co_await.
    if (m_dispatching) return;
    m_dispatching = true;
    // The job holds the generation, and through it this path, until dispatch ends.
    const auto self = generation.shared_from_this();
    generation.job([self] { return dispatch(self); });
}

// Asks about the generation as a whole; a false answer ends the dispatch loop, while arrivalHolds
// judges a single packet.
bool BitchatReceivePath::dispatchMayGoOn() {
    return !m_generation.m_retired && m_generation.runCurrent() && m_generation.personaLive();
}

// The link must still be usable, the room must be the same object as on arrival, and that room
// must still own the radio the packet came in on.
bool BitchatReceivePath::arrivalHolds(const Arrival& arrival) {
    return m_generation.usable(arrival.link) && arrival.room && arrival.radio && arrival.room == m_generation.m_room &&
           arrival.room->ownsRadio(arrival.radio);
}

QCoro::Task<void> BitchatReceivePath::dispatch(std::shared_ptr<BitchatDiscoveryGeneration> generation) {
    BitchatReceivePath& path = *generation->m_receive;
    std::exception_ptr failure;
    try {
        while (path.dispatchMayGoOn() && !path.m_arrivals.empty()) {
            // Taken out of the queue before the first co_await, because receive can append and
            // clear can empty the queue while this packet is being handled.
            Arrival arrival = std::move(path.m_arrivals.front());
            path.m_arrivals.pop_front();
            if (!path.arrivalHolds(arrival)) {
                if (publicType(arrival.frame.type())) logBitchatPublicDrop("linkOrRadioGone", arrival.frame);
                continue;
            }
            // Public tunnel packets belong to the tunnel owner alone.
            if (arrival.frame.type() == kTunnelType) {
                // A local copy keeps the owner at hand across the co_await even if the generation
                // replaces its tunnel.
                const auto owner = generation->m_publicTunnel;
                if (!owner || !arrival.publicArrival) continue;
                auto receiving = owner->receive(*arrival.publicArrival, arrival.frame, arrival.link);
                co_await std::move(receiving);
                continue;
            }
            // A relay, room or binding that has since been replaced skips just the relaying; the
            // packet may still be handled locally if arrivalHolds agrees.
            if (arrival.relay && arrival.relay == generation->m_relay && arrival.room == generation->m_room &&
                arrival.radio == generation->m_binding) {
                co_await arrival.relay->receive(arrival.frame, arrival.link, arrival.targets);
            }
            // Relaying may have suspended for a while, so both checks are made again before local
            // delivery.
            if (!path.dispatchMayGoOn() || !path.arrivalHolds(arrival)) {
                if (publicType(arrival.frame.type())) logBitchatPublicDrop("goneWhileRelayed", arrival.frame);
                continue;
            }
            co_await receivePublic(generation, std::move(arrival));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reset on failure too, before the rethrow. Left true, it would stop receive from ever
    // starting another job. Packets still queued in a current generation wait for the next receive
    // to start one.
    path.m_dispatching = false;
    if (!generation->current()) path.m_arrivals.clear();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatReceivePath::receivePublic(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                                    Arrival arrival) {
    std::optional<BitchatFrame> frame = arrival.frame;
    if (frame->type() == kFragmentType) {
        // Yields a frame once the last missing piece is in; until then the fragment ends here. The
        // type switch below then sees the inner type, and a fragment inside a fragment falls to
        // the default case.
        std::optional<BitchatReassembledFrame> whole = generation->m_assembler->append(*frame);
        if (!whole) co_return;
        frame = std::move(whole->frame);
    }
    switch (frame->type()) {
        case static_cast<int>(BitchatType::announcement):
        case static_cast<int>(BitchatType::message):
        case static_cast<int>(BitchatType::leave):
        case static_cast<int>(BitchatType::fileTransfer):
            co_await receiveBroadcast(generation, std::move(*frame), std::move(arrival));
            co_return;
        case static_cast<int>(BitchatType::noiseHandshake):
        case static_cast<int>(BitchatType::noiseEncrypted): {
            // A tunnel packet of a routed contact goes to the transport; what
            // it does not take is an ordinary private packet.
            if (arrival.tunnel && frame->type() == static_cast<int>(BitchatType::noiseEncrypted)) {
                auto tunnelled = arrival.tunnel->receive(*frame);
                const bool taken = co_await std::move(tunnelled);
                // The generation is asked again because it may have retired during the tunnel's
                // co_await. An untaken packet goes on to the private side below.
                if (taken || !generation->current()) co_return;
            }
            const auto run = generation->m_run.lock();
            const auto privateGeneration = run ? run->scope()->privateGeneration(generation->m_generation) : nullptr;
            if (!privateGeneration) co_return;
            // The gate holds the generation weakly, so a private receive that keeps the gate does
            // not keep the generation alive.
            const std::weak_ptr<BitchatDiscoveryGeneration> weak = generation;
            const auto link = arrival.link;
            const auto radio = arrival.radio;
            const auto room = arrival.room;
            const BitchatGate check = [weak, link, radio, room] {
                const auto self = weak.lock();
                return self && self->current() && self->usable(link) && room->ownsRadio(radio);
            };
            co_await privateGeneration->receive(std::move(*frame), check);
            co_return;
        }
        // Other types end here, though the relay has already been offered the packet.
        default:
            co_return;
    }
}

QCoro::Task<void> BitchatReceivePath::receiveBroadcast(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                                                       BitchatFrame frame, Arrival arrival) {
    // Needed here as well as in the filter: a packet joined from fragments shows its inner sender
    // only now.
    if (fromPersona(frame, *generation->m_snapshot)) co_return;
    const std::weak_ptr<BitchatDiscoveryGeneration> weak = generation;
    const auto link = arrival.link;
    const auto radio = arrival.radio;
    const auto room = arrival.room;
    try {
        // Leaves out the radio test, since the radio itself is passed to the room beside this
        // gate.
        const BitchatGate linkCheck = [weak, link] {
            const auto self = weak.lock();
            return self && self->current() && link->current();
        };
        co_await room->receive(frame, BitchatDiscoveryGeneration::linkKey(link->role(), link->device()), linkCheck,
                               radio);
        const int type = frame.type();
        // Messages and files are finished once the room has them.
        if (type != static_cast<int>(BitchatType::announcement) && type != static_cast<int>(BitchatType::leave)) {
            co_return;
        }
        if (!generation->current() || !link->current() || !room->ownsRadio(radio)) co_return;
        const BitchatGate channelCheck = [weak, link, room, radio] {
            const auto self = weak.lock();
            return self && self->current() && link->current() && room->ownsRadio(radio);
        };
        const std::int64_t now = generation->m_runtime.wallClockMilliseconds();
        const std::optional<BitchatPublicEvent> event =
            co_await generation->m_channel->receive(frame, now, channelCheck);
        // The event carries its own scope, which can end apart from the link and the generation.
        if (!event || !event->current()) co_return;
        if (event->announcement) {
            link->observeBitchatAnnouncement(event->announcement->systemPeer());
            generation->keepOneLinkOfPair(link, frame, event->announcement->systemPeer());
            if (!event->current()) co_return;
            // Relays lower the TTL, so a full hop count means the announcement came straight from
            // its sender; one relayed once arrives with kDefaultHops - 1. heard is asked last and
            // so is not called for relayed announcements.
            if (frame.ttl() == BitchatPublicChannel::kDefaultHops && link->current() &&
                generation->m_announcer->heard(link)) {
                // Answered in a job of its own, so the handling of this packet does not wait for
                // the announcement to go out.
                generation->job([generation] { return generation->announce(); });
            }
        }
        // A repeat stops here and causes no notification. It comes after the link steps above, so
        // a repeated announcement still updates its link.
        if (generation->m_cache->seen(*event)) co_return;
        // Before the cache keeps the event: keeping an announcement replaces
        // the sender's key reads, and the event's scope with them.
        if (const auto tunnel = generation->m_privateTunnel) tunnel->remember(*event, link);
        generation->m_presence->remember(presenceEvent(*event, link));
        generation->m_cache->remember(*event);
        generation->m_runtime.notify();
    } catch (...) {
        const auto failure = std::current_exception();
        // A packet whose link went while it was handled fails its checks
        // (the history then refuses it as retired): that is the packet's
        // end, not the runtime's failure.
        if (generation->current() && room->ownsRadio(radio) && link->current()) std::rethrow_exception(failure);
        qCDebug(lcBitchat) << "Bitchat packet of a gone link or radio dropped:"
                           << QString::fromStdString(describeException(failure));
    }
}

}  // namespace ulvox::bitchat

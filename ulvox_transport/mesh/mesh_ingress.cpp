/*
 * Takes one wire frame from a link or the public tunnel through admission, dispatch by kind and
 * handling. receive decodes the bytes, refuses what breaks the frame rules, checks the signature
 * and fixes the expiry, gathering the results in one Arrival that the later steps share. dispatch
 * hands it to a handler here or to another part of the router; kinds it does not single out end in
 * receiveAddressed, which delivers, retains, relays or answers. Handlers suspend, so link, owner
 * and expiry captured at arrival are asked again through the currency checks.
 */
#include "ulvox_transport/mesh/mesh_ingress.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_area_flags.h"
#include "ulvox_transport/mesh/mesh_area_notices.h"
#include "ulvox_transport/mesh/mesh_area_voice.h"
#include "ulvox_transport/mesh/mesh_custody.h"
#include "ulvox_transport/mesh/mesh_data_seal.h"
#include "ulvox_transport/mesh/mesh_direct.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_presence.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvox_transport/mesh/mesh_receipts.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_self_test_frames.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"

namespace ulvox {

namespace {

// A frame straight from the wire decode had its "body" rendered from its
// canonical bytes right there, so comparing a second rendering with it, as
// the verify of a stored frame must, cannot fail: only the signature over
// those bytes is left to check.
bool decodedSignatureHolds(const ValueMap& decoded, const ValueMap& publicKeys) noexcept {
    // Whatever is thrown counts as a signature that does not hold. The function is noexcept, so an
    // exception getting out would end the program.
    try {
        const auto* signature = decoded.get("signature").text();
        const auto* canonical = decoded.get("_canonicalBody").text();
        if (signature == nullptr || canonical == nullptr || !decoded.get("body").text()) return false;
        const auto bytes = tryBase64Decode(*canonical);
        if (!bytes) return false;
        // The signature covers the domain bytes followed by the canonical body, so both are joined
        // in that order.
        return MeshIdentity::verifyBytes(concat({MeshWire::domain(), *bytes}), *signature, publicKeys);
    } catch (...) {
        return false;
    }
}

// An empty check answers false here, unlike MeshFrame::isCurrent, where none means always. A check
// that throws a standard exception is logged and also counts as no.
bool ingressAnswers(const MeshCurrency& check) {
    try {
        return check && check();
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "currency check failed:" << error.what();
        return false;
    }
}

bool ingressFlag(const ValueMap& body, std::string_view key) { return body.get(key).isTrue(); }

// The profile keys that a minimal profile ({"id", "name", "identity"}) has.
bool ingressMinimalProfile(const ValueMap& body, bool publicName) {
    const auto* profile = body.get("profile").map();
    // The size and the three lookups together mean exactly these keys: one extra field makes the
    // size 4 and the profile is refused.
    if (profile == nullptr || profile->size() != 3 || !profile->contains("id") || !profile->contains("name") ||
        !profile->contains("identity")) {
        return false;
    }
    return !publicName || profile->get("name") == Value(mesh_seal::kPublicName);
}

}  // namespace

// One frame on its way through ingress: what admission captured and read.
struct MeshIngress::Arrival {
    std::string linkId;
    // Unset for a tunnel frame, which came over no link.
    std::optional<std::uint64_t> generation;
    MeshCurrency tunnelCurrent;
    MeshLimitedOwner owner;
    ValueMap outer;
    ValueMap body;
    std::string kind;
    MeshFrameKey key;
    // Equal to key.sender and to the profile's id once receive has passed the frame on.
    std::string sender;
    PeerProfile profile;
    std::int64_t hops = 0;
    std::int64_t nextHops = 1;
    std::int64_t hopLimit = MeshWire::kMaximumHops;
    // lifetimeMs is worked out from the signed body, remainingMs is read from the outer map.
    // receive lets a frame pass only when remainingMs lies above 0 and not above lifetimeMs.
    std::int64_t lifetimeMs = 0;
    std::int64_t remainingMs = 0;
    std::size_t length = 0;
    ProtocolTime expiry;
    // Set for directOnly frames alone; deliverData reads it without a test because receive has
    // filled it for them.
    std::optional<ProtocolTime> directDeadline;
    // The notice epoch at arrival, and what makes a frame one of the notice board's.
    std::optional<std::int64_t> noticeEpoch;
    std::optional<AreaNoticeEnvelope> envelope;
    bool noticeKind = false;
    // The tunnel sink captured for a public frame from a link.
    std::function<void(MeshPublicTunnelOffer)> egress;
    // Set once built, so that the checks see one shared state.
    MeshCurrency liveIngress;
    // Whether the router and the link session the frame came over still stand. liveIngress adds
    // the limited owner and the expiry to this.
    MeshCurrency linkCurrent;

    bool fromTunnel() const { return static_cast<bool>(tunnelCurrent); }
    // Works on a copy, so outer remains the map as it arrived, which custody, presence learning
    // and the public handlers are given.
    ValueMap forwarded() const {
        ValueMap copy = outer;
        copy.set("hops", nextHops);
        return copy;
    }
    // The body read at admission, shared by the flood and the queued frame
    // instead of each reading it again.
    std::shared_ptr<const ValueMap> sharedBody() {
        // Made at the first request and handed out again afterwards. A change to body after that
        // would not show in the shared copy.
        if (!shared) shared = std::make_shared<const ValueMap>(body);
        return shared;
    }
    MeshFrame forwardedFrame() {
        MeshFrame frame;
        frame.map = forwarded();
        frame.key = key;
        frame.body = sharedBody();
        return frame;
    }

private:
    std::shared_ptr<const ValueMap> shared;
};

MeshIngress::MeshIngress(MeshIngressParts parts) : m(std::move(parts)) {}

// Tests of size, counts and lifetime run before the signature check, and a frame that fails one
// ends the call without an answer to the link. The frame's key is in the receiving table from its
// admission until its handler has finished.
QCoro::Task<void> MeshIngress::receive(std::string linkId, Bytes bytes, MeshCurrency tunnelCurrent,
                                       std::optional<ProtocolTime> tunnelDeadline) {
    auto& context = m.context;
    if (context.isDisposed()) co_return;
    // A tunnel frame has no link to look up, so its own check has to answer true instead.
    if (tunnelCurrent ? !ingressAnswers(tunnelCurrent) : !m.links.hasLink(linkId)) co_return;
    if (bytes.size() > MeshWire::kMaximumWireSize) co_return;

    auto arrival = std::make_shared<Arrival>();
    auto& a = *arrival;
    a.linkId = std::move(linkId);
    a.length = bytes.size();
    a.tunnelCurrent = std::move(tunnelCurrent);
    // Kept to tell later whether the link under this id is still the session the frame came over.
    if (!a.fromTunnel()) a.generation = m.links.generation(a.linkId);
    a.owner = context.currentLimitedOwner();
    a.outer = MeshWire::decode(bytes);
    a.body = MeshWire::body(a.outer);
    // With a limited owner in force the admissions decide first, before the kind or any other
    // field is looked at.
    if (a.owner && !m.admissions.acceptLimitedFrame(a.body, a.owner)) co_return;
    if (const auto* kind = a.body.get("kind").text()) a.kind = *kind;

    // Only public posts and flags cross the tunnel, and no flag on a notice.
    const bool tunnelKind =
        m.tunnel != nullptr && MeshPublicTunnel::publicTunnelKind(a.body) && !m.tunnel->isNoticeFlag(a.body);
    if (a.fromTunnel() && !tunnelKind) co_return;
    // Captured at arrival and carried along, so the handlers of public posts and flags use the
    // sink that was in place when the frame came.
    if (!a.fromTunnel() && tunnelKind) a.egress = m.tunnel->capturePublicTunnelEgress();
    a.noticeEpoch = context.noticeRevision();
    if (a.kind == "notice") a.envelope = AreaNoticeEnvelope::tryParse(a.body);
    a.noticeKind = a.kind == "noticeInventory" || a.kind == "noticeRequest" || a.envelope.has_value();
    // A notice that does not read as one is carried nowhere.
    if (a.kind == "notice" && !a.envelope) co_return;
    // After this test a notice kind implies that m.notices is set; dispatch relies on it and calls
    // through the pointer without asking again.
    if (a.noticeKind && (!a.noticeEpoch || m.notices == nullptr)) co_return;

    const auto* version = a.body.get("version").integer();
    const auto* hops = a.outer.get("hops").integer();
    const auto& hopLimitValue = a.outer.get("hopLimit");
    if (version == nullptr || *version != 4 || hops == nullptr || *hops < 0) co_return;
    // An absent hopLimit leaves the default of kMaximumHops. One that is present but no integer,
    // or outside 1 to kMaximumHops, drops the frame rather than being clamped.
    if (!hopLimitValue.isNull()) {
        const auto* hopLimit = hopLimitValue.integer();
        if (hopLimit == nullptr || *hopLimit < 1 || *hopLimit > MeshWire::kMaximumHops) co_return;
        a.hopLimit = *hopLimit;
    }
    // With a hopLimit of 3, a copy with hops 2 passes and its forwarded form carries hops 3; a
    // copy arriving with hops 3 is refused.
    if (*hops >= a.hopLimit) co_return;
    a.hops = *hops;
    a.nextHops = a.hops + 1;
    a.lifetimeMs = MeshFlooding::lifetimeMs(a.body);
    if (ingressFlag(a.body, "large") && !m.links.isHighBandwidth(a.linkId)) co_return;
    const auto* remaining = a.outer.get("remainingMs").integer();
    // With a lifetime of 10000 ms, a remaining time of 10000 passes while 0 and 10001 do not, so a
    // copy cannot claim to live longer than its body allows.
    if (remaining == nullptr || *remaining <= 0 || *remaining > a.lifetimeMs) co_return;
    a.remainingMs = *remaining;
    const auto* id = a.body.get("id").text();
    if (id == nullptr) co_return;
    if (a.kind == "public" && !m.links.publicLinkAllowed(a.outer, a.body, a.linkId, true)) co_return;
    // The length is counted in UTF-16 units, so a character outside the basic plane takes two of
    // the allowed places.
    if (utf16Length(*id) > MeshWire::kMaximumIdLength) co_return;
    const auto* profileMap = a.body.get("profile").map();
    const auto* keys = profileMap == nullptr ? nullptr : profileMap->get("identity").map();
    if (keys == nullptr) co_return;
    // The sender half of the key is derived from the public keys in the profile, not from the id
    // the profile states. Keys that give no identifier drop the frame.
    try {
        a.key = MeshFrameKey{MeshIdentity::publicId(*keys), *id};
    } catch (const Error&) {
        co_return;
    }

    const bool presence = a.kind == "presence";
    auto& receiving = m.frames.receiving();
    // A copy arriving over a second link while the first is still being handled is dropped here.
    // Presence is exempt, because learnPresence takes in each copy with its own link and hop
    // count.
    if (!presence && !receiving.insert(a.key).second) co_return;
    // Runs on every way out from here, exceptions included; a key left in receiving would shut out
    // all later copies of the frame. A custody receipt also gives up its expiry at once, so a
    // later copy starts with a new one. After disposal the tables are left alone.
    struct Release {
        MeshIngress& ingress;
        const Arrival& arrival;
        bool presence;
        ~Release() {
            if (ingress.m.context.isDisposed()) return;
            if (!presence) ingress.m.frames.receiving().erase(arrival.key);
            if (arrival.kind == "custodyReceipt") ingress.m.frames.expiry().erase(arrival.key);
        }
    } release{*this, a, presence};

    a.profile = PeerProfile::fromJson(*profileMap);
    // From here on the body is known to be signed by the keys it carries. The hop count and the
    // remaining time sit in the outer map, outside that signature.
    if (!decodedSignatureHolds(a.outer, *keys)) co_return;
    if (a.fromTunnel() && !ingressAnswers(a.tunnelCurrent)) co_return;
    // A frame taken in under one limited owner, notice epoch or link generation is not handled
    // under another.
    if (a.owner != context.currentLimitedOwner()) co_return;
    if (a.noticeKind && context.noticeRevision() != a.noticeEpoch) co_return;
    if (a.generation != m.links.generation(a.linkId)) co_return;
    a.sender = a.key.sender;
    // The stated profile id has to match the one derived from the keys, so the handlers may use
    // a.sender and a.profile.id for the same peer.
    if (a.profile.id != a.sender) co_return;

    // Delivery flags.
    const bool noStore = ingressFlag(a.body, "noStore");
    const bool directOnly = ingressFlag(a.body, "directOnly");
    const bool directReceipt = ingressFlag(a.body, "directReceipt");
    const bool wantCustody = ingressFlag(a.body, "wantCustody");
    const bool large = ingressFlag(a.body, "large");
    const bool bulk = ingressFlag(a.body, "bulk");
    // noStore belongs to data and receipts alone. It cannot be combined with directOnly or with a
    // wish for custody, since custody means that somebody keeps the frame.
    if (noStore && ((a.kind != "data" && a.kind != "receipt") || directOnly || wantCustody)) co_return;
    // A direct receipt is asked for or given only on a directOnly frame, over a Bluetooth link,
    // and never for large or bulk frames.
    if (directReceipt) {
        const auto linkOptions = m.links.options(a.linkId);
        if (!directOnly || !linkOptions || linkOptions->medium != MeshLinkMedium::bluetooth || large || bulk) {
            co_return;
        }
    }
    if (directOnly) {
        if (!(a.kind == "data" || (a.kind == "receipt" && directReceipt))) co_return;
        // Direct means not relayed at all: the hop count must be 0 and the link must be one of the
        // sender's own direct links.
        if (a.hops != 0 || !m.routes.directLinkIds(a.sender).contains(a.linkId)) co_return;
        const auto* to = a.body.get("to").text();
        if (!context.isLocalRecipient(to == nullptr ? std::string() : *to)) co_return;
        const auto heard = m.routes.directRouteTime(a.sender, a.linkId);
        if (!heard) co_return;
        // The window runs from when the direct route was last noted, not from this frame's
        // arrival. The deadline may therefore have passed already, which deliverData tests before
        // it delivers.
        a.directDeadline = *heard + kDirectIngressWindow;
    }

    const auto now = context.now();
    auto& expiries = m.frames.expiry();
    // A frame seen before whose expiry is gone has lived out its time: the
    // remaining lifetime of a copy is not signed, so taking it again would
    // let a relay make an old frame (an old presence, say) fresh.
    if (!expiries.contains(a.key) && m.frames.seen().contains(a.key)) co_return;
    // try_emplace keeps the first expiry. If a copy comes at second 0 with 5000 ms left and
    // another at second 3 with 5000 ms left, the frame still ends at second 5, not 8. A tunnel
    // deadline, when given, takes the place of the remaining time for a new entry.
    const auto entry =
        expiries.try_emplace(a.key, tunnelDeadline.value_or(now + std::chrono::milliseconds(a.remainingMs))).first;
    a.expiry = entry->second;
    if (!(a.expiry > now)) co_return;
    // This device's own frames, come back through the mesh, end here.
    if (context.isLocalRecipient(a.sender)) co_return;

    // The checks handed to callees, which ask them again after their waits.
    const auto anchor = m.anchor;
    auto* links = &m.links;
    auto* routerContext = &m.context;
    // The anchor is asked first: once it has expired, the captured pointers may point at nothing,
    // and the && stops before they are used.
    a.linkCurrent = [anchor, routerContext, links, ingressLink = a.linkId, generation = a.generation] {
        return !anchor.expired() && !routerContext->isDisposed() && links->generation(ingressLink) == generation;
    };
    // linkCurrent has to stay in front for the same reason, as it covers the use of routerContext
    // behind it.
    a.liveIngress = [linkCurrent = a.linkCurrent, routerContext, owner = a.owner, expiry = a.expiry] {
        return linkCurrent() && routerContext->currentLimitedOwner() == owner && expiry > routerContext->now();
    };

    // Awaited to its end, so release gives the key free only after the handler has finished with
    // the frame.
    auto dispatching = dispatch(arrival);
    co_await dispatching;
}

// Each branch that handles a kind returns, except the presence steps, which only update link state
// and let the frame run on to receiveAddressed.
QCoro::Task<void> MeshIngress::dispatch(std::shared_ptr<Arrival> arrival) {
    auto& a = *arrival;
    const auto& kind = a.kind;
    // A direct receipt ends here whether or not a waiter matches. It is neither relayed nor marked
    // as seen.
    if (kind == "receipt" && ingressFlag(a.body, "directReceipt")) {
        const auto* ack = a.body.get("ack").text();
        const auto* to = a.body.get("to").text();
        if (ack == nullptr || to == nullptr) co_return;
        // Only over the path the frame took, from the peer it went to, for the
        // identity that sent it, while the route and the send still hold.
        if (auto* waiter = m.queue.directReceipt(MeshFrameKey{*to, *ack});
            waiter != nullptr && waiter->owner == a.owner && waiter->linkId == a.linkId && waiter->peer == a.sender &&
            ingressAnswers(waiter->pathCurrent) && ingressAnswers(waiter->authorized)) {
            waiter->receipt.complete();
        }
        co_return;
    }
    if (const auto room = parsePrivateRoomMeshKind(kind)) {
        auto receiving = receivePrivateRoom(arrival, *room);
        co_await receiving;
        co_return;
    }
    if (kind == "talkieFloor") {
        auto receiving = receiveTalkieFloor(arrival);
        co_await receiving;
        co_return;
    }
    if (kind == "transientData" || kind == "areaVoiceData") {
        auto receiving = receiveTransient(arrival);
        co_await receiving;
        co_return;
    }
    if (kind == "leave") {
        auto receiving = receiveDeparture(arrival);
        co_await receiving;
        co_return;
    }
    // A presence still travelling after its sender's departure was noted would otherwise bring the
    // peer back.
    if (kind == "presence" && m.presence.isDeparted(a.sender)) co_return;
    // The neighbour may have rotated its alias while the link stayed up: its
    // link then names the new alias before the presence counts as direct.
    if (kind == "presence" && a.hops == 0) (void)m.links.renewPeer(a.linkId, a.profile);
    // Only a presence straight from the link's own peer says what that link supports. The latest
    // one counts: without the flag, the link is taken out of the set again.
    if (kind == "presence" && a.hops == 0 && m.links.sessionPeerIs(a.linkId, a.sender)) {
        if (ingressFlag(a.body, "supportsPackedInventory")) {
            m.links.packedInventoryLinks().insert(a.linkId);
        } else {
            m.links.packedInventoryLinks().erase(a.linkId);
        }
    }
    if (kind == "selfTest") {
        auto receiving = m.selfTests.receive(a.linkId, a.outer, a.body, a.sender, a.hops, a.hopLimit);
        co_await receiving;
        co_return;
    }
    if (kind == "custodyReceipt") {
        // Custody is settled between neighbours, so a custody receipt that was relayed is ignored.
        if (a.hops != 0) co_return;
        auto receiving = m.custody.receive(a.linkId, a.body, a.sender);
        co_await receiving;
        co_return;
    }
    if (kind == "noticeInventory" || kind == "noticeRequest") {
        auto receiving = m.notices->receiveNoticeControl(a.linkId, a.body, a.sender, a.hops);
        co_await receiving;
        co_return;
    }
    if (a.envelope) {
        auto* notices = m.notices;
        auto* publicArea = m.publicArea;
        auto* context = &m.context;
        MeshNoticeArrival notice{a.linkId, a.forwarded(), *a.envelope, a.profile, a.hops, a.expiry, {}};
        // linkCurrent comes first because it covers the raw pointers used after it. The notice
        // also stops being current while a public area clear is in progress, once the notice epoch
        // has changed, or when the link is no longer ready for notices.
        notice.current = [linkCurrent = a.linkCurrent, notices, publicArea, context, epoch = a.noticeEpoch,
                          linkId = a.linkId] {
            return linkCurrent() && (publicArea == nullptr || publicArea->clearsInProgress() == 0) &&
                   context->noticeRevision() == epoch && notices->noticeLinkReady(linkId);
        };
        auto receiving = notices->receiveNotice(std::move(notice));
        co_await receiving;
        co_return;
    }
    if (kind == "areaInventory" || kind == "areaRequest") {
        // Inventories and requests draw on one budget per link, and the budget is touched only
        // when there is a public area to answer them.
        if (m.publicArea == nullptr ||
            !m.admissions.claimPublicRate("control:" + a.linkId, false, MeshPublicArea::kControlRate)) {
            co_return;
        }
        auto receiving = m.publicArea->receivePublicControl(a.linkId, a.body, a.hops);
        co_await receiving;
        co_return;
    }
    if (kind == "public") {
        if (m.publicArea == nullptr) co_return;
        // The outer map is handed over as received, its hop count not yet raised. tunnelCurrent is
        // empty for a frame from a link, and egress is empty for one from the tunnel.
        auto receiving = m.publicArea->receivePost(
            MeshPublicArrival{a.linkId, a.outer, a.body, a.key, a.sender, a.hops, a.expiry, a.tunnelCurrent, a.egress});
        co_await receiving;
        co_return;
    }
    if (kind == "areaFlag") {
        if (m.flags == nullptr) co_return;
        auto receiving = m.flags->receiveFlag(
            MeshPublicArrival{a.linkId, a.outer, a.body, a.key, a.sender, a.hops, a.expiry, a.tunnelCurrent, a.egress});
        co_await receiving;
        co_return;
    }
    // What is left is addressed traffic, presence and unknown kinds, none of which is taken from
    // the tunnel.
    if (a.fromTunnel()) co_return;
    auto receiving = receiveAddressed(arrival);
    co_await receiving;
}

QCoro::Task<void> MeshIngress::receivePrivateRoom(std::shared_ptr<Arrival> arrival, PrivateRoomMeshKind kind) {
    auto& a = *arrival;
    // The body must have exactly six entries and a minimal profile under the public name, so a
    // room frame with an additional field is not carried.
    if (a.body.size() != 6 || !ingressMinimalProfile(a.body, true)) co_return;
    if (!InventoryIds::isValid(a.key.id) || a.lifetimeMs > MeshWire::kMaximumLifetimeMs) co_return;
    if (m.frames.seen().contains(a.key)) co_return;
    const auto* data = a.body.get("data").text();
    // The text is measured before decoding, so an oversized one costs no decoding work.
    if (data == nullptr || data->size() > kRoomDataLength) co_return;
    // Text that is no base64 ends the call with the decoder's error.
    Bytes packet = base64Decode(*data);
    // Encoding the packet again must give the same text, which admits a single spelling per
    // packet. One byte 0x41 is QQ== in base64; QR== differs only in unused bits and would not
    // match.
    if (packet.empty() || packet.size() > MeshRoomFrames::kMaximumRoomPacket || base64Encode(packet) != *data) {
        co_return;
    }
    // This budget is the one receiveAddressed uses for unknown kinds on the same link. It is
    // claimed before markSeen, so a frame refused for its rate can still be taken from a later
    // copy.
    if (!m.admissions.claimPublicRate("future:" + a.linkId, false, kFutureRate)) co_return;
    auto* context = &m.context;
    const MeshCurrency roomCurrent = [linkCurrent = a.linkCurrent, context, expiry = a.expiry] {
        return linkCurrent() && expiry > context->now();
    };
    if (!roomCurrent()) co_return;
    m.frames.markSeen(a.key, m.context.now());
    std::optional<SharedResult<void>> flooding;
    // Unlike the other handlers, this one stops at the frame's own hopLimit: with nextHops 3 and a
    // limit of 3, the packet is still handed to the receiver but not flooded.
    if (a.nextHops < a.hopLimit) {
        MeshFloodOptions options;
        options.except = a.linkId;
        options.current = roomCurrent;
        // The flood is set going before the receiver is called, so a slow receiver does not hold
        // up the relaying. It is awaited further down.
        flooding = SharedResult<void>::fromTask(m.flooding.flood(a.forwardedFrame(), std::move(options)));
    }
    std::exception_ptr failure;
    if (const auto& receiver = m.context.callbacks().onPrivateRoom) {
        try {
            auto receiving = receiver(kind, std::move(packet), a.expiry, roomCurrent);
            co_await receiving;
        } catch (...) {
            // Held back until the flood has been awaited; rethrowing here would leave the function
            // with the flood still running.
            failure = std::current_exception();
        }
    }
    if (flooding) co_await *flooding;
    if (failure) std::rethrow_exception(failure);
}

// The frame is not entered in the seen table: admitTransient takes the key with its expiry and
// decides whether this copy is handled. The per-link byte budget and the per-sender rate are
// claimed after it, so a copy refused there does not use them.
QCoro::Task<void> MeshIngress::receiveTalkieFloor(std::shared_ptr<Arrival> arrival) {
    auto& a = *arrival;
    if (a.lifetimeMs > kTransientLifetimeMs || !ingressMinimalProfile(a.body, false)) co_return;
    if (!m.links.floorLinkAllowed(a.outer, a.body, a.linkId, true)) co_return;
    if (!m.admissions.admitTransient(a.key, a.expiry)) co_return;
    if (!m.admissions.claimTransientIngress(a.linkId, static_cast<std::int64_t>(a.length))) co_return;
    if (!m.admissions.claimRate(m.admissions.floorRates(), a.sender, false, kFloorRate)) co_return;
    const auto signal = TalkieFloorSignal::parse(a.body.get("payload"));
    // A payload that does not parse skips the callback only. The frame is still relayed, as other
    // devices may be able to read it.
    if (signal) {
        const auto& callback = m.context.callbacks().onTalkieFloor;
        if (callback) {
            try {
                callback(a.profile, *signal);
            } catch (const std::exception& error) {
                // A receiver that fails with a standard exception does not stop the relaying
                // below.
                qCDebug(lcMesh) << "talkie floor receiver failed:" << error.what();
            }
        }
    }
    if (a.nextHops < MeshWire::kMaximumHops) {
        auto forwarding = forward(arrival, {}, false);
        co_await forwarding;
    }
}

QCoro::Task<void> MeshIngress::receiveTransient(std::shared_ptr<Arrival> arrival) {
    auto& a = *arrival;
    const bool voice = a.kind == "areaVoiceData";
    const bool large = ingressFlag(a.body, "large");
    // Voice data must carry the large flag, while plain transient data may carry neither large nor
    // bulk. Each kind thus keeps to the links meant for it.
    if (voice ? !large : (large || ingressFlag(a.body, "bulk"))) co_return;
    if (ingressFlag(a.body, "directOnly") || ingressFlag(a.body, "wantCustody")) co_return;
    if (a.lifetimeMs > kTransientLifetimeMs) co_return;
    if (voice && (!m.links.isHighBandwidth(a.linkId) || !m.links.freshFastLink(a.linkId))) co_return;
    if (!ingressMinimalProfile(a.body, true)) co_return;
    // Voice has an admission of its own and is not charged to the link's transient byte budget.
    if (voice) {
        if (!m.admissions.admitVoiceTransient(a.key, a.expiry)) co_return;
    } else {
        if (!m.admissions.admitTransient(a.key, a.expiry)) co_return;
        if (!m.admissions.claimTransientIngress(a.linkId, static_cast<std::int64_t>(a.length))) co_return;
    }
    const auto* toText = a.body.get("to").text();
    const std::string to = toText == nullptr ? std::string() : *toText;
    // Set when the frame is addressed to this device, under its own id or one of its aliases. The
    // identity found is the one that can open the seal; without one, the frame is for somebody
    // else.
    const auto recipient = to == m.context.ownId() ? m.context.sharedIdentity() : m.context.aliasRecipient(to);
    if (recipient) {
        if (voice && !(m.context.callbacks().areaVoiceEnabled && m.context.callbacks().areaVoiceEnabled())) co_return;
        const auto plaintext = mesh_seal::open(a.body, a.key.id, a.sender, *recipient);
        // A frame addressed here that cannot be opened is dropped, not passed on.
        if (!plaintext) co_return;
        // Asked again after opening, right before the data leaves for the owner, so nothing is
        // delivered for a link or limited mode that has ended.
        if (!a.linkCurrent() || m.context.currentLimitedOwner() != a.owner) co_return;
        MeshPeer peer;
        peer.profile = a.profile;
        // Gives the time the frame was made, going by its expiry. With a lifetime of 10 s and 7 s
        // left on arrival, the expiry is 7 s ahead and the result lies 3 s in the past.
        peer.observedAt = a.expiry - std::chrono::milliseconds(a.lifetimeMs);
        auto proof = std::make_shared<MeshReceivedRecipient>();
        proof->router = m.anchor;
        proof->recipient = recipient->id();
        proof->sender = a.sender;
        proof->expires = a.expiry;
        proof->sampledAt = m.context.now();
        peer.receivedRecipient = std::move(proof);
        if (voice && a.generation) peer.publicVoiceIngress = AreaVoiceIngress{a.linkId, *a.generation};
        if (m.context.callbacks().onData) {
            auto delivering = m.context.callbacks().onData(std::move(peer), std::move(*plaintext));
            co_await delivering;
        }
        // Transient data is neither receipted nor recorded as delivered here; admission alone
        // keeps repeats out.
        co_return;
    }
    if (a.nextHops >= MeshWire::kMaximumHops) co_return;
    // Voice for someone else takes the one best fast voice route, never a flood.
    if (voice) {
        if (m.voice == nullptr) co_return;
        auto forwarding = m.voice->forwardFastVoice(a.forwarded(), a.key, a.body.get("to"), a.linkId);
        co_await forwarding;
        co_return;
    }
    auto forwarding = forward(arrival, {}, false);
    co_await forwarding;
}

QCoro::Task<void> MeshIngress::receiveDeparture(std::shared_ptr<Arrival> arrival) {
    auto& a = *arrival;
    if (m.frames.seen().contains(a.key)) co_return;
    // Claimed before the frame is marked as seen, so a departure refused for its rate can still be
    // taken from a later copy.
    if (!m.admissions.claimPublicRate("leave:" + a.linkId, false, kLeaveRate)) co_return;
    m.frames.markSeen(a.key, m.context.now());
    // The copy kept has its hop count raised already, as this device would be relaying it.
    m.presence.rememberDeparture(a.sender, a.forwarded());
    if (a.nextHops < MeshWire::kMaximumHops) {
        auto forwarding = forward(arrival, {}, true);
        co_await forwarding;
    }
}

// The link the frame came over is left out of the flood. The caller has to check the hop count
// first, since this does not.
QCoro::Task<void> MeshIngress::forward(std::shared_ptr<Arrival> arrival, MeshCurrency current, bool waitForAllLinks) {
    MeshFloodOptions options;
    options.except = arrival->linkId;
    options.current = std::move(current);
    options.waitForAllLinks = waitForAllLinks;
    // The body was decoded at admission: the flood need not read it again.
    options.body = arrival->sharedBody();
    auto flooding = m.flooding.flood(arrival->forwardedFrame(), std::move(options));
    co_await flooding;
}

QCoro::Task<void> MeshIngress::receiveAddressed(std::shared_ptr<Arrival> arrival) {
    auto& a = *arrival;
    const auto* toText = a.body.get("to").text();
    const std::string to = toText == nullptr ? std::string() : *toText;
    const auto recipient = to == m.context.ownId() ? m.context.sharedIdentity() : m.context.aliasRecipient(to);
    const bool noStore = ingressFlag(a.body, "noStore");
    // Read once, before markSeen further down; asked after that, every frame would look like a
    // repeat.
    const bool seen = m.frames.seen().contains(a.key);

    if (noStore && a.kind == "receipt" && recipient) {
        const auto* ack = a.body.get("ack").text();
        if (ack == nullptr) co_return;
        // The live delivery this answers was signed by the addressed identity.
        const MeshFrameKey acknowledged{recipient->id(), *ack};
        const auto live = m.flooding.liveDeliveries().find(acknowledged);
        // The receipt counts only when it comes from the peer the live delivery went to and the
        // link, owner and expiry still hold. In any case it ends here, since it is addressed to
        // this device.
        if (live != m.flooding.liveDeliveries().end() && live->second.recipient == a.sender && a.liveIngress()) {
            m.queue.completeReceipt(acknowledged);
        }
        co_return;
    }
    // Comes before the test for repeats: deliverData goes by the delivered table and answers a
    // second copy with another receipt, in case the first one was lost.
    if (a.kind == "data" && recipient) {
        auto delivering = deliverData(arrival, recipient);
        co_await delivering;
        co_return;
    }
    // A noStore frame for somebody else is flooded once and never retained, so no custody is sent
    // for it. liveIngress goes along, so the flood can end when the link, owner or expiry no
    // longer holds.
    if (noStore) {
        if (seen || a.nextHops >= MeshWire::kMaximumHops || !a.liveIngress()) co_return;
        m.frames.markSeen(a.key, m.context.now());
        auto forwarding = forward(arrival, a.liveIngress, true);
        co_await forwarding;
        co_return;
    }
    bool firstHigh = false;
    if (a.kind == "presence") {
        // Called for repeated copies too, with seen telling them apart. When it answers true, a
        // presence already seen is handled below like a new one.
        firstHigh = m.routes.learnPresence(MeshPresenceCopy{a.sender, a.linkId, a.hops, a.expiry,
                                                            std::chrono::milliseconds(a.lifetimeMs), a.body, a.outer,
                                                            a.key, m.context.noticeRevision(), seen});
    }
    if (seen && !(a.kind == "presence" && firstHigh)) {
        // The neighbour still holds the frame, so it gets the custody answer again and, where one
        // is kept, the addressee's receipt.
        if (a.kind == "data") {
            auto custody = m.custody.send(a.linkId, a.key, a.outer);
            co_await custody;
            auto replaying = m.receipts.replayForwardedReceipt(a.linkId, a.key, to);
            co_await replaying;
        } else if (a.kind == "receipt" && !recipient) {
            // A frame taken after its receipt passed is done all the same: a
            // copy of that receipt, replayed by a neighbour that sees the
            // frame again, ends it here instead of its lifetime.
            auto handling = receiptInTransit(arrival, true);
            co_await handling;
        }
        co_return;
    }
    m.frames.markSeen(a.key, m.context.now());

    if (a.kind == "presence") {
        // With the peer table full, a presence from an unknown sender is neither kept nor relayed;
        // known peers can still renew theirs.
        if (m.routes.peers().size() >= MeshRoutes::kPeerLimit && !m.routes.peers().contains(a.sender)) co_return;
        std::vector<std::string> addresses;
        if (const auto* list = a.body.get("addresses").list()) {
            for (const auto& item : *list) {
                // Entries that are not text are skipped and do not count towards the limit.
                if (addresses.size() == MeshPeer::kMaximumAddresses) break;
                if (const auto* text = item.text()) addresses.push_back(*text);
            }
        }
        const ProtocolTime observed = a.expiry - std::chrono::milliseconds(a.lifetimeMs);
        // An older presence arriving late must not overwrite a newer one, and it is not relayed
        // either. Equal times pass, so a repeat let through by learnPresence is still stored.
        if (const auto* known = m.routes.peers().find(a.sender); known != nullptr && known->observedAt > observed) {
            co_return;
        }
        auto& capabilities = m.routes.areaVoiceCapabilities();
        const auto capability = capabilities.find(a.sender);
        if (capability == capabilities.end() || capability->second.at < observed) {
            capabilities.insert_or_assign(a.sender,
                                          MeshAreaVoiceCapability{observed, ingressFlag(a.body, "supportsAreaVoice"),
                                                                  ingressFlag(a.body, "supportsAreaVoiceFast")});
        }
        MeshPeer peer;
        peer.profile = a.profile;
        peer.addresses = std::move(addresses);
        peer.observedAt = observed;
        m.routes.rememberPeer(a.sender, std::move(peer));
        // Stored in its forwarded form, with the hop count already raised.
        m.routes.presenceFrames().assign(a.sender, MeshWire::storedText(a.forwarded()));
        m.presence.notifyChanged();
    } else if (a.kind == "data") {
        // A frame on its last hop could not be sent on, so it is not retained.
        if (a.nextHops >= MeshWire::kMaximumHops) co_return;
        // Its addressee has answered already: the frame is not held for
        // relaying, and the neighbour that sent it gets the receipt back.
        if (const auto* answered = m.frames.forwardedReceipts().find(a.key);
            answered != nullptr && answered->recipient == to && answered->until > m.context.now()) {
            auto replaying = m.receipts.replayForwardedReceipt(a.linkId, a.key, to);
            co_await replaying;
            co_return;
        }
        MeshRetainOptions options;
        // Retaining gets the map as it came in next to the forwarded frame, together with the link
        // and generation it arrived over.
        options.custodyIncoming = a.outer;
        options.ingressLink = a.linkId;
        options.ingressGeneration = a.generation;
        std::exception_ptr failure;
        try {
            auto retaining = m.flooding.retain(a.forwardedFrame(), ingressFlag(a.body, "bulk"), std::move(options));
            co_await retaining;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // The frame was not kept after all. Taking it out of the seen table lets the
            // neighbour's next copy be retained, instead of being answered with custody for a
            // frame nobody holds here.
            if (!m.context.isDisposed()) m.frames.seen().erase(a.key);
            std::rethrow_exception(failure);
        }
    } else if (a.kind == "receipt") {
        auto handling = receiptInTransit(arrival, false);
        co_await handling;
        // A receipt for this device ends here.
        if (recipient) co_return;
    } else {
        // Kinds this device does not know are still relayed, within a budget per link.
        if (!m.admissions.claimPublicRate("future:" + a.linkId, false, kFutureRate)) co_return;
        if (a.nextHops >= MeshWire::kMaximumHops) co_return;
        auto forwarding = forward(arrival, {}, true);
        co_await forwarding;
        co_return;
    }

    if (a.nextHops < MeshWire::kMaximumHops) {
        auto forwarding = forward(arrival, {}, true);
        co_await forwarding;
    }
    if (a.kind == "data") {
        // Sent only after retain has succeeded and the flood has been awaited, so the neighbour
        // does not get custody for a frame this device failed to keep.
        auto custody = m.custody.send(a.linkId, a.key, a.outer);
        co_await custody;
    }
    // The insert stands last, so a link is marked as greeted only when all the other conditions
    // hold, and it is greeted once. The link is looked up again before the inventory, because it
    // may have gone during the wait.
    if (a.kind == "presence" && a.hops == 0 && !m.context.isDisposed() && m.links.hasLink(a.linkId) &&
        m.links.greetedLinks().insert(a.linkId).second) {
        auto departures = m.presence.sendDepartures(a.linkId);
        co_await departures;
        if (m.publicArea != nullptr && m.links.hasLink(a.linkId)) {
            auto inventory = m.publicArea->sendPublicInventory(a.linkId);
            co_await inventory;
        }
        if (m.notices != nullptr && m.links.noticeLinks().contains(a.linkId)) {
            auto notices = m.notices->sendNoticeInventory(a.linkId);
            co_await notices;
        }
    }
}

// With repeated set, the receipt was seen before this call. It can then still end a queued frame,
// but it is not stored for a frame that is missing, and its seen mark is not withdrawn on failure.
QCoro::Task<void> MeshIngress::receiptInTransit(std::shared_ptr<Arrival> arrival, bool repeated) {
    auto& a = *arrival;
    const auto* ack = a.body.get("ack").text();
    const auto* to = a.body.get("to").text();
    if (ack == nullptr || to == nullptr) co_return;
    // The acknowledged frame was signed by the receipt's addressee.
    const MeshFrameKey acknowledged{*to, *ack};
    // This points into the queue and is not used after the wait for the store below, during which
    // the queue may change.
    const auto* pending = m.queue.frames().find(acknowledged);
    if (pending == nullptr) {
        // The receipt came before the frame: it is kept, as for a frame
        // carried, so that copies of the frame arriving later are answered
        // with it rather than held for relaying. Whether it comes from the
        // frame's addressee is asked when a copy arrives.
        if (!repeated && !m.context.isLocalRecipient(acknowledged.sender) && a.nextHops < MeshWire::kMaximumHops) {
            m.frames.rememberForwardedReceipt(
                acknowledged, MeshForwardedReceipt{a.forwarded(), acknowledged.sender, a.sender, a.expiry});
        }
        co_return;
    }
    // A queued frame keeps the body it was read with: no second parse of it here.
    const auto pendingBody = pending->decodedBody();
    // Only the peer the frame was addressed to can end it; a receipt signed by anybody else is
    // ignored.
    if (pendingBody->get("to") != Value(a.sender)) co_return;
    if (!m.flooding.scopedChecks().contains(acknowledged) && m.store) {
        // The frame leaves the queue only once the store has let it go, so a
        // second receipt arriving during that wait would remove it again.
        if (!m_removingForReceipts.insert(acknowledged).second) co_return;
        std::exception_ptr failure;
        try {
            // The receipt is the frame's end: were the removal lost to a
            // power cut, the copy sent again meets the next holders' seen
            // frames and forwarded receipts, or the addressee's delivered
            // ones, and is answered with its receipt once more.
            auto removing = m.store->removeReceipted(acknowledged.storeId());
            co_await removing;
        } catch (...) {
            failure = std::current_exception();
        }
        // Given free on success and on failure alike; a key left behind would block every later
        // receipt for this frame.
        if (!m.context.isDisposed()) m_removingForReceipts.erase(acknowledged);
        if (failure) {
            // With the mark gone, the next copy of the receipt is taken as new and tries the
            // removal again. A repeated receipt was marked by an earlier call, so its mark stays.
            if (!repeated && !m.context.isDisposed()) m.frames.seen().erase(a.key);
            std::rethrow_exception(failure);
        }
    }
    if (m.context.isDisposed()) co_return;
    const auto origin = acknowledged.sender;
    // A frame made on this device needs no receipt kept for relaying, since its sender is right
    // here.
    if (!m.context.isLocalRecipient(origin) && a.nextHops < MeshWire::kMaximumHops) {
        auto until = a.expiry;
        // The receipt is kept no longer than the frame it answers: with 60 s left for the receipt
        // and 20 s for the frame, it goes after 20 s.
        if (const auto frameExpiry = m.frames.expiryOf(acknowledged)) until = std::min(until, *frameExpiry);
        m.frames.rememberForwardedReceipt(acknowledged, MeshForwardedReceipt{a.forwarded(), origin, a.sender, until});
    }
    // Reached only when the store has let the frame go or had no part in it. The frame leaves the
    // queue before its waiter is told of the receipt.
    m.flooding.forgetQueued(acknowledged);
    m.queue.completeReceipt(acknowledged);
}

QCoro::Task<void> MeshIngress::deliverData(std::shared_ptr<Arrival> arrival,
                                           std::shared_ptr<const MeshIdentity> recipient) {
    auto& a = *arrival;
    auto& frames = m.frames;
    const bool directOnly = ingressFlag(a.body, "directOnly");
    // In limited mode a frame delivered earlier under another owner, or under none, is not
    // answered again.
    if (a.owner) {
        const auto owner = frames.deliveredOwners().find(a.key);
        if (frames.delivered().contains(a.key) &&
            (owner == frames.deliveredOwners().end() || owner->second != a.owner)) {
            co_return;
        }
    }
    std::shared_ptr<MeshDirectIngress> directIngress;
    // Only the first copy is opened and handed to the owner. A later one skips to the receipt,
    // unless it is directOnly.
    if (!frames.delivered().contains(a.key)) {
        const auto plaintext = mesh_seal::open(a.body, a.key.id, a.sender, *recipient);
        if (!plaintext) co_return;
        if (m.context.currentLimitedOwner() != a.owner) co_return;
        if (directOnly) {
            const auto deadline = *a.directDeadline;
            const auto now = m.context.now();
            // Time may have passed since admission, so deadline, expiry and direct route are all
            // asked again before the data is delivered as direct.
            const bool current =
                deadline > now && a.expiry > now && m.routes.directLinkIds(a.sender).contains(a.linkId);
            if (!current) co_return;
            directIngress = std::make_shared<MeshDirectIngress>();
            directIngress->router = m.anchor;
            directIngress->peer = a.sender;
            directIngress->linkId = a.linkId;
            directIngress->medium = m.links.options(a.linkId).value_or(MeshLinkOptions{}).medium;
            // Shared by all copies of the check, so once one of them has answered false, all do. A
            // direct route that comes back afterwards does not make this ingress current again.
            auto stale = std::make_shared<bool>(false);
            directIngress->current = [stale, linkCurrent = a.linkCurrent, routes = &m.routes, context = &m.context,
                                      sender = a.sender, linkId = a.linkId, deadline, expiry = a.expiry] {
                if (*stale) return false;
                // The link check comes first: it alone may run once the router is gone.
                if (!linkCurrent()) {
                    *stale = true;
                    return false;
                }
                const auto at = context->now();
                if (!(deadline > at) || !(expiry > at) || !routes->directLinkIds(sender).contains(linkId)) {
                    *stale = true;
                }
                return !*stale;
            };
        }
        const auto medium = m.links.options(a.linkId).value_or(MeshLinkOptions{}).medium;
        MeshPeer peer;
        peer.profile = a.profile;
        peer.observedAt = a.expiry - std::chrono::milliseconds(a.lifetimeMs);
        if (directOnly) peer.directLinkId = a.linkId;
        peer.directIngress = directIngress;
        auto proof = std::make_shared<MeshReceivedRecipient>();
        proof->router = m.anchor;
        proof->recipient = recipient->id();
        proof->sender = a.sender;
        proof->expires = a.expiry;
        proof->large = ingressFlag(a.body, "large");
        // For a large frame the proof also ends when the link stops being a high bandwidth one,
        // even if it is still up.
        proof->current = [linkCurrent = a.linkCurrent, links = &m.links, linkId = a.linkId, large = proof->large] {
            return linkCurrent() && (!large || links->isHighBandwidth(linkId));
        };
        if (a.hops == 0 && medium == MeshLinkMedium::bluetooth) proof->bluetoothLink = a.linkId;
        proof->sampledAt = m.context.now();
        peer.receivedRecipient = std::move(proof);
        if (m.context.callbacks().onData) {
            // The delivery is recorded only after the owner has taken the data. If the callback
            // throws, there is neither a record nor a receipt, so a later copy is delivered again;
            // meanwhile the entry in receiving keeps a second copy out.
            auto delivering = m.context.callbacks().onData(std::move(peer), std::move(*plaintext));
            co_await delivering;
        }
        // The router may have been disposed or the limited mode changed during the callback; then
        // no delivery is recorded and no receipt sent.
        if (m.context.isDisposed() || m.context.currentLimitedOwner() != a.owner) co_return;
        frames.markDelivered(a.key, a.owner);
    } else if (directOnly) {
        // A repeated direct frame gets no second receipt.
        co_return;
    }
    if (!directOnly) {
        const bool noStore = ingressFlag(a.body, "noStore");
        // Runs for first and repeated copies alike. The receipt for a noStore frame is tied to the
        // live ingress, while the others get an empty check.
        auto answering = m.receipts.sendReceipt(a.key, recipient, noStore ? a.liveIngress : MeshCurrency{}, a.owner);
        co_await answering;
    }
    // directIngress is set only when this call delivered the frame, so the direct receipt goes out
    // once, over the path the frame came by and before the same deadline.
    if (directOnly && ingressFlag(a.body, "directReceipt") && directIngress) {
        auto answering = m.direct.sendDirectReceipt(a.key, recipient, directIngress, *a.directDeadline, a.owner);
        co_await answering;
    }
}

}  // namespace ulvox

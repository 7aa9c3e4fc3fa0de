/*
 * Offers held public frames to the Bitchat public tunnel and feeds packets from that tunnel into
 * the mesh ingress. On the way out, an egress is captured first, and a frame still held, live and
 * short of its hop limit is then wrapped in an offer whose callbacks look everything up again
 * whenever they are asked. On the way in, a packet is passed to the ingress with a currency check
 * and counted as a reception until it finishes, so that a drain can wait for it. Both directions
 * compare the public area's generation with the one they started under, which retires work begun
 * before it changed.
 */
#include "ulvox_transport/mesh/mesh_public_tunnel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"

namespace ulvox {

namespace {

constexpr const char* kTunnelOriginKey = MeshPublicTunnel::kOriginKey;

// A key present with a null value counts as absent.
bool publicTunnelHasValue(const ValueMap& body, std::string_view key) {
    const auto* value = body.find(key);
    return value != nullptr && !value->isNull();
}

// Compares signed content and ignores fields such as the hop count, so copies that travelled
// differently still match. A frame without canonical text matches nothing; otherwise two frames
// both lacking it would pass as equal.
bool publicTunnelSameFrame(const ValueMap& a, const ValueMap& b) {
    const auto& canonical = a.get("_canonicalBody");
    return canonical.text() != nullptr && canonical == b.get("_canonicalBody") &&
           a.get("signature") == b.get("signature");
}

}  // namespace

MeshPublicTunnel::MeshPublicTunnel(Parts parts) : m(std::move(parts)) {}

MeshPublicTunnel::~MeshPublicTunnel() = default;

bool MeshPublicTunnel::publicTunnelKind(const ValueMap& body) {
    const auto& kind = body.get("kind");
    if (kind != Value("public") && kind != Value("areaFlag")) return false;
    if (publicTunnelHasValue(body, "areaVoice") || publicTunnelHasValue(body, "voiceFastReach")) return false;
    return !body.get("bulk").isTrue() && !body.get("large").isTrue() && !body.get("directOnly").isTrue();
}

// Looks in the transit queue, then the retained posts, then the update journal, and returns a copy
// that outlives changes to those tables. The match is by id alone, whoever the sender, so callers
// compare the result with their own frame before relying on it.
std::optional<ValueMap> MeshPublicTunnel::cachedFrame(const std::string& id) const {
    for (const auto& [key, frame] : m.queue.frames()) {
        if (key.id == id) return frame.map;
    }
    if (const auto* retained = m.publicArea.retainedFrame(id)) return *retained;
    if (const auto* update = m.publicArea.areaUpdates().frames().find(id)) return *update;
    return std::nullopt;
}

// An empty result means nothing may be offered, and offerPublicTunnel returns at once on it. A
// throwing source counts as no sink.
MeshPublicTunnelEgress MeshPublicTunnel::capturePublicTunnelEgress() const {
    if (m.context.isDisposed() || m.publicArea.clearsInProgress() > 0) return {};
    const auto& source = m.context.callbacks().publicTunnelEgress;
    if (!source) return {};
    MeshPublicTunnelSink sink;
    try {
        sink = source();
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "public tunnel egress failed:" << error.what();
        return {};
    }
    if (!sink) return {};
    // The closure holds the generation pointer itself, not its number: while it is held, a newer
    // generation cannot reuse the address, so comparing pointers is enough.
    return [this, anchor = m.anchor, generation = m.publicArea.publicGeneration(),
            sink = std::move(sink)](MeshPublicTunnelOffer offer) {
        // The anchor is tested first because the other tests read through this object, which may
        // be gone by then.
        if (anchor.expired() || m.context.isDisposed() || m.publicArea.publicGeneration() != generation) return;
        sink(std::move(offer));
    };
}

// Builds one offer for a frame that is still held unchanged. With sosOnly the offer yields no
// frame bytes and serves just for its SOS copy.
void MeshPublicTunnel::offerPublicTunnel(const MeshPublicTunnelEgress& egress, const ValueMap& frame,
                                         const ValueMap& body, bool sosOnly) {
    if (!egress || !publicTunnelKind(body) || isNoticeFlag(body)) return;
    const auto* id = body.get("id").text();
    const auto* reach = body.get("reach").integer();
    const auto* hops = frame.get("hops").integer();
    if (id == nullptr || reach == nullptr || hops == nullptr) return;
    auto held = cachedFrame(*id);
    if (!held && m.flagFrame) held = m.flagFrame(*id);
    // The flag lookup is a fallback for ids the tables lack. A held copy marked with the origin
    // key is not offered, nor is a frame whose id now belongs to different content.
    if (!held || held->get(kTunnelOriginKey).isTrue() || !publicTunnelSameFrame(*held, frame)) return;
    MeshFrameKey key;
    try {
        key = MeshFrameKey::ofBody(body);
    } catch (const Error&) {
        return;
    }
    const auto expiry = m.frames.expiryOf(key);
    if (!expiry) return;
    const auto* hopLimit = frame.get("hopLimit").integer();
    // The fewer active links there are, the further a frame may go: from kLinksForShortReach links
    // on, the short limit applies.
    const std::int64_t linkLimit = m.links.activeLinkIds().size() < kLinksForShortReach
                                       ? MeshWire::kMaximumHops
                                       : kShortTunnelHops;
    // The tightest limit wins. With reach 3, hopLimit 5 and a link limit of at least 3, the limit
    // is 3; a frame at hop 1 has 2 hops left, and one at hop 3 is not offered.
    const auto limit = std::min({*reach, hopLimit == nullptr ? MeshWire::kMaximumHops : *hopLimit, linkLimit});
    if (*hops >= limit) return;

    try {
        const auto generation = m.publicArea.publicGeneration();
        const auto deadline = *expiry;
        const auto frameId = *id;
        auto anchor = m.anchor;
        // Asked whenever the Bitchat side asks the offer anything.
        auto current = [this, anchor, generation, deadline, frameId, offered = *held]() {
            if (anchor.expired() || m.context.isDisposed() || m.publicArea.publicGeneration() != generation) {
                return false;
            }
            // The frame is looked up anew on each call, so one evicted, replaced or expired since
            // the offer makes it stale.
            auto present = cachedFrame(frameId);
            if (!present && m.flagFrame) present = m.flagFrame(frameId);
            return present && publicTunnelSameFrame(*present, offered) && deadline > m.context.now();
        };
        MeshPublicTunnelOffer offer;
        offer.id = frameId;
        // The signature is part of the key, so equal bodies signed differently stay distinct.
        offer.key = held->get("_canonicalBody").asText() + "." + held->get("signature").asText();
        offer.hopsLeft = limit - *hops;
        offer.sos = body.get("kind") == Value("public") && body.get("sos").isTrue();
        offer.relayedFrame = *hops > 0;
        offer.deadline = deadline;
        // Bytes are encoded when asked for, from a copy carrying the lowered hop limit; the held
        // frame keeps its own.
        offer.currentBytes = [this, current, sosOnly, frame, body, key, limit]() -> std::optional<Bytes> {
            if (sosOnly || !current()) return std::nullopt;
            MeshFrame copy;
            copy.map = frame;
            copy.map.set("hopLimit", limit);
            copy.key = key;
            try {
                return m.links.wireFrame(copy, body);
            } catch (const Error& error) {
                qCDebug(lcMesh) << "tunnel frame not encoded:" << error.what();
                return std::nullopt;
            }
        };
        offer.currentSos = [this, current, frameId, body]() -> std::optional<AreaPost> {
            if (!current()) return std::nullopt;
            return sosToCopy(frameId, body);
        };
        offer.claimSosCopy = [this, current, key, body]() { return current() && claimSosCopy(key, body); };
        egress(std::move(offer));
    } catch (const std::exception& error) {
        qCDebug(lcMesh) << "public tunnel offer dropped:" << error.what();
    }
}

// Gives the post to copy for an SOS or one of its updates, provided the original is still
// retained. Once the SOS has ended, the original and its info updates yield nothing, while an
// update with another status, such as the one that ended it, is still copied.
std::optional<AreaPost> MeshPublicTunnel::sosToCopy(const std::string& id, const ValueMap& body) const {
    const auto update = AuthorUpdate::tryParse(body.get("update"));
    const auto original = m.publicArea.originalPublicPost(update ? update->reference : id);
    if (!original || !original->sos) return std::nullopt;
    const auto decorated = m.publicArea.areaUpdates().decorate(*original);
    const bool ended = decorated.ended();
    if (!update) {
        if (ended) return std::nullopt;
        return *original;
    }
    for (const auto& post : decorated.updates()) {
        if (post.id != id) continue;
        if (ended && post.update->status == AuthorUpdateStatus::info) return std::nullopt;
        return post;
    }
    return std::nullopt;
}

// Needs both an expiry later than now and a frame kept under this exact sender and id.
bool MeshPublicTunnel::holdsLive(const MeshFrameKey& key, ProtocolTime now) const {
    const auto until = m.frames.expiryOf(key);
    if (!until || *until <= now) return false;
    return m.queue.frames().contains(key) || m.publicArea.heldFrame(key).has_value();
}

// Grants one copy per frame key while that frame is live. The key is recorded after both the
// author's rate and the shared rate have admitted it, so a refused claim may be tried again.
bool MeshPublicTunnel::claimSosCopy(const MeshFrameKey& key, const ValueMap& body) {
    const auto post = sosToCopy(key.id, body);
    if (!post) return false;
    const auto now = m.context.now();
    // A claim lasts while its own frame does: another sender's frame under
    // the same id neither keeps it nor counts as it.
    std::erase_if(m_claimedSosCopies, [&](const MeshFrameKey& claimed) { return !holdsLive(claimed, now); });
    if (m_claimedSosCopies.contains(key)) return false;
    const bool isUpdate = post->update.has_value();
    if (!m.admissions.claimRate(m_authorSosCopies, post->author.id, !isUpdate)) return false;
    if (!m.admissions.claimRate(m_totalSosCopies, "sos-copy", false, kSosCopies)) return false;
    m_claimedSosCopies.insert(key);
    return true;
}

// Offers the updates of an SOS for copying. One that is no longer in the journal, or cannot be
// read, is skipped without stopping the rest.
void MeshPublicTunnel::offerLinkedSosCopies(const MeshPublicTunnelEgress& egress, const AreaPost& post) {
    if (!egress || !post.sos) return;
    for (const auto& update : post.updates()) {
        const auto* frame = m.publicArea.areaUpdates().frames().find(update.id);
        if (frame == nullptr) continue;
        try {
            offerPublicTunnel(egress, *frame, MeshWire::body(*frame), true);
        } catch (const Error& error) {
            qCDebug(lcMesh) << "linked SOS copy not offered:" << error.what();
        }
    }
}

// Returns when the ingress is done with the packet, and passes its failure on to the caller.
QCoro::Task<void> MeshPublicTunnel::receivePublicTunnel(std::string sourceKey,
                                                        std::shared_ptr<BitchatPublicTunnelPacket> packet) {
    if (!packet || m.context.isDisposed() || m.publicArea.clearsInProgress() > 0 || sourceKey.empty()) co_return;
    const auto generation = m.publicArea.publicGeneration();
    auto bytes = packet->admissionBytes();
    const MeshCurrency tunnelCurrent = [this, anchor = m.anchor, generation, packet] {
        return !anchor.expired() && !m.context.isDisposed() && m.publicArea.clearsInProgress() == 0 &&
               m.publicArea.publicGeneration() == generation && packet->current();
    };
    // Checked after the bytes are taken, since the packet itself may no longer be current.
    if (!bytes || !tunnelCurrent()) co_return;
    const auto number = m_nextReception++;
    SharedResult<void> done;
    m_receptions.emplace(number, done);
    // The failure is kept aside so that the reception is closed on both paths before it is
    // rethrown.
    std::exception_ptr failure;
    try {
        auto receiving = m.ingress(kTunnelPrefix + sourceKey, std::move(*bytes), tunnelCurrent, packet->deadline());
        co_await receiving;
    } catch (...) {
        failure = std::current_exception();
    }
    // Erased before completing: a drain woken by the completion must not find this entry again.
    m_receptions.erase(number);
    done.complete();
    if (failure) std::rethrow_exception(failure);
}

// Takes the first reception anew each round, so those that begin during a wait are awaited too.
// The result is copied because its entry is erased before it completes.
QCoro::Task<void> MeshPublicTunnel::drainReceptions() {
    while (!m_receptions.empty()) {
        auto reception = m_receptions.begin()->second;
        co_await reception;
    }
}

bool MeshPublicTunnel::claimExternalPublicIngress(const std::string& authorKey, bool content,
                                                  const std::string& linkKey) {
    if (m.context.isDisposed() || authorKey.empty() || linkKey.empty()) return false;
    if (!content) return m.admissions.claimPublicRate("external-link:" + linkKey, false, kExternalTraffic);
    // Content must pass the author's rate and then the link's; a refusal for the author leaves the
    // link's rate unasked. Other traffic is counted against the link alone.
    return m.admissions.claimPublicRate("external:" + authorKey, false, kExternalContent) &&
           m.admissions.claimPublicRate("external-link:" + linkKey, false, kExternalContent);
}

}  // namespace ulvox

/*
 * Builds, signs and floods the frames with which this device announces itself or gives an alias
 * up, and keeps leave frames for repetition. announce() repeats remembered leaves of local aliases
 * before it floods a new presence, and sendDepartures() writes the remembered leaves to a single
 * link. rememberDeparture() keeps the leave frames and their keys in step, and prune() uses those
 * keys to look up expiries in the shared frame tables. New frames are entered in those tables as
 * seen, with an expiry, before their flood starts.
 */
#include "ulvox_transport/mesh/mesh_presence.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/mesh/mesh_flooding.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_log.h"
#include "ulvox_transport/mesh/mesh_router_context.h"
#include "ulvox_transport/mesh/mesh_routes.h"

namespace ulvox {

MeshPresence::MeshPresence(MeshRouterContext& context, MeshLinks& links, MeshRoutes& routes, MeshFrameTables& frames,
                           MeshFlooding& flooding, Changed changed, RemoveLink removeLink)
    : m_context(context),
      m_links(links),
      m_routes(routes),
      m_frames(frames),
      m_flooding(flooding),
      m_changed(std::move(changed)),
      m_removeLink(std::move(removeLink)) {}

ValueMap MeshPresence::presenceBody() const {
    const auto& callbacks = m_context.callbacks();
    const auto& identity = m_context.identity();
    // Copied field by field, so that nothing else the callback puts in its profile is announced.
    // The social fields follow only while the source is visible.
    PeerProfile announced;
    if (callbacks.publicProfile) {
        const auto source = callbacks.publicProfile();
        announced.name = source.name;
        announced.age = source.age;
        announced.ageShared = source.ageShared;
        announced.gender = source.gender;
        announced.recognition = source.recognition;
        announced.visible = source.visible;
        if (source.visible) {
            announced.socialProfile = source.socialProfile;
            announced.supportsSocialProfile = source.supportsSocialProfile;
        }
    } else {
        announced.name = "Ulvoxen";
    }
    // The id and keys come from the router's identity, whatever the callback's profile contained.
    announced.id = identity.id();
    announced.identity = identity.publicKeys();

    Value::List addresses;
    if (callbacks.addresses) {
        for (const auto& address : callbacks.addresses()) {
            // The first eight addresses are taken in the callback's order and the rest dropped.
            if (addresses.size() == kAddressLimit) break;
            addresses.emplace_back(address);
        }
    }
    ValueMap body;
    body.reserve(12);
    body.append("version", 4);
    body.append("kind", "presence");
    body.append("wireVersion", 4);
    body.append("supportsPackedInventory", true);
    body.append("supportsNoticeBoard", true);
    body.append("supportsAreaVoiceFast", true);
    if (callbacks.areaVoiceEnabled && callbacks.areaVoiceEnabled()) body.append("supportsAreaVoice", true);
    body.append("id", m_context.newFrameId());
    body.append("profile", announced.toJson());
    body.append("addresses", std::move(addresses));
    body.append("lifetimeMs", kLifetimeMs);
    return body;
}

QCoro::Task<void> MeshPresence::announce() {
    if (m_context.isDisposed()) co_return;
    std::vector<ValueMap> leaves;
    // Copied out first, because the table can change while a flood is awaited.
    for (const auto& [peer, frame] : m_departureFrames) leaves.push_back(frame);
    for (auto& leave : leaves) {
        MeshFrame frame;
        frame.map = std::move(leave);
        const auto body = MeshWire::body(frame.map);
        frame.key = MeshFrameKey::ofBody(body);
        // The table can hold leaves of other peers too. A leave is repeated here only if the
        // router still finds a local identity for its sender.
        if (m_context.aliasRecipient(frame.key.sender) == nullptr) continue;
        auto repeating = m_flooding.flood(std::move(frame));
        co_await repeating;
    }
    // Checked again, since the router may have been disposed during the floods above.
    if (m_context.isDisposed()) co_return;
    const auto identity = m_context.sharedIdentity();
    MeshFrame frame;
    frame.map = MeshWire::sign(presenceBody(), *identity);
    // Set on the outer map after signing, so the signature does not cover it.
    frame.map.set("highPath", true);
    // The signed body is read once, for the key and for the flood.
    MeshFloodOptions options;
    options.body = std::make_shared<const ValueMap>(MeshWire::body(frame.map));
    frame.key = MeshFrameKey::ofBody(*options.body);
    const auto now = m_context.now();
    m_frames.markSeen(frame.key, now);
    m_frames.expiry().insert_or_assign(frame.key, now + std::chrono::milliseconds(kLifetimeMs));
    // Set before the flood is awaited, so the interval runs from the start of an announcement and
    // a slow flood does not delay the next one.
    m_lastAnnouncement = now;
    auto flooding = m_flooding.flood(std::move(frame), std::move(options));
    co_await flooding;
}

QCoro::Task<void> MeshPresence::retireAlias(std::shared_ptr<const MeshIdentity> alias) {
    ValueMap body;
    body.reserve(5);
    body.append("version", 4);
    body.append("kind", "leave");
    body.append("id", m_context.newFrameId());
    body.append("profile", ValueMap{{"id", alias->id()}, {"name", "Ulvoxen"}, {"identity", alias->publicKeys()}});
    body.append("lifetimeMs", kLifetimeMs);
    MeshFrame frame;
    frame.map = MeshWire::sign(body, *alias);
    frame.key = MeshFrameKey{alias->id(), *body.get("id").text()};
    const auto now = m_context.now();
    m_frames.markSeen(frame.key, now);
    m_frames.expiry().insert_or_assign(frame.key, now + std::chrono::milliseconds(kLifetimeMs));
    // Remembered before the flood, so a sendDepartures() that starts while it runs already
    // includes this leave.
    rememberDeparture(alias->id(), frame.map);
    auto flooding = m_flooding.flood(std::move(frame));
    co_await flooding;
}

bool MeshPresence::isDeparted(const std::string& peer) const {
    const auto* until = m_departures.find(peer);
    // An entry past its time counts as over even before prune() has removed it.
    return until != nullptr && *until > m_context.now();
}

void MeshPresence::rememberDeparture(const std::string& peer, const ValueMap& frame) {
    // A repeated leave does not extend the time while the entry is held: heard at hour 0 and again
    // at hour 20, the peer still counts as departed until hour 24.
    if (!m_departures.contains(peer)) m_departures.assign(peer, m_context.now() + kDepartureTime);
    while (m_departures.size() > kDepartureLimit) m_departures.popFront();
    // Erasing first makes this a new entry, so a refreshed leave does not keep its old place in
    // the eviction order.
    m_departureFrames.erase(peer);
    m_departureFrames.assign(peer, frame);
    // The frame's key is read once here: every tick's prune looks it up.
    std::optional<MeshFrameKey> key;
    try {
        key = MeshFrameKey::ofBody(MeshWire::body(frame));
    } catch (const Error&) {
        // An unreadable frame goes at the next prune.
    }
    m_departureKeys.insert_or_assign(peer, std::move(key));
    while (m_departureFrames.size() > kDepartureFrameLimit) {
        // The key goes first, while begin() still names the peer being dropped. In the other order
        // the wrong key would be erased.
        m_departureKeys.erase(m_departureFrames.begin()->first);
        m_departureFrames.popFront();
    }
    // Routes are forgotten before the callback runs, so a listener that reads them sees the new
    // state.
    m_routes.forgetPeerEverywhere(peer);
    if (m_changed) m_changed();
}

QCoro::Task<void> MeshPresence::sendDepartures(std::string linkId) {
    // The generation stands for one attachment of the link. If the link is attached anew under the
    // same id while a write waits, the checks below notice and stop.
    const auto generation = m_links.generation(linkId);
    if (!generation) co_return;
    std::vector<ValueMap> leaves;
    for (const auto& [peer, frame] : m_departureFrames) leaves.push_back(frame);
    for (auto& leave : leaves) {
        if (!m_links.isAttached(linkId, *generation)) co_return;
        std::optional<Bytes> bytes;
        try {
            MeshFrame frame;
            const auto body = MeshWire::body(leave);
            frame.key = MeshFrameKey::ofBody(body);
            frame.map = m_links.forLink(leave, body, linkId);
            bytes = m_links.wireFrame(frame, body);
        } catch (const Error& error) {
            qCDebug(lcMesh) << "departure not written:" << error.what();
            // An unreadable leave is passed over, whereas a failed write further down ends the
            // whole round.
            continue;
        }
        if (!bytes) continue;
        bool failed = false;
        try {
            const auto timeout = m_links.options(linkId).value_or(MeshLinkOptions{}).sendTimeout;
            auto writing = m_links.invoke(linkId, *generation, std::move(*bytes), TransmissionPriority::control,
                                          MeshCurrency{}, timeout);
            co_await writing;
        } catch (const OperationCancelled&) {
            // Cancellation says nothing about the link, so it must not reach the code that removes
            // it.
            throw;
        } catch (const std::exception& error) {
            qCDebug(lcMesh) << "departure write failed:" << error.what();
            failed = true;
        }
        if (failed) {
            // If the link was replaced during the write, the failure belongs to the old attachment
            // and the new one stays.
            if (m_links.isAttached(linkId, *generation)) {
                m_removeLink(linkId);
                m_context.reportLinkFailed(linkId);
            }
            co_return;
        }
    }
}

void MeshPresence::setAnnouncementInterval(std::chrono::milliseconds interval) {
    // Tested before disposal, so a bad interval throws even on a disposed router.
    if (interval < kMinimumInterval || interval > kMaximumInterval) throw ArgumentError(kOutsideBudget);
    if (m_context.isDisposed()) return;
    m_interval = interval;
}

bool MeshPresence::announcementDue(ProtocolTime now) const {
    // The first announcement is due at once. With the default interval of 30 s, an announcement at
    // 100 s makes the next one due at exactly 130 s.
    return !m_lastAnnouncement || now - *m_lastAnnouncement >= m_interval;
}

void MeshPresence::prune(ProtocolTime now) {
    m_departures.eraseIf([&](const auto& entry) { return !(entry.second > now); });
    // A leave frame goes when the frame tables have no later expiry for its key, 90 seconds after
    // signing for an own leave, while m_departures remembers the peer for a day. The key is erased
    // together with its frame, so the two tables stay in step.
    m_departureFrames.eraseIf([&](const auto& entry) {
        const auto key = m_departureKeys.find(entry.first);
        bool gone = key == m_departureKeys.end() || !key->second;
        if (!gone) {
            const auto expiry = m_frames.expiryOf(*key->second);
            gone = !expiry || !(*expiry > now);
        }
        if (gone && key != m_departureKeys.end()) m_departureKeys.erase(key);
        return gone;
    });
}

}  // namespace ulvox

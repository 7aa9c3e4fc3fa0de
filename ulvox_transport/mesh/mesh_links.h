// MeshLinks: the links attached to the mesh router and every write to them.
//
// Each attachment of a link id gets a fresh generation; a write that captured
// a generation is stale once the id carries another one, so a write started
// on an earlier attachment never reaches a later one. Per attachment it keeps
// the writers, medium, bandwidth and send time-out, what the neighbour on the
// link announced (notice board, area voice, fast voice, packed inventories),
// and the writes in flight: one per frame and link, at most 16 minus the
// priority's rank at once, each bounded by the link's send time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_link_types.h"

namespace ulvox {

class MeshRouterContext;
class TaskOwner;
struct PeerProfile;

// What the notice board exchanged over one notice link so far.
struct MeshNoticeLinkState {
    // No notice inventory goes out before this time.
    std::optional<ProtocolTime> nextInventoryAt;
    // What the current rotation cycle offered so far.
    std::set<std::string> cycleOffered;
    // What the last inventory offered; each may be requested once.
    std::set<std::string> lastOffered;
    // Flags on notices the neighbour offered and this device has not asked
    // for yet: flag id -> notice id.
    std::map<std::string, std::string> peerOfferedFlags;
};

// The neighbour on a link announced the notice board for this epoch. A new
// announcement (another neighbour or epoch) brings a new state object, which
// is the generation that the notice board's checks compare.
struct MeshNoticeLink {
    std::string sender;
    std::int64_t epoch = 0;
    std::shared_ptr<MeshNoticeLinkState> state = std::make_shared<MeshNoticeLinkState>();
    // The same announcement; the state does not count.
    bool operator==(const MeshNoticeLink& other) const { return sender == other.sender && epoch == other.epoch; }
};

class MeshLinks {
public:
    static constexpr std::size_t kWriteSlots = 16;
    static constexpr std::chrono::seconds kFastLinkFreshness{90};
    static constexpr const char* kGenerationRetired = "Mesh link generation retired";
    static constexpr const char* kDispatchTimedOut = "Mesh link dispatch timed out";
    static constexpr const char* kFrameTooLarge = "Frame too large";

    // Removes a link the way the router does (its other tables included).
    using RemoveLink = std::function<void(const std::string&)>;
    // Until when a frame lives, when the router knows it.
    using FrameExpiry = std::function<std::optional<ProtocolTime>(const MeshFrameKey&)>;

    MeshLinks(MeshRouterContext& context, TaskOwner& tasks, RemoveLink removeLink, FrameExpiry frameExpiry);

    // Stores the link under a fresh generation (replacing an attachment of
    // the same id) and forgets what the previous neighbour announced.
    std::uint64_t attach(const std::string& linkId, MeshLinkWriters writers, MeshLinkOptions options);
    // False when the id was not attached.
    bool detach(const std::string& linkId);
    // Forgets every link without reporting anything (dispose).
    void clear();

    bool hasLink(const std::string& linkId) const { return m_links.contains(linkId); }
    bool hasLinks() const { return !m_links.empty(); }
    std::set<std::string> activeLinkIds() const;
    // (link id, generation) of every attachment, oldest attachment first.
    std::vector<std::pair<std::string, std::uint64_t>> linkIdsInAttachOrder() const;
    // Completes when the next write on that link ends, however it ends.
    SharedResult<void> writeEnded(const std::string& linkId);
    std::optional<std::uint64_t> generation(const std::string& linkId) const;
    // An object standing for the present attachment of the link, the same for
    // every caller until the id is attached again; null when not attached.
    std::shared_ptr<const void> attachment(const std::string& linkId) const;
    bool isAttached(const std::string& linkId, std::uint64_t generation) const;
    std::optional<MeshLinkOptions> options(const std::string& linkId) const;
    bool isHighBandwidth(const std::string& linkId) const;
    // Whether the link's own session is with that peer (MeshLinkOptions::peer).
    bool sessionPeerIs(const std::string& linkId, const std::string& peer) const;
    bool hasGuardedWriter(const std::string& linkId) const;
    std::size_t countBandwidth(LinkBandwidth bandwidth) const;
    std::size_t writesInFlight(const std::string& linkId, std::uint64_t generation) const;
    std::size_t writesInFlight() const { return m_writes.size(); }

    // Writes through the attachment's writers. Without `current` it uses the
    // prioritized writer, else the plain one. With `current` it needs a
    // guarded writer and `current` answering true before and after the
    // write, else MeshDirectRouteUnavailable. StateError "Mesh link
    // generation retired" when the attachment is gone. With a time-out,
    // TimeoutError "Mesh link dispatch timed out" when the write does not end
    // in time (the caller decides what happens to the link).
    QCoro::Task<void> invoke(std::string linkId, std::uint64_t generation, Bytes bytes, TransmissionPriority priority,
                             MeshCurrency current = {},
                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Starts one write of a frame to one attachment: the running write of the
    // same frame when there is one; none when the link is saturated for this
    // priority. A write that times out removes its link (when still the same
    // attachment), reports it failed and fails with "Mesh link dispatch timed out".
    std::optional<SharedResult<void>> write(const std::string& linkId, std::uint64_t generation,
                                            const MeshFrameKey& key, Bytes bytes, MeshCurrency current,
                                            TransmissionPriority priority);

    // The frame as written to that link: "highPath" only when the link is
    // fast, and a self-test frame's path and step count advanced.
    ValueMap forLink(const ValueMap& frame, const ValueMap& body, const std::string& linkId) const;
    // The wire form of a frame now, or none when it may not or need not be
    // written any more. ArgumentError "Frame too large" above the wire limit.
    std::optional<Bytes> wireFrame(const MeshFrame& frame, const ValueMap& body) const;
    // The per-link filter of flooding.
    std::optional<Bytes> wireForLink(const MeshFrame& frame, const ValueMap& body, const std::string& linkId) const;
    bool floorLinkAllowed(const ValueMap& frame, const ValueMap& body, const std::string& linkId,
                          bool incoming = false) const;
    bool freshFastLink(const std::string& linkId) const;
    // Whether a public post may travel over the link: within its reach, and
    // beyond it only a reach-1 voice post over a fast link (outgoing: one
    // whose neighbour announced fast voice lately).
    bool publicLinkAllowed(const ValueMap& frame, const ValueMap& body, const std::string& linkId,
                           bool incoming = false) const;

    // The notice board's say over notice frames: until when a notice frame
    // may still be written (none: not at all), and whether a link is ready
    // for the notice board. Without them no notice is written.
    using NoticeDeadline = std::function<std::optional<ProtocolTime>(const ValueMap& frame, const ValueMap& body)>;
    using NoticeLinkReady = std::function<bool(const std::string&)>;
    void setNoticeBoard(NoticeDeadline deadline, NoticeLinkReady ready) {
        m_noticeDeadline = std::move(deadline);
        m_noticeLinkReady = std::move(ready);
    }

    // Whether a presence on the link, signed by another alias than the
    // link's peer, is the same neighbour under its next alias: an alias
    // rotates while the link under it stays up. Only the owner of the link
    // can tell (a direct session by the contact it is with, a Bluetooth link
    // by the contact behind the alias its hello named), so every owner
    // answers for the links it attached and refuses any other; without an
    // answer the peer stays.
    using PeerRenewal = std::function<bool(const std::string& linkId, const PeerProfile& announced)>;
    // Tells the owner that vouched that the link now names `next`.
    using PeerRenewed =
        std::function<void(const std::string& linkId, const std::string& previous, const std::string& next)>;
    // Registers the owner's renewal, replacing its earlier one; an empty
    // renewal takes the owner out.
    void setPeerRenewal(const std::string& owner, PeerRenewal renewal, PeerRenewed renewed = {});
    // A presence of `announced` heard on the link with no hops: when the
    // link has a peer, the presence is signed by another alias and an owner
    // vouches for it, the link's peer becomes that alias. The previous peer
    // when it was replaced.
    std::optional<std::string> renewPeer(const std::string& linkId, const PeerProfile& announced);

    // What the neighbour on each link announced.
    std::set<std::string>& greetedLinks() { return m_greetedLinks; }
    std::set<std::string>& packedInventoryLinks() { return m_packedInventoryLinks; }
    std::map<std::string, MeshNoticeLink>& noticeLinks() { return m_noticeLinks; }
    std::map<std::string, std::set<std::string>>& areaVoicePeers() { return m_areaVoicePeers; }
    std::map<std::string, ProtocolTime>& fastVoiceLinks() { return m_fastVoiceLinks; }
    const std::map<std::string, std::set<std::string>>& areaVoicePeers() const { return m_areaVoicePeers; }

private:
    struct Link {
        std::uint64_t generation = 0;
        MeshLinkWriters writers;
        MeshLinkOptions options;
        std::shared_ptr<const std::uint64_t> attachment;
    };
    using WriteKey = std::tuple<std::string, std::uint64_t, MeshFrameKey>;

    QCoro::Task<void> runWrite(WriteKey key, Bytes bytes, MeshCurrency current, TransmissionPriority priority,
                               SharedResult<void> result);
    void forgetAnnouncements(const std::string& linkId);

    MeshRouterContext& m_context;
    TaskOwner& m_tasks;
    RemoveLink m_removeLink;
    FrameExpiry m_frameExpiry;
    std::uint64_t m_nextGeneration = 1;
    std::map<std::string, Link, std::less<>> m_links;
    std::map<WriteKey, SharedResult<void>> m_writes;
    std::map<std::string, SharedResult<void>> m_writeEnded;
    std::set<std::string> m_greetedLinks;
    std::set<std::string> m_packedInventoryLinks;
    std::map<std::string, MeshNoticeLink> m_noticeLinks;
    std::map<std::string, std::set<std::string>> m_areaVoicePeers;
    std::map<std::string, ProtocolTime> m_fastVoiceLinks;
    NoticeDeadline m_noticeDeadline;
    NoticeLinkReady m_noticeLinkReady;
    struct PeerRenewalOwner {
        PeerRenewal renewal;
        PeerRenewed renewed;
    };
    std::map<std::string, PeerRenewalOwner> m_peerRenewals;
};

}  // namespace ulvox

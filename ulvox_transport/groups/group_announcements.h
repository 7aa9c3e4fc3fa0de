// PrivateGroupAnnouncements: the one announcement a gathering group pins
// (where and when it meets). The owner's device is the authority: it
// installs announcements and withdrawals under a revision that grows by one
// with each; an organizer who is not the owner sends its signed
// announcement, or its withdrawal, to the owner as a sealed proposal. The
// owner's state reaches the members as a signed announcement grant, inside
// the gathering grant of an admission or through the transport's sync, and
// a member takes a grant only when its revision is newer than its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/group_routes.h"

namespace ulvox {

class GroupEngineCore;
class MeshIdentity;

// The owner's signed announcement state: the canonical CBOR pair [content
// bytes, signature] over "ulvox/group/gathering-announcement/grant/v1:" and
// the content [1, group, revision, remaining ms, wire bytes or withdrawn
// reference].
struct AnnouncementGrant {
    static constexpr std::string_view kLabel = "ulvox/group/gathering-announcement/grant/v1:";

    std::string group;
    std::int64_t revision = 0;
    std::int64_t remainingMs = 0;
    std::variant<Bytes, std::string> payload;

    Bytes sign(const MeshIdentity& identity) const;
    // Checks the pair, the owner's signature and the content's form:
    // FormatError "Invalid gathering announcement grant" or "Invalid
    // gathering announcement owner".
    static AnnouncementGrant open(ByteView bytes, const PeerProfile& owner, std::string_view groupId);
};

// A proposal's text: an announcement's wire bytes in standard Base64, or
// "withdraw:" and a reference. FormatError "Invalid gathering announcement
// proposal" for text that is neither (the announcement's own errors pass).
std::variant<GatheringAnnouncement, std::string> readAnnouncementProposal(std::string_view text);

struct OpenedAnnouncementGrant {
    std::int64_t admitted = 0;
    std::int64_t expires = 0;
    std::int64_t revision = 0;
    // The announcement, or the withdrawn reference.
    std::variant<GatheringAnnouncement, std::string> value;
};

struct GatheringAnnouncementDisplay {
    GatheringAnnouncement announcement;
    ProtocolTime expires;
};

class PrivateGroupAnnouncements {
public:
    using Check = std::function<bool()>;

    PrivateGroupAnnouncements(GroupEngineCore& core, GroupRoutes& routes) : m_core(core), m_routes(routes) {}

    // The group screens.
    QCoro::Task<GatheringAnnouncement> publishGatheringAnnouncement(std::string groupId, std::string text,
                                                                    Check current,
                                                                    std::chrono::milliseconds lifetime,
                                                                    std::optional<std::string> replaces);
    QCoro::Task<void> withdrawGatheringAnnouncement(std::string groupId, std::string reference, Check current);
    bool mayWithdrawGatheringAnnouncement(const std::string& groupId, const std::string& reference) const;
    std::optional<GatheringAnnouncementDisplay> gatheringAnnouncementDisplay(const std::string& groupId) const;
    std::optional<GatheringAnnouncement> gatheringAnnouncementFor(const std::string& groupId) const;
    bool gatheringAnnouncementPending(const std::string& groupId) const;
    QCoro::Task<void> markGatheringAnnouncementRead(std::string groupId, std::string reference, Check current);

    // The transport's gathering code.
    std::optional<std::int64_t> ownedGatheringAnnouncementRevision(const std::string& groupId) const;
    QCoro::Task<std::optional<GatheringAdmission>> gatheringAnnouncementCarrier(std::string groupId,
                                                                                std::int64_t revision,
                                                                                Check current);
    QCoro::Task<void> receiveGatheringAnnouncement(std::string groupId, PeerProfile sender, Bytes bytes,
                                                   Check current, std::optional<GatheringLifetimeSample> sample);

    // The rest of the engine.
    // Inside the change of a received packet, on the record being edited.
    void receiveAnnouncementProposal(PrivateGroup& group, const PeerProfile& sender, const ValueMap& body,
                                     const Check& current);
    QCoro::Task<std::optional<Bytes>> prepareAnnouncementGrant(GroupRecord group, std::int64_t timeMs);
    QCoro::Task<std::optional<OpenedAnnouncementGrant>> openAnnouncementGrant(const PrivateGroup& group, Bytes bytes,
                                                                              std::optional<GatheringLifetimeSample>
                                                                                  sample);
    QCoro::Task<void> admitAnnouncementCopy(PrivateGroup& group, OpenedAnnouncementGrant opened,
                                            PeerProfile localProfile);
    // Shown now and its author still an organizer of the group.
    std::optional<GatheringAnnouncement> activeGatheringAnnouncement(const PrivateGroup& group) const;

private:
    void publish(PrivateGroup& group, const GatheringAnnouncement& announcement);
    void install(PrivateGroup& group, const GatheringAnnouncement& announcement, std::int64_t admitted,
                 std::int64_t expires, std::int64_t revision);
    void withdraw(PrivateGroup& group, const std::string& reference);
    void installWithdrawal(PrivateGroup& group, const std::string& reference, std::int64_t admitted,
                           std::int64_t expires, std::int64_t revision);
    void enqueueProposal(PrivateGroup& group, const std::string& text);
    void deliveredReceipt(PrivateGroup& group, const GatheringAnnouncement& announcement);

    GroupEngineCore& m_core;
    GroupRoutes& m_routes;
};

// "ulvox/group/gathering/announcement-proposal/v1:<group>:<epoch>:<owner>:<id>".
std::string announcementProposalContext(const PrivateGroup& group, std::string_view proposalId);

}  // namespace ulvox

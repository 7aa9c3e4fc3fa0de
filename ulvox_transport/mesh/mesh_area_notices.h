// MeshAreaNotices: the mesh router's side of the notice board. It publishes
// and withdraws own notices, spreads kept notices and withdrawals over the
// links whose neighbour announced the notice board for the same notice
// policy, and keeps those neighbours in step with a rotating inventory, one a
// minute per link, 24 identifiers at a time (of which at most 8 flags on
// notices), a new cycle starting only once everything was offered.
//
// The notice epoch is the owner's notice-policy revision, read through the
// router's callback and never kept beyond one operation: every step captures
// it when it starts and gives up once it changed, and none stops all notice
// traffic. A link's MeshNoticeLink state object is its generation: checks
// compare against the one captured at the start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/mesh/area_notice_journal.h"
#include "ulvox_transport/mesh/mesh_frame.h"

namespace ulvox {

class GuardedMeshStore;
class MeshAdmissions;
class MeshFlooding;
class MeshFrameTables;
class MeshIdentity;
class MeshLinks;
class MeshPublicArea;
class MeshRouterContext;
class MeshRoutes;
class TaskOwner;
struct MeshNoticeLinkState;

// What the notice board needs of the area flags: the retained flags that
// target notices. Without it no flag is offered or asked for.
struct MeshNoticeFlagSource {
    struct Flag {
        std::string id;
        std::string notice;
        ValueMap frame;
        ProtocolTime deadline;
    };
    // Retained live flags whose target is a notice.
    std::function<std::vector<Flag>()> noticeFlags;
    // Whether a flag of that id is retained.
    std::function<bool(const std::string&)> retained;
};

// One received notice or withdrawal, as the ingress admitted it.
struct MeshNoticeArrival {
    std::string linkId;
    ValueMap forwarded;
    AreaNoticeEnvelope envelope;
    PeerProfile profile;
    std::int64_t hops = 0;
    ProtocolTime expiry;
    // The notice currency check of the ingress.
    std::function<bool()> current;
};

class MeshAreaNotices {
public:
    static constexpr std::size_t kInventoryIds = 24;
    static constexpr std::size_t kInventoryFlags = 8;
    static constexpr std::size_t kLinkRate = 24;
    static constexpr std::size_t kControlRate = 8;
    static constexpr std::size_t kLocalRate = 4;
    static constexpr std::int64_t kMaximumHops = 6;
    static constexpr std::chrono::seconds kInventoryInterval{60};

    static constexpr const char* kPublicationUnavailable = "Notice publication unavailable";
    static constexpr const char* kPublicationRetired = "Notice publication retired";
    static constexpr const char* kPublicationRefused = "Notice publication refused";
    static constexpr const char* kWithdrawalUnavailable = "Original notice withdrawal unavailable";
    static constexpr const char* kWithdrawalRefused = "Notice withdrawal refused";

    using Admission = std::function<bool()>;

    struct Parts {
        MeshRouterContext& context;
        TaskOwner& tasks;
        MeshLinks& links;
        MeshRoutes& routes;
        MeshAdmissions& admissions;
        MeshFrameTables& frames;
        MeshFlooding& flooding;
        MeshPublicArea& publicArea;
        std::shared_ptr<GuardedMeshStore> store;
        // The router's change stream.
        std::function<void()> changed;
    };

    explicit MeshAreaNotices(Parts parts);
    ~MeshAreaNotices();
    MeshAreaNotices(const MeshAreaNotices&) = delete;
    MeshAreaNotices& operator=(const MeshAreaNotices&) = delete;

    // StateError with the messages above.
    QCoro::Task<AreaNotice> publishNotice(AreaNoticeContent content, Admission admission);
    QCoro::Task<void> withdrawNotice(std::string id, Admission admission);
    std::vector<AreaNotice> areaNotices() const { return m_board->notices(); }
    std::set<std::string> activeNoticeLinkIds() const;
    std::optional<std::int64_t> noticeEpoch() const;
    AreaNoticeJournal& board() { return *m_board; }
    const AreaNoticeJournal& board() const { return *m_board; }
    bool noticeLinkReady(const std::string& linkId) const;
    void setFlagSource(MeshNoticeFlagSource source) { m_flags = std::move(source); }

    QCoro::Task<void> disseminateNotice(AreaNoticeJournal::Record record, std::optional<std::string> except = {});
    QCoro::Task<void> sendNoticeInventory(std::string linkId);
    // FormatError for a malformed packed list; everything else failing its
    // checks is ignored.
    QCoro::Task<void> receiveNoticeControl(std::string linkId, ValueMap body, std::string sender, std::int64_t hops);
    QCoro::Task<void> requestKnownNoticeFlags(std::string linkId);
    QCoro::Task<void> receiveNotice(MeshNoticeArrival arrival);

    // Until when a notice frame may be written: the board's deadline of the
    // record it offers under that id, when it is that very frame.
    std::optional<ProtocolTime> writableUntil(const ValueMap& frame, const ValueMap& body) const;

    // Start, tick and dispose.
    QCoro::Task<void> restore();
    QCoro::Task<void> prune();
    QCoro::Task<void> sendInventories();
    QCoro::Task<void> close();

private:
    bool clearing() const;
    bool flagRetained(const std::string& id) const;
    std::vector<MeshNoticeFlagSource::Flag> noticeFlags() const;
    std::shared_ptr<MeshNoticeLinkState> linkState(const std::string& linkId) const;
    std::function<bool()> sameLink(const std::string& linkId, std::shared_ptr<MeshNoticeLinkState> state) const;
    void startDissemination(AreaNoticeJournal::Record record);
    ValueMap publicAuthor(const MeshIdentity& identity) const;

    Parts m;
    std::unique_ptr<AreaNoticeJournal> m_board;
    MeshNoticeFlagSource m_flags;
};

}  // namespace ulvox

// MeshPresence: how this device announces itself and how aliases leave.
//
// Every announcement floods a signed "presence" frame with the device's
// public profile and addresses; receivers learn the sender and its routes.
// When the device gives an alias up it floods a signed "leave" for it;
// receivers forget that alias and ignore its presence for a day. Leave frames
// are remembered (at most 256, while they live) and written to every link
// added or greeted, and own ones are repeated with every announcement.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

class MeshFlooding;
class MeshFrameTables;
class MeshIdentity;
class MeshLinks;
class MeshRouterContext;
class MeshRoutes;

class MeshPresence {
public:
    static constexpr std::int64_t kLifetimeMs = 90000;
    static constexpr std::size_t kAddressLimit = 8;
    static constexpr std::size_t kDepartureLimit = 8192;
    static constexpr std::size_t kDepartureFrameLimit = 256;
    static constexpr std::chrono::hours kDepartureTime{24};
    static constexpr std::chrono::seconds kMinimumInterval{30};
    static constexpr std::chrono::seconds kMaximumInterval{60};
    static constexpr const char* kOutsideBudget = "Outside presence budget";

    using Changed = std::function<void()>;
    using RemoveLink = std::function<void(const std::string&)>;

    MeshPresence(MeshRouterContext& context, MeshLinks& links, MeshRoutes& routes, MeshFrameTables& frames,
                 MeshFlooding& flooding, Changed changed, RemoveLink removeLink);

    // Repeats the own leave frames that still live, then floods a new presence.
    QCoro::Task<void> announce();
    QCoro::Task<void> retireAlias(std::shared_ptr<const MeshIdentity> alias);
    bool isDeparted(const std::string& peer) const;
    // The known peers changed.
    void notifyChanged() const {
        if (m_changed) m_changed();
    }
    void rememberDeparture(const std::string& peer, const ValueMap& frame);
    // Writes the remembered leave frames to one link; a failing link is removed and reported.
    QCoro::Task<void> sendDepartures(std::string linkId);

    // ArgumentError "Outside presence budget" outside 30 to 60 seconds.
    void setAnnouncementInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds announcementInterval() const { return m_interval; }
    std::optional<ProtocolTime> lastAnnouncement() const { return m_lastAnnouncement; }
    bool announcementDue(ProtocolTime now) const;

    // Tick: expired departures and leave frames go.
    void prune(ProtocolTime now);

    const MeshOrderedMap<std::string, ProtocolTime>& departures() const { return m_departures; }
    const MeshOrderedMap<std::string, ValueMap>& departureFrames() const { return m_departureFrames; }
    // The presence body as announced now.
    ValueMap presenceBody() const;

private:
    MeshRouterContext& m_context;
    MeshLinks& m_links;
    MeshRoutes& m_routes;
    MeshFrameTables& m_frames;
    MeshFlooding& m_flooding;
    Changed m_changed;
    RemoveLink m_removeLink;
    std::chrono::milliseconds m_interval{kMinimumInterval};
    std::optional<ProtocolTime> m_lastAnnouncement;
    MeshOrderedMap<std::string, ProtocolTime> m_departures;
    MeshOrderedMap<std::string, ValueMap> m_departureFrames;
    // The frame key of each remembered leave frame; none when unreadable.
    std::map<std::string, std::optional<MeshFrameKey>, std::less<>> m_departureKeys;
};

}  // namespace ulvox

// MeshAreaVoice: the mesh router's side of public voice clips. A clip is
// announced by an area post; its audio moves between neighbours on request,
// block by block, as area voice controls, over one of two paths:
//
// - direct area-voice links: links over which a neighbour's own presence
//   announced area voice lately; controls go as sealed direct frames;
// - fast voice routes: high-bandwidth links over which a peer's presence
//   came on an all-high-bandwidth path, toward a peer that announced fast
//   area voice; controls go as sealed "areaVoiceData" frames written to one
//   link and forwarded hop by hop along the fast route with the fewest hops,
//   never flooded, queued or retried.
//
// The AreaVoiceLink records handed out keep nothing but the attachment they
// were built on: their checks read the router's tables again, so a lapsed
// link, presence or capability retires every record built on it. Publishing
// a clip's announcement is idempotent under the clip's id.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/value.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/area/area_voice_descriptor.h"
#include "ulvox_transport/mesh/mesh_frame.h"

namespace ulvox {

class MeshDirect;
class MeshFrameTables;
class MeshLinks;
class MeshPublicArea;
class MeshRouterContext;
class MeshRoutes;
class TaskOwner;
struct MeshPeer;

class MeshAreaVoice;

// Every current link to every known peer, built as the caller iterates: the
// peers are a snapshot, their links are read when the cursor reaches them.
class MeshAreaVoiceLinks {
public:
    // None once every peer is done or the router is gone.
    std::optional<AreaVoiceLink> next();

private:
    friend class MeshAreaVoice;
    MeshAreaVoiceLinks(MeshAreaVoice* voice, std::weak_ptr<const MeshRouterContext> anchor,
                       std::vector<std::string> peers);

    MeshAreaVoice* m_voice = nullptr;
    std::weak_ptr<const MeshRouterContext> m_anchor;
    std::vector<std::string> m_peers;
    std::size_t m_nextPeer = 0;
    std::vector<AreaVoiceLink> m_ready;
    std::size_t m_nextReady = 0;
};

class MeshAreaVoice {
public:
    static constexpr std::chrono::seconds kFrameLifetime{20};
    static constexpr std::chrono::seconds kRouteWindow{90};
    static constexpr std::chrono::milliseconds kDefaultSendTimeout{5000};
    // The hops counted for a route whose hop count was never recorded.
    static constexpr std::int64_t kUnknownRouteHops = 7;

    static constexpr const char* kLinkRetired = "Public voice link retired";
    static constexpr const char* kDirectUnavailable = "Public voice direct link unavailable";
    static constexpr const char* kFastUnavailable = "Public fast route unavailable";
    static constexpr const char* kUnknownProvider = "Unknown public provider";
    static constexpr const char* kFastRetired = "Public fast route retired";
    static constexpr const char* kFastDispatchTimedOut = "Public fast dispatch timed out";
    static constexpr const char* kFastForwardingTimedOut = "Public fast forwarding timed out";
    static constexpr const char* kAdmissionRetired = "Public voice admission retired";
    static constexpr const char* kNoLongerRetained = "Public voice no longer retained";
    static constexpr const char* kOriginalUnavailable = "Public voice original unavailable";
    static constexpr const char* kDifferentContent = "Public voice identifier has different content";

    using RemoveLink = std::function<void(const std::string&)>;
    // (post id, frame text) -> stores the post's frame beside its clip.
    using PersistVoice = std::function<QCoro::Task<void>(std::string, std::string)>;

    struct Parts {
        MeshRouterContext& context;
        std::weak_ptr<const MeshRouterContext> anchor;
        TaskOwner& tasks;
        MeshLinks& links;
        MeshRoutes& routes;
        MeshDirect& direct;
        MeshFrameTables& frames;
        // Null while the router has no public stores.
        MeshPublicArea* publicArea;
        RemoveLink removeLink;
    };

    explicit MeshAreaVoice(Parts parts);
    MeshAreaVoice(const MeshAreaVoice&) = delete;
    MeshAreaVoice& operator=(const MeshAreaVoice&) = delete;

    // The peer's direct links whose neighbour announced area voice for it,
    // in the order of the direct links.
    std::vector<std::string> areaVoiceLinkIds(const std::string& peer) const;
    // The peer's fast voice routes, in the order they were learned.
    std::vector<std::string> voiceFastRoutes(const std::string& peer) const;

    // The link back to the sender of a received control: its fast route while
    // that holds, else its direct link; none otherwise.
    std::optional<AreaVoiceLink> areaVoiceIngress(const MeshPeer& sender);
    // Empty when the router is disposed or area voice is off.
    MeshAreaVoiceLinks areaVoiceLinks();

    // Over one direct area-voice link: StateError "Public voice direct link
    // unavailable" when it is none (or the control lapsed); the direct
    // send's errors pass on.
    QCoro::Task<void> sendAreaVoice(std::string peer, AreaVoiceControl control, std::string linkId);
    // Ingress hands over an "areaVoiceData" frame for someone else, its hops
    // already raised: written to the addressee's fast route with the fewest
    // hops other than where it came from, or dropped. Never fails.
    QCoro::Task<void> forwardFastVoice(ValueMap copy, MeshFrameKey key, Value addressee, std::string ingressLink);
    // Announces a clip once under its id: a second call with the same text
    // and descriptor gives the kept post again (and floods it again).
    QCoro::Task<AreaPost> publishVoiceOnce(std::string id, std::string text, std::function<bool()> admitted,
                                           PersistVoice persistVoice, AreaVoiceDescriptor voice);

    AreaVoiceLink directLink(const std::string& peer, const std::string& linkId);
    AreaVoiceLink fastLink(const std::string& peer, const std::string& linkId);

private:
    bool enabled() const;
    bool live() const;
    // The record without its send: current while the link stays among the
    // peer's fast routes (`fast`) or direct area-voice links.
    AreaVoiceLink linkOver(const std::string& peer, const std::string& linkId, bool fast);
    QCoro::Task<void> sendFastVoice(std::string peer, std::string linkId, std::uint64_t generation,
                                    AreaVoiceControl control);
    QCoro::Task<AreaPost> publishVoiceStep(std::string id, std::string text, std::function<bool()> admitted,
                                           PersistVoice persistVoice, AreaVoiceDescriptor voice);
    QCoro::Task<AreaPost> resume(ValueMap frame, std::string id, std::string text, std::function<bool()> admitted,
                                 AreaVoiceDescriptor voice);
    std::chrono::milliseconds sendTimeout(const std::string& linkId) const;

    Parts m;
};

}  // namespace ulvox

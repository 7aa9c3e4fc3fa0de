// What the live video surface uses of the transport and the platform: the
// live-video contacts and offers, hosting and watching a group or public
// live video on the LAN, the names it shows, blocking a public viewer, and
// the WebRTC adapter and video renderer of the calls. The composition root
// binds it over the transport service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvoxen_app/live_video/transport_group_live_video.h"
#include "ulvoxen_app/live_video/transport_private_live_video.h"
#include "ulvoxen_app/live_video/transport_public_live_video.h"

namespace ulvox {

class LanLiveVideoHost;
class LanLiveVideoPeer;
class LocalAudioSdk;
class LocalVideoRenderer;

class LiveVideoSurfaceTransport {
public:
    using Check = std::function<bool()>;
    using ViewerFilter = std::function<bool(const std::string& viewerId)>;

    virtual ~LiveVideoSurfaceTransport();

    virtual std::optional<transport::LiveVideoContact> privateLiveVideo(const std::string& contactId) = 0;
    virtual std::optional<transport::PrivateLiveVideoOffer> privateLiveVideoOffer(const std::string& contactId) = 0;

    virtual QCoro::Task<std::shared_ptr<transport::GroupLiveVideoHost>> openGroupLiveVideo(
        std::string groupId, std::string sessionId, ViewerFilter exclusion, Check current) = 0;
    virtual transport::GroupLiveVideoViewer watchGroupLiveVideo(const transport::GroupLiveVideoOffer& offer,
                                                                Check current) = 0;
    // The member's name in the group's roster, if any.
    virtual std::optional<std::string> groupMemberName(const std::string& groupId, const std::string& memberId) = 0;

    virtual QCoro::Task<std::shared_ptr<LanLiveVideoHost>> openPublicLiveVideo(
        std::string sessionId, std::function<void(const std::shared_ptr<LanLiveVideoHost>&)> onHost,
        ViewerFilter exclusion, Check current) = 0;
    virtual std::shared_ptr<LanLiveVideoPeer> watchPublicLiveVideo(const transport::NearbyLiveVideo& video,
                                                                   Check current) = 0;
    virtual QCoro::Task<void> stopPublicLiveVideo(std::shared_ptr<LanLiveVideoHost> host) = 0;
    virtual std::optional<std::string> publicLiveVideoWatcherName(const std::string& alias) = 0;
    virtual QCoro::Task<void> blockAreaAuthor(std::string id) = 0;

    virtual std::shared_ptr<LocalAudioSdk> liveMedia() = 0;
    // None where the platform has no video display.
    virtual std::unique_ptr<LocalVideoRenderer> videoRenderer() = 0;
};

}  // namespace ulvox

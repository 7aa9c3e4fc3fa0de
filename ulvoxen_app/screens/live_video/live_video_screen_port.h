// What the live video screen reads of the transport and the platform for
// its audience, and the surface it runs its sessions on. The composition
// registers one over the transport service; the page tests script one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QImage>

#include "ulvoxen_app/live_video/transport_group_live_video.h"
#include "ulvoxen_app/live_video/transport_private_live_video.h"
#include "ulvoxen_app/live_video/transport_public_live_video.h"

namespace ulvox {

class LiveVideoSurface;
class LocalVideoRenderer;

class LiveVideoScreenPort {
public:
    using Check = std::function<bool()>;

    virtual ~LiveVideoScreenPort() = default;

    // A new surface for one screen; none without a transport or an audio
    // recording service.
    virtual std::shared_ptr<LiveVideoSurface> makeSurface() = 0;

    // Local live media is allowed with the contact over a current session.
    virtual bool liveVideoContact(const std::string& contactId) = 0;
    virtual std::optional<transport::PrivateLiveVideoOffer> privateOffer(const std::string& contactId) = 0;

    virtual bool canOpenGroupLiveVideo(const std::string& groupId) = 0;
    virtual std::vector<transport::GroupLiveVideoOffer> groupOffers(const std::string& groupId) = 0;

    virtual bool publicLiveVideoAllowed() = 0;
    virtual bool canPublishPublicLiveVideo() = 0;
    virtual QCoro::Task<std::vector<transport::NearbyLiveVideo>> nearbyLiveVideos(Check current) = 0;
    virtual QCoro::Task<void> blockAreaAuthor(std::string id) = 0;
    // Opens the community report for a public live video and waits until
    // it closes.
    virtual QCoro::Task<void> report(transport::NearbyLiveVideo video) = 0;

    // Calls `changed` whenever an offer, an observation or a permission the
    // screen shows may have changed, while the handle lives.
    virtual std::shared_ptr<void> watch(std::function<void()> changed) = 0;
    // The renderer's latest picture; a null image before the first frame.
    virtual QImage frameOf(const LocalVideoRenderer& renderer) = 0;
};

// The width over height of a picture turned by `rotation` degrees, kept
// between 0.5 and 2 (1 when a size is 0): the screen's box for the video.
double liveVideoAspectRatio(int width, int height, int rotation);

}  // namespace ulvox

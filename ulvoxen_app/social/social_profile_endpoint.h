// The one endpoint the social-profile runtime attaches to the transport
// service: whether the local profile may be published, what each audience
// may see on each surface, the public announcement, whether public photos
// are on, and the two sides of the profile pull and the photo network it
// carries. The transport service hands every received control to `receive`
// with the link it came on.
//
// Closing is single: it marks the endpoint closed at once (links made on it
// stop being current, preparations are refused) and completes when the
// running preparations, both pull sides and the photo network have closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social_profile_wire.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_requests.h"

namespace ulvox {

class TimerFactory;

class SocialProfileEndpoint : public std::enable_shared_from_this<SocialProfileEndpoint> {
public:
    using SourceLookup = std::function<std::optional<SocialProfileSource>(ProfileAudience, ProfileSurface)>;
    using Preparation = std::function<QCoro::Task<std::optional<SocialProfileLink>>()>;

    struct Hooks {
        // True while the profile runtime is current and may publish.
        std::function<bool()> enabled;
        SourceLookup source;
        std::shared_ptr<ProfilePhotoNetwork> photos;
        // The chosen public photo's scope, compared by identity; none
        // without a public photo.
        std::function<std::shared_ptr<const void>()> publicPhotoScope;
        // Whether age and login permit public photos.
        std::function<bool()> viewerPermitted;
        ProtocolClockFunction now;
        std::shared_ptr<TimerFactory> timers;
    };

    static std::shared_ptr<SocialProfileEndpoint> create(Hooks hooks);

    bool closed() const { return m_closed; }
    // False once closed, else `enabled`.
    bool active() const;
    // The announcement for a stranger, when the source gives one.
    std::optional<SocialProfileAnnouncement> announcement() const;
    bool publicPhotosEnabled() const;
    // The current public photo scope, or none (also when the hook fails).
    std::shared_ptr<const void> publicPhotoScope() const;
    // Replies go to the requests, queries to the responder; ignored unless
    // active.
    void receive(const SocialProfileLink& link, const ReceivedSocialProfileControl& control, ProfileAudience audience);
    // Runs the work while counting it for close; StateError "Profile
    // endpoint retired" when closed or not enabled.
    QCoro::Task<std::optional<SocialProfileLink>> runPreparation(Preparation work);
    QCoro::Task<void> close();

    const std::shared_ptr<SocialProfileRequests>& requests() const { return m_requests; }
    const std::shared_ptr<SocialProfileResponder>& responder() const { return m_responder; }
    const std::shared_ptr<ProfilePhotoNetwork>& photos() const { return m_photos; }

    explicit SocialProfileEndpoint(Hooks hooks);

private:
    static QCoro::Task<void> closeAll(std::shared_ptr<SocialProfileEndpoint> self,
                                      std::vector<SharedResult<void>> preparations);

    std::function<bool()> m_enabled;
    SourceLookup m_source;
    std::shared_ptr<ProfilePhotoNetwork> m_photos;
    std::function<std::shared_ptr<const void>()> m_publicPhotoScope;
    std::function<bool()> m_viewerPermitted;
    std::shared_ptr<SocialProfileRequests> m_requests;
    std::shared_ptr<SocialProfileResponder> m_responder;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
    std::map<std::uint64_t, SharedResult<void>> m_preparations;
    std::uint64_t m_nextPreparation = 1;
};

}  // namespace ulvox

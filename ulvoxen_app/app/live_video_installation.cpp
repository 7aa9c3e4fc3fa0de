#include "ulvoxen_app/app/live_video_installation.h"

#include <utility>
#include <vector>

#include <QImage>
#include <QProperty>
#include <QUrl>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/platform/webrtc/webrtc_video_renderer.h"
#include "ulvoxen_app/screens/area/content_report_screen.h"
#include "ulvoxen_app/screens/live_video/live_video_picture.h"
#include "ulvoxen_app/screens/live_video/live_video_screen_port.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/live_video/group_live_video_transport_binding.h"
#include "ulvoxen_app/live_video/live_video_feature.h"
#include "ulvoxen_app/live_video/live_video_surface.h"
#include "ulvoxen_app/live_video/private_live_video_transport_binding.h"
#include "ulvoxen_app/live_video/public_live_video_transport_binding.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/media/live/local_monitor_video_output.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// The group live video the transport's feature registration holds.
transport::TransportGroupLiveVideo& groupLiveVideo(const transport::TransportService& service) {
    auto* video = transport::groupLiveVideoOf(service);
    if (video == nullptr) throw StateError(transport::kGroupLiveVideoUnavailable);
    return *video;
}

// The public live video the transport's feature registration holds.
transport::TransportPublicLiveVideo& publicLiveVideo(const transport::TransportService& service) {
    auto* video = transport::publicLiveVideoOf(service);
    if (video == nullptr) throw StateError(transport::kPublicLiveVideoUnavailable);
    return *video;
}

// The private live video the transport's feature registration holds.
transport::TransportPrivateLiveVideo* registeredPrivateLiveVideo(
    const std::shared_ptr<transport::TransportService>& service) {
    return service ? transport::privateLiveVideoOf(*service) : nullptr;
}

class TransportLiveVideoSurface final : public LiveVideoSurfaceTransport {
public:
    TransportLiveVideoSurface(std::weak_ptr<transport::TransportService> service, std::shared_ptr<LocalAudioSdk> sdk,
                              std::function<std::unique_ptr<LocalVideoRenderer>()> renderers)
        : m_service(std::move(service)), m_sdk(std::move(sdk)), m_renderers(std::move(renderers)) {}

    std::optional<transport::LiveVideoContact> privateLiveVideo(const std::string& contactId) override {
        auto* video = registeredPrivateLiveVideo(m_service.lock());
        return video != nullptr ? video->privateLiveVideo(contactId) : std::nullopt;
    }
    std::optional<transport::PrivateLiveVideoOffer> privateLiveVideoOffer(const std::string& contactId) override {
        auto* video = registeredPrivateLiveVideo(m_service.lock());
        return video != nullptr ? video->privateLiveVideoOffer(contactId) : std::nullopt;
    }
    QCoro::Task<std::shared_ptr<transport::GroupLiveVideoHost>> openGroupLiveVideo(std::string groupId,
                                                                                   std::string sessionId,
                                                                                   ViewerFilter exclusion,
                                                                                   Check current) override {
        const auto s = service();
        co_return co_await groupLiveVideo(*s).openGroupLiveVideo(std::move(groupId), std::move(sessionId),
                                                                 std::move(exclusion), std::move(current));
    }
    transport::GroupLiveVideoViewer watchGroupLiveVideo(const transport::GroupLiveVideoOffer& offer,
                                                        Check current) override {
        return groupLiveVideo(*service()).watchGroupLiveVideo(offer, std::move(current));
    }
    std::optional<std::string> groupMemberName(const std::string& groupId, const std::string& memberId) override {
        const auto s = m_service.lock();
        if (!s || !s->groupState().hasEngine()) return std::nullopt;
        const auto engine = s->groupState().sharedEngine();
        const GroupRecord* record = engine ? engine->committedGroups().find(groupId) : nullptr;
        if (record == nullptr || !*record) return std::nullopt;
        const PeerProfile* member = (*record)->member(memberId);
        return member ? std::optional<std::string>(member->name) : std::nullopt;
    }
    QCoro::Task<std::shared_ptr<LanLiveVideoHost>> openPublicLiveVideo(
        std::string sessionId, std::function<void(const std::shared_ptr<LanLiveVideoHost>&)> onHost,
        ViewerFilter exclusion, Check current) override {
        const auto s = service();
        co_return co_await publicLiveVideo(*s).openPublicLiveVideo(std::move(sessionId), std::move(onHost),
                                                                   std::move(exclusion), std::move(current));
    }
    std::shared_ptr<LanLiveVideoPeer> watchPublicLiveVideo(const transport::NearbyLiveVideo& video,
                                                           Check current) override {
        return publicLiveVideo(*service()).watchPublicLiveVideo(video, std::move(current));
    }
    QCoro::Task<void> stopPublicLiveVideo(std::shared_ptr<LanLiveVideoHost> host) override {
        const auto s = m_service.lock();
        auto* video = s ? transport::publicLiveVideoOf(*s) : nullptr;
        if (video == nullptr) co_return;
        co_await video->stopPublicLiveVideo(std::move(host));
    }
    std::optional<std::string> publicLiveVideoWatcherName(const std::string& alias) override {
        const auto s = m_service.lock();
        const auto* video = s ? transport::publicLiveVideoOf(*s) : nullptr;
        return video != nullptr ? video->publicLiveVideoWatcherName(alias) : std::nullopt;
    }
    QCoro::Task<void> blockAreaAuthor(std::string id) override {
        const auto s = service();
        co_await transport::publicAreaIn(*s).blockAreaAuthor(std::move(id));
    }
    std::shared_ptr<LocalAudioSdk> liveMedia() override {
        if (!m_sdk) throw UnsupportedError("Local live media unavailable");
        return m_sdk;
    }
    std::unique_ptr<LocalVideoRenderer> videoRenderer() override { return m_renderers ? m_renderers() : nullptr; }

private:
    std::shared_ptr<transport::TransportService> service() const {
        auto s = m_service.lock();
        if (!s) throw MessageAdmissionCancelled();
        return s;
    }

    std::weak_ptr<transport::TransportService> m_service;
    std::shared_ptr<LocalAudioSdk> m_sdk;
    std::function<std::unique_ptr<LocalVideoRenderer>()> m_renderers;
};

}  // namespace

std::shared_ptr<LiveVideoSurfaceTransport> liveVideoSurfaceTransport(
    AppServices& services, std::function<std::unique_ptr<LocalVideoRenderer>()> renderers) {
    return std::make_shared<TransportLiveVideoSurface>(services.read<transport::TransportService>(),
                                                       services.read<LocalAudioSdk>(), std::move(renderers));
}

std::shared_ptr<LiveVideoSurface> makeLiveVideoSurface(AppServices& services, TimerFactory& timers,
                                                       std::function<std::unique_ptr<LocalVideoRenderer>()> renderers) {
    const auto recording = services.read<AudioRecordingService>();
    if (!recording || !services.read<transport::TransportService>()) return nullptr;
    return std::make_shared<LiveVideoSurface>(liveVideoSurfaceTransport(services, std::move(renderers)), *recording,
                                              timers);
}

namespace {

TimerFactory& screenTimers() {
    static SystemTimerFactory timers;
    return timers;
}

// The screen's port over the transport service; every read asks the
// service of the moment and finds nothing once it went.
class TransportLiveVideoScreen final : public LiveVideoScreenPort {
public:
    explicit TransportLiveVideoScreen(AppServices& services) : m_services(services) {}

    std::shared_ptr<LiveVideoSurface> makeSurface() override {
        return makeLiveVideoSurface(m_services, screenTimers(),
                                    [] { return std::make_unique<WebRtcVideoRenderer>(); });
    }
    bool liveVideoContact(const std::string& contactId) override {
        auto* video = registeredPrivateLiveVideo(service());
        return video != nullptr && video->privateLiveVideo(contactId).has_value();
    }
    std::optional<transport::PrivateLiveVideoOffer> privateOffer(const std::string& contactId) override {
        auto* video = registeredPrivateLiveVideo(service());
        return video != nullptr ? video->privateLiveVideoOffer(contactId) : std::nullopt;
    }
    bool canOpenGroupLiveVideo(const std::string& groupId) override {
        const auto s = service();
        const auto* video = s ? transport::groupLiveVideoOf(*s) : nullptr;
        return video != nullptr && video->canOpenGroupLiveVideo(groupId);
    }
    std::vector<transport::GroupLiveVideoOffer> groupOffers(const std::string& groupId) override {
        const auto s = service();
        const auto* video = s ? transport::groupLiveVideoOf(*s) : nullptr;
        return video != nullptr ? video->groupLiveVideoOffers(groupId) : std::vector<transport::GroupLiveVideoOffer>{};
    }
    bool publicLiveVideoAllowed() override {
        const auto s = service();
        const auto* video = s ? transport::publicLiveVideoOf(*s) : nullptr;
        return video != nullptr && video->publicLiveVideoAllowed();
    }
    bool canPublishPublicLiveVideo() override {
        const auto s = service();
        const auto* video = s ? transport::publicLiveVideoOf(*s) : nullptr;
        if (video == nullptr) return false;
        try {
            return video->canPublishPublicLiveVideo();
        } catch (const UnsupportedError&) {
            return false;
        }
    }
    QCoro::Task<std::vector<transport::NearbyLiveVideo>> nearbyLiveVideos(Check current) override {
        const auto s = service();
        auto* video = s ? transport::publicLiveVideoOf(*s) : nullptr;
        if (video == nullptr) co_return std::vector<transport::NearbyLiveVideo>{};
        co_return co_await video->nearbyLiveVideos(std::move(current));
    }
    QCoro::Task<void> blockAreaAuthor(std::string id) override {
        const auto s = service();
        if (!s) throw MessageAdmissionCancelled();
        co_await transport::publicAreaIn(*s).blockAreaAuthor(std::move(id));
    }
    QCoro::Task<void> report(transport::NearbyLiveVideo video) override {
        const auto s = service();
        if (!s || !m_services.contains<AppUi>()) throw MessageAdmissionCancelled();
        const auto ui = m_services.read<AppUi>();
        const std::string authorId = transport::publicAreaIn(*s).areaAuthorId(video.publisherAlias);
        ReportedContent content;
        content.id = video.videoId;
        content.text = graphTexts(m_services).liveVideoTitle().toStdString();
        content.author.id = video.publisherAlias;
        content.author.name = video.name;
        // An author known only by the broadcaster's alias reports anonymously.
        const QVariantMap reported =
            reportedContentMap(content, "liveVideo", authorId, authorId == video.publisherAlias);
        co_await ui->showDialog(QUrl(QString::fromLatin1(kContentReportDialogUrl)),
                                {{QStringLiteral("content"), reported}});
    }
    std::shared_ptr<void> watch(std::function<void()> changed) override {
        const auto s = service();
        auto notifiers = std::make_shared<std::vector<QPropertyNotifier>>();
        if (!s) return notifiers;
        if (auto* video = transport::privateLiveVideoOf(*s)) {
            notifiers->push_back(video->bindableOfferRevision().addNotifier(changed));
        }
        if (auto* video = transport::groupLiveVideoOf(*s)) {
            notifiers->push_back(video->bindableOfferRevision().addNotifier(changed));
        }
        if (auto* video = transport::publicLiveVideoOf(*s)) {
            notifiers->push_back(video->bindableObservationRevision().addNotifier(changed));
        }
        return notifiers;
    }
    QImage frameOf(const LocalVideoRenderer& renderer) override {
        const auto* desktop = dynamic_cast<const WebRtcVideoRenderer*>(&renderer);
        if (!desktop || !desktop->latestFrame()) return {};
        return liveVideoPicture(*desktop->latestFrame());
    }

private:
    std::shared_ptr<transport::TransportService> service() const {
        return m_services.contains<transport::TransportService>() ? m_services.read<transport::TransportService>()
                                                                 : nullptr;
    }

    AppServices& m_services;
};

// The conversation's port over the service of the moment.
class TransportContactLiveVideo final : public ContactLiveVideoPort {
public:
    explicit TransportContactLiveVideo(std::weak_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    bool liveVideoAllowed(const std::string& contactId) const override {
        return ask([&](transport::TransportPrivateLiveVideo& video) {
            return video.privateLiveVideo(contactId).has_value();
        });
    }
    bool liveVideoOffered(const std::string& contactId) const override {
        return ask([&](transport::TransportPrivateLiveVideo& video) {
            return video.privateLiveVideoOffer(contactId).has_value();
        });
    }
    bool canRenewLiveVideo(const std::string& contactId) const override {
        return ask([&](transport::TransportPrivateLiveVideo& video) { return video.canRenewPrivateLiveVideo(contactId); });
    }
    QPropertyNotifier watchOffers(std::function<void()> changed) const override {
        auto* video = registeredPrivateLiveVideo(m_service.lock());
        return video != nullptr ? video->bindableOfferRevision().addNotifier(std::move(changed)) : QPropertyNotifier();
    }

private:
    // A question that a transport gone, without the feature or not yet
    // initialized answers false.
    template <typename Ask>
    bool ask(Ask question) const {
        auto* video = registeredPrivateLiveVideo(m_service.lock());
        if (video == nullptr) return false;
        try {
            return question(*video);
        } catch (const StateError&) {
            return false;
        }
    }

    std::weak_ptr<transport::TransportService> m_service;
};

}  // namespace

std::shared_ptr<ContactLiveVideoPort> bindContactLiveVideo(const std::shared_ptr<transport::TransportService>& service) {
    return std::make_shared<TransportContactLiveVideo>(service);
}

void registerLiveVideoScreen(AppServices& services) {
    services.registerService<LiveVideoScreenPort>(std::make_shared<TransportLiveVideoScreen>(services));
}

void registerLiveVideoFeature(AppServices& services) {
    const auto transport = services.read<transport::TransportService>();
    if (!transport) return;
    AppServices* registry = &services;
    transport::attachPrivateLiveVideo(*transport);
    transport::attachGroupLiveVideo(*transport);
    transport::attachPublicLiveVideo(*transport);
    // The surface stands in the registry only while a live video page is
    // open: without one there is nothing for suspend or close to end.
    transport->features().add(std::make_unique<LiveVideoFeature>([registry]() -> std::shared_ptr<LiveVideoSurface> {
        return registry->contains<LiveVideoSurface>() ? registry->read<LiveVideoSurface>() : nullptr;
    }));
}

}  // namespace ulvox

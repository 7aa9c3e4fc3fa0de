/*
 * Answers the public voice port by looking each service up in the graph at the moment of the call,
 * so the object itself keeps only references to the graph and the timers. Questions about the
 * area, the policy and the login fall back to false, empty or zero when their service is absent,
 * while listening, sending and the floor throw StateError. The two watch methods subscribe to what
 * exists at that moment and hand back one function that ends the subscription.
 */
#include "ulvoxen_app/app/public_voice_area_binding.h"

#include <utility>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/area_voice/area_voice_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/media/audio/talkie_audio_input_native.h"
#include "ulvoxen_app/media/audio/talkie_audio_output_native.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/talkie/public_talkie_room.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/talkie/talkie_floors_transport_binding.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

// Returns null for a service that is not registered, which is what the callers below test for. The
// shared pointer also keeps the service alive while the caller uses it.
template <typename T>
std::shared_ptr<T> voiceAreaService(AppServices& graph) {
    return graph.contains<T>() ? graph.read<T>() : nullptr;
}

class GraphPublicVoiceArea final : public PublicVoiceArea {
public:
    GraphPublicVoiceArea(AppServices& graph, TimerFactory& timers) : m_graph(graph), m_timers(timers) {}

    bool installed() override { return m_graph.contains<AreaVoiceService>(); }
    bool voiceAvailable() override {
        const auto voice = voiceAreaService<AreaVoiceService>(m_graph);
        return voice && voice->available();
    }
    bool areaVoicePermitted() override {
        const auto* area = publicArea();
        return area && area->areaVoicePermitted();
    }
    bool canPublishAreaVoice() override {
        const auto* area = publicArea();
        return area && area->canPublishAreaVoice();
    }
    bool mayUseAreaVoice(const AreaPost& post) override {
        const auto* area = publicArea();
        return area && area->mayUseAreaVoice(post);
    }
    bool isAreaFlagged(const AreaPost& post) override {
        const auto* area = publicArea();
        return area && area->isAreaFlagged(post);
    }
    std::vector<AreaPost> areaPosts() override {
        const auto* area = publicArea();
        return area ? area->areaPosts() : std::vector<AreaPost>{};
    }
    // Without a transport the answer is 0 rather than the system's time, so a caller must not take
    // it for a current time.
    std::chrono::microseconds areaNow() override {
        const auto* area = publicArea();
        return area ? area->areaNow().time_since_epoch() : std::chrono::microseconds{0};
    }
    std::vector<std::string> hiddenContent() override {
        const auto policy = voiceAreaService<CommunityPolicyService>(m_graph);
        return policy ? policy->hiddenContent.value() : std::vector<std::string>{};
    }
    bool termsAccepted() override {
        const auto policy = voiceAreaService<CommunityPolicyService>(m_graph);
        return policy && policy->termsAccepted.value();
    }
    std::string deviceId() override {
        const auto login = voiceAreaService<LoginController>(m_graph);
        return login ? login->userId.value().toStdString() : std::string();
    }

    std::shared_ptr<AreaVoiceListeningScope> listen(bool autoplay) override { return voice()->listen(autoplay); }
    // The service and the arguments live in the coroutine's frame, so they survive the suspension.
    // A missing service makes voice() throw inside the coroutine, which reaches whoever awaits the
    // task; claim and read answer false and nullopt instead.
    QCoro::Task<void> send(std::shared_ptr<const void> key, std::string text, LocalAacClip clip,
                           std::function<bool()> check) override {
        const auto service = voice();
        (void)co_await service->send(std::move(key), std::move(text), std::move(clip), std::move(check));
    }
    QCoro::Task<bool> claim(std::string postId, std::function<bool()> check) override {
        const auto service = voiceAreaService<AreaVoiceService>(m_graph);
        if (!service) co_return false;
        co_return co_await service->claim(std::move(postId), std::move(check));
    }
    QCoro::Task<std::optional<LocalAacClip>> read(std::string postId) override {
        const auto service = voiceAreaService<AreaVoiceService>(m_graph);
        if (!service) co_return std::nullopt;
        co_return co_await service->read(std::move(postId));
    }
    // The connection has no receiver object to end it, so it lasts until the returned function
    // runs or the service is destroyed. With no service the caller still gets a function it can
    // call, which does nothing, and a service registered later is not picked up.
    std::function<void()> watchReadyClips(std::function<void(const AreaPost&)> onPost) override {
        const auto service = voiceAreaService<AreaVoiceService>(m_graph);
        if (!service) return [] {};
        const auto connection = QObject::connect(service.get(), &AreaVoiceService::readyClips,
                                                 [onPost = std::move(onPost)](const AreaPost& post) { onPost(post); });
        return [connection] { QObject::disconnect(connection); };
    }
    std::function<void()> watchInputs(std::function<void()> onChange) override {
        std::vector<std::function<void()>> stops;
        // The generic parameter lets one callback observe the vector, bool and QString properties
        // alike. The new value is ignored, so onChange learns only that something changed.
        const auto changed = [onChange](const auto&) { onChange(); };
        if (const auto policy = voiceAreaService<CommunityPolicyService>(m_graph)) {
            stops.push_back(observe(QBindable<std::vector<std::string>>(&policy->hiddenContent), changed));
            stops.push_back(observe(QBindable<std::vector<std::string>>(&policy->mutedAuthors), changed));
            stops.push_back(observe(QBindable<bool>(&policy->termsAccepted), changed));
            stops.push_back(observe(QBindable<bool>(&policy->publicNoticeAcknowledged), changed));
        }
        if (const auto login = voiceAreaService<LoginController>(m_graph)) {
            stops.push_back(observe(QBindable<QString>(&login->userId), changed));
            stops.push_back(observe(QBindable<bool>(&login->discoverable), changed));
        }
        if (const auto service = voiceAreaService<AreaVoiceService>(m_graph)) {
            const auto connection =
                QObject::connect(service.get(), &AreaVoiceService::availableChanged, [onChange] { onChange(); });
            stops.push_back([connection] { QObject::disconnect(connection); });
        }
        if (auto* area = publicArea()) {
            // The posts, their flags and the peers seen move the area's revisions.
            auto stamp = std::make_shared<QProperty<std::int64_t>>();
            // The sum serves only as a change mark for both counters: 4 + 2 gives 6, and a step up
            // of either one gives 7 and notifies. The binding holds the bare area pointer, so the
            // area must exist for as long as the stamp does.
            stamp->setBinding([area] { return area->areaRevision() + area->areaPeerRevision(); });
            // Held by shared pointers because a std::function needs copyable captures, and neither
            // QProperty nor QPropertyNotifier can be copied.
            auto notifier = std::make_shared<QPropertyNotifier>(stamp->addNotifier(onChange));
            stops.push_back([stamp, notifier]() mutable {
                // The notifier lets go first, so that it is detached before the property it
                // observes is destroyed.
                notifier.reset();
                stamp.reset();
            });
        }
        return [stops = std::move(stops)] {
            for (const auto& stop : stops) stop();
        };
    }

    transport::TalkieFloorPort floor() override {
        return transport::registeredTalkieFloors(*transport()).publicTalkieFloor();
    }
    std::shared_ptr<MessageHistoryGuards> guards() override {
        const auto repository = m_graph.read<MessageRepository>();
        // An aliasing pointer: it points at the guards but shares ownership of the repository, so
        // the guards cannot outlive their owner.
        return std::shared_ptr<MessageHistoryGuards>(repository, &repository->historyGuards());
    }
    std::unique_ptr<TalkieAudioInput> input() override { return createTalkieAudioInput(m_graph); }
    std::unique_ptr<TalkieAudioOutput> output() override {
        return createTalkieAudioOutput(m_graph.read<AudioPlayerFactory>(), m_timers);
    }
    TimerFactory& timers() override { return m_timers; }

private:
    std::shared_ptr<transport::TransportService> transport() {
        auto present = voiceAreaService<transport::TransportService>(m_graph);
        if (!present) throw StateError("Transport service unavailable");
        return present;
    }
    // The result owns nothing, since the local shared pointer ends with the call: it is valid only
    // while the graph keeps the transport. Callers that cannot do without the transport use
    // transport(), which throws.
    transport::TransportPublicArea* publicArea() {
        const auto present = voiceAreaService<transport::TransportService>(m_graph);
        return present ? transport::publicAreaOf(*present) : nullptr;
    }
    std::shared_ptr<AreaVoiceService> voice() {
        auto present = voiceAreaService<AreaVoiceService>(m_graph);
        if (!present) throw StateError(AreaVoiceService::kListenerUnavailable);
        return present;
    }

    AppServices& m_graph;
    TimerFactory& m_timers;
};

}  // namespace

std::shared_ptr<PublicVoiceArea> bindPublicVoiceArea(AppServices& graph, TimerFactory& timers) {
    return std::make_shared<GraphPublicVoiceArea>(graph, timers);
}

}  // namespace ulvox

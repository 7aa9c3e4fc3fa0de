/*
 * Answers the room page's questions by asking the discovery runtime, the transport and the
 * registered services at each call, so no answer is cached here. The factory at the end looks up
 * the runtime, the transport and the repository once; only the runtime is required, and the
 * methods that need the other two fall back to an unavailable status, a failed result or null.
 * Services for recording, playback, image preparation and picking are looked up again at each
 * call. Notifications from the runtime, its mode and the direct links all leave as the one
 * changed() signal.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_room_source.h"

#include <QCoroTask>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickWindow>

#include "ulvox_protocol/errors.h"

#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_input_native.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_output_native.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_page_screen.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {
namespace {

class RuntimeRoomSource final : public BitchatRoomSource {
public:
    RuntimeRoomSource(AppServices& services, std::shared_ptr<bitchat::BitchatDiscoveryRuntime> runtime,
                      std::shared_ptr<ConnectionScreensTransport> transport,
                      std::shared_ptr<MessageRepository> repository)
        : m_services(services), m_runtime(std::move(runtime)), m_transport(std::move(transport)),
          m_repository(std::move(repository)) {
        // Signal is connected to signal, so each notification goes straight out as changed(); Qt
        // drops the connection when either object is destroyed.
        connect(m_runtime.get(), &AppLifecycle::changed, this, &BitchatRoomSource::changed);
        // The mode may be null, so it is tested before its notifier is reached.
        if (m_runtime->mode()) {
            connect(&m_runtime->mode()->notifier(), &AppLifecycle::changed, this, &BitchatRoomSource::changed);
        }
        if (m_transport) {
            connect(&m_transport->directLinks(), &transport::TransportDirectLinks::bleStatusChanged, this,
                    &BitchatRoomSource::changed);
        }
    }

    std::shared_ptr<bitchat::BitchatPublicRoom> room() override {
        if (m_runtime->isClosed()) return nullptr;
        // The cast gives null both for a null room and for a binding of another type, so both end
        // as no room. Each later test relies on the one before it having found a non-null pointer.
        const auto binding = std::dynamic_pointer_cast<bitchat::BitchatPublicRoomBinding>(m_runtime->room());
        if (!binding || !binding->room() || !binding->room()->current()) return nullptr;
        return binding->room();
    }
    bool mayRead() override {
        const auto& mode = m_runtime->mode();
        return !m_runtime->isClosed() && mode && mode->current() && mode->canRead();
    }
    // mayRead() has to stay on the left: it proves that the mode is not null before the nickname
    // is read through it.
    bool mayBeVisible() override { return mayRead() && !m_runtime->mode()->nickname().empty(); }
    BleStatus bluetoothStatus() override {
        return m_transport ? m_transport->directLinks().bleStatus() : BleStatus::unavailable;
    }
    bool discoveryFailed() override { return m_runtime->failed(); }
    SharedResult<void> startBluetooth() override {
        // The missing transport is reported through the result and not thrown, so a caller handles
        // it in the same place as a start that failed.
        if (!m_transport) return SharedResult<void>::failed(std::make_exception_ptr(StateError("Bluetooth unavailable")));
        return m_transport->startBluetooth();
    }
    SharedResult<void> retryDiscovery() override { return m_runtime->retry(); }
    std::shared_ptr<MessageHistoryGuards> historyGuards() override {
        if (!m_repository) return nullptr;
        // This shared pointer points at the guards but shares ownership of the repository, so the
        // repository stays alive while a page holds the guards. A pointer owning the guards
        // themselves would delete a part of the repository.
        return std::shared_ptr<MessageHistoryGuards>(m_repository, &m_repository->historyGuards());
    }
    bitchat::BitchatMediaOptimizer imagePreparer() override {
        if (!m_services.contains<MediaOptimizationService>()) return {};
        return bitchat::bitchatMediaOptimizer(*m_services.read<MediaOptimizationService>());
    }
    bool recorderAvailable() override { return m_services.contains<AudioRecordingService>(); }
    std::shared_ptr<bitchat::BitchatVoiceInput> voiceInput(std::string fileName) override {
        // Both services are checked before the lease is asked for, so a missing optimiser never
        // takes the recorder for an input that cannot be built.
        if (!recorderAvailable() || !m_services.contains<MediaOptimizationService>()) return nullptr;
        std::shared_ptr<AudioRecordingLease> lease = m_services.read<AudioRecordingService>()->acquireLease();
        if (!lease) return nullptr;
        // The lease moves into the voice input, so no reference to it remains here once the input
        // exists.
        return std::make_shared<bitchat::LeasedBitchatVoiceInput>(
            std::move(lease), bitchat::bitchatMediaOptimizer(*m_services.read<MediaOptimizationService>()),
            std::move(fileName));
    }
    std::int64_t recordingBitRate() override {
        // A bit rate in the file settings wins; without one the value is 20000. A setting of 32000
        // therefore gives 32000.
        return AudioRecordingService::fileSettings().bitRate.value_or(20'000);
    }
    std::shared_ptr<bitchat::BitchatVoiceOutput> voiceOutput() override {
        if (!m_services.contains<AudioPlayerFactory>()) return nullptr;
        // Built on the first call and kept until the program exits, so the factory handed on here
        // is still valid after this call returns, and one instance serves all voice outputs.
        static SystemTimerFactory timers;
        return bitchat::createBitchatVoiceOutput(m_services.read<AudioPlayerFactory>(), timers);
    }
    QCoro::Task<std::shared_ptr<const AttachmentSource>> pickImage(QPointer<QQuickItem> view) override {
        std::shared_ptr<const AttachmentSource> none;
        if (!m_services.contains<ConversationPickers>()) co_return none;
        const std::shared_ptr<ConversationPickers> pickers = m_services.read<ConversationPickers>();
        // The window is set before the picker starts. The view is a QPointer and reads as null
        // once the item is destroyed; then, or when the item is in no window, the pickers keep the
        // window they had.
        if (view && view->window() != nullptr) pickers->setWindow(qmlEngine(view.data()), view->window());
        // The closure copies the shared pointer, so the pickers live as long as the closure does.
        auto running =
            m_services.runFileOperation([pickers]() { return pickers->pickImage(ConversationImageSource::gallery); });
        const std::optional<PickedConversationFile> picked = co_await std::move(running);
        // An empty answer means nothing was picked and ends as null, the same result as having no
        // pickers registered.
        if (!picked) co_return none;
        co_return std::make_shared<NamedPathFile>(picked->path, picked->name);
    }
    std::optional<bitchat::BitchatPerson> presentPerson(const std::string& author) override {
        if (m_runtime->isClosed()) return std::nullopt;
        return m_runtime->publicConversationPerson(author);
    }
    // The author's private conversation, by peer identifier and nickname.
    void openPrivateConversation(const bitchat::BitchatPerson& person) override {
        // Without a mounted root there is no navigator to push on, so the request ends quietly
        // with nothing opened.
        if (!m_services.contains<AppUi>()) return;
        const std::shared_ptr<AppUi> ui = m_services.read<AppUi>();
        if (ui->root() == nullptr || !ui->root()->isMounted()) return;
        // The closure takes the registry's address and a copy of the config, not `this`, so it
        // does not depend on this source still existing when it runs. The registry itself has to
        // outlive it.
        AppServices* services = &m_services;
        BitchatPrivatePageConfig config{person.peer, person.nickname, std::nullopt, std::nullopt};
        screensRootOf(*ui).navigator().startScreen(
            [services, config]() { return showBitchatPrivatePage(*services, config); }, "Bitchat private page");
    }

private:
    // Borrowed, not owned: the registry must outlive this source.
    AppServices& m_services;
    std::shared_ptr<bitchat::BitchatDiscoveryRuntime> m_runtime;
    // Null when no transport is registered; test it before each use. The same holds for the
    // repository below.
    std::shared_ptr<ConnectionScreensTransport> m_transport;
    std::shared_ptr<MessageRepository> m_repository;
};

}  // namespace

// The returned source shares ownership of the runtime, the transport and the repository, so they
// cannot disappear between two calls of the page.
std::unique_ptr<BitchatRoomSource> bitchatRuntimeRoomSource(AppServices& services) {
    if (!services.contains<bitchat::BitchatDiscoveryRuntime>()) return nullptr;
    std::shared_ptr<ConnectionScreensTransport> transport =
        services.contains<ConnectionScreensTransport>() ? services.read<ConnectionScreensTransport>() : nullptr;
    std::shared_ptr<MessageRepository> repository =
        services.contains<MessageRepository>() ? services.read<MessageRepository>() : nullptr;
    return std::make_unique<RuntimeRoomSource>(services, services.read<bitchat::BitchatDiscoveryRuntime>(),
                                               std::move(transport), std::move(repository));
}

}  // namespace ulvox

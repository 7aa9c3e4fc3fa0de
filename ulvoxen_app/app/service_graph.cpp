/*
 * Builds the app's services into one graph in a fixed order of rows, each reported by its number
 * once its step is done. initializeServices wraps buildRows, logs a failure and throws it on;
 * buildRows goes through the rows in turn, since later steps read what earlier ones registered.
 * Where an early service needs a later one, it gets a callback that looks into the graph when it
 * is used. Callbacks often hold weak pointers, and keeping() ties a service to the store it refers
 * to. Some features may fail to start, which is logged and does not stop the build.
 */
#include "ulvoxen_app/app/service_graph.h"

#include <QCoroTask>
#include <QDateTime>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/nostr/private_internet_socket.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/app/area_voice_installation.h"
#include "ulvoxen_app/app/file_access_revocation.h"
#include "ulvoxen_app/app/live_video_installation.h"
#include "ulvoxen_app/app/baby_monitor_feature_installation.h"
#include "ulvoxen_app/app/baby_monitor_screen_binding.h"
#include "ulvoxen_app/app/browser_monitor_binding.h"
#include "ulvoxen_app/app/monitor_recordings_installation.h"
#include "ulvoxen_app/platform/offline_web_client.h"
#include "ulvoxen_app/app_invitations/app_invitation_transport_binding.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_area_alert_binding.h"
#include "ulvoxen_app/monitor/baby_monitor_transport_binding.h"
#include "ulvoxen_app/reactions/private_reactions_transport_binding.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"
#include "ulvoxen_app/rooms/private_room_feature.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/app/beacon_installation.h"
#include "ulvoxen_app/app/emergency_shell_binding.h"
#include "ulvoxen_app/app/sos_delivery_binding.h"
#include "ulvoxen_app/app/finding_installation.h"
#include "ulvoxen_app/app/group_media_installation.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/feature_presence.h"
#include "ulvoxen_app/kernel/lifecycle_watcher.h"
#include "ulvoxen_app/app/arrival_attention_binding.h"
#include "ulvoxen_app/app/notification_actions_installation.h"
#include "ulvoxen_app/app/safety_status_binding.h"
#include "ulvoxen_app/app/talkie_rooms_binding.h"
#include "ulvoxen_app/app/public_voice_area_binding.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/talkie/public_talkie_room.h"
#include "ulvoxen_app/talkie/talkie_floors_transport_binding.h"
#include "ulvoxen_app/app/transport_screen_bindings.h"
#include "ulvoxen_app/screens/talkie/talkie_room_entries.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/devices/discovered_device_list.h"
#include "ulvoxen_app/devices/payload_manager.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/platform/private_internet_curve_lookup.h"
#include "ulvoxen_app/platform/relay_platform.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/device_state/battery/battery_mode_service.h"
#include "ulvoxen_app/device_state/battery/battery_source.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/device_state/ports/relay_mode_ports.h"
#include "ulvoxen_app/device_state/relay/relay_mode_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/messaging/deferred/deferred_store_factories.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/platform/device_location_source.h"
#include "ulvoxen_app/lock/application_lock_window.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/contacts_ports.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"
#include "ulvoxen_app/messaging/files/file_control_binding.h"
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/service/private_messaging_binding.h"
#include "ulvoxen_app/messaging/transport_message_entries.h"
#include "ulvoxen_app/messaging/service/nearby_file_entries.h"
#include "ulvoxen_app/transport_service/transport_peer_binding.h"
#include "ulvox_protocol/crypto.h"
#include "ulvoxen_app/private_internet/private_internet_factories.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_storage_installation.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"
#include "ulvoxen_app/diagnostics/field_diagnostics_service.h"
#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_alarm_ledger.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_watch_binding.h"
#include "ulvoxen_app/safety/arrival_watch/journey_reminder_service.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/storage/history/local_file_vault.h"
#include "ulvoxen_app/storage/history/database_mesh_store.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/identity/device_identity_service.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/ports/people_list_ports.h"
#include "ulvoxen_app/transport_service/transport_core_binding.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

constexpr const char* kGraphNativeUtilsChannel = "com.ulvoxen/native_utils";

// The two roles the lifecycle watcher switches at every foreground change,
// over services it must not keep alive past their own disposal. On a desktop
// the transport goes to the background only with a hidden or minimised
// window, not with one that merely lost the focus (lifecycle_watcher.h).
class TransportForegroundRole final : public UiForegroundListener {
public:
    explicit TransportForegroundRole(std::weak_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)) {}
    // Does nothing once the transport is gone, so the graph may still hold this role after the
    // transport's disposal.
    void setUiForeground(bool foreground) override {
        if (const auto transport = m_transport.lock()) transport->setUiForeground(foreground);
    }

private:
    std::weak_ptr<transport::TransportService> m_transport;
};

// Passes the two mode switches on to the connection health manager while it exists. The weak
// pointer means that holding the role does not prolong the manager's life.
class HealthModesRole final : public ConnectionHealthModes {
public:
    explicit HealthModesRole(std::weak_ptr<ConnectionHealthManager> health) : m_health(std::move(health)) {}
    void enterPerformanceMode() override {
        if (const auto health = m_health.lock()) health->enterPerformanceMode();
    }
    void enterPowerSavingMode() override {
        if (const auto health = m_health.lock()) health->enterPowerSavingMode();
    }

private:
    std::weak_ptr<ConnectionHealthManager> m_health;
};

// `value`, owning `kept` for as long as anyone holds it: the value goes
// first, then what it refers to.
template <typename T, typename Kept>
struct Keeping {
    // Declared before the value because members are destroyed in reverse order: the value goes
    // while what it refers to still exists. Swapping the two fields would turn that round.
    Kept kept;
    std::shared_ptr<T> value;
};

// Returns a pointer to the value that shares ownership of the holder, through shared_ptr's
// aliasing constructor. For example, keeping(store, meshStore) looks like the mesh store to its
// user, yet the feature store it was built on stays until the last copy is dropped.
template <typename T, typename Kept>
std::shared_ptr<T> keeping(Kept kept, std::shared_ptr<T> value) {
    auto holder = std::make_shared<Keeping<T, Kept>>(Keeping<T, Kept>{std::move(kept), std::move(value)});
    T* raw = holder->value.get();
    return std::shared_ptr<T>(holder, raw);
}

// Looked up at each use because the notification controller is registered long after the transport
// whose callbacks call this. Until then the result is null, so a caller must have an answer for a
// graph without notifications.
std::shared_ptr<GraphNotifications> graphNotifications(AppServices& services) {
    return services.contains<GraphNotifications>() ? services.read<GraphNotifications>() : nullptr;
}

// The community policy as the people list reads it: the profiles and
// authors the user hid or muted never show as people.
class CommunityHiddenProfiles final : public HiddenProfiles {
public:
    explicit CommunityHiddenProfiles(std::shared_ptr<CommunityPolicyService> policy) : m_policy(std::move(policy)) {}
    QBindable<std::vector<std::string>> hiddenContent() override {
        // The bindable only points at the policy's property; m_policy keeps the policy alive, so
        // the bindable holds for as long as this object does.
        return QBindable<std::vector<std::string>>(&m_policy->hiddenContent);
    }
    QBindable<std::vector<std::string>> mutedAuthorList() override {
        return QBindable<std::vector<std::string>>(&m_policy->mutedAuthors);
    }
    bool showsProfile(const std::string& deviceId) const override { return m_policy->showsProfile(deviceId); }

private:
    std::shared_ptr<CommunityPolicyService> m_policy;
};

// The discovery service as the transport asks it: whether a user interface
// is attached.
class DiscoveryForTransport final : public transport::TransportDiscoveryService {
public:
    explicit DiscoveryForTransport(std::shared_ptr<AndroidDiscoveryService> discovery)
        : m_discovery(std::move(discovery)) {}
    bool userInterfaceAttached() const override { return m_discovery->showUi().value(); }

private:
    std::shared_ptr<AndroidDiscoveryService> m_discovery;
};

// The battery source as the transport reads it.
class BatteryForTransport final : public transport::TransportBatterySource {
public:
    explicit BatteryForTransport(std::shared_ptr<BatterySource> source) : m_source(std::move(source)) {}
    QCoro::Task<std::optional<transport::TransportBatteryReading>> read() override {
        auto reading = m_source->read();
        const BatteryReading battery = co_await reading;
        std::optional<transport::TransportBatteryReading> answer;
        // An empty reading becomes nullopt, so the transport can tell a missing reading from a
        // battery at 0 percent.
        if (!battery.isEmpty()) answer = transport::TransportBatteryReading{battery.percent, battery.charging};
        co_return answer;
    }

private:
    std::shared_ptr<BatterySource> m_source;
};

// A relay took custody of a sent private text: the acknowledgement service,
// registered after the transport, marks it relayed while it is still on its
// way.
QCoro::Task<void> recordRelayAcceptance(AppServices& graph, std::string messageId) {
    // A relay may accept a text before the acknowledgement service is registered; the acceptance
    // is then ignored. The id is taken by value because the coroutine may outlive the caller's
    // string.
    if (!graph.contains<PrivateAckService>()) co_return;
    const std::shared_ptr<PrivateAckService> acks = graph.read<PrivateAckService>();
    auto recording = acks->recordRelayAcceptance(std::move(messageId));
    co_await recording;
}

// The mesh router's stores over the history: the queue in its table, the
// public frames and the area's notices, flags and updates as feature
// records, each over a feature store of its own.
MeshRouterStores databaseMeshStores(DatabaseService* database) {
    // The stores are built on the bare database, so it must outlive them, and a null pointer is
    // refused here rather than at the first use.
    if (!database) throw StateError("Mesh stores need the history database");
    // Gives each namespace a feature store of its own, owned by the mesh store returned, so the
    // caller has one pointer to keep. The namespace names the stored records: a changed string
    // would no longer find those saved under the old one.
    const auto guarded = [database](std::string nameSpace) -> std::shared_ptr<GuardedMeshStore> {
        auto store = std::make_shared<FeatureStore>(*database);
        return keeping(store, std::make_shared<FeatureMeshStore>(std::move(nameSpace), *store));
    };
    MeshRouterStores stores;
    stores.queue = std::make_shared<DatabaseMeshStore>(*database);
    {
        auto store = std::make_shared<FeatureStore>(*database);
        stores.publicPosts = keeping(store, std::make_shared<PublicMeshStore>(*store));
    }
    stores.notices = guarded("area_notices");
    stores.flags = guarded("area_flags");
    stores.updates = guarded("area_updates");
    return stores;
}

// The group engine's records and posts in the history database.
std::shared_ptr<GroupStore> databaseGroupStore(DatabaseService* database, std::function<std::string()> localDeviceId) {
    if (!database) throw StateError("Group store needs the history database");
    // The id is passed on as a function, so the store can ask for it when needed instead of
    // keeping a value from build time.
    return std::make_shared<GroupDatabaseStore>(*database, std::move(localDeviceId));
}

// The local profile as the message history reads it, from the login
// controller that holds it.
class LoginProfileSource final : public LocalProfileSource {
public:
    explicit LoginProfileSource(std::weak_ptr<LoginController> login) : m_login(std::move(login)) {}
    std::string localDeviceId() const override {
        const auto login = m_login.lock();
        // An empty string stands both for a login that is gone and for an id that is not set, so a
        // caller cannot tell the two apart.
        return login ? login->userId.value().toStdString() : std::string();
    }
    std::string localNickname() const override {
        const auto login = m_login.lock();
        return login ? login->username.value().toStdString() : std::string();
    }

private:
    std::weak_ptr<LoginController> m_login;
};

// Awaits a feature's readiness whose failure the build tolerates: logged
// as a warning, and the build goes on.
QCoro::Task<void> awaitFinding(std::shared_ptr<finding::FindingRuntime> runtime, FailureLogger logger) {
    // Both the runtime and the logger are taken by value, so they last through the wait. A failure
    // ends here as a warning and the awaiting row goes on; anything not derived from
    // std::exception still passes through.
    try {
        const SharedResult<void> ready = runtime->ready();
        co_await ready;
    } catch (const std::exception& error) {
        logger(error.what());
    }
}

QCoro::Task<void> awaitAreaVoice(std::shared_ptr<AreaVoiceService> voice, FailureLogger logger) {
    try {
        auto ready = voice->ready();
        co_await ready;
    } catch (const std::exception& error) {
        logger(error.what());
    }
}

QCoro::Task<void> awaitGroupMedia(std::shared_ptr<GroupMediaService> media, FailureLogger logger) {
    try {
        auto ready = media->ready();
        co_await ready;
    } catch (const std::exception& error) {
        logger(error.what());
    } catch (const GroupAdmissionCancelled& cancelled) {
        // A cancelled admission has its own handler, so it is logged like a failure even where its
        // type is no std::exception, and does not end the build.
        logger(cancelled.what());
    }
}

// Needs a transport whose identity is set, as the keys are read without a test. A caller that
// cannot be sure checks identity() first.
std::string ownPublicId(const transport::TransportService& transportService) {
    return MeshIdentity::publicId(transportService.identity()->publicKeys());
}

// Relay mode's view of the graph: the profile's background policy, the
// Bluetooth transport and the retirement of a hidden launch.
class GraphRelayModeHost final : public RelayModeHost {
public:
    using Retire = std::function<QCoro::Task<void>(std::shared_ptr<RelayPlatform>)>;

    GraphRelayModeHost(std::weak_ptr<LoginController> login, std::weak_ptr<AgeGateService> gate,
                       std::weak_ptr<transport::TransportService> transport, Retire retire,
                       std::shared_ptr<RelayPlatform> platform)
        : m_login(std::move(login)),
          m_gate(std::move(gate)),
          m_transport(std::move(transport)),
          m_retire(std::move(retire)),
          m_platform(std::move(platform)) {}

    // Each condition is needed: a complete profile, permission to communicate and a settled age
    // decision. A login or age gate that is gone answers false, so background relaying is refused
    // rather than assumed.
    bool backgroundRelayPolicy() const override {
        const auto login = m_login.lock();
        const auto gate = m_gate.lock();
        return login && gate && login->isUserInfoComplete() && login->canCommunicate() && gate->decisionSettled();
    }
    QCoro::Task<void> startBluetooth() override {
        // The local shared pointer keeps the transport alive until Bluetooth has started, even if
        // the graph lets go of it meanwhile.
        const auto transport = m_transport.lock();
        if (!transport) co_return;
        auto starting = transport->startBluetooth();
        co_await starting;
    }
    void setRelayPerformance(bool on) override {
        if (const auto transport = m_transport.lock()) transport->setRelayPerformance(on);
    }
    QCoro::Task<void> backgroundRelayWithdrawn() override {
        // Without a retire hook the task completes at once. Otherwise the hook gets the relay
        // platform, which this host holds with a shared pointer, unlike the login, the age gate
        // and the transport.
        if (!m_retire) co_return;
        auto retiring = m_retire(m_platform);
        co_await retiring;
    }

private:
    std::weak_ptr<LoginController> m_login;
    std::weak_ptr<AgeGateService> m_gate;
    std::weak_ptr<transport::TransportService> m_transport;
    Retire m_retire;
    std::shared_ptr<RelayPlatform> m_platform;
};

}  // namespace

// Splits the dependencies by age. Services read directly must be registered before the transport
// is built; the connection health manager, the connection service, the message service and the
// devices controller come later and are passed as functions that look them up when called. These
// functions, like the notifiers, hold the graph by reference, so the graph must outlive the
// transport's use of them.
transport::TransportDependencies transportDependencies(AppServices& services) {
    transport::TransportDependencies dependencies;
    if (services.contains<AndroidDiscoveryService>()) {
        dependencies.discovery = std::make_shared<DiscoveryForTransport>(services.read<AndroidDiscoveryService>());
    }
    dependencies.appUi = services.read<AppUi>();
    // The explanation before Bluetooth first starts, on the kit's notice dialog.
    dependencies.bluetoothPrompt = transport::appUiBluetoothPrompt(dependencies.appUi);
    if (services.contains<BatterySource>()) {
        dependencies.batterySource = std::make_shared<BatteryForTransport>(services.read<BatterySource>());
    }
    dependencies.blacklist = services.read<BlacklistService>();
    dependencies.communityPolicy = services.read<CommunityPolicyService>();
    // Has no contains test, so it must not be called until the connection health manager is
    // registered. The functions for the connections and the devices answer null in that state.
    dependencies.connectionHealth = [&services] { return services.read<ConnectionHealthManager>(); };
    dependencies.connections = [&services]() -> std::shared_ptr<ConnectionService> {
        return services.contains<ConnectionService>() ? services.read<ConnectionService>() : nullptr;
    };
    dependencies.contactAccess = services.read<ContactAccessService>();
    dependencies.database = services.read<DatabaseService>().get();
    dependencies.devices = [&services]() -> std::shared_ptr<transport::TransportDevices> {
        return services.contains<DevicesController>() ? services.read<DevicesController>() : nullptr;
    };
    if (services.contains<FieldDiagnosticsService>()) {
        dependencies.fieldDiagnostics = services.read<FieldDiagnosticsService>();
    }
    dependencies.logging = services.read<LoggingService>();
    dependencies.login = services.read<LoginController>();
    dependencies.messages = [&services] { return services.read<MessageService>(); };
    dependencies.deferredMessages =
        std::make_shared<MessageServiceDeferredMessages>([&services]() -> std::shared_ptr<PrivateMessageService> {
            if (!services.contains<MessageService>()) return nullptr;
            // Gives null too when the registered message service is of another class, so the
            // receiver cannot tell that case from a service not yet registered.
            return std::dynamic_pointer_cast<PrivateMessageService>(services.read<MessageService>());
        });
    // The transfer control's file questions, answered by the message service.
    // Its revocation of a contact's incoming files runs the registered
    // file-access revocation, so the notification actions' wrap holds.
    dependencies.fileSide = std::make_shared<RevocationRoutedFileSide>(
        services, std::make_shared<MessageServiceFileSide>([&services]() -> std::shared_ptr<PrivateMessageService> {
            if (!services.contains<MessageService>()) return nullptr;
            return std::dynamic_pointer_cast<PrivateMessageService>(services.read<MessageService>());
        }));
    // Deferred delivery's receiving stores over the history database.
    dependencies.deferredStores = deferredStoreFactories(services.read<DatabaseService>());
    // The four notifiers follow one pattern: look the sink up, hand the event on, or drop it when
    // there is none. A dropped event is not kept here for a later sink.
    dependencies.notifiers.areaAlert = [&services](std::string postId) {
        if (auto sink = graphNotifications(services)) sink->showAreaAlert(std::move(postId));
    };
    dependencies.notifiers.groupMessage = [&services](std::string groupId, std::string details) {
        if (auto sink = graphNotifications(services)) sink->showGroupReceived(std::move(groupId), std::move(details));
    };
    dependencies.notifiers.peerRecognized = [&services](std::string previousId, std::string currentId) {
        if (auto sink = graphNotifications(services)) sink->recognizePeer(std::move(previousId), std::move(currentId));
    };
    dependencies.notifiers.userNearby = [&services](std::string deviceId) {
        if (auto sink = graphNotifications(services)) sink->showUserNearby(std::move(deviceId));
    };
    dependencies.preferences = services.read<PreferencesStore>();
    dependencies.trustedPeers = services.read<TrustedPeersService>();
    dependencies.webCrypto = services.read<WebCryptoEncryptionService>();
    return dependencies;
}

// Most entries are fetched at once, so the acknowledgement service, the connection services and
// the message repository must already be registered. The media optimisation, the devices
// controller and the transport are passed as functions instead, and the devices function answers
// null until that controller exists.
MessageDependencies messageDependencies(AppServices& services) {
    MessageDependencies dependencies;
    dependencies.ackService = services.read<AckService>();
    dependencies.appUi = services.read<AppUi>();
    dependencies.mediaOptimization = [&services] { return services.read<MediaOptimizationService>(); };
    dependencies.connectionHealthManager = services.read<ConnectionHealthManager>();
    dependencies.connectionService = services.read<ConnectionService>();
    dependencies.database = services.read<DatabaseService>();
    dependencies.devicesController = [&services]() -> std::shared_ptr<DevicesController> {
        return services.contains<DevicesController>() ? services.read<DevicesController>() : nullptr;
    };
    dependencies.encryptionLifecycleService = services.read<EncryptionLifecycleService>();
    dependencies.errorHandlerService = services.read<ErrorHandlerService>();
    dependencies.loggingService = services.read<LoggingService>();
    dependencies.loginController = services.read<LoginController>();
    dependencies.messageRepository = services.read<MessageRepository>();
    dependencies.transport = [&services] { return services.read<transport::TransportService>(); };
    dependencies.webCryptoEncryptionService = services.read<WebCryptoEncryptionService>();
    return dependencies;
}

// What one build keeps while it runs and in the callbacks it creates.
struct ServiceGraph::Build {
    AppServices& graph;
    ForegroundProbe foreground;
    BackgroundLaunchCheck backgroundLaunch;
    HistoryDatabaseOptions history;
    ProfileMigrationMode migrationMode;
    // This and the members down to acks start empty, and each may be used only after the row that
    // sets it. Callbacks that outlive the build take copies, often weak ones, because the struct
    // ends with initializeServices.
    std::shared_ptr<LoginController> login;
    std::string userId;
    std::shared_ptr<transport::TransportService> transport;
    std::shared_ptr<RelayPlatform> relayPlatform;
    std::shared_ptr<AttachmentStore> attachments;
    std::shared_ptr<PrivateMessageService> messages;
    std::shared_ptr<PrivateAckService> acks = nullptr;
    // One list for both the payload manager and the devices controller, which are built in
    // different rows. Each must get this same object to see the same devices.
    std::shared_ptr<DiscoveredDeviceList> discovered = std::make_shared<DiscoveredDeviceList>();

    // Makes a new store at each call over the one shared database. It reads the database from the
    // graph, so it works only after the history row.
    std::shared_ptr<FeatureStore> featureStore() const {
        return std::make_shared<FeatureStore>(*graph.read<DatabaseService>());
    }
    // The logger captures the logging service itself, so it stays usable after the build has
    // ended.
    FailureLogger failureLogger() const {
        return [logging = graph.read<LoggingService>()](const std::string& text) { logging->logger().warning(text); };
    }
};

namespace {

// Withdraws a replaced or finished trip's reminder, whose buttons the shell
// shows, through the notification controller's bridge.
class BridgeJourneyNotices final : public arrival::JourneyNotices {
public:
    // Keeps a bare reference, so the bridge must outlive the reminder service that holds these
    // notices.
    explicit BridgeJourneyNotices(PlatformNotificationActionBridge& bridge) : m_bridge(bridge) {}
    QCoro::Task<void> purge(std::string key) override {
        auto purging = m_bridge.purge(NotificationScope::journey, std::move(key));
        co_await purging;
    }

private:
    PlatformNotificationActionBridge& m_bridge;
};

// The traveller's journey reminder on its own instance of the arrival alarm
// (its texts and its ledger apart from the received check-ins'), over the
// sender the arrival feature registered.
std::shared_ptr<JourneyReminderService> journeyReminders(AppServices& graph, TimerFactory& timers,
                                                         std::weak_ptr<transport::TransportService> weakTransport,
                                                         std::shared_ptr<arrival::BootClock> bootClock,
                                                         const NotificationActionHooks& hooks,
                                                         PlatformNotificationActionBridge* bridge) {
    // The arrival feature's sender must be registered by the time this runs, since it is read from
    // the graph further down. The bridge and the transport may be missing: the service then gets
    // no notices or no change signals, and is built all the same.
    arrival::PlatformArrivalAlarm::Inputs alarmInputs;
    alarmInputs.platform = arrival::AlarmPlatform::desktop;
    alarmInputs.now = hooks.clock;
    alarmInputs.show = [&graph](std::optional<Value> presentation) -> QCoro::Task<void> {
        auto sink = graphNotifications(graph);
        if (!sink) co_return;
        std::optional<ValueMap> reminder;
        // Only a map counts as a reminder. An absent presentation or another kind of value leaves
        // this empty, and the sink is still called, without a reminder.
        if (presentation && presentation->isMap()) reminder = presentation->asMap();
        auto showing = sink->showArrivalReminder(std::move(reminder));
        co_await showing;
    };
    // The hook may answer nullopt when there is no identity; the alarm gets an empty string in
    // that case.
    alarmInputs.owner = [owner = hooks.owner] { return owner().value_or(std::string()); };
    alarmInputs.title = [texts = hooks.texts] { return texts().arrivalYourTrip().toStdString(); };
    alarmInputs.body = [texts = hooks.texts] { return texts().arrivalReminderBody().toStdString(); };
    alarmInputs.channelName = [texts = hooks.texts] { return texts().arrivalTitle().toStdString(); };
    alarmInputs.channelDescription = [texts = hooks.texts] {
        return texts().arrivalNotificationChannelDescription().toStdString();
    };
    alarmInputs.presentation = [presentation = hooks.presentation](const std::string& key, std::int64_t revision,
                                                                   std::chrono::microseconds remaining) {
        // Rounds up so that the milliseconds are never shorter than the real rest: 1500
        // microseconds become 2 ms, where a plain cast would give 1 ms.
        return Value(presentation(key, revision, std::chrono::ceil<std::chrono::milliseconds>(remaining)));
    };
    alarmInputs.timers = &timers;
    // The namespace keeps these records apart from those of the received check-ins, which use
    // kWatchAlarmNamespace in the same database. With one name the two alarms would share a
    // ledger.
    alarmInputs.ledger = std::make_shared<arrival::FeatureArrivalAlarmLedger>(
        std::make_shared<FeatureStore>(*graph.read<DatabaseService>()), arrival::kJourneyAlarmNamespace);
    alarmInputs.bootClock = bootClock ? bootClock : arrival::systemBootClock();
    arrival::JourneyReminderService::Inputs inputs;
    inputs.alarm = std::make_shared<arrival::PlatformArrivalAlarm>(std::move(alarmInputs));
    inputs.sender = graph.read<arrival::ArrivalSenderService>();
    inputs.now = hooks.clock;
    inputs.mayCommunicate = hooks.mayAct;
    inputs.owner = hooks.owner;
    inputs.failure = hooks.journeyFailure;
    if (bridge != nullptr) inputs.notices = std::make_shared<BridgeJourneyNotices>(*bridge);
    if (const auto transportService = weakTransport.lock()) {
        arrival::ArrivalWatchBindingInputs binding;
        binding.transport = transportService;
        binding.blacklist = graph.read<BlacklistService>();
        binding.community = graph.read<CommunityPolicyService>();
        // Contact access is optional here, while the blacklist, the community policy and the login
        // are read without a test.
        if (graph.contains<ContactAccessService>()) binding.contactAccess = graph.read<ContactAccessService>();
        binding.login = graph.read<LoginController>();
        inputs.changes = arrival::makeArrivalChanges(binding);
    }
    return std::make_shared<arrival::JourneyReminderService>(std::move(inputs));
}

}  // namespace

ServiceGraph::ServiceGraph(ServiceGraphPlatform platform) : m_platform(std::move(platform)) {
    // The build dereferences these three without further tests, so their absence is reported here,
    // before the build can start.
    if (!m_platform.timers) throw ArgumentError("The service graph needs timers");
    if (!m_platform.channels) throw ArgumentError("The service graph needs the platform channels");
    if (!m_platform.secureStore) throw ArgumentError("The service graph needs a secure key store");
}

ServiceGraph::~ServiceGraph() = default;

// Reports a finished step to whoever watches the build. The rows are numbered by hand in
// buildRows, so a step added in between means renumbering the calls after it.
void ServiceGraph::row(Build&, int number) {
    if (m_platform.rowBuilt) m_platform.rowBuilt(number);
}

// Starts a readiness wait in the background and returns, so the row can be reported before the
// feature is ready, and a failure is only logged. The coroutine reads its captures after
// suspending, so m_readiness has to keep the lambda itself until the task ends.
void ServiceGraph::tolerate(AppServices& graph, std::function<QCoro::Task<void>()> readiness) {
    auto logging = graph.read<LoggingService>();
    m_readiness.start(
        [readiness = std::move(readiness), logging]() -> QCoro::Task<void> {
            try {
                auto waiting = readiness();
                co_await waiting;
            } catch (const std::exception& error) {
                logging->logger().warning(error.what());
            }
        },
        "Feature readiness");
}

QCoro::Task<void> ServiceGraph::initializeServices(AppServices& graph, ForegroundProbe foreground,
                                                   BackgroundLaunchCheck backgroundLaunch,
                                                   HistoryDatabaseOptions history, ProfileMigrationMode migrationMode) {
    // Filled by position: the six empty braces stand for login to messages, while acks and
    // discovered use their own defaults. A member inserted in the struct shifts the list. The
    // object lives in this coroutine's frame, which is why buildRows, which only holds a
    // reference, must be awaited here.
    Build build{graph,
                std::move(foreground),
                std::move(backgroundLaunch),
                std::move(history),
                migrationMode,
                {},
                {},
                {},
                {},
                {},
                {}};
    if (m_platform.screens.registerLoading) m_platform.screens.registerLoading(graph);
    row(build, 1);
    try {
        auto building = buildRows(build);
        co_await building;
    } catch (const std::exception& error) {
        // The logging service is the first thing buildRows registers, so a failure before that can
        // only be thrown on. Logging does not settle the failure: the caller receives it in either
        // case, and what was registered so far is not removed here.
        if (graph.contains<LoggingService>()) {
            graph.read<LoggingService>()->logger().fatal(std::string(kFailed) + error.what());
        }
        throw;
    }
}

QCoro::Task<void> ServiceGraph::buildRows(Build& build) {
    AppServices& graph = build.graph;
    // Read before this function registers anything, so the preferences must already be in the
    // graph when the build starts.
    const auto preferences = graph.read<PreferencesStore>();
    TimerFactory& timers = *m_platform.timers;

    // First, because later rows log through it and initializeServices looks for it after a
    // failure.
    graph.registerService(std::make_shared<LoggingService>(m_platform.logging));
    row(build, 2);
    // Also the acknowledgement service's delivery timing.
    graph.registerService<DeliveryDiagnostics>(graph.registerService(std::make_shared<FieldDiagnosticsService>(timers)));
    row(build, 3);
    // The discovery service is never supported here, so the battery comes
    // from the battery plug-in.
    std::shared_ptr<BatterySource> battery = std::make_shared<SharedBatterySource>(
        std::make_shared<PluginBatterySource>(m_platform.batteryFacility, timers));
    graph.registerService<BatterySource>(battery, [](BatterySource& source) { return source.dispose(); });
    row(build, 4);
    graph.registerService<LocationSource>(std::make_shared<DeviceLocationSource>());
    row(build, 5);
    graph.registerService(std::make_shared<ErrorHandlerService>(graph));
    row(build, 6);
    // A missing media optimisation ends the build, unlike the screen hooks further down, which are
    // skipped when empty.
    if (!m_platform.mediaOptimization) throw StateError("Media optimization unavailable");
    m_platform.mediaOptimization(graph);
    row(build, 7);
    graph.registerService(
        std::make_shared<AudioRecordingService>(graph, m_platform.audioRecorder, m_platform.audioDirectory, timers));
    // The live media peers' platform, when the shell has one.
    if (m_platform.localAudioSdk) graph.registerService<LocalAudioSdk>(m_platform.localAudioSdk);
    row(build, 8);
    // The shell of this system answers the indicator's channel.
    auto indicators = std::make_shared<LocalMediaIndicators>(*m_platform.channels, true);
    indicators->initialize();
    graph.registerService(indicators, [](LocalMediaIndicators& media) -> QCoro::Task<void> {
        co_await media.dispose();
    });
    row(build, 9);
    auto identity = std::make_shared<DeviceIdentityService>(graph, *preferences);
    // Awaited before the service is registered, so a lookup in the graph finds it only with its
    // device id in place.
    auto identifying = identity->initDeviceId();
    co_await identifying;
    graph.registerService(identity);
    row(build, 10);
    auto webCrypto = std::make_shared<WebCryptoEncryptionService>();
    webCrypto->initialize();
    graph.registerService(webCrypto);
    row(build, 11);

    // Opened before it is registered: a history that does not open leaves
    // nothing of this row behind.
    auto database = std::make_shared<DatabaseService>(build.history, m_platform.databaseClock);
    // Erasing messages takes their arrival check-ins with them.
    ArrivalIngress::attachErasure(*database);
    try {
        auto opening = database->open();
        co_await opening;
    } catch (...) {
        // Closed by hand because the disposer that closes the history is attached only at
        // registration, which this failure skips.
        database->close();
        throw;
    }
    graph.registerService(database, [](DatabaseService& service) { service.close(); });
    row(build, 12);

    auto vaultStore = build.featureStore();
    // The vault refers to its feature store, so the store travels inside the vault's pointer. The
    // attachment store in the next row wraps this vault in the same way, and so keeps both alive.
    auto vault = keeping(vaultStore, std::make_shared<LocalFileVault>(*vaultStore, *m_platform.secureStore));
    graph.registerService(vault);
    row(build, 13);
    build.attachments = graph.registerService<AttachmentStore>(
        keeping(vault, std::make_shared<PlatformAttachmentStore>(*vault, m_platform.attachments)));
    row(build, 14);
    AttachmentPlaybackSessions::Options playbackOptions;
    playbackOptions.timers = &timers;
    // An empty setting means the default folder under the user's cache: with a cache of "/c" the
    // base becomes "/c/Ulvoxen-tmp".
    playbackOptions.videoBase = m_platform.playbackVideoBase.empty()
                                    ? ApplicationFolders::fromEnvironment().cache + "/Ulvoxen-tmp"
                                    : m_platform.playbackVideoBase;
    playbackOptions.decodeTalkie = opusTalkieWaveDecoder(m_platform.opusLibrary);
    auto playback = graph.registerService(std::make_shared<AttachmentPlaybackSessions>(std::move(playbackOptions)));
    // The build waits for this, so leftovers of a video playback cut short are dealt with before
    // the rows that follow.
    auto clearing = playback->clearInterruptedVideoPlayback();
    co_await clearing;
    row(build, 15);
    auto policyStore = build.featureStore();
    // The policy gets a bare pointer to its store; keeping() makes the registered pointer own that
    // store too.
    auto community = graph.registerService(
        keeping(policyStore, std::make_shared<CommunityPolicyService>(*preferences, policyStore.get())));
    // The same pattern returns for the age gate, contact access and the login: register, then wait
    // until ready, so that the next row starts only after it.
    const SharedResult<void> communityReady = community->ready();
    co_await communityReady;
    graph.registerService<HiddenProfiles>(std::make_shared<CommunityHiddenProfiles>(community));
    row(build, 16);
    auto ageStore =
        keeping(preferences, std::make_shared<DeviceAgeRecordStore>(*preferences, KeychainAgeRecordStore{}));
    // Both arms of the choice must be of one type, hence the explicit LocalClock. An empty one
    // leaves the choice of clock to the age gate.
    auto ageGate = graph.registerService(std::make_shared<AgeGateService>(
        ageStore, timers,
        m_platform.localClock ? AgeGateService::LocalClock(m_platform.localClock) : AgeGateService::LocalClock{}));
    const SharedResult<void> ageReady = ageGate->ready();
    co_await ageReady;
    row(build, 17);
    auto access = graph.registerService(std::make_shared<ContactAccessService>(*preferences, ageGate));
    const SharedResult<void> accessReady = access->ready();
    co_await accessReady;
    row(build, 18);
    build.login = graph.registerService(std::make_shared<LoginController>(graph, *preferences, build.migrationMode));
    const SharedResult<void> loginReady = build.login->ready();
    co_await loginReady;
    // A copy taken once the login is ready. A user id that changes later does not reach it, which
    // is what the comparison in the next row relies on.
    build.userId = build.login->userId.value().toStdString();
    graph.registerService<LocalProfileSource>(std::make_shared<LoginProfileSource>(build.login));
    row(build, 19);
    {
        const std::weak_ptr<LoginController> weakLogin = build.login;
        const std::string remembered = build.userId;
        graph.registerService(std::make_shared<ContactDetailsProfile>(
            build.userId,
            [weakLogin, remembered] {
                const auto login = weakLogin.lock();
                // True only while the login is open and still has the id of build time. If that
                // was "a" and the login now says "b", this answers false.
                return login && !login->isClosed() && login->userId.value().toStdString() == remembered;
            },
            build.featureStore()));
    }
    row(build, 20);
    // Comes after the login is ready, since the check is handed the login and may look at its
    // state.
    if (build.backgroundLaunch) {
        auto checking = build.backgroundLaunch(build.login);
        co_await checking;
    }
    if (graph.contains<AndroidDiscoveryService>()) {
        auto eligibility = graph.read<AndroidDiscoveryService>()->setEligibility(build.login->canCommunicate());
        co_await eligibility;
    }
    row(build, 21);
    // Trusted peers and the blacklist are initialised before they are registered, so a lookup
    // finds them complete. The transport below reads both.
    auto trusted = std::make_shared<TrustedPeersService>(graph);
    auto trustedReady = trusted->init();
    co_await trustedReady;
    graph.registerService(trusted);
    row(build, 22);
    auto blacklist = std::make_shared<BlacklistService>(graph);
    auto blacklistReady = blacklist->init();
    co_await blacklistReady;
    graph.registerService(blacklist);
    row(build, 23);

    {
        // Reads the services of the earlier rows. From here on the platform's own entries replace
        // the defaults, and some missing ones fall back: timers and secure store to the graph-wide
        // ones, mesh and group stores to the history database.
        transport::TransportDependencies dependencies = transportDependencies(graph);
        const auto& platform = m_platform.transport;
        dependencies.timers = platform.timers ? platform.timers : m_platform.timers;
        dependencies.wallClock = platform.wallClock;
        dependencies.random = platform.random;
        dependencies.secureStore = platform.secureStore ? platform.secureStore : m_platform.secureStore;
        dependencies.bleBackend = platform.bleBackend;
        dependencies.lanHost = platform.lanHost;
        dependencies.meshStores = platform.meshStores ? platform.meshStores : databaseMeshStores;
        dependencies.groupStore = platform.groupStore ? platform.groupStore : databaseGroupStore;
        // Private rooms: the history's room store, and the room service
        // built over it on first use.
        dependencies.privateRoomStore = platform.privateRoomStore
                                            ? platform.privateRoomStore
                                            : transport::PrivateRoomStoreFactory(rooms::historyPrivateRoomStore);
        dependencies.privateRoomService = platform.privateRoomService
                                              ? platform.privateRoomService
                                              : transport::PrivateRoomServiceFactory(rooms::privateRoomServiceFor);
        dependencies.introductions = platform.introductions;
        dependencies.recordRelayAcceptance = platform.recordRelayAcceptance;
        // The default ignores the second argument and marks the text through the acknowledgement
        // service, which is looked up when a relay accepts, as it is registered several rows
        // later.
        if (!dependencies.recordRelayAcceptance) {
            dependencies.recordRelayAcceptance = [&graph](std::string messageId, std::size_t) {
                return recordRelayAcceptance(graph, std::move(messageId));
            };
        }
        dependencies.dnsSdBrowser = platform.dnsSdBrowser;
        dependencies.dnsSdBroadcaster = platform.dnsSdBroadcaster;
        // Fills in the factories only when the platform did not bring a complete set. It has to
        // come after the timers, the random source and the database are set above, since it copies
        // them.
        if (!dependencies.privateInternet.complete()) {
            // Private internet's objects keep their records in the history
            // and draw their keys from the transport's secure random source.
            private_internet::PrivateInternetGround ground;
            // A shared cell holding the store: the copies of the callback share it, so the store
            // is made once, at first use, and then reused. Without a database the cell stays empty
            // and the callback answers null.
            auto records = std::make_shared<std::shared_ptr<FeatureStore>>();
            ground.store = [records, database = dependencies.database]() -> FeatureStore* {
                if (!*records && database) *records = std::make_shared<FeatureStore>(*database);
                return records->get();
            };
            ground.timers = dependencies.timers;
            ground.random = dependencies.random;
            if (!ground.random) ground.random = [](std::span<std::uint8_t> out) { crypto::randomFill(out); };
            dependencies.privateInternet = private_internet::makePrivateInternetFactories(std::move(ground));
        }
        transport::InternetReminderHooks reminders;
        // The reminder hooks look the notifications up when called. Without a sink, cancel does
        // nothing and schedule answers false, so the caller learns that no reminder was set.
        reminders.cancel = [&graph](std::int64_t id) {
            if (auto sink = graphNotifications(graph)) sink->cancelPrivateInternetReminder(id);
        };
        reminders.schedule = [&graph](std::int64_t id, ProtocolTime due,
                                      std::function<bool()> current) -> QCoro::Task<bool> {
            auto sink = graphNotifications(graph);
            if (!sink) co_return false;
            auto scheduling = sink->schedulePrivateInternetReminder(id, due, std::move(current));
            co_return co_await scheduling;
        };
        auto deferred =
            keeping(m_platform.secureStore,
                    std::make_shared<AppleDeferredPrekeyVault>(
                        MethodChannel(*m_platform.channels, kGraphNativeUtilsChannel), *m_platform.secureStore));
        // Linux is the desktop build: it takes the talkie profile of the
        // other desktop.
        // Private internet's relay sockets over the system's network, and
        // the curve the shell exports (none when it cannot be opened).
        transport::OpenInternetSocket openInternetSocket = [relayTimers = m_platform.timers](
                                                               std::string address, std::function<bool()> current) {
            // The lambda has its own copy of the timers pointer, so sockets opened after the build
            // still have a timer source.
            transport::RelaySocketSettings settings;
            settings.timers = relayTimers;
            return transport::openPrivateInternetSocket(address, std::move(current), std::move(settings));
        };
        std::shared_ptr<transport::NativeCurve> internetCurve;
        if (auto curve = createPrivateInternetCurve()) internetCurve = std::make_shared<transport::NativeCurve>(curve);
        // The dependencies are moved in here and must not be read afterwards; the callbacks above
        // captured what they needed before.
        auto transportService = std::make_shared<transport::TransportService>(
            build.foreground, transport::BleTalkieProfile{}, deferred, std::move(dependencies),
            std::move(openInternetSocket), std::move(internetCurve), std::move(reminders));
        // The public area, the social profile with its photos and the
        // contact moments, the private reactions, the live talkie, the
        // talkie floors and the baby monitor's signalling take part through
        // the feature registration, before the service starts, so that they
        // take every public post, social map, reaction, talkie signal, floor
        // and monitor signal.
        transport::attachPublicArea(*transportService);
        transport::attachSocial(*transportService);
        transport::attachPrivateReactions(*transportService);
        transport::attachLiveTalkie(*transportService);
        transport::attachTalkieFloors(*transportService);
        transport::attachBabyMonitor(*transportService);
        // The app invitations follow the in-person window and the
        // foreground from the service's start.
        transport::attachAppInvitations(*transportService);
        // The ordinary LAN host serves the offline web client, when this
        // build carries its archive.
        transport::TransportLifeHooks& life = transportService->lifeHooks();
        life.hostedContent = [] { return LanContentCallback(&loadOfflineWeb); };
        // Checked against the built-in resource list whenever the transport asks, rather than
        // fixed when the build runs.
        life.offlineWebClientAvailable = [] {
            return ResourceAssetSource().list().contains(QString::fromLatin1(kOfflineWebAsset));
        };
        // Runs before registration, so other services find the transport only once it is
        // initialised, and a failure leaves none in the graph. The attach calls above have to
        // precede it.
        auto initializing = transportService->initialize();
        co_await initializing;
        build.transport = graph.registerService(transportService);
        // Private rooms take part through the feature registration.
        transportService->features().add(std::make_unique<rooms::PrivateRoomFeature>());
        // The runtime starts, shuts down and settles it through this port.
        graph.registerService<TransportService>(std::make_shared<transport::TransportCoreBinding>(transportService));
        // The devices controller's questions about single peers.
        graph.registerService<TransportPeerRequests>(std::make_shared<transport::TransportPeerBinding>(transportService));
        // What the notifications and the community screen read of the
        // public area.
        graph.registerService<AreaAlertSource>(
            std::make_shared<transport::TransportAreaAlertBinding>(transportService));
        // What the screens take of it, each screen its own port.
        registerTransportScreenPorts(graph, transportService);
    }
    row(build, 24);

    {
        BitchatNoticeSink sink;
        // Until the notification row has registered its sink, both callbacks drop what they get.
        sink.privateNotice = [&graph](std::string owner, std::string persona, std::string noise,
                                      std::string messageId) {
            if (auto hooks = graphNotifications(graph)) {
                hooks->receiveBitchatPrivate(std::move(owner), std::move(persona), std::move(noise),
                                             std::move(messageId));
            }
        };
        sink.activity = [&graph] {
            if (auto hooks = graphNotifications(graph)) hooks->refreshBitchatNotifications();
        };
        installBitchatFeature(graph, build.failureLogger(), std::move(sink));
    }
    row(build, 25);
    {
        auto profile = m_platform.features.socialProfile(graph, build.failureLogger());
        // The lambda holds the profile, so it lives until the background wait ends even if the
        // graph lets go of it.
        tolerate(graph, [profile]() -> QCoro::Task<void> { co_await profile->ready(); });
    }
    row(build, 26);
    build.relayPlatform = std::make_shared<RelayPlatform>(*m_platform.channels);
    row(build, 27);
    std::shared_ptr<RelayModeService> relayMode;
    {
        RelayModeService::Inputs inputs;
        // Login, age gate and transport turn into weak pointers inside the host, so relay mode
        // does not keep them alive through it; the relay platform is shared.
        inputs.host = std::make_shared<GraphRelayModeHost>(build.login, ageGate, build.transport,
                                                           m_platform.retireHiddenLaunch, build.relayPlatform);
        // A discovery service made here is not registered, so the contains tests elsewhere in the
        // build still answer no, among them the foreground test of the battery row.
        inputs.discovery = graph.contains<AndroidDiscoveryService>()
                               ? graph.read<AndroidDiscoveryService>()
                               : std::make_shared<AndroidDiscoveryService>(*m_platform.channels, timers);
        inputs.communicationAllowed = build.login->communicationAllowed();
        inputs.relayPlatform = build.relayPlatform;
        inputs.preferences = preferences;
        relayMode = graph.registerService(std::make_shared<RelayModeService>(std::move(inputs)));
    }
    row(build, 28);
    {
        BatteryModeService::Inputs inputs;
        inputs.linkCount = build.transport->directLinks().bindableBleLinkCount();
        inputs.communicationAllowed = build.login->communicationAllowed();
        const auto& lifecycle = AppLifecycleBinding::instance().state();
        // The starting value: all three must hold, so a graph without a registered discovery
        // service starts as not in the foreground, even with its window in front.
        inputs.foreground = graph.contains<AndroidDiscoveryService>() &&
                            graph.read<AndroidDiscoveryService>()->showUi().value() &&
                            lifecycle == AppLifecycleState::resumed;
        const std::weak_ptr<transport::TransportService> scheduled = build.transport;
        // The weak pointer lets a schedule computed after the transport's end fall away silently.
        inputs.scheduleSink = [scheduled](const PowerSchedule& schedule) {
            if (const auto current = scheduled.lock()) current->setPowerSchedule(schedule);
        };
        inputs.relayState = relayMode->state();
        inputs.source = battery;
        // Battery mode was handed relay mode's state, so its pointer also owns relay mode and the
        // state cannot disappear first.
        graph.registerService(keeping(relayMode, std::make_shared<BatteryModeService>(std::move(inputs), timers)));
    }
    row(build, 29);
    // Kept outside the block because the SOS row reads the chosen groups from it. It is weak, so
    // this build and its callbacks do not prolong the service's life.
    std::weak_ptr<safety::SafetyStatusService> safetyStatus;
    {
        SafetyStatusBindingInputs inputs;
        inputs.preferences = preferences;
        inputs.store = build.featureStore();
        inputs.transport = build.transport;
        inputs.timers = &timers;
        safetyStatus = installSafetyStatusFeature(graph, std::move(inputs));
    }
    row(build, 30);
    graph.registerService(std::make_shared<ConnectionService>(graph));
    row(build, 31);
    {
        auto health = graph.registerService(std::make_shared<ConnectionHealthManager>(graph, timers));
        // Registered under an interface of its own, so the modes can be switched without knowing
        // the manager's class.
        graph.registerService<ConnectionHealthModes>(std::make_shared<HealthModesRole>(health));
        if (build.transport) {
            graph.registerService<UiForegroundListener>(std::make_shared<TransportForegroundRole>(build.transport));
        }
    }
    row(build, 32);
    // The legacy key exchange asks the transport whether a device is reached
    // over a secure road (a LAN or mesh peer never takes the legacy one).
    graph.registerService<LegacyTransportEntries>(std::make_shared<TransportMessageEntries>(build.transport));
    graph.registerService(std::make_shared<EncryptionLifecycleService>(graph, timers));
    row(build, 33);
    {
        // Acknowledgements: the transport's routes, receipts and clock, read
        // through a weak handle at the moment of use.
        AckTransportEntries entries = transportAckEntries(build.transport);
        auto acks = std::make_shared<PrivateAckService>(graph, timers, std::move(entries), m_platform.databaseClock);
        // Kept for the message row. The two registrations below put the same object under both
        // types: messageDependencies reads AckService, and recordRelayAcceptance looks for
        // PrivateAckService.
        build.acks = acks;
        graph.registerService<AckService>(acks);
        graph.registerService(acks);
    }
    row(build, 34);
    graph.registerService(std::make_shared<MessageRepository>(graph));
    row(build, 35);
    {
        // Built at once but waited for in the background; the lambda's copy of the features serves
        // that wait.
        const SociableFeatures features = m_platform.features.sociable(graph, build.failureLogger());
        tolerate(graph, [features] { return features.ready(); });
    }
    row(build, 36);
    installMonitorRecordingStorage(graph, *m_platform.channels,
                                   ApplicationFolders::fromEnvironment().applicationSupport());
    {
        // The recording screens install their list and preview through
        // this port, over the graph's own recording store.
        MonitorRecordingPreviewPlatform recordings;
        recordings.outputs.channels = m_platform.channels;
        recordings.outputs.timers = &timers;
        recordings.pictures = m_platform.recordingPictures;
        registerRecordingScreens(graph, std::move(recordings));
    }
    row(build, 37);
    {
        // Private messages over the transport and the acknowledgement
        // service, on the history and the transport's protocol clock.
        build.messages = buildPrivateMessageService(
            graph, timers, build.transport, build.acks, database, m_platform.databaseClock,
            [blacklist](const std::string& deviceId) { return blacklist->isBlacklisted(deviceId); });
        // Registered under both types with one object. From here on the transport's
        // deferred-message and file callbacks, which answered null until now, find the service,
        // because the dynamic cast succeeds on this class.
        graph.registerService<MessageService>(build.messages);
        graph.registerService(build.messages);
        // The connection health's heartbeats go out through the message
        // service, as the Nearby side reaches it.
        const std::weak_ptr<PrivateMessageService> heartbeats = build.messages;
        graph.registerService<NearbyMessageEntries>(
            std::make_shared<MessageNearbyEntries>([heartbeats] { return heartbeats.lock(); }));
        // Awaited after the registration, so a failure at this point ends the build with the
        // message service already in the graph.
        auto ready = build.messages->ready();
        co_await ready;
    }
    // The talkie rooms' entries, over the messages, the history and the
    // transport's floors.
    graph.registerService<TalkieRoomEntries>(bindTalkieRooms(graph, timers));
    row(build, 38);
    {
        // Falls back to the assets built into the program when the shell brings none.
        auto translation = initializeTranslationFeature(
            graph, m_platform.assets ? m_platform.assets : std::make_shared<ResourceAssetSource>());
        co_await translation;
    }
    row(build, 39);
    {
        // Group media: a service that cannot be built or started is logged,
        // and start-up goes on without it.
        auto logger = build.failureLogger();
        // A builder from the platform takes precedence over the default one. When the result is
        // null, nothing is registered and the row is still reported.
        std::shared_ptr<GroupMediaService> media =
            m_platform.features.groupMedia
                ? m_platform.features.groupMedia(graph, logger)
                : buildGroupMediaService(graph, logger, timers, m_platform.features.groupMediaSides);
        if (media) {
            // Registered before its readiness is known: awaitGroupMedia turns a failed start into
            // a warning, so a service that did not start stays in the graph.
            graph.registerService(media);
            graph.registerService<GroupMediaPresentations>(groupMediaPresentations(media));
            auto ready = awaitGroupMedia(media, logger);
            co_await ready;
        }
    }
    row(build, 40);
    {
        // Public voice: a service that cannot be built or started is
        // logged, and start-up goes on without it.
        auto logger = build.failureLogger();
        std::shared_ptr<AreaVoiceService> voice = m_platform.features.areaVoice
                                                      ? m_platform.features.areaVoice(graph, logger)
                                                      : buildAreaVoiceService(graph, logger, &timers);
        // Null when no service could be built. The voice port registered below is bound either way
        // and then finds no service on lookup.
        if (voice) {
            graph.registerService(voice);
            registerAreaVoiceFeature(graph, voice);
            auto ready = awaitAreaVoice(voice, logger);
            co_await ready;
        }
    }
    {
        // The public walkie-talkie and voice preview read public voice
        // through this port; without the service it reports voice absent.
        graph.registerService<PublicVoiceArea>(bindPublicVoiceArea(graph, timers));
    }
    {
        // Live video: the feature's suspend and close reach the surface of
        // an open live video screen.
        registerLiveVideoFeature(graph);
        registerLiveVideoScreen(graph);
    }
    {
        // The browser monitor: its screen reserves the one session through
        // this, on the graph's timers.
        registerBrowserMonitorScreen(graph, timers);
    }
    {
        // The baby monitor for a contact: its screen installs each session,
        // and the conversation menu asks its entry, through this.
        registerBabyMonitorFeature(graph, *m_platform.channels, timers);
    }
    {
        // The baby monitor screen's port over that installer, for the
        // conversation menu's entry and the screen.
        registerBabyMonitorScreen(graph, timers);
    }
    row(build, 41);
    {
        auto revocation = std::make_shared<ReplaceableFileAccessRevocation>();
        const std::weak_ptr<PrivateMessageService> messages = build.messages;
        // The hook completes without doing anything once the message service is gone. While it
        // exists, the local pointer holds it until the revocation has finished.
        revocation->setRevocationHook([messages](std::string contactId) -> QCoro::Task<void> {
            const auto service = messages.lock();
            if (!service) co_return;
            auto revoking = service->revokeIncomingFiles(std::move(contactId));
            co_await revoking;
        });
        graph.registerService<FileAccessRevocation>(revocation);
    }
    row(build, 42);
    {
        SosSenderBindingInputs inputs;
        inputs.messages = build.messages;
        inputs.store = build.featureStore();
        inputs.login = build.login;
        // Reads the selection at each call, so a group chosen after the build counts. With the
        // status service gone the list is empty.
        inputs.safetyGroups = [safetyStatus] {
            const auto status = safetyStatus.lock();
            return status ? status->selection() : std::vector<std::string>{};
        };
        inputs.timers = &timers;
        installSosFeature(graph, std::move(inputs));
    }
    row(build, 43);
    {
        auto window = m_platform.lockWindow ? m_platform.lockWindow
                                            : std::make_shared<ChannelApplicationLockWindow>(*m_platform.channels);
        installApplicationLock(graph, m_platform.localAuthentication, window, [&graph]() -> QCoro::Task<bool> {
            auto sink = graphNotifications(graph);
            // With no notifications there are no previews to withdraw, so this counts as success;
            // otherwise the sink's own answer is passed on.
            if (!sink) co_return true;
            auto retiring = sink->retirePreviews();
            co_return co_await retiring;
        });
    }
    row(build, 44);
    // From this row on graphNotifications can find a sink, and the callbacks handed out earlier
    // begin to deliver. If the platform gives none, they go on without one.
    if (m_platform.screens.notificationController) {
        auto sink = m_platform.screens.notificationController(graph);
        if (sink) graph.registerService<GraphNotifications>(sink);
    }
    // The emergency shell's incoming SOS, over the notifications' navigation.
    if (build.transport) registerEmergencyShellSource(graph, build.transport);
    // The card of the SOS last sent, over the SOS sender.
    if (build.transport) registerSosDeliverySource(graph, build.transport);
    row(build, 45);
    {
        // The received check-ins' alarm: desktop timers, kept with the
        // profile; the texts are read in the interface's locale when used.
        const std::weak_ptr<transport::TransportService> weakTransport = build.transport;
        arrival::PlatformArrivalAlarm::Inputs alarmInputs;
        alarmInputs.platform = arrival::AlarmPlatform::desktop;
        alarmInputs.now = [weakTransport] {
            // Uses the transport's clock while it exists and the system's wall clock afterwards,
            // so the alarm has a time in both cases.
            const auto transportService = weakTransport.lock();
            return transportService ? transportService->now() : ProtocolClock::systemWallClock();
        };
        alarmInputs.show = [&graph](std::optional<Value> presentation) -> QCoro::Task<void> {
            auto sink = graphNotifications(graph);
            // Without a sink the task just completes, so the alarm sees no error for a reminder
            // that was not shown.
            if (!sink) co_return;
            std::optional<ValueMap> reminder;
            if (presentation && presentation->isMap()) reminder = presentation->asMap();
            auto showing = sink->showArrivalReminder(std::move(reminder));
            co_await showing;
        };
        // Computed once and captured as a string, so the alarm's owner stays that of build time.
        // The notification hooks further down compute theirs at each call instead. This step needs
        // a transport with its identity set.
        const std::string owner = ownPublicId(*build.transport);
        alarmInputs.owner = [owner] { return owner; };
        alarmInputs.title = [&graph] { return graphTexts(graph).arrivalNotificationTitle().toStdString(); };
        alarmInputs.body = [&graph] { return graphTexts(graph).arrivalNotificationBody().toStdString(); };
        alarmInputs.channelName = [&graph] { return graphTexts(graph).arrivalTitle().toStdString(); };
        alarmInputs.channelDescription = [&graph] {
            return graphTexts(graph).arrivalNotificationChannelDescription().toStdString();
        };
        alarmInputs.timers = &timers;
        alarmInputs.ledger = std::make_shared<arrival::FeatureArrivalAlarmLedger>(
            std::make_shared<FeatureStore>(*graph.read<DatabaseService>()), arrival::kWatchAlarmNamespace);
        alarmInputs.bootClock = m_platform.bootClock ? m_platform.bootClock : arrival::systemBootClock();
        if (graph.contains<LoggingService>()) {
            alarmInputs.warn = [logging = graph.read<LoggingService>()](const std::string& text) {
                logging->logger().warning(text);
            };
        }
        auto alarm = std::make_shared<arrival::PlatformArrivalAlarm>(std::move(alarmInputs));
        // Has to come before the notification actions, whose journey reminders read the arrival
        // sender from the graph.
        auto installing = installArrivalFeature(graph, alarm);
        co_await installing;
    }
    row(build, 46);
    graph.registerService(std::make_shared<PayloadManager>(graph, build.discovered));
    row(build, 47);
    // Runs only now that the message service is ready. Nothing is awaited here, so the build does
    // not wait for a result.
    build.messages->runOrphanFileCleanup();
    row(build, 48);
    // The screen hooks are optional; an empty one is skipped while its row is still reported, so
    // the numbers run without gaps.
    if (m_platform.screens.datesController) m_platform.screens.datesController(graph);
    row(build, 49);
    if (m_platform.screens.settingsController) m_platform.screens.settingsController(graph);
    row(build, 50);
    if (m_platform.screens.messagesController) m_platform.screens.messagesController(graph);
    row(build, 51);
    if (m_platform.screens.loadingOverlay) m_platform.screens.loadingOverlay(graph);
    {
        // From here on the functions in transportDependencies and messageDependencies that ask for
        // the devices controller stop answering null. It is also registered as DiscoveryRefresh,
        // so a refresh can be asked for without knowing its class.
        auto devices = graph.registerService(std::make_shared<DevicesController>(graph, timers, build.discovered));
        graph.registerService<DiscoveryRefresh>(devices);
        const SharedResult<void> devicesReady = devices->ready();
        co_await devicesReady;
    }
    row(build, 52);
    if (m_platform.features.finding) {
        // A finding runtime's readiness failure is tolerated; beacon
        // participation and recovery follow it once finding exists.
        if (auto finding = m_platform.features.finding(graph)) {
            // awaitFinding turns a failed start into a warning, so the beacon feature and the
            // entry checks below are installed for a runtime that exists, ready or not.
            auto ready = awaitFinding(finding, build.failureLogger());
            co_await ready;
            // Beacon mode: the recovery, and the participation when a
            // beacon mode is registered.
            installBeaconFeature(graph, finding, timers);
            // The finding screens' openers ask these before they open.
            registerFindingEntryChecks(graph);
        }
    }
    row(build, 53);
    {
        NotificationActionHooks hooks;
        const std::weak_ptr<transport::TransportService> weakTransport = build.transport;
        const std::weak_ptr<LoginController> login = build.login;
        // Computed at each call, and empty while there is no transport or identity. The identity
        // is tested first because ownPublicId reads its keys directly.
        hooks.owner = [weakTransport]() -> std::optional<std::string> {
            const auto transportService = weakTransport.lock();
            if (!transportService || !transportService->identity()) return std::nullopt;
            return ownPublicId(*transportService);
        };
        hooks.clock = [weakTransport] {
            const auto transportService = weakTransport.lock();
            return transportService ? transportService->now() : ProtocolClock::systemWallClock();
        };
        hooks.mayAct = [login] {
            // Asked at each call, so a permission withdrawn since the build is noticed. A login
            // that is gone counts as not permitted.
            const auto current = login.lock();
            return current && current->canCommunicate();
        };
        hooks.texts = [&graph] { return graphTexts(graph); };
        hooks.labels = [&graph] {
            auto sink = graphNotifications(graph);
            return sink ? sink->actionLabels() : ValueMap{};
        };
        NotificationActionBuilders builders =
            notificationActionBuilders(graph, timers, *m_platform.channels, m_platform.notificationBridge);
        // Builds the reminders only when this function is called. The graph, the timers and the
        // bridge are held without ownership, so they must outlive the stored builder.
        builders.journeyReminders = [&graph, &timers, weakTransport, bootClock = m_platform.bootClock,
                                     bridge = m_platform.notificationBridge](
                                        const NotificationActionHooks& journeyHooks) {
            return journeyReminders(graph, timers, weakTransport, bootClock, journeyHooks, bridge);
        };
        installNotificationActions(graph, std::move(hooks), std::move(builders));
    }
    // The arrival attention banner reads the inbox and the trip.
    registerArrivalAttentionSource(graph, build.transport);
    {
        // The screens ask for these by feature: their types are stand-ins
        // that only the composition may name.
        AppServices* held = &graph;
        // The pointer back to the graph owns nothing: the presence service is registered in that
        // same graph. Each question is a new contains test, so a feature registered later is seen.
        graph.registerService(std::make_shared<FeaturePresence>([held](FeaturePresence::Feature feature) {
            switch (feature) {
            case FeaturePresence::Feature::translation:
                return held->contains<TranslationRuntime>();
            case FeaturePresence::Feature::sociable:
                return held->contains<SociableRuntime>();
            case FeaturePresence::Feature::socialProfile:
                return held->contains<SocialProfileRuntime>();
            case FeaturePresence::Feature::relayMode:
                return held->contains<RelayModeService>();
            case FeaturePresence::Feature::localMediaIndicators:
                return held->contains<LocalMediaIndicators>();
            }
            // Reached only by a value outside the listed features. With no default case, a
            // compiler that checks enum switches can point out a feature added without an answer.
            return false;
        }));
    }
    row(build, 54);
    // Comes last, after the other rows have been reported, so loading is finished only with the
    // services in place. A failed build does not reach it.
    if (m_platform.screens.finishLoading) m_platform.screens.finishLoading(graph);
    row(build, 55);
}

}  // namespace ulvox

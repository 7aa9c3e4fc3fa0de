/*
 * Wires the optional features into a service graph: small adapter classes present the transport
 * service, the login and the Bitchat mode through the interfaces the Bitchat and SOS code expects,
 * and the installer functions build the runtimes and register them. Registration order carries the
 * dependencies: the social profile comes before the sociable runtime, and that one before public
 * photos and contact moments, because the later ones read the earlier from the graph. Account data
 * that can change, such as the user id or the mode's captures, is mostly handed on as a function
 * and read at call time. The Bitchat and SOS installers finish in one go, while the arrival
 * installer suspends twice to wait for stored state before it goes on.
 */
#include "ulvoxen_app/app/feature_installers.h"

#include <QCoroTask>
#include <QDateTime>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/app/contact_moment_binding.h"
#include "ulvoxen_app/app/translation_messaging_binding.h"
#include "ulvoxen_app/kernel/platform/application_folders.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/media/media_optimization_service.h"
#include "ulvoxen_app/app/sociable_setup_binding.h"
#include "ulvoxen_app/social/profile/social_profile_service.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile/social_record_store.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_binding.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_ingress_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_watch_binding.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_core.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_notice_port.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_relay_runtime.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat_tunnel.h"
#include "ulvoxen_app/transport_service/core/transport_shutdown.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"

namespace ulvox {

namespace {

// Makes a new store object at each call, all of them over the graph's one database, so two
// features share stored data but not the store object. The store gets the database itself and not
// the shared pointer to it, so the graph has to hold the database registered before any installer
// that calls this.
std::shared_ptr<FeatureStore> newFeatureStore(AppServices& services) {
    return std::make_shared<FeatureStore>(*services.read<DatabaseService>());
}

// The transport service as the Bitchat mode sees it.
class TransportBitchatModePort final : public bitchat::BitchatModeTransport {
public:
    explicit TransportBitchatModePort(std::shared_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)) {}

    bool closed() const override { return m_transport->isClosed(); }
    // A transport without an identity yet makes this throw instead of answering an empty id, so a
    // caller can't mistake "not initialized" for a real mesh identity.
    std::string meshIdentityId() const override {
        const auto identity = m_transport->identity();
        if (!identity) throw StateError("Transport service is not initialized");
        return identity->id();
    }
    // Asks contains first because read fails on a missing service. The pointers are then compared,
    // so a graph that holds a different transport instance answers false just as an empty one
    // does.
    bool registeredIn(const AppServices& services) const override {
        return services.contains<transport::TransportService>() &&
               services.read<transport::TransportService>() == m_transport;
    }

private:
    std::shared_ptr<transport::TransportService> m_transport;
};

// The identity the transport service knows the Bitchat runtime by: it only
// compares owners, so the port's own token stands for the runtime.
class BitchatOwnerToken final : public transport::BitchatTunnelOwner {};

// The transport service as the Bitchat discovery runtime reaches it: the
// runtime's private tunnel lends route egresses and hands received tunnel
// packets back; its relay claims the transport's public ingress windows and
// follows the power schedule's token.
class TransportBitchatRuntimePort final : public bitchat::BitchatRuntimeTransport {
public:
    // The graph is taken by reference and kept that way for sosTexts, so it has to outlive this
    // port; the transport is held by shared pointer.
    TransportBitchatRuntimePort(std::shared_ptr<transport::TransportService> transport, AppServices& services)
        : m_transport(std::move(transport)), m_services(services) {}

    bool closed() const override { return m_transport->isClosed(); }
    // Kept apart from closed(): this turns true as soon as a shutdown has begun, which lets the
    // runtime hold back new work while the transport is still winding down.
    bool shuttingDown() const override { return m_transport->shutdownState().shutdownBegun(); }
    // The transport's address serves as an identity to compare, not as an object to use.
    // installBitchatFeature gives the same address to the mode port, so both ports name the same
    // transport.
    const void* identity() const override { return m_transport.get(); }
    bool registeredIn(const AppServices& services) const override {
        return services.contains<transport::TransportService>() &&
               services.read<transport::TransportService>() == m_transport;
    }
    BleMeshTransport* bluetooth() const override { return m_transport->directLinks().ble(); }
    ProtocolTime now() const override { return m_transport->now(); }
    // Binds the runtime to the transport under m_owner. The later calls that borrow, recognize,
    // receive or release pass the same token, so they count as coming from the owner bound here.
    void bindOwner(std::function<QCoro::Task<void>()> close, std::function<QCoro::Task<void>()> maintain,
                   bitchat::BitchatTunnelHooks tunnels) override {
        // Adapts the runtime's hook, which returns an optional egress by value, to the transport's
        // form, which expects a shared object with a write method and null for "no route".
        auto privateEgress = [lend = std::move(tunnels.privateEgress)](
                                 const std::string& peer) -> std::shared_ptr<transport::BitchatTunnelEgress> {
            // Calling an empty std::function throws, so a hook that was not set is treated like a
            // peer without a route: both end as nullopt and then as null.
            std::optional<bitchat::BitchatPrivateEgress> egress = lend ? lend(peer) : std::nullopt;
            if (!egress) return nullptr;
            return std::make_shared<BitchatRouteEgress>(std::move(*egress));
        };
        // The transport takes the functions in another order than this method: close, private
        // egress, public egress, maintain, public ingresses. Keep the order when adding one, since
        // functions of the same type can be swapped without an error from the compiler.
        m_transport->bindBitchatOwner(m_owner, std::move(close), std::move(privateEgress),
                                      std::move(tunnels.publicEgress), std::move(maintain),
                                      std::move(tunnels.publicIngresses));
    }
    void releaseOwner() override { m_transport->releaseBitchatOwner(m_owner); }
    bool relayAllowed() const override { return m_transport->bitchatRelayAllowed(); }
    // The power schedule's token doubles as the relay's epoch, so relay work started under one
    // token can be told from work under the next.
    std::uint64_t relayEpoch() const override { return m_transport->shutdownState().powerScheduleToken(); }
    // Purpose fills the parameter in which TransportBitchatRoomPort passes an author's
    // fingerprint. Both ports claim from the same tunnel, so a purpose must not look like a
    // fingerprint.
    bool claimPublicIngress(const std::string& purpose, const std::string& key) override {
        // Traffic that carries no author of its own is limited per key alone.
        return m_transport->bitchatTunnel().claimBitchatPublicIngress(purpose, false, key);
    }
    std::chrono::milliseconds announcementInterval() const override {
        return m_transport->bitchatAnnouncementInterval();
    }
    std::int64_t discoveryGeneration() const override { return m_transport->bitchatDiscoveryGeneration(); }
    // Turns the transport's lease into the runtime's own type, so the runtime needs no transport
    // header. Nullopt means the transport lent nothing; otherwise the check travels along with the
    // contact id and the tag, to be asked again later.
    std::optional<bitchat::BitchatAnnouncementLease> borrowTunnelAnnouncement(
        ByteView noiseKey, const std::optional<std::string>& previousContact) override {
        auto lease = m_transport->bitchatTunnel().borrowBitchatTunnelAnnouncement(m_owner, noiseKey, previousContact);
        if (!lease) return std::nullopt;
        return bitchat::BitchatAnnouncementLease{lease->contactId, lease->check, lease->tag};
    }
    bool meshHasLinks() const override { return m_transport->mesh().hasLinks(); }
    // The check and the profile go to the runtime as one lease, which receivePrivateTunnel later
    // unpacks into the transport's type again. The two conversions mirror each other, so a field
    // added to one has to be added to the other.
    std::optional<bitchat::BitchatTunnelContactLease> recognizeTunnelContact(ByteView noiseKey,
                                                                           ByteView tag) override {
        auto contact = m_transport->bitchatTunnel().recognizeBitchatTunnelContact(m_owner, noiseKey, tag);
        if (!contact) return std::nullopt;
        return bitchat::BitchatTunnelContactLease{std::move(contact->check), std::move(contact->profile)};
    }
    // Hands back the transport's task without being a coroutine itself. The parameters here end
    // when this function returns, which is why packet, check, profile and gate are all moved on to
    // the transport.
    QCoro::Task<bool> receivePrivateTunnel(bitchat::BitchatPrivateTunnelPacket packet,
                                           bitchat::BitchatTunnelContactLease contact,
                                           bitchat::BitchatGate arrival) override {
        return m_transport->bitchatTunnel().receiveBitchatPrivateTunnel(
            m_owner, std::move(packet), transport::BitchatTunnelContact{std::move(contact.valid), std::move(contact.profile)},
            std::move(arrival));
    }
    QCoro::Task<void> receivePublicTunnel(std::string edge,
                                          std::shared_ptr<ulvox::BitchatPublicTunnelPacket> packet) override {
        return m_transport->bitchatTunnel().receiveBitchatPublicTunnel(m_owner, std::move(edge), std::move(packet));
    }
    // Looks the texts up at each call instead of keeping them, so the answer follows the graph's
    // current localization. The order is title, relayed, ended, and all three are strings, so a
    // swap would still compile.
    bitchat::BitchatSosTexts sosTexts() override {
        const AppLocalizations texts = graphTexts(m_services);
        return {texts.sosTitle().toStdString(), texts.bitchatSosRelayed().toStdString(),
                texts.bitchatSosEnded().toStdString()};
    }
    std::optional<bitchat::BitchatSosCopyLease> borrowSosCopy(const AreaPost& post) override {
        // The transport lends the copy only to the bound owner, and only
        // while the author may still be shown here.
        const std::shared_ptr<const transport::BitchatTunnelOwner> owner = m_owner;
        // Both functions of the lease are moved to the caller and nothing is kept here, so whoever
        // receives the lease also takes over calling its release.
        std::optional<transport::BitchatSosCopyLease> lease = m_transport->beacon().borrowBitchatSosCopy(owner, post);
        if (!lease) return std::nullopt;
        return bitchat::BitchatSosCopyLease{std::move(lease->current), std::move(lease->release)};
    }

private:
    // A route's egress as the transport's private tunnel writes through it.
    class BitchatRouteEgress final : public transport::BitchatTunnelEgress {
    public:
        // Takes over the one egress lent for a peer; each successful call of the privateEgress
        // hook in bindOwner makes a new object of this class.
        explicit BitchatRouteEgress(bitchat::BitchatPrivateEgress egress) : m_egress(std::move(egress)) {}
        QCoro::Task<void> write(TransmissionPriority priority, std::function<bool()> live, Build build) override {
            return m_egress(priority, std::move(live), std::move(build));
        }

    private:
        bitchat::BitchatPrivateEgress m_egress;
    };

    std::shared_ptr<transport::TransportService> m_transport;
    // Not owned: the graph has to live as long as this port.
    AppServices& m_services;
    // Made once per port and never replaced. The transport compares owners, so a fresh token for a
    // release would not match the one that was bound.
    std::shared_ptr<BitchatOwnerToken> m_owner = std::make_shared<BitchatOwnerToken>();
};

// The transport service as the public Bitchat room reaches it: the history
// database of the graph, the login's local device id and the public ingress
// windows and rate limit of the transport's Bitchat tunnel.
class TransportBitchatRoomPort final : public bitchat::BitchatRoomTransport {
public:
    // Holds all three services by shared pointer, so the room can still reach the database and the
    // login for as long as it keeps this port.
    TransportBitchatRoomPort(std::shared_ptr<transport::TransportService> transport,
                             std::shared_ptr<DatabaseService> database, std::shared_ptr<LoginController> login)
        : m_transport(std::move(transport)), m_database(std::move(database)), m_login(std::move(login)) {}

    // Lends a bare pointer that stays valid while this port lives; the caller must not delete it.
    const DatabaseService* historyDatabase() const override { return m_database.get(); }
    // The login shows "nobody signed in" as an empty user id, which becomes nullopt here. An id
    // "a1" comes back as "a1", while "" never reaches the room as if it were an account.
    std::optional<std::string> signedInAccount() const override {
        const QString id = m_login->userId.value();
        if (id.isEmpty()) return std::nullopt;
        return id.toStdString();
    }
    // Unlike the relay's claim, this one passes the content flag on, so the tunnel can tell
    // content from other public traffic for a fingerprint.
    bool claimBitchatPublicIngress(const std::string& fingerprint, bool content,
                                   const std::string& source) override {
        return m_transport->bitchatTunnel().claimBitchatPublicIngress(fingerprint, content, source);
    }
    // The current function travels with the work, so the tunnel can ask whether the post still
    // applies at the time it gets to publish it.
    QCoro::Task<void> publishBitchatPublic(std::function<bool()> current,
                                           std::function<QCoro::Task<void>()> publish) override {
        return m_transport->bitchatTunnel().publishBitchatPublic(std::move(current), std::move(publish));
    }

private:
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<DatabaseService> m_database;
    std::shared_ptr<LoginController> m_login;
};

// The account's Bitchat mode as the discovery runtime reads it.
class BitchatRuntimeModePort final : public bitchat::BitchatRuntimeMode {
public:
    // The transport comes in as a bare address because it only answers transportIdentity(); the
    // mode is held by shared pointer and does the real work behind the other methods.
    BitchatRuntimeModePort(std::shared_ptr<bitchat::BitchatModeRuntime> mode, const void* transport)
        : m_mode(std::move(mode)), m_transport(transport) {}

    bool current() override { return m_mode->current(); }
    bool enabled() override { return m_mode->mode()->enabled(); }
    bool canRead() override { return m_mode->canRead(); }
    std::string nickname() override { return m_mode->nickname(); }
    const std::string& account() const override { return m_mode->account(); }
    bitchat::BitchatGate captureRead() override { return m_mode->captureRead(); }
    bitchat::BitchatGate captureVisibility() override { return m_mode->captureVisibility(); }
    bitchat::BitchatGate captureImages() override { return m_mode->captureImages(); }
    SharedResult<void> ready() override { return m_mode->ready(); }
    // The mode itself is the notifier, so the reference is valid only while this port, or someone
    // else, holds the mode.
    AppLifecycle& notifier() override { return *m_mode; }
    const AppServices& services() const override { return m_mode->services(); }
    const void* transportIdentity() const override { return m_transport; }

private:
    std::shared_ptr<bitchat::BitchatModeRuntime> m_mode;
    // An address to compare with TransportBitchatRuntimePort::identity(). It is never dereferenced
    // here and does not keep the transport alive.
    const void* m_transport;
};

}  // namespace

// Members that are null are skipped, so an empty SociableFeatures is ready at once. The coroutine
// reads the members between its waits, so the object has to outlive the returned task.
QCoro::Task<void> SociableFeatures::ready() const {
    // All three are awaited even when one fails, so that no readiness is left
    // running unobserved; the first failure is passed on.
    std::exception_ptr failure;
    // Awaits one readiness and keeps its error instead of throwing it. The lambda refers to the
    // local failure, so each call is awaited right away, while both are still alive; the readiness
    // is taken by value and stays in the coroutine's own frame.
    const auto attempt = [&failure](auto readiness) -> QCoro::Task<void> {
        try {
            co_await readiness;
        } catch (...) {
            // Only the first error is kept. If publicPhotos fails with A and moments with B, the
            // caller gets A, and only after moments has finished too; B is dropped.
            if (!failure) failure = std::current_exception();
        }
    };
    if (sociable) co_await attempt(sociable->ready());
    if (publicPhotos) co_await attempt(publicPhotos->ready());
    if (moments) co_await attempt(moments->ready());
    if (failure) std::rethrow_exception(failure);
}

// A transport without Bluetooth answers null for ble, which counts as "does not speak Bitchat".
// The transport itself must be registered, since the read comes first.
bool transportSpeaksBitchat(AppServices& services) {
    const auto transportService = services.read<transport::TransportService>();
    BleMeshTransport* ble = transportService->directLinks().ble();
    return ble != nullptr && ble->backend().speaksBitchat();
}

std::shared_ptr<BitchatDiscoveryRuntime> installBitchatFeature(AppServices& services, FailureLogger logger,
                                                               BitchatNoticeSink notices) {
    // Decided before anything is registered, so a declined install leaves the graph as it was and
    // null is the only trace of it.
    if (!transportSpeaksBitchat(services)) return nullptr;
    const auto transportService = services.read<transport::TransportService>();
    // The mode is registered before the runtime because the runtime reaches the account through
    // it, by way of the mode port below.
    auto mode = services.registerService(std::make_shared<bitchat::BitchatModeRuntime>(
        services.read<ContactAccessService>(), services.read<LoginController>(), logger, services,
        newFeatureStore(services), std::make_shared<TransportBitchatModePort>(transportService)));
    bitchat::BitchatRuntimeNotices forwarded;
    // The sink is copied here, not moved, because notices.privateNotice is captured a second time
    // for the private side below. The test inside is needed because the notices parameter defaults
    // to empty functions, and calling one would throw.
    forwarded.privateNotice = [sink = notices.privateNotice](std::string owner, std::string persona, std::string noise,
                                                             std::string messageId) {
        if (sink) sink(std::move(owner), std::move(persona), std::move(noise), std::move(messageId));
    };
    forwarded.refresh = [sink = notices.activity] {
        if (sink) sink();
    };
    auto transportPort = std::make_shared<TransportBitchatRuntimePort>(transportService, services);
    // Reads the identity while transportPort is still set; the pointer is moved into the runtime
    // further down.
    auto modePort = std::make_shared<BitchatRuntimeModePort>(mode, transportPort->identity());
    const auto media = services.read<MediaOptimizationService>();
    bitchat::BitchatRuntimeOptions options;
    options.roomFactory = bitchat::bitchatPublicRoomFactory(std::make_shared<TransportBitchatRoomPort>(
        transportService, services.read<DatabaseService>(), services.read<LoginController>()));
    // Private conversations take the account, the mesh identity owning the
    // consent records, the history database and the mode's captures as the
    // mode hands them out now. The mode is the runtime's own (it holds its
    // port), so only a weak reference is kept here.
    bitchat::BitchatPrivateSideOptions privateOptions;
    // Captured as a bare pointer by the mode function, so the graph has to keep the database alive
    // for as long as the private side may ask for the mode.
    DatabaseService* database = services.read<DatabaseService>().get();
    // Builds a fresh answer at each call, so account, owner and both captures belong to the moment
    // of the call and not to the time of the install. Once the mode is gone, the call throws the
    // outbox's retired error instead of answering with stale values.
    privateOptions.mode = [weakMode = std::weak_ptr<bitchat::BitchatModeRuntime>(mode), database] {
        const auto held = weakMode.lock();
        if (!held) throw StateError(bitchat::BitchatOutboxCore::kRetired);
        return bitchat::BitchatOutboxMode{held->account(), held->owner(), database, held->captureRead(),
                                          held->captureImages()};
    };
    // Unpacks the private notice into the four strings the sink takes. The content is only
    // referenced, which holds because the notice parameter keeps it alive until the sink returns.
    privateOptions.notice = [sink = notices.privateNotice](std::shared_ptr<bitchat::BitchatPrivateNotice> notice) {
        if (!sink) return;
        const auto& content = notice->content();
        sink(content.bitchatOwner, content.persona, content.noise, content.messageId);
    };
    privateOptions.refreshNotices = [sink = notices.activity] {
        if (sink) sink();
    };
    options.privateSide = bitchat::bitchatPrivateSide(std::move(privateOptions));
    // The transport service outlives the runtime, which it closes first.
    options.relayFactory = bitchat::bitchatRelayFactory(transportService->timers());
    // A bare pointer to timers the transport owns, so it depends on the same lifetime order as the
    // relay factory above.
    options.timers = &transportService->timers();
    // Packet timestamps follow the transport's protocol clock, which every
    // check of a received packet's time reads too.
    options.wallClock = [weak = std::weak_ptr<transport::TransportService>(transportService)]() -> std::int64_t {
        const auto held = weak.lock();
        if (held && !held->isClosed()) {
            try {
                // Cuts to whole milliseconds since the epoch, the unit the fallback below returns
                // as well. A time of 1999 microseconds after the epoch gives 1, not 2.
                return std::chrono::duration_cast<std::chrono::milliseconds>(held->now().time_since_epoch()).count();
            } catch (const StateError&) {
                // Not initialized: the system clock stands in.
            }
        }
        return QDateTime::currentMSecsSinceEpoch();
    };
    // The ports, notices and options are moved in and must not be used after this statement. The
    // logger is copied, as it was for the mode above.
    auto runtime = services.registerService(std::make_shared<BitchatDiscoveryRuntime>(
        bitchat::bitchatMediaOptimizer(*media), std::move(modePort), logger, std::move(forwarded), services,
        std::move(transportPort), bitchat::bitchatMediaOptimizer(*media), std::move(options)));
    // The notification side reads the runtime's private notices through
    // this port only.
    services.registerService<BitchatNoticePort>(std::make_shared<bitchat::BitchatPrivateNoticePort>(runtime));
    return runtime;
}

// Has to run before installSociableFeatures, which reads the profile runtime registered here. The
// logger is moved because this is its only use.
std::shared_ptr<SocialProfileRuntime> installSocialProfileFeature(AppServices& services, FailureLogger logger) {
    return services.registerService(std::make_shared<SocialProfileRuntime>(
        services.read<ContactAccessService>(), services.read<LoginController>(), std::move(logger),
        std::make_shared<MediaProfilePhotoPreparer>(services.read<MediaOptimizationService>()), services,
        std::make_shared<FeatureSocialRecordStore>(newFeatureStore(services)),
        transportSocialPort(services.read<transport::TransportService>())));
}

SociableFeatures installSociableFeatures(AppServices& services, FailureLogger logger) {
    // One of the three already being there is enough to refuse, so a feature installed singly
    // through its own installer also blocks the joint install.
    if (services.contains<SociableRuntime>() || services.contains<PublicProfilePhotoRuntime>() ||
        services.contains<ContactMomentRuntime>()) {
        throw StateError("Sociable features already installed");
    }
    const auto profile = services.read<SocialProfileRuntime>();
    // The result is dropped on purpose: the read fails if the repository is missing, and so it
    // stops the install before any feature is registered. Without it, the failure would come only
    // in installContactMomentFeature, after two features were already in the graph.
    services.read<MessageRepository>();
    // Tested from left to right, so the login is known to be there before its age gate is asked
    // for.
    if (!profile->current() || !profile->login() || !profile->login()->ageGate()) {
        throw StateError("Sociable features require the original account graph");
    }
    SociableFeatures features;
    // The sociable runtime has to come first, since the two installers below read it from the
    // graph. The logger is copied for each of them.
    features.sociable = installSociableFeature(services, logger);
    features.publicPhotos = installPublicProfilePhotoFeature(services, logger);
    features.moments = installContactMomentFeature(services, logger);
    // The setup step and the settings tile offer sociable mode through it.
    services.registerService<SociableSetupPort>(
        std::make_shared<SociableSetupBinding>(features.sociable, features.publicPhotos));
    return features;
}

std::shared_ptr<SociableRuntime> installSociableFeature(AppServices& services, FailureLogger logger) {
    return services.registerService(std::make_shared<SociableRuntime>(
        services.read<ContactAccessService>(), services.read<LoginController>(), std::move(logger),
        services.read<SocialProfileRuntime>(), services,
        std::make_shared<FeatureSocialRecordStore>(newFeatureStore(services))));
}

// Needs both the social profile and the sociable runtime in the graph already.
std::shared_ptr<PublicProfilePhotoRuntime> installPublicProfilePhotoFeature(AppServices& services,
                                                                            FailureLogger logger) {
    return services.registerService(std::make_shared<PublicProfilePhotoRuntime>(
        logger, services.read<SocialProfileRuntime>(), services, services.read<SociableRuntime>()));
}

std::shared_ptr<ContactMomentRuntime> installContactMomentFeature(AppServices& services, FailureLogger logger) {
    // The moments stand on the message repository and the sociable runtime, so both have to be
    // registered before this call.
    auto runtime = services.registerService(std::make_shared<ContactMomentRuntime>(
        services.read<MessageRepository>(), std::move(logger), services, services.read<SociableRuntime>(),
        contactMomentTransport(services)));
    // The moment screens' picker and reading take the contacts through it;
    // a reinstalled runtime keeps the graph's one.
    if (!services.contains<MomentContactDirectory>()) {
        services.registerService<MomentContactDirectory>(momentContactDirectory(services));
    }
    return runtime;
}

QCoro::Task<void> initializeTranslationFeature(AppServices& services, std::shared_ptr<const AssetSource> assets) {
    // Declared outside the try block so that they live on after it. Both are built before the
    // first registration, so a failure while building them leaves the graph unchanged.
    std::optional<TranslationCatalogue> catalogue;
    std::shared_ptr<LocalTranslationPlatform> platform;
    try {
        const QString name = QString::fromUtf8(kTranslationCatalogueAsset);
        // A package without the catalogue is an ordinary case and ends quietly, with no log entry.
        // A catalogue that is listed but can't be loaded takes the other path: it throws below and
        // is logged at debug level.
        if (!assets || !assets->list().contains(name)) co_return;
        const auto text = assets->load(name);
        if (!text) throw StateError("Translation catalogue unreadable");
        catalogue = TranslationCatalogue::fromManifest(text->toStdString());
        platform = createLocalTranslationPlatform(ApplicationFolders::fromEnvironment().cache);
    } catch (const std::exception& error) {
        // The application runs on without translation.
        if (services.contains<LoggingService>()) {
            services.read<LoggingService>()->logger().debug(std::string("Translation unavailable: ") + error.what());
        }
        co_return;
    }
    // The catalogue is set here, because each path that leaves it empty has returned before this
    // point.
    auto runtime = services.registerService(std::make_shared<TranslationRuntime>(*catalogue, platform));
    const auto login = services.read<LoginController>();
    // The preferences get a function instead of an id, so they see the account signed in at the
    // time of each call. The function holds the login by shared pointer.
    services.registerService(std::make_shared<TranslationPreferences>(
        newFeatureStore(services), [login] { return login->userId.value().toStdString(); }));
    // Takes the runtime registered just above, so that one has to be made first. The cast yields
    // null when the registered message service is of another class.
    services.registerService(std::make_shared<TranslationTransfers>(
        runtime, privateTranslationMessaging(std::dynamic_pointer_cast<PrivateMessageService>(services.read<MessageService>()),
                                             services.read<MessageRepository>())));
}

namespace {

// The SOS sender on the transport's feature registration: it owns no wire
// type (its messages go through the outbox, its posts through the groups and
// the area); when the transport resumes, the stored SOS work is tried again.
class SosTransportFeature final : public transport::TransportFeature {
public:
    // Holds the service weakly because the transport owns this feature: a shared pointer here
    // would keep the service alive as long as the transport, even after the graph had let it go.
    explicit SosTransportFeature(std::weak_ptr<sos::SosSenderService> service) : m_service(std::move(service)) {}

    transport::FeatureRegistration registration() override { return {"sos", {}}; }
    // The transport may resume after the service was closed or destroyed; both cases do nothing.
    // The locked pointer keeps the service alive for the length of the call.
    void resume() override {
        if (const auto service = m_service.lock(); service && !service->isClosed()) service->resume();
    }

private:
    std::weak_ptr<sos::SosSenderService> m_service;
};

}  // namespace

// The transport, blacklist, contact access and database of the inputs are overwritten from the
// graph, whatever the caller had set; only the store is kept if given.
std::shared_ptr<sos::SosSenderService> installSosFeature(AppServices& services, SosSenderBindingInputs inputs) {
    inputs.transport = services.read<transport::TransportService>();
    inputs.blacklist = services.read<BlacklistService>();
    inputs.contactAccess = services.read<ContactAccessService>();
    inputs.database = services.read<DatabaseService>();
    if (!inputs.store) inputs.store = newFeatureStore(services);
    // The inputs are copied, not moved, because inputs.transport is used again below.
    auto binding = std::make_shared<SosSenderBinding>(inputs);
    const std::shared_ptr<sos::SosSenderService> service = binding->service();
    // The binding holds what the service reaches through references: it goes
    // only once the graph disposes of the service, after closing it.
    services.registerService<SosSenderService>(service, [binding](SosSenderService&) {});
    services.registerService(service);
    // The transport learns of the sender last, once the graph already holds it under both types.
    inputs.transport->features().add(std::make_unique<SosTransportFeature>(service));
    return service;
}

QCoro::Task<std::shared_ptr<ArrivalRuntime>> installArrivalFeature(AppServices& services,
                                                                   std::shared_ptr<arrival::PlatformArrivalAlarm> alarm) {
    const auto transportService = services.read<transport::TransportService>();
    const auto login = services.read<LoginController>();
    const auto database = services.read<DatabaseService>();
    // Filled once and read twice: for the access facts of the policy and, near the end, for the
    // changes the runtime follows. Both views come from the same services, so the binding must not
    // be moved away in between.
    arrival::ArrivalWatchBindingInputs binding;
    binding.transport = transportService;
    binding.blacklist = services.read<BlacklistService>();
    binding.community = services.read<CommunityPolicyService>();
    // Contact access is optional here, unlike in the Bitchat and SOS installers: without it the
    // field stays unset and the install goes on.
    if (services.contains<ContactAccessService>()) binding.contactAccess = services.read<ContactAccessService>();
    binding.login = login;
    // Checked before the first registration, so a missing alarm leaves the graph untouched.
    if (!alarm) throw StateError("Arrival alarm unavailable");
    // Stays empty when the graph has no logging, and is handed on in that state to inbox, ingress,
    // sender and runtime.
    std::function<void(const std::string&)> warn;
    if (services.contains<LoggingService>()) {
        warn = [logging = services.read<LoggingService>()](const std::string& text) {
            logging->logger().warning(text);
        };
    }
    // One store object for inbox, ingress and sender, so the three work on the same stored arrival
    // state.
    const auto store = newFeatureStore(services);
    const auto policy = std::make_shared<arrival::ArrivalAccessPolicy>(arrival::makeArrivalAccessFacts(binding));

    arrival::ArrivalInboxService::Inputs inboxInputs;
    inboxInputs.store = store;
    inboxInputs.now = [transportService] { return transportService->now(); };
    inboxInputs.policy = policy;
    inboxInputs.alarm = std::move(alarm);
    inboxInputs.timers = &transportService->timers();
    inboxInputs.warn = warn;
    auto inbox = services.registerService(std::make_shared<arrival::ArrivalInboxService>(std::move(inboxInputs)));
    // The install pauses here until the inbox is ready. Only then is the ingress attached to the
    // database, so check-ins are not queued for an inbox that is still loading. If this fails, the
    // error leaves the installer and neither ingress nor sender is made.
    auto inboxReady = inbox->ready();
    co_await inboxReady;

    // Incoming private messages queue their check-ins from now on.
    ArrivalIngress::attach(*database);
    arrival::ArrivalIngressService::Inputs ingressInputs;
    ingressInputs.database = database;
    ingressInputs.store = store;
    // The ingress passes check-ins on to this inbox, which is why the inbox is built and awaited
    // first.
    ingressInputs.inbox = inbox;
    ingressInputs.timers = &transportService->timers();
    ingressInputs.warn = warn;
    auto ingress = services.registerService(std::make_shared<arrival::ArrivalIngressService>(std::move(ingressInputs)));

    arrival::ArrivalSenderBindingInputs inputs;
    inputs.transport = transportService;
    inputs.messages = std::dynamic_pointer_cast<PrivateMessageService>(services.read<MessageService>());
    inputs.database = database;
    inputs.store = store;
    // Name and permission are functions over the login, so a changed username or a lost permission
    // counts from the next call on, without a new install.
    inputs.userName = [login] { return login->username.value().toStdString(); };
    inputs.canCommunicate = [login] { return login->canCommunicate(); };
    inputs.warn = warn;
    auto sender = arrival::makeArrivalSender(std::move(inputs));
    // One object under two types: lookups by the arrival namespace's class and by the outer
    // ArrivalSenderService both find this sender.
    services.registerService<arrival::ArrivalSenderService>(sender);
    services.registerService<ArrivalSenderService>(sender);
    transportService->features().add(std::make_unique<arrival::ArrivalSenderFeature>(sender));
    // The sender is already in the graph and among the transport's features while this wait runs;
    // the runtime is made only after it.
    auto senderReady = sender->ready();
    co_await senderReady;

    arrival::ArrivalRuntime::Inputs runtimeInputs;
    runtimeInputs.inbox = inbox;
    runtimeInputs.ingress = ingress;
    runtimeInputs.sender = sender;
    runtimeInputs.changes = arrival::makeArrivalChanges(binding);
    runtimeInputs.warn = warn;
    auto runtime = std::make_shared<arrival::ArrivalRuntime>(std::move(runtimeInputs));
    // Registered last and again under two types. An ArrivalRuntime found in the graph therefore
    // means that inbox and sender had become ready, which a lookup of the inbox alone does not
    // tell.
    services.registerService<arrival::ArrivalRuntime>(runtime);
    services.registerService<ArrivalRuntime>(runtime);
    co_return runtime;
}

}  // namespace ulvox

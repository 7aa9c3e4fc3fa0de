// The transport service over in-memory stores on virtual time: the login,
// the contact policies and scripted stand-ins for the group engine, the room
// store, the feature ports and the introductions, and a helper that runs a
// task to its end while virtual time passes. Every transport service test
// builds on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/testing/fake_secure_key_store.h"
#include "ulvoxen_app/testing/memory_preferences_store.h"
#include "test_support/async_test.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/platform/secret_service/secret_service_key_store.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/service/transport/contacts/contact_book.h"
#include "ulvoxen_app/service/transport/contacts/contact_state.h"
#include "ulvoxen_app/service/transport/core/transport_direct_links.h"
#include "ulvoxen_app/service/transport/core/transport_groups.h"
#include "ulvoxen_app/service/transport/core/transport_identity.h"
#include "ulvoxen_app/service/transport/core/transport_lan_peers.h"
#include "ulvoxen_app/service/transport/core/transport_lifecycle_state.h"
#include "ulvoxen_app/service/transport/transport_service.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox::test {

using namespace std::chrono_literals;

// Runs a whole transport service on virtual time, over stores and collaborators the test can read
// and script. Building creates the account and contact services first, since the service takes
// them as dependencies, and initializing then runs its start while time advances. Test and service
// share the same store and fake objects, so a flag set by the test shows at the service's next
// call. Those objects stay when the service closes, so one built again in the same test finds what
// the earlier one left. Closing shuts the service down before the registry it depends on.
const ProtocolTime kServiceTestStart{std::chrono::seconds(1767225600)};

// Answers each read with the same adult birth date and drops writes. Against the gate's fixed
// clock in build() the age comes to 36, whatever a test stores.
class ServiceAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> adult = "1990-01-01";
        co_return adult;
    }
    QCoro::Task<void> write(std::string) override { co_return; }
};

// A group engine whose start the test scripts.
class ServiceGroupEngine final : public PrivateGroupEngine {
public:
    QCoro::Task<void> clearHistory() override { co_return; }
    // A scripted failure is thrown before the change notice, so groupsChanged stays uncalled. The
    // throw happens inside the coroutine and therefore reaches whoever awaits the task, not the
    // line that calls start().
    QCoro::Task<void> start() override {
        if (failStart) throw StateError("Group store unreadable");
        if (callbacks.groupsChanged) callbacks.groupsChanged();
        co_return;
    }
    // Hands out a copy, so a list the service already took does not change when the test edits
    // `listed`.
    std::vector<PrivateGroup> groups() const override { return listed; }
    bool hasQuarantinedData() const override { return quarantined; }
    // Ignores both predicates: a body is recorded even where one of them would answer false. Of
    // the sender only the id is kept.
    QCoro::Task<void> receive(PeerProfile sender, Bytes body, std::function<bool()>, std::function<bool()>) override {
        received.emplace_back(sender.id, std::move(body));
        co_return;
    }

    // Filled when the service asks for its engine. A rebuilt service gets the same engine, and its
    // callbacks replace those of the closed one.
    PrivateGroupEngineCallbacks callbacks;
    std::vector<PrivateGroup> listed;
    bool quarantined = false;
    bool failStart = false;
    // Group payloads received: (sender id, body).
    std::vector<std::pair<std::string, Bytes>> received;
};

class ServiceRoomStore final : public transport::TransportPrivateRoomStore {
public:
    QCoro::Task<void> readInitialPresence(std::function<bool()>) override {
        // Counted before the scripted failure, so failed attempts show too: one failed read and
        // one good one leave 2.
        ++reads;
        if (failRead) throw StateError("Room presence unreadable");
        co_return;
    }
    int reads = 0;
    bool failRead = false;
};

// Both answers start as refusals and are looked up at each call, so a test can flip them while the
// service runs.
class ServiceFeaturePorts final : public transport::TransportFeaturePorts {
public:
    bool areaVoicePermitted() const override { return permitted; }
    bool areaVoiceEnabled() const override { return enabled; }
    bool permitted = false;
    bool enabled = false;
};

class ServiceIntroductions final : public transport::TransportIntroductions {
public:
    std::function<void()> subscribe(std::function<void()> onChange) override {
        // There is room for one listener, and a later subscription replaces the earlier one. A
        // test plays a change by calling `listener`.
        listener = std::move(onChange);
        // Captures the object itself, so it must still exist when the subscriber lets go; the
        // fixture holds it beyond the service's closing. Afterwards `listener` is empty and must
        // not be called.
        return [this] { listener = nullptr; };
    }
    std::function<void()> listener;
};

// A device that can be a contact of the service's identity.
struct ServicePeer {
    // The id and the keys come from the same device, so they match, as a contact's profile needs.
    // The identity is always set, which befriend() relies on.
    PeerProfile profile() const {
        PeerProfile profile;
        profile.id = device.id();
        profile.name = "Bob";
        profile.identity = device.publicKeys();
        return profile;
    }
    MeshIdentity device = MeshIdentity::create();
    // Known to the test, unlike the secret befriend() makes up, so a test can use it on the peer's
    // side as well.
    Bytes secret = crypto::randomBytes(32);
};

class TransportServiceFixture : public AsyncTest {
protected:
    // Closing goes first because it still runs tasks, which need the event loop and timers of the
    // base fixture.
    void TearDown() override {
        closeService();
        AsyncTest::TearDown();
    }

    // Each half is skipped when its pointer is already empty, so a test may close early and
    // TearDown() then finds nothing left to do. The service goes before the registry because it
    // uses the login and contact policies registered there.
    void closeService() {
        if (service) {
            // The asynchronous shutdown has to end while the object still exists; only then is it
            // destroyed.
            run(service->onClose());
            service.reset();
        }
        if (services) {
            run(awaitResult(services->reset()));
            services.reset();
        }
    }

    // The login and the contact policies, then the service over them.
    void build(ProfileMigrationMode mode = ProfileMigrationMode::ordinary) {
        // Empty after closeService(), so a test that builds again gets a new registry here.
        if (!services) services = std::make_unique<AppServices>();
        services->registerService<PreferencesStore>(preferences);
        auto gate = services->registerService(
            std::make_shared<AgeGateService>(std::make_shared<ServiceAgeRecords>(), timers,
                                             [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); }));
        preferences->stored[kCommunityTermsKey] = std::int64_t{3};
        // `restrict` is read at this point; a later change has no effect until the next build().
        // Both values are stored before the reload below, so the policy services start from them.
        preferences->stored[kContactRestrictionKey] = restrict;
        run(preferences->reload());
        community = services->registerService(std::make_shared<CommunityPolicyService>(*preferences, nullptr));
        access = services->registerService(std::make_shared<ContactAccessService>(*preferences, gate));
        run(awaitResult(community->ready()));
        run(awaitResult(access->ready()));
        trusted = std::make_shared<TrustedPeersService>(*services);
        // Loaded before it is registered, so whoever finds it in the registry gets the finished
        // service. The blacklist follows the same order.
        run(trusted->init());
        services->registerService(trusted);
        blacklist = std::make_shared<BlacklistService>(*services);
        run(blacklist->init());
        services->registerService(blacklist);
        login = services->registerService(std::make_shared<LoginController>(*services, *preferences, mode));
        run(awaitResult(login->ready()));
        // Set once the login is ready, so this id stands whatever its loading left there, and
        // before the service is built over that login.
        login->userId = QString::fromStdString(localDeviceId);

        transport::TransportDependencies dependencies;
        dependencies.blacklist = blacklist;
        dependencies.communityPolicy = community;
        dependencies.contactAccess = access;
        dependencies.trustedPeers = trusted;
        dependencies.login = login;
        dependencies.preferences = preferences;
        // A plain pointer to the base fixture's virtual timers, which therefore have to outlive
        // the service.
        dependencies.timers = &timers;
        // Returns the same instant at each call. Advancing virtual time moves the timers, not this
        // clock.
        dependencies.wallClock = [] { return kServiceTestStart; };
        // A keyring, when set, takes the place of `store`. The identity helpers below read and
        // write `store` alone, so they say nothing about a test that uses a keyring.
        dependencies.secureStore = keyring ? keyring : std::shared_ptr<SecureKeyStore>(store);
        // The database argument is ignored. The same five stores are returned each time, so
        // entries queued before a close are there for the next service.
        dependencies.meshStores = [this](DatabaseService*) {
            return MeshRouterStores{queue, publicPosts, flags, updates, notices};
        };
        dependencies.bleBackend = [this](TimerFactory& factory,
                                         ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
            return std::make_unique<UniversalBleBackend>(air.createRadio("02:00:00:00:00:01"), factory, std::move(now));
        };
        dependencies.groupEngine = [this](std::shared_ptr<const MeshIdentity>, ProtocolClockFunction,
                                          PrivateGroupEngineCallbacks callbacks) {
            engine->callbacks = std::move(callbacks);
            return engine;
        };
        dependencies.privateRoomStore = [this](DatabaseService*, std::string deviceId, ProtocolClockFunction) {
            // One entry for each request, so a test sees both how often a room store was asked for
            // and for which device.
            roomStoreDevices.push_back(deviceId);
            return roomStore;
        };
        dependencies.featurePorts = featurePorts;
        dependencies.introductions = introductions;
        dependencies.recordRelayAcceptance = [this](std::string messageId, std::size_t count) -> QCoro::Task<void> {
            relayAcceptances.emplace_back(messageId, count);
            co_return;
        };
        // Without a connection service the dependency keeps its default. With one, the member is
        // read at each call rather than fixed here.
        if (connections) dependencies.connections = [this] { return connections; };
        // Runs after the defaults are filled in, so it can replace any of them, and before they
        // are moved into the service.
        if (tuneDependencies) tuneDependencies(dependencies);
        service = std::make_unique<transport::TransportService>(appResumed, std::nullopt, deferredVault,
                                                                std::move(dependencies), openInternetSocket,
                                                                internetCurve, transport::InternetReminderHooks{});
    }

    void initialize() { runAdvancing(service->initialize()); }

    // Runs the task to its end while virtual time passes in steps.
    template <typename T>
    T runAdvancing(QCoro::Task<T> task) {
        // A shared result can be polled, which lets the loop stop as soon as the task ends.
        // Settling first lets work that needs no time finish before the clock moves.
        auto result = SharedResult<T>::fromTask(std::move(task));
        settle();
        // At most 1000 steps of 100 ms, so 100 virtual seconds. A task that ends at 250 ms is
        // noticed after the third step, with the clock at 300 ms.
        for (int i = 0; i < 1000 && !result.isFinished(); ++i) advance(100ms);
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }

    // Stores `device` with `metadata` as the identity in the secure store.
    void storeIdentity(MeshIdentity& device, ValueMap metadata) {
        // The metadata goes onto the caller's device before the export, so the stored secret
        // carries it. An identity already stored is overwritten, and a service has to be started
        // afterwards to load this one.
        device.metadata() = std::move(metadata);
        store->entries[transport::kIdentityEntry] = device.exportSecret();
    }

    // Makes a contact of the device behind `contact`, whose discovery alias
    // `alias` this device authenticated, with conversation consent.
    void befriend(const PeerProfile& alias, const PeerProfile& contact) {
        ContactBinding binding;
        binding.aliasProfile = alias;
        binding.contactProfile = contact;
        // Random and not handed back, so this suits tests that need a contact but no traffic
        // encrypted with the secret.
        binding.secret = SecretBytes(crypto::randomBytes(32));
        binding.consentGestureAt = service->now();
        run(awaitResult(service->discoveryIdentity().bind(std::move(binding))));
        // `contact.identity` must be set, since it is dereferenced here. A failed assertion leaves
        // only this helper; the calling test goes on.
        ASSERT_TRUE(run(
            service->contactBook().rememberContact(contact.id, MeshIdentity::publicId(*contact.identity), false, 0)));
    }

    std::optional<std::string> storedIdentityId() const {
        const auto found = store->entries.find(transport::kIdentityEntry);
        if (found == store->entries.end()) return std::nullopt;
        try {
            // Restores the stored secret and derives the id from it, so a match proves the entry
            // is usable and not merely present.
            return MeshIdentity::restore(found->second).id();
        } catch (const Error&) {
            // An unreadable entry gives the same answer as a missing one, so a test that must tell
            // them apart looks at `store->entries`.
            return std::nullopt;
        }
    }

    static std::string nextDeviceId() {
        // Counts through the whole test process: the first fixture gets device-1, the next
        // device-2. A test should not expect a particular number.
        static int devices = 0;
        return "device-" + std::to_string(++devices);
    }

    transport::TransportIdentity& identityState() { return service->identityState(); }
    // Needs a mesh whose context is alive. The locked pointer is dropped at once, so the reference
    // holds only while the mesh keeps that context.
    const MeshRouterCallbacks& routerCallbacks() { return service->mesh().context().lock()->callbacks(); }

    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    // The real Secret Service, where a test uses it in place of `store`.
    std::shared_ptr<SecureKeyStore> keyring;
    std::shared_ptr<MemoryPreferencesStore> preferences = std::make_shared<MemoryPreferencesStore>();
    bool restrict = false;
    // Contacts know a device by its device id: two devices of one test
    // never share one.
    std::string localDeviceId = nextDeviceId();
    std::unique_ptr<AppServices> services = std::make_unique<AppServices>();
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<ContactAccessService> access;
    std::shared_ptr<TrustedPeersService> trusted;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<LoginController> login;
    MemoryBleAir air{timers};
    std::shared_ptr<InMemoryMeshStore> queue = std::make_shared<InMemoryMeshStore>();
    std::shared_ptr<InMemoryMeshStore> publicPosts = std::make_shared<InMemoryMeshStore>();
    std::shared_ptr<InMemoryMeshStore> flags = std::make_shared<InMemoryMeshStore>();
    std::shared_ptr<InMemoryMeshStore> updates = std::make_shared<InMemoryMeshStore>();
    std::shared_ptr<InMemoryMeshStore> notices = std::make_shared<InMemoryMeshStore>();
    std::shared_ptr<ServiceGroupEngine> engine = std::make_shared<ServiceGroupEngine>();
    std::shared_ptr<ServiceRoomStore> roomStore = std::make_shared<ServiceRoomStore>();
    std::vector<std::string> roomStoreDevices;
    std::shared_ptr<ServiceFeaturePorts> featurePorts = std::make_shared<ServiceFeaturePorts>();
    std::shared_ptr<ServiceIntroductions> introductions = std::make_shared<ServiceIntroductions>();
    std::vector<std::pair<std::string, std::size_t>> relayAcceptances;
    std::unique_ptr<transport::TransportService> service;
    // Peer to endpoint mappings, when a test gives the service some.
    std::shared_ptr<ConnectionService> connections;
    // Adds collaborators (a connection service, an application UI, ...)
    // before the service is built.
    std::function<void(transport::TransportDependencies&)> tuneDependencies;
    // Given to the service when built: the resumed query.
    transport::TransportService::AppResumed appResumed;
    // Given to the service when built: the deferred prekey vault, the relay
    // socket opener and the native curve; none by default.
    std::shared_ptr<DeferredPrekeyStorage> deferredVault;
    transport::OpenInternetSocket openInternetSocket;
    std::shared_ptr<transport::NativeCurve> internetCurve;

    // Joins this service's router and `other`'s by one link "lan:peer":
    // each write reaches the other's receive from the event loop, on tasks
    // of `links`; what a receive refused goes to `refusals`. Both announce.
    void joinRouters(transport::TransportService& other, TaskOwner& links, std::vector<std::string>& refusals) {
        // Makes a writer towards one service. `links` and `refusals` are held by reference and
        // have to outlive both links; the target pointer is copied, because the parameter is gone
        // when the writer runs.
        const auto writer = [&links, &refusals](transport::TransportService* to) {
            return [&links, &refusals, to](Bytes bytes) -> QCoro::Task<void> {
                links.start([&refusals, to, bytes]() -> QCoro::Task<void> {
                    auto yielding = yieldToEventLoop();
                    // Yielding first keeps the receive out of the sender's call, so two routers
                    // answering each other do not nest.
                    co_await yielding;
                    try {
                        auto receiving = to->mesh().receive("lan:peer", bytes);
                        co_await receiving;
                    } catch (const std::exception& error) {
                        // Caught inside the task, so a refused frame becomes a line the test can
                        // check while the link carries on.
                        refusals.push_back(error.what());
                    }
                });
                co_return;
            };
        };
        // Each link's own session is with the device at its other end.
        MeshLinkOptions toOther;
        toOther.peer = other.publicProfile().id;
        MeshLinkOptions toThis;
        toThis.peer = service->publicProfile().id;
        // Both ends are added before either announces, so an answer to the first announcement
        // already has a way back. The link name equals the one the writers pass to receive().
        run(service->mesh().addLink("lan:peer", MeshLinkWriters{writer(&other), {}, {}}, toOther));
        run(other.mesh().addLink("lan:peer", MeshLinkWriters{writer(service.get()), {}, {}}, toThis));
        // Only this fixture's virtual time advances during both announcements, and settling
        // afterwards delivers what is still under way.
        runAdvancing(service->mesh().announce());
        runAdvancing(other.mesh().announce());
        settle();
    }
};

// A second device beside a test's own: the fixture's service graph, started
// and stopped by the test.
class SecondTransportDevice final : public TransportServiceFixture {
public:
    // GoogleTest requires a body before the class can be instantiated. It runs neither SetUp() nor
    // TearDown() on an object made by hand, so the test calls start() and stop() itself.
    void TestBody() override {}
    void start() {
        // Created before build(), which passes it on only if it is set. It needs the registry,
        // which stop() drops, so start() is meant to run once.
        connections = std::make_shared<ConnectionService>(*services);
        build();
        initialize();
    }
    void stop() { closeService(); }
    using TransportServiceFixture::advance;
    using TransportServiceFixture::connections;
    using TransportServiceFixture::login;
    using TransportServiceFixture::runAdvancing;
    using TransportServiceFixture::service;
};

}  // namespace ulvox::test

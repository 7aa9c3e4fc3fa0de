/*
 * Builds a transport service over in-memory stores, drives it on virtual time, and can join two
 * such services by a mesh link. build() fills the AppServices registry with preferences, age gate,
 * contact policies and login, collects them with the test's stores in one dependency record, and
 * constructs the service from it; initialize() then runs its startup. The stores belong to the
 * fixture through shared pointers, so what one service left in them is there for the next build().
 * closeService() ends the service before the registry it was built over.
 */
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"

#include <map>
#include <utility>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/links/ble/ble_backend.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox::test {

namespace {

// The record and the fixed date build() gives the age gate, 2026-12-16, lie 36 years apart, so the
// outcome does not depend on the day the tests run. Writes are dropped, and a later read still
// returns the same date.
class ServiceAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> adult = "1990-01-01";
        co_return adult;
    }
    QCoro::Task<void> write(std::string) override { co_return; }
};

}  // namespace

QCoro::Task<void> ServiceRoomStore::readInitialPresence(std::function<bool()>) {
    // Counted before the failure, so `reads` includes attempts that fail.
    ++reads;
    if (failRead) throw StateError("Room presence unreadable");
    co_return;
}

// Holds one listener at a time: a later subscribe replaces the earlier one, and a returned
// function empties the slot whichever listener is in it. That function keeps a plain pointer to
// this object, which has to outlive it.
std::function<void()> ServiceIntroductions::subscribe(std::function<void()> onChange) {
    listener = std::move(onChange);
    return [this] { listener = nullptr; };
}

// The device is created with the ServicePeer, so repeated calls give the same id and keys. The
// name is the same for each peer; tests with several peers tell them apart by id.
PeerProfile ServicePeer::profile() const {
    PeerProfile profile;
    profile.id = device.id();
    profile.name = "Bob";
    profile.identity = device.publicKeys();
    return profile;
}

TransportServiceFixture::TransportServiceFixture()
    : store(std::make_shared<FakeSecureKeyStore>()),
      preferences(std::make_shared<MemoryPreferencesStore>()),
      services(std::make_unique<AppServices>()),
      queue(std::make_shared<InMemoryMeshStore>()),
      publicPosts(std::make_shared<InMemoryMeshStore>()),
      flags(std::make_shared<InMemoryMeshStore>()),
      updates(std::make_shared<InMemoryMeshStore>()),
      notices(std::make_shared<InMemoryMeshStore>()) {}

TransportServiceFixture::~TransportServiceFixture() = default;

// Closing the service runs tasks to their end, so it comes before the base class takes its own
// parts down.
void TransportServiceFixture::TearDown() {
    closeService();
    AsyncTest::TearDown();
}

// Can be called again, or after a test closed the service itself, because each half is skipped
// once its pointer is null. onClose() is run to its end before the service is destroyed.
void TransportServiceFixture::closeService() {
    if (service) {
        run(service->onClose());
        service.reset();
    }
    if (services) {
        run(awaitResult(services->reset()));
        services.reset();
    }
}

void TransportServiceFixture::build(ProfileMigrationMode mode) {
    // closeService() drops the registry, so a rebuild starts with a fresh one; the first build
    // uses the one from the constructor.
    if (!services) services = std::make_unique<AppServices>();
    services->registerService<PreferencesStore>(preferences);
    auto gate = services->registerService(
        std::make_shared<AgeGateService>(std::make_shared<ServiceAgeRecords>(), timers,
                                         [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); }));
    // Written straight into the stored map, ahead of the reload and of the policy services created
    // on these preferences. `restrict` is read here, so a test sets it before build().
    preferences->stored[kCommunityTermsKey] = std::int64_t{3};
    preferences->stored[kContactRestrictionKey] = restrict;
    run(preferences->reload());
    community = services->registerService(std::make_shared<CommunityPolicyService>(*preferences, nullptr));
    access = services->registerService(std::make_shared<ContactAccessService>(*preferences, gate));
    run(awaitResult(community->ready()));
    run(awaitResult(access->ready()));
    trusted = std::make_shared<TrustedPeersService>(*services);
    run(trusted->init());
    services->registerService(trusted);
    blacklist = std::make_shared<BlacklistService>(*services);
    run(blacklist->init());
    services->registerService(blacklist);
    login = services->registerService(std::make_shared<LoginController>(*services, *preferences, mode));
    run(awaitResult(login->ready()));
    login->userId = QString::fromStdString(localDeviceId);

    transport::TransportDependencies dependencies;
    dependencies.blacklist = blacklist;
    dependencies.communityPolicy = community;
    dependencies.contactAccess = access;
    dependencies.trustedPeers = trusted;
    dependencies.login = login;
    dependencies.preferences = preferences;
    dependencies.timers = &timers;
    // Returns the same instant on each call; advancing virtual time does not move it.
    dependencies.wallClock = [] { return kServiceTestStart; };
    // A keyring set by the test wins over the fake store. storeIdentity() and storedIdentityId()
    // work on the fake store alone.
    dependencies.secureStore = keyring ? keyring : std::shared_ptr<SecureKeyStore>(store);
    dependencies.meshStores = [this](DatabaseService*) {
        return MeshRouterStores{queue, publicPosts, flags, updates, notices};
    };
    // The fixed radio address does not clash between two devices of one test, since each fixture
    // has an air of its own.
    dependencies.bleBackend = [this](TimerFactory& factory,
                                     ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
        return std::make_unique<UniversalBleBackend>(air.createRadio("02:00:00:00:00:01"), factory, std::move(now));
    };
    dependencies.groupStore = [this](DatabaseService*, std::function<std::string()> deviceId) {
        groupStoreDevices.push_back(deviceId());
        return std::shared_ptr<GroupStore>(groupStore);
    };
    dependencies.privateRoomStore = [this](DatabaseService*, std::string deviceId, ProtocolClockFunction) {
        roomStoreDevices.push_back(deviceId);
        return roomStore;
    };
    dependencies.introductions = introductions;
    dependencies.recordRelayAcceptance = [this](std::string messageId, std::size_t count) -> QCoro::Task<void> {
        relayAcceptances.emplace_back(messageId, count);
        co_return;
    };
    // The hook is set only if `connections` exists before build(); after that it returns whatever
    // the member holds at the time of the call.
    if (connections) dependencies.connections = [this] { return connections; };
    // Runs last, so a test can replace any dependency set above as well as add new ones.
    if (tuneDependencies) tuneDependencies(dependencies);
    service = std::make_unique<transport::TransportService>(appResumed, std::nullopt, deferredVault,
                                                            std::move(dependencies), openInternetSocket,
                                                            internetCurve, transport::InternetReminderHooks{});
}

// Startup may wait on timers, so virtual time moves in steps of 100 ms until the task ends, for at
// most 1000 steps, or 100 virtual seconds.
void TransportServiceFixture::initialize() { runAdvancing(service->initialize()); }

void TransportServiceFixture::storeIdentity(MeshIdentity& device, ValueMap metadata) {
    device.metadata() = std::move(metadata);
    store->entries[transport::kIdentityEntry] = device.exportSecret();
}

// Needs a built service and a contact whose `identity` is set, as ServicePeer::profile() does. The
// binding gets a fresh random secret, not the peer's own. A failed ASSERT_TRUE returns from this
// helper only, and the calling test goes on.
void TransportServiceFixture::befriend(const PeerProfile& alias, const PeerProfile& contact) {
    ContactBinding binding;
    binding.aliasProfile = alias;
    binding.contactProfile = contact;
    binding.secret = SecretBytes(crypto::randomBytes(32));
    binding.consentGestureAt = service->now();
    run(awaitResult(service->discoveryIdentity().bind(std::move(binding))));
    ASSERT_TRUE(run(
        service->contactBook().rememberContact(contact.id, MeshIdentity::publicId(*contact.identity), false, 0)));
}

// A missing entry and one that cannot be restored both give nullopt.
std::optional<std::string> TransportServiceFixture::storedIdentityId() const {
    const auto found = store->entries.find(transport::kIdentityEntry);
    if (found == store->entries.end()) return std::nullopt;
    try {
        return MeshIdentity::restore(found->second).id();
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The counter lives as long as the process, giving "device-1", then "device-2", so fixtures alive
// together differ.
std::string TransportServiceFixture::nextDeviceId() {
    static int devices = 0;
    return "device-" + std::to_string(++devices);
}

transport::TransportIdentity& TransportServiceFixture::identityState() { return service->identityState(); }

// The locked pointer is released when this returns, so the reference is good only while the
// service keeps its router; do not hold it across closeService().
const MeshRouterCallbacks& TransportServiceFixture::routerCallbacks() {
    return service->mesh().context().lock()->callbacks();
}

void TransportServiceFixture::joinRouters(transport::TransportService& other, TaskOwner& links,
                                          std::vector<std::string>& refusals, bool guardedWrites) {
    const auto writer = [&links, &refusals](transport::TransportService* to) {
        return [&links, &refusals, to](Bytes bytes) -> QCoro::Task<void> {
            // The write only starts a task and returns, so the sender never waits for the
            // receiver. The task holds its own copy of the bytes, while `links` and `refusals` are
            // references and must outlive the link.
            links.start([&refusals, to, bytes]() -> QCoro::Task<void> {
                // Without this yield the receive would begin inside the sender's write, and two
                // routers answering each other would nest their calls.
                auto yielding = yieldToEventLoop();
                co_await yielding;
                try {
                    auto receiving = to->mesh().receive("lan:peer", bytes);
                    co_await receiving;
                } catch (const std::exception& error) {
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
    // A guarded write is withdrawn once its check fails, as a real link's is.
    const auto guarded = [writer, guardedWrites](transport::TransportService* to) -> MeshGuardedWriter {
        if (!guardedWrites) return {};
        // The check is made at the moment of writing; if it fails, the bytes never reach the other
        // router. An empty check counts as still current.
        return [plain = writer(to)](Bytes bytes, TransmissionPriority, MeshCurrency current) -> QCoro::Task<void> {
            if (current && !current()) throw StateError("Write retired");
            return plain(std::move(bytes));
        };
    };
    // Both ends are added before either side announces, so an announcement finds a link in each
    // direction.
    run(service->mesh().addLink("lan:peer", MeshLinkWriters{writer(&other), {}, guarded(&other)}, toOther));
    run(other.mesh().addLink("lan:peer", MeshLinkWriters{writer(service.get()), {}, guarded(service.get())}, toThis));
    runAdvancing(service->mesh().announce());
    runAdvancing(other.mesh().announce());
    settle();
}

void SecondTransportDevice::start() {
    // Set before build(), which wires connections only when they exist. It uses the registry from
    // the constructor, which stop() drops, so an object is started once.
    connections = std::make_shared<ConnectionService>(*services);
    build();
    initialize();
}

// The test creates this object itself and the test runner does not call its TearDown(), so the
// owner has to call stop().
void SecondTransportDevice::stop() { closeService(); }

}  // namespace ulvox::test

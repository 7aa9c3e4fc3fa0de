// The transport service over in-memory stores on virtual time: the login,
// the contact policies, a group store with failure injection under the real
// group engine, and scripted stand-ins for the room store, the feature ports
// and the introductions, and a helper that runs a
// task to its end while virtual time passes. Every transport service test
// builds on it; the fixture is compiled once in the testing library.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QProperty>

// What the fixture's members and helpers hand the tests, complete, so a
// test uses them without includes of its own.
#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/groups/testing/in_memory_group_store.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/home_ports.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"

namespace ulvox {
class SecureKeyStore;
namespace transport {
class NativeCurve;
class TransportIdentity;
struct TransportDependencies;
}  // namespace transport
}  // namespace ulvox

namespace ulvox::test {

using namespace std::chrono_literals;

const ProtocolTime kServiceTestStart{std::chrono::seconds(1767225600)};

class ServiceRoomStore final : public transport::TransportPrivateRoomStore {
public:
    QCoro::Task<void> readInitialPresence(std::function<bool()>) override;
    int reads = 0;
    bool failRead = false;
};

class ServiceIntroductions final : public transport::TransportIntroductions {
public:
    std::function<void()> subscribe(std::function<void()> onChange) override;
    std::function<void()> listener;
};

// A device that can be a contact of the service's identity.
struct ServicePeer {
    PeerProfile profile() const;
    MeshIdentity device = MeshIdentity::create();
    Bytes secret = crypto::randomBytes(32);
};

class TransportServiceFixture : public AsyncTest {
protected:
    TransportServiceFixture();
    ~TransportServiceFixture() override;

    void TearDown() override;

    void closeService();

    // The login and the contact policies, then the service over them.
    void build(ProfileMigrationMode mode = ProfileMigrationMode::ordinary);

    void initialize();

    // Runs the task to its end while virtual time passes in steps.
    template <typename T>
    T runAdvancing(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        settle();
        for (int i = 0; i < 1000 && !result.isFinished(); ++i) advance(100ms);
        if constexpr (std::is_void_v<T>) {
            result.value();
        } else {
            return result.value();
        }
    }

    // Stores `device` with `metadata` as the identity in the secure store.
    void storeIdentity(MeshIdentity& device, ValueMap metadata);

    // Makes a contact of the device behind `contact`, whose discovery alias
    // `alias` this device authenticated, with conversation consent.
    void befriend(const PeerProfile& alias, const PeerProfile& contact);

    std::optional<std::string> storedIdentityId() const;

    static std::string nextDeviceId();

    transport::TransportIdentity& identityState();
    const MeshRouterCallbacks& routerCallbacks();

    std::shared_ptr<FakeSecureKeyStore> store;
    // The real Secret Service, where a test uses it in place of `store`.
    std::shared_ptr<SecureKeyStore> keyring;
    std::shared_ptr<MemoryPreferencesStore> preferences;
    bool restrict = false;
    // Contacts know a device by its device id: two devices of one test
    // never share one.
    std::string localDeviceId = nextDeviceId();
    std::unique_ptr<AppServices> services;
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<ContactAccessService> access;
    std::shared_ptr<TrustedPeersService> trusted;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<LoginController> login;
    MemoryBleAir air{timers};
    std::shared_ptr<InMemoryMeshStore> queue;
    std::shared_ptr<InMemoryMeshStore> publicPosts;
    std::shared_ptr<InMemoryMeshStore> flags;
    std::shared_ptr<InMemoryMeshStore> updates;
    std::shared_ptr<InMemoryMeshStore> notices;
    // The group engine's store, kept across a rebuild of the service, and
    // the local device id it was asked with at each build.
    std::shared_ptr<InMemoryGroupStore> groupStore = std::make_shared<InMemoryGroupStore>();
    std::vector<std::string> groupStoreDevices;
    std::shared_ptr<ServiceRoomStore> roomStore = std::make_shared<ServiceRoomStore>();
    std::vector<std::string> roomStoreDevices;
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
    // With `guardedWrites` the link also takes the scoped writes of direct
    // sends.
    void joinRouters(transport::TransportService& other, TaskOwner& links, std::vector<std::string>& refusals,
                     bool guardedWrites = false);
};

// A second device beside a test's own: the fixture's service graph, started
// and stopped by the test.
class SecondTransportDevice final : public TransportServiceFixture {
public:
    void TestBody() override {}
    void start();
    void stop();
    using TransportServiceFixture::advance;
    using TransportServiceFixture::blacklist;
    using TransportServiceFixture::community;
    using TransportServiceFixture::connections;
    using TransportServiceFixture::login;
    using TransportServiceFixture::runAdvancing;
    using TransportServiceFixture::service;
    using TransportServiceFixture::timers;
};

}  // namespace ulvox::test

// Shared by the tests of the receiving deferred stores: an in-memory vault
// that counts its calls, and a fixture with an in-memory history database,
// this device (the issuer of lots), a contact who seals to them, a clock on
// virtual time, and a stand-in for the message service that stores an
// opened text with its admission the way the message service does.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox::test {

class CountingPrekeyVault final : public DeferredPrekeyStorage {
public:
    CountingPrekeyVault();
    ~CountingPrekeyVault() override;

    QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override;
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override;
    QCoro::Task<void> remove(std::string name) override;
    QCoro::Task<std::string> verifyAvailability() override;

    std::map<std::string, Bytes> slots;
    std::vector<std::string> removed;
    int stores = 0;
    int reads = 0;
    std::optional<int> failStoreAt;
};

class DeferredStoreTest : public AsyncTest {
protected:
    static constexpr std::int64_t kStartMs = 1'767'225'600'000;
    static constexpr const char* kOwnProfile = "device-b";
    static constexpr const char* kSenderProfile = "device-a";

    DeferredStoreTest();
    ~DeferredStoreTest() override;

    void SetUp() override;
    void TearDown() override;

    ProtocolTime now() const;
    std::int64_t nowMs() const;
    ProtocolClockFunction clock();

    DeferredPrekeyInbox& openInbox();
    DeferredFileInbox& files();

    transport::DeferredCheck allowed();

    // A lot this device issues to the sender.
    transport::DeferredIssuedLot issueToSender();

    // The application frame of a text envelope.
    static Bytes textFrame(const std::string& uniqueId, const std::string& extra = {});

    // The sender seals `application` to prekey `prekeyId` of the lot at
    // `level` (prekey 9 is the refuge prekey).
    Bytes sealText(const transport::DeferredIssuedLot& lot, std::int64_t prekeyId, DeferredPrekeyLevel level,
                   const Bytes& application);
    Bytes sealText(const transport::DeferredIssuedLot& lot, std::int64_t prekeyId, const std::string& uniqueId);

    // Stores the opened text as the message service does: the admission's
    // commit step inside the message's transaction, then its after-commit.
    transport::DeferredPrekeyInbox::TextAcceptor storingAcceptor();
    QCoro::Task<void> storeText(ValueMap map, DeferredApplicationAdmission admission);
    transport::DeferredPrekeyInbox::Repeater recordingRepeater();
    std::optional<std::int64_t> receive(const Bytes& packet);

    std::optional<std::string> record(const std::string& nameSpace, const std::string& id);
    std::vector<FeatureRecord> records(const std::string& nameSpace);
    std::int64_t messageCount(const std::string& uniqueId);

    DatabaseService database{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    FeatureStore store{database};
    CountingPrekeyVault vault;
    std::shared_ptr<const MeshIdentity> device = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    MeshIdentity sender = MeshIdentity::create();
    std::shared_ptr<DeferredPrekeyInbox> inbox;
    bool permitted = true;
    std::function<void()> beforeInsert;
    std::function<void()> beforeAfterCommit;
    std::vector<std::string> repeated;
};

}  // namespace ulvox::test

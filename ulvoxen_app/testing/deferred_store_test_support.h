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

// Plays both ends of a deferred text exchange over one in-memory database and vault. A lot issued
// by `device` through the inbox is sealed to by `sender`, and the packet goes back into the same
// inbox by `receive`, which hands it the acceptor that writes the message row and then finishes
// the admission. The vault keeps secrets in a plain map and counts calls, so a test can check what
// was written, read or removed. The inbox is built at first use and has to be closed before the
// database, which `TearDown` does.
class CountingPrekeyVault final : public DeferredPrekeyStorage {
public:
    QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override {
        // Counted before the refusal, so a refused attempt also counts and leaves any earlier
        // secret under that name as it was.
        ++stores;
        if (failStoreAt && stores == *failStoreAt) throw StateError("Vault refused");
        slots[name] = Bytes(secret.view().begin(), secret.view().end());
        co_return;
    }
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override {
        // Misses count as reads too.
        ++reads;
        const auto found = slots.find(name);
        if (found == slots.end()) co_return std::nullopt;
        co_return SecretBytes(found->second);
    }
    QCoro::Task<void> remove(std::string name) override {
        // Logged even when no slot has that name, so repeated removals show up as repeated
        // entries.
        removed.push_back(name);
        slots.erase(name);
        co_return;
    }
    QCoro::Task<std::string> verifyAvailability() override { co_return std::string("scope-1"); }

    std::map<std::string, Bytes> slots;
    std::vector<std::string> removed;
    int stores = 0;
    int reads = 0;
    // One-based and matched exactly: with 2, the first store succeeds, the second throws and the
    // third succeeds again. None refuses nothing.
    std::optional<int> failStoreAt;
};

// The fixture keeps one inbox at a time; the vault, database and identities outlive it, so a test
// that closes and resets `inbox` can open another over the same stored state.
class DeferredStoreTest : public AsyncTest {
protected:
    static constexpr std::int64_t kStartMs = 1'767'225'600'000;
    // These profile ids only label the stored message rows; the keys come from `device` and
    // `sender`.
    static constexpr const char* kOwnProfile = "device-b";
    static constexpr const char* kSenderProfile = "device-a";

    void SetUp() override { runTask(database.open()); }
    void TearDown() override {
        // The inbox works on the database, so it closes first; a test that never opened one skips
        // this step.
        if (inbox) run(inbox->close(true));
        inbox.reset();
        runTask(database.closeAndWait());
        AsyncTest::TearDown();
    }

    ProtocolTime now() const {
        // Time stands still unless the test's timers advance: with the timers at 1500 ms, this is
        // `kStartMs` plus 1500 ms.
        return ProtocolTime(std::chrono::milliseconds(kStartMs)) +
               std::chrono::duration_cast<std::chrono::microseconds>(timers.now());
    }
    std::int64_t nowMs() const { return deferredMilliseconds(now()); }
    ProtocolClockFunction clock() {
        return [this] { return now(); };
    }

    DeferredPrekeyInbox& openInbox() {
        if (!inbox) {
            inbox = std::make_shared<DeferredPrekeyInbox>(clock(), nullptr, device, FeatureStore(database), vault);
        }
        return *inbox;
    }
    DeferredFileInbox& files() { return *openInbox().files(); }

    transport::DeferredCheck allowed() {
        // Reads `permitted` at each call, so a test can withdraw permission while an operation is
        // under way.
        return [this] { return permitted; };
    }

    // A lot this device issues to the sender.
    transport::DeferredIssuedLot issueToSender() {
        auto lot = run(openInbox().issue(allowed(), sender.publicKeys(), std::nullopt));
        if (!lot) throw StateError("No lot issued");
        return *lot;
    }

    // The application frame of a text envelope.
    static Bytes textFrame(const std::string& uniqueId, const std::string& extra = {}) {
        // `extra` lands inside the payload right after the message, so it must start with a comma,
        // as in `,"key":1`. Neither argument is escaped.
        return encodeApplicationEnvelope(R"({"type":"text","payload":{"uniqueId":")" + uniqueId +
                                         R"(","messageType":"text","message":"hello")" + extra + "}}");
    }

    // The sender seals `application` to prekey `prekeyId` of the lot at
    // `level` (prekey 9 is the refuge prekey).
    Bytes sealText(const transport::DeferredIssuedLot& lot, std::int64_t prekeyId, DeferredPrekeyLevel level,
                   const Bytes& application) {
        // The sender's view: the lot is checked against the issuer's public keys before a prekey
        // is taken from it.
        const DeferredPrekeyBundle bundle = DeferredPrekeyBundle::verify(lot.wire, device->publicKeys(), sender);
        const DeferredPublicPrekey& prekey =
            prekeyId == 9 ? bundle.refuge() : bundle.prekeys().at(static_cast<std::size_t>(prekeyId - 1));
        return DeferredTextPacket::seal(application, prekey, level, bundle.number(), device->publicKeys(), sender);
    }
    Bytes sealText(const transport::DeferredIssuedLot& lot, std::int64_t prekeyId, const std::string& uniqueId) {
        // The usual pairing of id and level; the overload above takes the level separately, so a
        // test can also mismatch them.
        const auto level = prekeyId == 9 ? DeferredPrekeyLevel::refuge : DeferredPrekeyLevel::oneTime;
        return sealText(lot, prekeyId, level, textFrame(uniqueId));
    }

    // Stores the opened text as the message service does: the admission's
    // commit step inside the message's transaction, then its after-commit.
    transport::DeferredPrekeyInbox::TextAcceptor storingAcceptor() {
        return [this](ValueMap map, DeferredApplicationAdmission admission) {
            return storeText(std::move(map), std::move(admission));
        };
    }
    QCoro::Task<void> storeText(ValueMap map, DeferredApplicationAdmission admission) {
        // Stored as an incoming row. The map must hold a payload with text values for `uniqueId`
        // and `message`, as `textFrame` builds.
        Message message;
        message.sent = false;
        message.fromDeviceId = kSenderProfile;
        message.toDeviceId = kOwnProfile;
        message.uniqueId = *map.get("payload").map()->get("uniqueId").text();
        message.message = *map.get("payload").map()->get("message").text();
        message.dateTime = MessageTime(std::chrono::microseconds(1'700'000'000'000'000));
        MessageInsertOptions options;
        // Passed as a copy, because `admission` is needed again for its after-commit step.
        options.deferred = admission;
        // Throwing here leaves no row and skips the after-commit step.
        if (beforeInsert) beforeInsert();
        MessageRows rows(database);
        auto inserting = rows.insertMessage(
            message, [] { return true; }, std::move(options));
        co_await inserting;
        // The insert has completed by now, so throwing here leaves the message stored with its
        // after-commit step not run, like an interruption between the two.
        if (beforeAfterCommit) beforeAfterCommit();
        auto finishing = admission.afterCommit();
        co_await finishing;
    }
    transport::DeferredPrekeyInbox::Repeater recordingRepeater() {
        return [this](std::string uniqueId) -> QCoro::Task<void> {
            // Only notes the id, in call order; nothing is sent again.
            repeated.push_back(std::move(uniqueId));
            co_return;
        };
    }
    std::optional<std::int64_t> receive(const Bytes& packet) {
        return run(
            openInbox().receiveText(packet, storingAcceptor(), allowed(), recordingRepeater(), sender.publicKeys()));
    }

    std::optional<std::string> record(const std::string& nameSpace, const std::string& id) {
        // Goes through the fixture's own store, so it shows what is in the database rather than
        // what the inbox holds in memory.
        return run(store.read(nameSpace, id));
    }
    std::vector<FeatureRecord> records(const std::string& nameSpace) { return run(store.list(nameSpace)); }
    std::int64_t messageCount(const std::string& uniqueId) {
        return run(database.run([uniqueId](SqlDatabase& db) {
            auto statement = db.prepare("SELECT COUNT(*) FROM messages WHERE uniqueId = ?1");
            statement.bindAll(uniqueId);
            // COUNT yields one row even without a match, so an unknown id answers 0.
            statement.step();
            return statement.integer(0);
        }));
    }

    // Declared before the store and the inbox, so it is destroyed after them. Being in memory, its
    // contents are lost once it closes.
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

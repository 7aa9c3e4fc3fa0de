/*
 * Runs the receiving side of deferred delivery in memory and on virtual time. A test issues a lot
 * to the sender, seals a text to one of its prekeys, and passes the packet to receive(), where the
 * inbox opens it and hands it to storeText through the acceptor. Tests steer this path by changing
 * fixture fields such as `permitted` and the two `before` callbacks, and judge it by the vault's
 * counters, the feature records and the message rows.
 */
#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"

#include <utility>

namespace ulvox::test {

CountingPrekeyVault::CountingPrekeyVault() = default;
CountingPrekeyVault::~CountingPrekeyVault() = default;

QCoro::Task<void> CountingPrekeyVault::storeSecret(std::string name, SecretBytes secret) {
    // The call is counted before the check, and counting starts at 1. With failStoreAt at 3, the
    // first two secrets are kept, the third call throws without touching its slot, and a fourth
    // call stores again.
    ++stores;
    if (failStoreAt && stores == *failStoreAt) throw StateError("Vault refused");
    slots[name] = Bytes(secret.view().begin(), secret.view().end());
    co_return;
}

QCoro::Task<std::optional<SecretBytes>> CountingPrekeyVault::readSecret(std::string name) {
    ++reads;
    const auto found = slots.find(name);
    if (found == slots.end()) co_return std::nullopt;
    co_return SecretBytes(found->second);
}

QCoro::Task<void> CountingPrekeyVault::remove(std::string name) {
    // Noted even when no slot has that name, so `removed` lists the requests made, in order.
    removed.push_back(name);
    slots.erase(name);
    co_return;
}

QCoro::Task<std::string> CountingPrekeyVault::verifyAvailability() { co_return std::string("scope-1"); }

DeferredStoreTest::DeferredStoreTest() = default;
DeferredStoreTest::~DeferredStoreTest() = default;

void DeferredStoreTest::SetUp() { runTask(database.open()); }

void DeferredStoreTest::TearDown() {
    // The inbox has to finish while its database is still open.
    if (inbox) run(inbox->close(true));
    inbox.reset();
    runTask(database.closeAndWait());
    AsyncTest::TearDown();
}

ProtocolTime DeferredStoreTest::now() const {
    // Virtual time counts from kStartMs: with the timers at 250 ms this is 1'767'225'600'250 ms.
    return ProtocolTime(std::chrono::milliseconds(kStartMs)) +
           std::chrono::duration_cast<std::chrono::microseconds>(timers.now());
}

std::int64_t DeferredStoreTest::nowMs() const { return deferredMilliseconds(now()); }

ProtocolClockFunction DeferredStoreTest::clock() {
    return [this] { return now(); };
}

DeferredPrekeyInbox& DeferredStoreTest::openInbox() {
    // Built once and then reused. If a test resets `inbox`, the next call builds a new one over
    // the same database, vault and identity, so it meets what the earlier one stored.
    if (!inbox) {
        inbox = std::make_shared<DeferredPrekeyInbox>(clock(), nullptr, device, FeatureStore(database), vault);
    }
    return *inbox;
}

DeferredFileInbox& DeferredStoreTest::files() { return *openInbox().files(); }

transport::DeferredCheck DeferredStoreTest::allowed() {
    // Reads the field at each check, so a test can withdraw permission in the middle of an
    // operation.
    return [this] { return permitted; };
}

transport::DeferredIssuedLot DeferredStoreTest::issueToSender() {
    auto lot = run(openInbox().issue(allowed(), sender.publicKeys(), std::nullopt));
    if (!lot) throw StateError("No lot issued");
    return *lot;
}

Bytes DeferredStoreTest::textFrame(const std::string& uniqueId, const std::string& extra) {
    // The JSON is joined from plain strings: `uniqueId` must need no escaping, and a non-empty
    // `extra` must begin with a comma, because it lands inside the payload right after the message
    // field.
    return encodeApplicationEnvelope(R"({"type":"text","payload":{"uniqueId":")" + uniqueId +
                                     R"(","messageType":"text","message":"hello")" + extra + "}}");
}

Bytes DeferredStoreTest::sealText(const transport::DeferredIssuedLot& lot, std::int64_t prekeyId,
                                  DeferredPrekeyLevel level, const Bytes& application) {
    const DeferredPrekeyBundle bundle = DeferredPrekeyBundle::verify(lot.wire, device->publicKeys(), sender);
    // Id 9 picks the refuge; other ids count from 1, so id 3 is index 2. The level is not derived
    // from the id here, which lets a test seal with a level that does not match its prekey.
    const DeferredPublicPrekey& prekey =
        prekeyId == 9 ? bundle.refuge() : bundle.prekeys().at(static_cast<std::size_t>(prekeyId - 1));
    return DeferredTextPacket::seal(application, prekey, level, bundle.number(), device->publicKeys(), sender);
}

Bytes DeferredStoreTest::sealText(const transport::DeferredIssuedLot& lot, std::int64_t prekeyId,
                                  const std::string& uniqueId) {
    const auto level = prekeyId == 9 ? DeferredPrekeyLevel::refuge : DeferredPrekeyLevel::oneTime;
    return sealText(lot, prekeyId, level, textFrame(uniqueId));
}

transport::DeferredPrekeyInbox::TextAcceptor DeferredStoreTest::storingAcceptor() {
    return [this](ValueMap map, DeferredApplicationAdmission admission) {
        return storeText(std::move(map), std::move(admission));
    };
}

QCoro::Task<void> DeferredStoreTest::storeText(ValueMap map, DeferredApplicationAdmission admission) {
    Message message;
    message.sent = false;
    message.fromDeviceId = kSenderProfile;
    message.toDeviceId = kOwnProfile;
    message.uniqueId = *map.get("payload").map()->get("uniqueId").text();
    message.message = *map.get("payload").map()->get("message").text();
    message.dateTime = MessageTime(std::chrono::microseconds(1'700'000'000'000'000));
    MessageInsertOptions options;
    // Copied, not moved, because afterCommit() is still called on the admission once the insert is
    // done.
    options.deferred = admission;
    if (beforeInsert) beforeInsert();
    MessageRows rows(database);
    auto inserting = rows.insertMessage(
        message, [] { return true; }, std::move(options));
    co_await inserting;
    // Runs between the finished insert and the after-commit step, so a callback that throws here
    // leaves the message stored with that step not taken.
    if (beforeAfterCommit) beforeAfterCommit();
    auto finishing = admission.afterCommit();
    co_await finishing;
}

transport::DeferredPrekeyInbox::Repeater DeferredStoreTest::recordingRepeater() {
    return [this](std::string uniqueId) -> QCoro::Task<void> {
        repeated.push_back(std::move(uniqueId));
        co_return;
    };
}

std::optional<std::int64_t> DeferredStoreTest::receive(const Bytes& packet) {
    return run(
        openInbox().receiveText(packet, storingAcceptor(), allowed(), recordingRepeater(), sender.publicKeys()));
}

std::optional<std::string> DeferredStoreTest::record(const std::string& nameSpace, const std::string& id) {
    return run(store.read(nameSpace, id));
}

std::vector<FeatureRecord> DeferredStoreTest::records(const std::string& nameSpace) {
    return run(store.list(nameSpace));
}

std::int64_t DeferredStoreTest::messageCount(const std::string& uniqueId) {
    return run(database.run([uniqueId](SqlDatabase& db) {
        // Counting rows, not just finding one, shows whether a repeated packet stored its text
        // twice. COUNT gives one row even for no match, so a single step is enough.
        auto statement = db.prepare("SELECT COUNT(*) FROM messages WHERE uniqueId = ?1");
        statement.bindAll(uniqueId);
        statement.step();
        return statement.integer(0);
    }));
}

}  // namespace ulvox::test

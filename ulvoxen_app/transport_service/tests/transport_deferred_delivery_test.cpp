// Deferred delivery over recording stores on virtual time: opening the
// inbox against the vault's token, the age rules of recoverable files,
// withdrawals until they succeed, the reservation filters and lifetimes, the
// maintenance gates, batch offers over a live session, and closing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::DeferredFileState;
using transport::DeferredRecoverableFile;
using transport::TransportDeferredDelivery;

// A fixed start keeps file ages and expiry times independent of the wall clock; `now()` adds the
// virtual timers to it.
const ProtocolTime kDeferredStart{std::chrono::seconds(1767225600)};

// One log is shared by all stores of a test and lives on when the companion is rebuilt, so it
// shows the order of calls across stores and counts across instances until a test clears it.
struct StoreLog {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    int count(const std::string& prefix) const {
        int n = 0;
        // `rfind` with position 0 matches only at the start of a call. A short prefix therefore
        // sums up variants: "maintain:" counts both "maintain:bob" and "maintain:none".
        for (const auto& call : calls) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

// Keeps no secrets: stores are dropped and reads find nothing. What the tests steer is the token,
// which stands for the vault's identity and can be changed between two builds.
class RecordingVault final : public DeferredPrekeyStorage {
public:
    QCoro::Task<void> storeSecret(std::string, SecretBytes) override { co_return; }
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string) override { co_return std::nullopt; }
    QCoro::Task<void> remove(std::string) override { co_return; }
    QCoro::Task<std::string> verifyAvailability() override {
        std::string answer = token;
        co_return answer;
    }
    std::string token = "vault-1";
};

// A reservation that carries nothing but its expiry, which is all the lifetime rules look at.
class FixedReservation final : public transport::DeferredTextReservation {
public:
    explicit FixedReservation(ProtocolTime expires) : m_expires(expires) {}
    ProtocolTime expiresAt() const override { return m_expires; }
    const Bytes& reserved() const override { return m_bytes; }

private:
    ProtocolTime m_expires;
    Bytes m_bytes;
};

class RecordingFileInbox final : public transport::DeferredFileInbox {
public:
    explicit RecordingFileInbox(StoreLog& log) : m_log(log) {}
    // The list does not shrink when a file is finished or stopped. Those calls are only logged, so
    // a test sees the decision and not its effect.
    QCoro::Task<std::vector<DeferredRecoverableFile>> recoverable() override {
        std::vector<DeferredRecoverableFile> answer = files;
        co_return answer;
    }
    QCoro::Task<void> finish(std::string uniqueId) override {
        m_log.add("finish:" + uniqueId);
        co_return;
    }
    QCoro::Task<void> stop(std::string uniqueId) override {
        m_log.add("stop:" + uniqueId);
        co_return;
    }
    QCoro::Task<void> close() override {
        m_log.add("files.close");
        co_return;
    }
    std::vector<DeferredRecoverableFile> files;

private:
    StoreLog& m_log;
};

class RecordingOutbox final : public transport::DeferredTextOutbox {
public:
    RecordingOutbox(StoreLog& log, std::function<ProtocolTime()> now) : m_log(log), m_now(std::move(now)) {}
    QCoro::Task<bool> hasAcceptedLot() override { co_return accepted; }
    QCoro::Task<void> acceptLot(Bytes, transport::DeferredCheck, ValueMap) override {
        m_log.add("acceptLot");
        co_return;
    }
    // Ignores both checks and always hands out a reservation, good for one hour. When a test gets
    // null from `reserveText`, the companion itself has turned the text down.
    QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> reserve(transport::DeferredCheck,
                                                                             transport::DeferredCheck, ValueMap,
                                                                             std::string uniqueId, Bytes) override {
        m_log.add("reserve:" + uniqueId);
        std::shared_ptr<transport::DeferredTextReservation> reservation =
            std::make_shared<FixedReservation>(m_now() + 1h);
        co_return reservation;
    }
    // The order matters: the call is logged first, so attempts that wait or fail are counted too;
    // then it waits at the gate; only then does it decide whether to fail.
    QCoro::Task<void> withdraw(std::optional<std::string> contact) override {
        m_log.add("outbox.withdraw:" + contact.value_or("all"));
        if (gate) {
            // Waits on a copy, so a test may reset the gate while a call is suspended on it.
            auto waiting = *gate;
            co_await waiting;
        }
        // Read after the gate, so a test can still choose the number of failures while the
        // withdrawal is waiting. Each failing call uses up one.
        if (failures > 0) {
            --failures;
            throw StateError("Outbox busy");
        }
    }
    QCoro::Task<transport::DeferredCheck> captureTextLifetime(std::string) override {
        co_return transport::DeferredCheck([] { return true; });
    }
    // The one text id that counts as expired is "old"; every other id is still alive.
    QCoro::Task<bool> expired(std::string textId) override { co_return textId == "old"; }
    QCoro::Task<bool> fileExpired(std::string) override { co_return false; }
    QCoro::Task<void> discardExpired() override {
        m_log.add("discardExpired");
        co_return;
    }
    QCoro::Task<void> recoverFiles() override {
        m_log.add("recoverFiles");
        co_return;
    }
    QCoro::Task<void> close() override {
        m_log.add("outbox.close");
        co_return;
    }

    bool accepted = false;
    int failures = 0;
    // Empty lets withdrawals through at once. Once set, it holds them until the test completes it.
    std::optional<SharedResult<void>> gate;

private:
    StoreLog& m_log;
    std::function<ProtocolTime()> m_now;
};

class RecordingPrekeyInbox final : public transport::DeferredPrekeyInbox {
public:
    RecordingPrekeyInbox(StoreLog& log, std::shared_ptr<transport::DeferredFileInbox> files)
        : m_log(log), m_files(std::move(files)) {}
    std::shared_ptr<transport::DeferredFileInbox> fileInbox() const override { return m_files; }
    // Asks the given predicate about "key-bob" and logs the answer, so the log tells not just that
    // a round ran but also whether Bob's key was permitted in it.
    QCoro::Task<void> maintain(std::function<bool(const std::string&)> permitted) override {
        m_log.add(std::string("maintain:") + (permitted("key-bob") ? "bob" : "none"));
        co_return;
    }
    // Logged before the answer is known, so a count of "issue" includes attempts that had no batch
    // to give.
    QCoro::Task<std::optional<transport::DeferredIssuedLot>> issue(transport::DeferredCheck, ValueMap,
                                                                   std::optional<std::int64_t>) override {
        m_log.add("issue");
        std::optional<transport::DeferredIssuedLot> answer = lot;
        co_return answer;
    }
    // The number and the contact go into the log together, so a test can check that the batch
    // confirmed is the one issued, and for the right key.
    QCoro::Task<void> confirm(transport::DeferredCheck, std::int64_t number, std::string contact) override {
        m_log.add("confirm:" + std::to_string(number) + ":" + contact);
        co_return;
    }
    QCoro::Task<std::optional<std::int64_t>> receiveText(Bytes, TextAcceptor, transport::DeferredCheck, Repeater,
                                                         ValueMap) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<std::int64_t>> receiveFileOffer(Bytes, OfferAcceptor, transport::DeferredCheck,
                                                              std::string, OfferRepeater, ValueMap,
                                                              std::string) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> withdraw(std::string contact) override {
        m_log.add("inbox.withdraw:" + contact);
        co_return;
    }
    QCoro::Task<void> close(bool closeFiles) override {
        m_log.add(std::string("inbox.close:") + (closeFiles ? "files" : "keep"));
        co_return;
    }

    // What issue hands out: none issues nothing.
    std::optional<transport::DeferredIssuedLot> lot;

private:
    StoreLog& m_log;
    std::shared_ptr<transport::DeferredFileInbox> m_files;
};

class DeferredDeliveryTest : public AsyncTest {
protected:
    void TearDown() override {
        // Closing has to be awaited while the recorders and the timers still exist; the base class
        // is torn down afterwards.
        if (deferred) run(deferred->close());
        AsyncTest::TearDown();
    }

    ProtocolTime now() const {
        return kDeferredStart + std::chrono::duration_cast<std::chrono::microseconds>(timers.now());
    }

    // Builds and restores the companion; `withVault` false gives none.
    void build(bool withVault = true) {
        // A test may build several times. The earlier instance is closed first, so two companions
        // never work on the shared log at once.
        if (deferred) run(deferred->close());
        deferred = std::make_unique<TransportDeferredDelivery>(withVault ? vault : nullptr);
        TransportDeferredDelivery::Hooks hooks;
        hooks.closing = [this] { return closing; };
        hooks.identityPersisted = [] { return true; };
        hooks.started = [] { return true; };
        hooks.identity = [this]() -> std::shared_ptr<const MeshIdentity> { return device; };
        // Looked up on each call, so a test can change or remove a contact's key while the
        // companion is running.
        hooks.contactKey = [this](const std::string& contactId) -> std::optional<std::string> {
            const auto found = contactKeys.find(contactId);
            return found == contactKeys.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        hooks.contactKeyValues = [this] {
            std::vector<std::string> values;
            for (const auto& [id, key] : contactKeys) values.push_back(key);
            return values;
        };
        hooks.identityKeysOf = [this](const std::string& contactId) -> std::optional<ValueMap> {
            if (contactId != "bob") return std::nullopt;
            return bobKeys;
        };
        // The revision stays at 0, so an offer made for any other revision is stale.
        hooks.contactRevision = [](const std::string&) { return std::int64_t{0}; };
        hooks.contactAllowed = [](const std::string&) { return true; };
        hooks.canCommunicate = [] { return true; };
        hooks.warn = [this](const std::string& text) { warnings.push_back(text); };
        hooks.encodeApplication = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
        // Called when the companion opens its stores. Each factory makes a new recorder and keeps
        // a pointer to it in the fixture, so after a rebuild `outbox`, `files` and `prekeys` mean
        // the new instance's stores.
        hooks.stores.textOutbox = [this](ProtocolClockFunction, std::shared_ptr<const MeshIdentity>,
                                         DeferredPrekeyStorage*) {
            outbox = std::make_shared<RecordingOutbox>(log, [this] { return now(); });
            outbox->accepted = acceptedBefore;
            return std::static_pointer_cast<transport::DeferredTextOutbox>(outbox);
        };
        hooks.stores.fileInbox = [this](DeferredPrekeyStorage&, std::string, ProtocolClockFunction) {
            files = std::make_shared<RecordingFileInbox>(log);
            files->files = recoverable;
            return std::static_pointer_cast<transport::DeferredFileInbox>(files);
        };
        hooks.stores.prekeyInbox = [this](ProtocolClockFunction,
                                          std::shared_ptr<transport::DeferredFileInbox> fileInbox,
                                          std::shared_ptr<const MeshIdentity>, DeferredPrekeyStorage&) {
            // Counts inbox openings over all instances, which is how the tests see that a later
            // instance opened its own.
            ++openings;
            prekeys = std::make_shared<RecordingPrekeyInbox>(log, std::move(fileInbox));
            prekeys->lot = issuedLot;
            return std::static_pointer_cast<transport::DeferredPrekeyInbox>(prekeys);
        };
        hooks.stores.readVaultToken = [this](std::string) -> QCoro::Task<std::optional<std::string>> {
            std::optional<std::string> token = storedToken;
            co_return token;
        };
        // The token is remembered as well as logged, so the next build reads back what this one
        // stored.
        hooks.stores.storeVaultToken = [this](std::string, std::string token) -> QCoro::Task<void> {
            storedToken = token;
            log.add("storeToken:" + token);
            co_return;
        };
        // Runs after the defaults are set and before the hooks are moved away, so a derived
        // fixture can add to them or replace them.
        if (tuneHooks) tuneHooks(hooks);
        deferred->bind(std::move(hooks));
        // Restoring is awaited and the event loop then settled, so work started in the background,
        // such as the first maintenance round, has ended before the test looks at the log.
        run(deferred->restore([this] { return now(); }, true));
        settle();
    }

    static DeferredRecoverableFile file(std::string id, std::string peer, DeferredFileState state,
                                        ProtocolTime created) {
        return DeferredRecoverableFile{std::move(id), std::move(peer), state, created};
    }

    std::shared_ptr<RecordingVault> vault = std::make_shared<RecordingVault>();
    std::shared_ptr<const MeshIdentity> device = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    ValueMap bobKeys = MeshIdentity::create().publicKeys();
    std::map<std::string, std::string> contactKeys{{"bob", "key-bob"}};
    // Equal to the vault's own token, so a plain build takes the path of an unchanged vault.
    std::optional<std::string> storedToken = "vault-1";
    std::vector<DeferredRecoverableFile> recoverable;
    std::optional<transport::DeferredIssuedLot> issuedLot;
    // Hooks a test adds before the companion is bound.
    std::function<void(TransportDeferredDelivery::Hooks&)> tuneHooks;
    bool acceptedBefore = false;
    bool closing = false;
    int openings = 0;
    StoreLog log;
    std::vector<std::string> warnings;
    std::shared_ptr<RecordingOutbox> outbox;
    std::shared_ptr<RecordingFileInbox> files;
    std::shared_ptr<RecordingPrekeyInbox> prekeys;
    std::unique_ptr<TransportDeferredDelivery> deferred;
};

TEST_F(DeferredDeliveryTest, AChangedVaultTokenWithdrawsEveryBatchAndStoresTheNewToken) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::string vaultToken;
        bool withdrawsAll;
        bool stores;
    };
    const std::vector<Case> cases = {
        {"same token", "vault-1", "vault-1", false, false},
        {"changed token", "vault-0", "vault-1", true, true},
        {"nothing stored", std::nullopt, "vault-1", true, true},
        {"vault gives none", "vault-1", "", true, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        log.calls.clear();
        storedToken = item.stored;
        vault->token = item.vaultToken;
        // One hour old, active and from a known contact: by its age the file would be kept, so a
        // stop can only come from the vault's token.
        recoverable = {file("f1", "key-bob", DeferredFileState::active, now() - 1h)};
        build();
        ASSERT_TRUE(deferred->inbox());
        // Stored "vault-0" against "vault-1" from the vault: the earlier batches belong to another
        // vault, so all are withdrawn and "vault-1" is stored. In the last case they are withdrawn
        // as well, but there is no token to store.
        EXPECT_EQ(log.count("outbox.withdraw:all"), item.withdrawsAll ? 1 : 0);
        EXPECT_EQ(log.count("storeToken:"), item.stores ? 1 : 0);
        // Files are kept only under an unchanged vault.
        EXPECT_EQ(log.count("stop:f1"), item.withdrawsAll ? 1 : 0);
        // A round that permits Bob's key is expected only when his batches were kept; after a full
        // withdrawal none of them is left to maintain.
        EXPECT_EQ(log.count("maintain:bob"), item.withdrawsAll ? 0 : 1);
        EXPECT_EQ(deferred->inboxOwner(), std::optional<std::string>(item.vaultToken));
    }
}

TEST_F(DeferredDeliveryTest, RecoverableFilesFollowTheAgeRules) {
    // An age of 23 hours is kept, and one of exactly 24 hours is already too old. A creation time
    // even one second ahead is refused too, since such a file would outlive its day. The last file
    // belongs to a key that is no contact's.
    recoverable = {
        file("fresh", "key-bob", DeferredFileState::active, now() - 23h),
        file("finishing", "key-bob", DeferredFileState::finishing, now() - 1h),
        file("day old", "key-bob", DeferredFileState::active, now() - 24h),
        file("future", "key-bob", DeferredFileState::active, now() + 1s),
        file("stopping", "key-bob", DeferredFileState::stopping, now() - 1h),
        file("stranger", "key-eve", DeferredFileState::active, now() - 1h),
    };
    build();
    std::vector<std::string> touched;
    for (const auto& call : log.calls) {
        if (call.rfind("stop:", 0) == 0 || call.rfind("finish:", 0) == 0) touched.push_back(call);
    }
    // "fresh" must not appear at all. The others appear in the order of the list, each with one
    // call.
    EXPECT_EQ(touched, (std::vector<std::string>{"finish:finishing", "stop:day old", "stop:future", "stop:stopping",
                                                 "stop:stranger"}));
}

TEST_F(DeferredDeliveryTest, WithoutAVaultOnlyAnEarlierBatchKeepsTheOutbox) {
    for (const bool accepted : {false, true}) {
        acceptedBefore = accepted;
        build(false);
        // Without a vault no inbox can exist. The outbox is kept only if it holds a batch accepted
        // earlier, because texts can still be sealed with that one.
        EXPECT_EQ(deferred->outbox() != nullptr, accepted);
        EXPECT_EQ(deferred->inbox(), nullptr);
    }
    EXPECT_EQ(openings, 0);
    // Runs on the instance from the loop's last round, the one with an accepted batch: reserving
    // needs the outbox alone.
    const auto reservation = run(deferred->reserveText(
        "bob", R"({"type":"text","payload":{"messageType":"text","message":"hi","uniqueId":"m1"}})", {}));
    EXPECT_NE(reservation, nullptr);
}

TEST_F(DeferredDeliveryTest, AWithdrawalIsJoinedWhileRunningAndRetriedEveryRoundUntilItSucceeds) {
    build();
    // The gate is set before the first call, so the withdrawal is certainly still running when the
    // second one asks for it.
    outbox->gate.emplace();
    auto first = deferred->withdraw("key-bob");
    auto second = deferred->withdraw("key-bob");
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_EQ(log.count("outbox.withdraw:key-bob"), 1);
    // Two failures are planned: the running attempt and the first retry fail, the third attempt
    // succeeds.
    outbox->failures = 2;
    outbox->gate->complete();
    settle();
    EXPECT_TRUE(deferred->withdrawnContacts().contains("key-bob"));
    EXPECT_EQ(warnings.size(), 1u);

    // Without a gate the retries run through within one `settle`. The first round is due right
    // away, so attempt two happens here and fails.
    outbox->gate.reset();
    deferred->maintain();
    settle();
    EXPECT_EQ(log.count("outbox.withdraw:key-bob"), 2);
    EXPECT_TRUE(deferred->withdrawnContacts().contains("key-bob"));
    // The next round is not due before a minute has passed.
    advance(59s);
    deferred->maintain();
    settle();
    EXPECT_EQ(log.count("outbox.withdraw:key-bob"), 2);
    // 59 s + 1 s makes the full minute, and at exactly 60 s the round is due.
    advance(1s);
    deferred->maintain();
    settle();
    EXPECT_EQ(log.count("outbox.withdraw:key-bob"), 3);
    // Three attempts on the outbox, but one on the inbox: the contact counts as withdrawn only
    // when both have let it go.
    EXPECT_EQ(log.count("inbox.withdraw:key-bob"), 1);
    EXPECT_FALSE(deferred->withdrawnContacts().contains("key-bob"));
}

TEST_F(DeferredDeliveryTest, TheExpirySweepRunsOnceAnHour) {
    build();
    log.calls.clear();
    // Minutes 0 to 120 make 121 rounds, each exactly a minute after the one before and so each
    // due. The sweep falls on minutes 0, 60 and 120, which makes three.
    for (int minute = 0; minute <= 120; ++minute) {
        deferred->maintain();
        settle();
        advance(60s);
    }
    EXPECT_EQ(log.count("maintain:"), 121);
    EXPECT_EQ(log.count("discardExpired"), 3);
}

TEST_F(DeferredDeliveryTest, OnlyPlainTextsAreReserved) {
    build();
    // The extra members are inserted after the unique id, inside the payload and before both
    // closing braces, so they start with a comma.
    const auto text = [](const std::string& payload) {
        return R"({"type":"text","payload":{"messageType":"text","message":"hi","uniqueId":"m1")" + payload + "}}";
    };
    struct Case {
        const char* name;
        std::string contact;
        std::string text;
        bool reserved;
    };
    // An empty object is enough to rule out a location, an arrival or an sos update, whereas `sos`
    // has to be true. The "file" case has a plain payload and is turned down for its outer type.
    const std::vector<Case> cases = {
        {"plain text", "bob", text(""), true},
        {"chat", "bob", R"({"type":"chat","payload":{"messageType":"chat","message":"hi","uniqueId":"m1"}})", true},
        {"group text", "bob", "GROUP:" + text(""), false},
        {"location", "bob", text(R"(,"location":{})"), false},
        {"arrival", "bob", text(R"(,"arrival":{})"), false},
        {"sos", "bob", text(R"(,"sos":true)"), false},
        {"sos false", "bob", text(R"(,"sos":false)"), true},
        {"sos update", "bob", text(R"(,"sosUpdate":{})"), false},
        {"file", "bob", R"({"type":"file","payload":{"messageType":"text","message":"hi","uniqueId":"m1"}})", false},
        {"no unique id", "bob", R"({"type":"text","payload":{"messageType":"text","message":"hi"}})", false},
        {"not json", "bob", "hello", false},
        {"unknown contact", "eve", text(""), false},
    };
    for (const Case& item : cases) {
        const auto reservation = run(deferred->reserveText(item.contact, item.text, {}));
        EXPECT_EQ(reservation != nullptr, item.reserved) << item.name;
    }
}

TEST_F(DeferredDeliveryTest, ALifetimeIsCutToTheReservationsRemainingTime) {
    build();
    struct Case {
        std::chrono::microseconds lifetime;
        std::chrono::microseconds remaining;
        std::optional<std::chrono::microseconds> answer;
    };
    // The answer is the smaller of the two times: 10 min with 3 min left gives 3 min, with 30 min
    // left 10 min. A remainder of zero or less has expired. One above 24 hours is refused as well,
    // down to a single microsecond, as no valid reservation lasts that long.
    const std::vector<Case> cases = {
        {10min, 3min, 3min},         {10min, 30min, 10min}, {10min, 10min, 10min},
        {10min, 0min, std::nullopt}, {10min, 24h, 10min},   {10min, 24h + 1us, std::nullopt},
        {10min, -1s, std::nullopt},
    };
    for (const Case& item : cases) {
        // Virtual time stands still between this line and the call, so the remaining time is exact
        // to the microsecond.
        const auto reservation = std::make_shared<FixedReservation>(now() + item.remaining);
        if (item.answer) {
            EXPECT_EQ(deferred->lifetime(reservation, item.lifetime), *item.answer);
        } else {
            EXPECT_THROW(deferred->lifetime(reservation, item.lifetime), transport::DeferredTextExpired);
        }
    }
    // Without a reservation there is nothing to cut the lifetime to, and it comes back unchanged.
    EXPECT_EQ(deferred->lifetime(nullptr, 10min), 10min);
}

TEST_F(DeferredDeliveryTest, ReceivingNeedsTheStoresAndACurrentSender) {
    PeerProfile bob;
    bob.id = "bob";
    bob.identity = bobKeys;
    build(false);
    expectTaskError<StateError>(deferred->receive(bob, Bytes{1}, {}), transport::kDeferredStorageUnavailable);
    build();
    // The contact key now matches the sender's keys, so the refusal below is due to the caller's
    // check alone.
    contactKeys["bob"] = MeshIdentity::publicId(bobKeys);
    EXPECT_THROW(run(deferred->receive(bob, Bytes{1}, [] { return false; })), MessageAdmissionCancelled);
    // A sender whose keys no longer match its contact key is not current.
    contactKeys["bob"] = "key-other";
    // The reverse: no check is passed, and the mismatched key is enough to cancel.
    EXPECT_THROW(run(deferred->receive(bob, Bytes{1}, {})), MessageAdmissionCancelled);
}

TEST_F(DeferredDeliveryTest, ClosingClosesTheStoresAndTheNextInstanceOpensAgain) {
    build();
    outbox->gate.emplace();
    // This withdrawal hangs at the gate, so closing finds work in progress and has to wait for it.
    // Closing the stores earlier would pull them away from under the withdrawal.
    auto withdrawal = deferred->withdraw("key-bob");
    auto closed = SharedResult<void>::fromTask(deferred->close());
    settle();
    EXPECT_FALSE(closed.isFinished());
    outbox->gate->complete();
    settle();
    ASSERT_TRUE(closed.isFinished());
    EXPECT_EQ(log.count("inbox.close:files"), 1);
    EXPECT_EQ(log.count("outbox.close"), 1);
    // Destroyed here so that the following build starts from nothing and does not close the old
    // instance a second time.
    deferred.reset();

    build();
    EXPECT_EQ(openings, 2);
    EXPECT_TRUE(deferred->inbox());
}

TEST_F(DeferredDeliveryTest, QueriesAnswerFromTheOutboxOrAsWithoutOne) {
    build(false);
    // With no outbox to ask, even "old" is not expired and a captured lifetime holds: what was
    // never reserved cannot run out. With an outbox the same question gets its answer.
    EXPECT_FALSE(run(deferred->textExpired("old")));
    EXPECT_TRUE(run(deferred->captureTextLifetime("t"))());
    build();
    EXPECT_TRUE(run(deferred->textExpired("old")));
    EXPECT_FALSE(run(deferred->textExpired("new")));
    EXPECT_EQ(deferred->borrowFileRetry("bob"), std::nullopt);
}

// --- batch offers -----------------------------------------------------------------

// Batch offers to Bob over this device's end of a live session with him
// (deferred prekeys agreed by both sides). The mesh send either goes through
// at once or, held, ends only when it is cancelled, as a send still waiting
// for its receipt does.
class DeferredLotOfferTest : public DeferredDeliveryTest {
protected:
    void SetUp() override {
        DeferredDeliveryTest::SetUp();
        SecureSessionOptions options;
        // Both ends get the same options, because the feature is agreed only if each side supports
        // it.
        options.supportsDeferredPrekeys = true;
        const auto session = [&](const TestDevice& end, FrameLink& link, bool initiator) {
            return std::make_unique<SecureSession>(timers, [this] { return now(); }, link, end.device, initiator,
                                                   end.privateProfile, end.discovery, end.publicProfile,
                                                   options);
        };
        mine = session(me, *links.first, true);
        theirs = session(bob, *links.second, false);
        // Both ends are started before either is approved, and the loop is settled in between,
        // since each handshake step needs the other side's frames.
        run(mine->start());
        run(theirs->start());
        settle();
        run(mine->approve());
        run(theirs->approve());
        settle();
        ASSERT_TRUE(mine->deferredPrekeysNegotiated());
        mine->useDatagrams();
        meshSession = mine.get();
        // Here the contact key is Bob's real public id, so it agrees with the keys in the profile
        // that `offer` passes.
        contactKeys[bob.privateProfile.id] = bobKey();
        // Number 7 comes back in the log as "confirm:7:", which ties a confirmation to this batch.
        issuedLot = transport::DeferredIssuedLot{7, Bytes{1, 2, 3}};
        tuneHooks = [this](TransportDeferredDelivery::Hooks& hooks) {
            hooks.meshSession =
                [this](const std::string& contactId) -> std::optional<TransportDeferredDelivery::MeshSession> {
                // Taking the session away or swapping it through `meshSession` is how a test makes
                // the contact's current session differ from the one an offer names.
                if (contactId != bob.privateProfile.id || meshSession == nullptr) return std::nullopt;
                return TransportDeferredDelivery::MeshSession{meshSession, "lot-token"};
            };
            hooks.currentPublicProfileId = [this](const std::string&) { return bobAlias; };
            hooks.currentAlias = [this] { return alias; };
            // A held send is suspended on its cancel signal and then throws, so nothing else ends
            // it. The recipient is recorded before that, so `sends` also counts sends that never
            // succeed.
            hooks.sendLot = [this](std::string profileId, std::shared_ptr<const MeshIdentity>, Bytes,
                                   SharedResult<void> cancel, transport::DeferredCheck) -> QCoro::Task<void> {
                sends.push_back(profileId);
                if (!holdSends) co_return;
                co_await cancel;
                ++cancelledSends;
                throw StateError("Session closed");
            };
        };
        // Comes last: the hooks need the live session, and the batch is copied into the inbox when
        // it opens.
        build();
    }

    std::string bobKey() const { return MeshIdentity::publicId(*bob.privateProfile.identity); }
    void offer(SecureSession* session, std::int64_t revision = 0) {
        deferred->offerLot(bob.privateProfile, session, revision);
        settle();
    }

    TestDevice me{"Me"};
    TestDevice bob{"Bob"};
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links =
        InMemoryFrameLink::createPair();
    // Declared after the links, so the sessions are destroyed before the links they use.
    std::unique_ptr<SecureSession> mine;
    std::unique_ptr<SecureSession> theirs;
    SecureSession* meshSession = nullptr;
    std::optional<std::string> bobAlias = "bob-alias";
    std::shared_ptr<const MeshIdentity> alias = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    bool holdSends = false;
    int cancelledSends = 0;
    std::vector<std::string> sends;
};

TEST_F(DeferredLotOfferTest, AnOfferGoesOnlyToACurrentContactOverItsOwnNegotiatedSession) {
    struct Case {
        const char* name;
        std::function<void()> change;
        int issued;
        bool sent;
    };
    // "nothing to issue" gets as far as asking for a batch and stops there. The three cases below
    // it are refused earlier, so no batch is used up on an offer that could not be sent.
    const std::vector<Case> cases = {
        {"current", [] {}, 1, true},
        {"nothing to issue", [this] { prekeys->lot.reset(); }, 1, false},
        {"another session than the contact's", [this] { meshSession = theirs.get(); }, 0, false},
        {"contact key changed", [this] { contactKeys[bob.privateProfile.id] = "key-other"; }, 0, false},
        {"no public profile on the mesh", [this] { bobAlias.reset(); }, 0, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        log.calls.clear();
        sends.clear();
        item.change();
        offer(mine.get());
        EXPECT_EQ(log.count("issue"), item.issued);
        EXPECT_EQ(sends.size(), item.sent ? 1u : 0u);
        // A batch is confirmed only after its send went through.
        EXPECT_EQ(log.count("confirm:7:" + bobKey()), item.sent ? 1 : 0);
        EXPECT_FALSE(deferred->offering(bob.privateProfile.id));
        // Every value a case may have changed is put back, so each case differs from the valid
        // state in one point.
        prekeys->lot = issuedLot;
        meshSession = mine.get();
        contactKeys[bob.privateProfile.id] = bobKey();
        bobAlias = "bob-alias";
    }
    // A revision other than the contact's current one is stale.
    log.calls.clear();
    offer(mine.get(), 1);
    EXPECT_EQ(log.count("issue"), 0);
    // None of these refusals is an error, so none may raise a warning.
    EXPECT_TRUE(warnings.empty());
}

TEST_F(DeferredLotOfferTest, OneOfferPerContactIsCancelledWhenItsSessionCloses) {
    holdSends = true;
    offer(mine.get());
    // The first offer is still being sent, so the second is ignored and does not ask for another
    // batch.
    offer(mine.get());
    EXPECT_EQ(log.count("issue"), 1);
    EXPECT_EQ(sends, std::vector<std::string>{"bob-alias"});
    EXPECT_TRUE(deferred->offering(bob.privateProfile.id));

    // Closing the session is the only thing that ends the held send here: it fires the cancel
    // signal, the send throws, and the offer ends without a confirmation.
    const SharedResult<void> closed = mine->close("Gone");
    settle();
    EXPECT_EQ(cancelledSends, 1);
    EXPECT_FALSE(deferred->offering(bob.privateProfile.id));
    EXPECT_EQ(log.count("confirm:"), 0);
    // No longer current: the cancelled offer is not reported.
    EXPECT_TRUE(warnings.empty());
    // The closed session carries no more offers.
    offer(mine.get());
    EXPECT_EQ(log.count("issue"), 1);
}

TEST_F(DeferredLotOfferTest, AContactBeingWithdrawnIsOfferedNothingUntilItsWithdrawalSucceeds) {
    // One failure leaves the contact marked as withdrawn, and the mark has to block offers: a new
    // batch could otherwise be caught by the retried withdrawal.
    outbox->failures = 1;
    run(awaitResult(deferred->withdraw(bobKey())));
    ASSERT_TRUE(deferred->withdrawnContacts().contains(bobKey()));
    offer(mine.get());
    EXPECT_EQ(log.count("issue"), 0);

    // The next maintenance round withdraws again, and this time it succeeds.
    deferred->maintain();
    settle();
    ASSERT_FALSE(deferred->withdrawnContacts().contains(bobKey()));
    // The very same offer goes through now, so it was the mark and nothing about the session that
    // held it back.
    offer(mine.get());
    EXPECT_EQ(log.count("confirm:7:" + bobKey()), 1);
}

TEST_F(DeferredLotOfferTest, AShutdownDuringAnOfferCancelsItsSendAndTheNextInstanceOpensCleanly) {
    holdSends = true;
    offer(mine.get());
    ASSERT_EQ(sends.size(), 1u);
    closing = true;
    // Nobody releases the held send, so closing can finish only by cancelling it itself. The error
    // that the send then throws must not turn into a failure of the close.
    const auto closed = SharedResult<void>::fromTask(deferred->close());
    settle();
    ASSERT_TRUE(closed.isFinished());
    EXPECT_FALSE(closed.isFailed());
    EXPECT_EQ(cancelledSends, 1);
    EXPECT_EQ(log.count("confirm:"), 0);
    EXPECT_EQ(log.count("inbox.close:files"), 1);
    EXPECT_EQ(log.count("outbox.close"), 1);
    EXPECT_TRUE(warnings.empty());
    deferred.reset();

    // Cleared before the build, since the new instance reads the same flag through its hook.
    // `tuneHooks` is still set, so it gets the session and send hooks too.
    closing = false;
    holdSends = false;
    build();
    EXPECT_EQ(openings, 2);
    ASSERT_TRUE(deferred->inbox());
    // The session outlived the first companion, and the new one can offer over it at once.
    offer(mine.get());
    EXPECT_EQ(log.count("confirm:7:" + bobKey()), 1);
}

}  // namespace
}  // namespace ulvox::test

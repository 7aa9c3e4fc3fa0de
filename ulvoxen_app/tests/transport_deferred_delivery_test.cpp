// Deferred delivery over recording stores on virtual time: opening the
// inbox against the vault's token, the age rules of recoverable files,
// withdrawals until they succeed, the reservation filters and lifetimes, the
// maintenance gates, and closing.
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
#include "ulvoxen_app/service/errors/app_errors.h"
#include "ulvoxen_app/service/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/service/transport/core/transport_deferred_delivery.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::DeferredFileState;
using transport::DeferredRecoverableFile;
using transport::TransportDeferredDelivery;

// Drives TransportDeferredDelivery with in-memory stores that note the calls of interest in one
// shared log, so the tests judge which calls were made, how often and in what order. build()
// closes any earlier instance, binds hooks that read the fixture's fields, restores the new
// instance and lets its tasks settle. Fields that matter while opening, such as the stored token,
// the vault's token, the recoverable files and the earlier acceptance, must be set before build().
// Time is virtual: it moves only when a test advances it, and both the companion and the expiry
// values are measured against the same now().
const ProtocolTime kDeferredStart{std::chrono::seconds(1767225600)};

struct StoreLog {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    // Counts the entries that begin with the prefix; a match further inside an entry does not
    // count. "maintain:" therefore covers both "maintain:bob" and "maintain:none", while
    // "outbox.withdraw:key-bob" picks out one contact.
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& call : calls) n += call.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

class RecordingVault final : public DeferredPrekeyStorage {
public:
    QCoro::Task<void> storeSecret(std::string, SecretBytes) override { co_return; }
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string) override { co_return std::nullopt; }
    QCoro::Task<void> remove(std::string) override { co_return; }
    QCoro::Task<std::string> verifyAvailability() override {
        std::string answer = token;
        co_return answer;
    }
    // Public so that a test can choose what the vault answers before it calls build().
    std::string token = "vault-1";
};

// Carries nothing but an expiry time; the reserved bytes stay empty. That is enough for the
// lifetime rules, which compare the expiry with the clock.
class FixedReservation final : public transport::DeferredTextReservation {
public:
    explicit FixedReservation(ProtocolTime expires) : m_expires(expires) {}
    ProtocolTime expiresAt() const override { return m_expires; }
    const Bytes& reserved() const override { return m_bytes; }

private:
    ProtocolTime m_expires;
    Bytes m_bytes;
};

// finish() and stop() only write to the log and leave `files` as it is. The tests read the
// companion's decision about a file from the log, not from the list.
class RecordingFileInbox final : public transport::DeferredFileInbox {
public:
    explicit RecordingFileInbox(StoreLog& log) : m_log(log) {}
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
    // Never refuses: each call yields a reservation that expires one hour from now. When
    // reserveText() gives null although there is an outbox, the companion itself turned the text
    // down.
    QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> reserve(transport::DeferredCheck,
                                                                             transport::DeferredCheck, ValueMap,
                                                                             std::string uniqueId, Bytes) override {
        m_log.add("reserve:" + uniqueId);
        std::shared_ptr<transport::DeferredTextReservation> reservation =
            std::make_shared<FixedReservation>(m_now() + 1h);
        co_return reservation;
    }
    QCoro::Task<void> withdraw(std::optional<std::string> contact) override {
        // Logged before any waiting or failing, so a call that is held at the gate or throws later
        // is already counted. A withdrawal without a contact is logged as "all".
        m_log.add("outbox.withdraw:" + contact.value_or("all"));
        if (gate) {
            // The copy keeps the shared result alive for this coroutine, because a test may reset
            // `gate` afterwards.
            auto waiting = *gate;
            co_await waiting;
        }
        // Checked after the gate, so a test can decide the outcome of a call that is already
        // waiting. Each failing call uses up one of the failures.
        if (failures > 0) {
            --failures;
            throw StateError("Outbox busy");
        }
    }
    QCoro::Task<transport::DeferredCheck> captureTextLifetime(std::string) override {
        co_return transport::DeferredCheck([] { return true; });
    }
    // Only the id "old" counts as expired, so a test can tell an answer that came from here from
    // the companion's default.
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
    QCoro::Task<void> maintain(std::function<bool(const std::string&)> permitted) override {
        // Puts the companion's permission filter to the test with Bob's key and logs the verdict:
        // "maintain:bob" when the key is permitted, "maintain:none" when it is not.
        m_log.add(std::string("maintain:") + (permitted("key-bob") ? "bob" : "none"));
        co_return;
    }
    QCoro::Task<std::optional<transport::DeferredIssuedLot>> issue(transport::DeferredCheck, ValueMap,
                                                                   std::optional<std::int64_t>) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> confirm(transport::DeferredCheck, std::int64_t, std::string) override { co_return; }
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
        // Logs whether the inbox was told to close its files along with itself.
        m_log.add(std::string("inbox.close:") + (closeFiles ? "files" : "keep"));
        co_return;
    }

private:
    StoreLog& m_log;
    std::shared_ptr<transport::DeferredFileInbox> m_files;
};

class DeferredDeliveryTest : public AsyncTest {
protected:
    // The companion is closed while the base fixture can still run tasks. The pointer is null when
    // a test has reset it itself.
    void TearDown() override {
        if (deferred) run(deferred->close());
        AsyncTest::TearDown();
    }

    // The virtual timers start from a fixed moment, so file ages and expiry times come out the
    // same on each run.
    ProtocolTime now() const {
        return kDeferredStart + std::chrono::duration_cast<std::chrono::microseconds>(timers.now());
    }

    // Builds and restores the companion; `withVault` false gives none.
    void build(bool withVault = true) {
        // Tests that loop over cases call build() repeatedly. The earlier instance is closed
        // before it is replaced, and its closing entries land in the same log.
        if (deferred) run(deferred->close());
        deferred = std::make_unique<TransportDeferredDelivery>(withVault ? vault : nullptr);
        TransportDeferredDelivery::Hooks hooks;
        hooks.closing = [this] { return closing; };
        hooks.identityPersisted = [] { return true; };
        hooks.started = [] { return true; };
        hooks.identity = [this]() -> std::shared_ptr<const MeshIdentity> { return device; };
        // Looks the key up on each call, so a test can change a contact's key after build() and
        // the companion sees the new one at its next question.
        hooks.contactKey = [this](const std::string& contactId) -> std::optional<std::string> {
            const auto found = contactKeys.find(contactId);
            return found == contactKeys.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        hooks.contactKeyValues = [this] {
            std::vector<std::string> values;
            for (const auto& [id, key] : contactKeys) values.push_back(key);
            return values;
        };
        // Only "bob" has identity keys here. A contact under any other id stays unknown, even if
        // it were added to contactKeys.
        hooks.identityKeysOf = [this](const std::string& contactId) -> std::optional<ValueMap> {
            if (contactId != "bob") return std::nullopt;
            return bobKeys;
        };
        hooks.contactRevision = [](const std::string&) { return std::int64_t{0}; };
        hooks.contactAllowed = [](const std::string&) { return true; };
        hooks.warn = [this](const std::string& text) { warnings.push_back(text); };
        hooks.encodeApplication = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
        // Each opening gets a new outbox, and the fixture's `outbox` points to the newest one. A
        // gate or a failure count must therefore be set after build(), while acceptedBefore is
        // copied in here and has to be set before.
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
            // Counts how often a prekey inbox was opened, which shows whether a build reached the
            // inbox at all.
            ++openings;
            return std::static_pointer_cast<transport::DeferredPrekeyInbox>(
                std::make_shared<RecordingPrekeyInbox>(log, std::move(fileInbox)));
        };
        hooks.stores.readVaultToken = [this](std::string) -> QCoro::Task<std::optional<std::string>> {
            std::optional<std::string> token = storedToken;
            co_return token;
        };
        hooks.stores.storeVaultToken = [this](std::string, std::string token) -> QCoro::Task<void> {
            // Written back to the fixture, so a later build() reads this token as the stored one.
            storedToken = token;
            log.add("storeToken:" + token);
            co_return;
        };
        // The hooks have to be bound before restore(), which opens the stores through them.
        // settle() then lets tasks that restore() started finish before a test reads the log.
        deferred->bind(std::move(hooks));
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
    // Equal to the vault's default token, so a plain build() opens under an unchanged vault and
    // has no reason to withdraw anything.
    std::optional<std::string> storedToken = "vault-1";
    std::vector<DeferredRecoverableFile> recoverable;
    bool acceptedBefore = false;
    bool closing = false;
    int openings = 0;
    StoreLog log;
    std::vector<std::string> warnings;
    std::shared_ptr<RecordingOutbox> outbox;
    std::shared_ptr<RecordingFileInbox> files;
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
    // With "vault-0" stored and "vault-1" from the vault, the batches are withdrawn and "vault-1"
    // is stored. Having nothing stored counts as a change as well. The last row withdraws without
    // storing a token.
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
        // Active, an hour old and from a known key, so the age rules alone would keep this file. A
        // stop in the log can only come from the token.
        recoverable = {file("f1", "key-bob", DeferredFileState::active, now() - 1h)};
        build();
        ASSERT_TRUE(deferred->inbox());
        EXPECT_EQ(log.count("outbox.withdraw:all"), item.withdrawsAll ? 1 : 0);
        EXPECT_EQ(log.count("storeToken:"), item.stores ? 1 : 0);
        // Files are kept only under an unchanged vault.
        EXPECT_EQ(log.count("stop:f1"), item.withdrawsAll ? 1 : 0);
        // After a full withdrawal no maintenance that permits Bob's key is logged during opening;
        // under an unchanged token there is exactly one.
        EXPECT_EQ(log.count("maintain:bob"), item.withdrawsAll ? 0 : 1);
        EXPECT_EQ(deferred->inboxOwner(), std::optional<std::string>(item.vaultToken));
    }
}

TEST_F(DeferredDeliveryTest, RecoverableFilesFollowTheAgeRules) {
    // The bounds are exact: a file of 23 hours is kept, one of 24 hours is stopped, and so is one
    // dated a second ahead. The last file is recent, but its key belongs to no contact.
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
    // Keeps only the decisions about files, since opening also logs other calls such as
    // maintenance.
    for (const auto& call : log.calls) {
        if (call.rfind("stop:", 0) == 0 || call.rfind("finish:", 0) == 0) touched.push_back(call);
    }
    // The decisions come in the order of the list. "fresh" is missing because a file that is kept
    // is neither finished nor stopped.
    EXPECT_EQ(touched, (std::vector<std::string>{"finish:finishing", "stop:day old", "stop:future", "stop:stopping",
                                                 "stop:stranger"}));
}

TEST_F(DeferredDeliveryTest, WithoutAVaultOnlyAnEarlierBatchKeepsTheOutbox) {
    // Without a vault there is no inbox in either pass. The outbox is kept only when it reports an
    // earlier accepted lot.
    for (const bool accepted : {false, true}) {
        acceptedBefore = accepted;
        build(false);
        EXPECT_EQ(deferred->outbox() != nullptr, accepted);
        EXPECT_EQ(deferred->inbox(), nullptr);
    }
    EXPECT_EQ(openings, 0);
    // Relies on the loop's last pass, which left an instance with an outbox; a text can still be
    // reserved although no inbox was ever opened.
    const auto reservation = run(deferred->reserveText(
        "bob", R"({"type":"text","payload":{"messageType":"text","message":"hi","uniqueId":"m1"}})", {}));
    EXPECT_NE(reservation, nullptr);
}

TEST_F(DeferredDeliveryTest, AWithdrawalIsJoinedWhileRunningAndRetriedEveryRoundUntilItSucceeds) {
    build();
    // Holds the first withdrawal inside the outbox, so the second request arrives while it is
    // still running. Both get the same result, and the outbox sees one call.
    outbox->gate.emplace();
    auto first = deferred->withdraw("key-bob");
    auto second = deferred->withdraw("key-bob");
    EXPECT_TRUE(first.sameAs(second));
    EXPECT_EQ(log.count("outbox.withdraw:key-bob"), 1);
    // Set while the first call waits at the gate. That call takes the first failure, the next
    // round takes the second, and the third call succeeds.
    outbox->failures = 2;
    outbox->gate->complete();
    settle();
    EXPECT_TRUE(deferred->withdrawnContacts().contains("key-bob"));
    EXPECT_EQ(warnings.size(), 1u);

    // Without the gate the later rounds run straight through to the failure check.
    outbox->gate.reset();
    // The first round is due at once. It brings the second call, which fails too, so the contact
    // stays marked as withdrawn.
    deferred->maintain();
    settle();
    EXPECT_EQ(log.count("outbox.withdraw:key-bob"), 2);
    EXPECT_TRUE(deferred->withdrawnContacts().contains("key-bob"));
    // The next round is not due before a minute has passed.
    advance(59s);
    deferred->maintain();
    settle();
    EXPECT_EQ(log.count("outbox.withdraw:key-bob"), 2);
    // 59 seconds were not enough; with this one the full minute has passed and the third call is
    // made.
    advance(1s);
    deferred->maintain();
    settle();
    EXPECT_EQ(log.count("outbox.withdraw:key-bob"), 3);
    // Three calls to the outbox stand against a single one to the inbox. Only now that the
    // withdrawal has succeeded does the contact leave the withdrawn set.
    EXPECT_EQ(log.count("inbox.withdraw:key-bob"), 1);
    EXPECT_FALSE(deferred->withdrawnContacts().contains("key-bob"));
}

TEST_F(DeferredDeliveryTest, TheExpirySweepRunsOnceAnHour) {
    build();
    // Drops what the opening logged, so that the counts below cover the loop alone.
    log.calls.clear();
    // The loop makes 121 rounds, at minutes 0 to 120, each a full minute after the last and so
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
    // The argument is pasted in behind the last field of the inner object, so it must be empty or
    // begin with a comma, as in ,"sos":true.
    const auto text = [](const std::string& payload) {
        return R"({"type":"text","payload":{"messageType":"text","message":"hi","uniqueId":"m1")" + payload + "}}";
    };
    struct Case {
        const char* name;
        std::string contact;
        std::string text;
        bool reserved;
    };
    // For sos the value decides: true is refused and false is reserved. A location, an arrival or
    // an sosUpdate is refused even as an empty object. The "file" row differs from the plain text
    // only in its outer type, and "eve" has neither a contact key nor identity keys.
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
    // The answer is the smaller of the two spans: 10 minutes with 3 remaining gives 3, with 30
    // remaining gives 10. Nothing remaining, or less, counts as expired. So does a remainder above
    // 24 hours: exactly 24 hours still gives 10 minutes, and one microsecond more throws.
    const std::vector<Case> cases = {
        {10min, 3min, 3min},         {10min, 30min, 10min}, {10min, 10min, 10min},
        {10min, 0min, std::nullopt}, {10min, 24h, 10min},   {10min, 24h + 1us, std::nullopt},
        {10min, -1s, std::nullopt},
    };
    for (const Case& item : cases) {
        const auto reservation = std::make_shared<FixedReservation>(now() + item.remaining);
        if (item.answer) {
            EXPECT_EQ(deferred->lifetime(reservation, item.lifetime), *item.answer);
        } else {
            EXPECT_THROW(deferred->lifetime(reservation, item.lifetime), transport::DeferredTextExpired);
        }
    }
    // Without a reservation there is nothing to cut the lifetime to, so it comes back unchanged.
    EXPECT_EQ(deferred->lifetime(nullptr, 10min), 10min);
}

TEST_F(DeferredDeliveryTest, ReceivingNeedsTheStoresAndACurrentSender) {
    PeerProfile bob;
    bob.id = "bob";
    bob.identity = bobKeys;
    // Neither a vault nor an earlier lot, so there are no stores to receive into, and the call
    // fails with the storage error before the sender matters.
    build(false);
    expectTaskError<StateError>(deferred->receive(bob, Bytes{1}, {}), transport::kDeferredStorageUnavailable);
    build();
    // The contact key must equal the public id of Bob's keys for him to count as current. With
    // that in place, the cancellation below comes from the check that answers false.
    contactKeys["bob"] = MeshIdentity::publicId(bobKeys);
    EXPECT_THROW(run(deferred->receive(bob, Bytes{1}, [] { return false; })), MessageAdmissionCancelled);
    // A sender whose keys no longer match its contact key is not current.
    contactKeys["bob"] = "key-other";
    EXPECT_THROW(run(deferred->receive(bob, Bytes{1}, {})), MessageAdmissionCancelled);
}

TEST_F(DeferredDeliveryTest, ClosingClosesTheStoresAndTheNextInstanceOpensAgain) {
    build();
    outbox->gate.emplace();
    auto withdrawal = deferred->withdraw("key-bob");
    // Started as a shared result and not through run(), because it cannot finish while the
    // withdrawal is held at the gate.
    auto closed = SharedResult<void>::fromTask(deferred->close());
    settle();
    // Closing waits for the running withdrawal; the stores must not be closed under it.
    EXPECT_FALSE(closed.isFinished());
    outbox->gate->complete();
    settle();
    ASSERT_TRUE(closed.isFinished());
    EXPECT_EQ(log.count("inbox.close:files"), 1);
    EXPECT_EQ(log.count("outbox.close"), 1);
    // Already closed, so the pointer is cleared here and the next build() does not close the
    // instance a second time.
    deferred.reset();

    build();
    // One opening for each of the two builds.
    EXPECT_EQ(openings, 2);
    EXPECT_TRUE(deferred->inbox());
}

TEST_F(DeferredDeliveryTest, QueriesAnswerFromTheOutboxOrAsWithoutOne) {
    build(false);
    // With no outbox to ask, even "old" is not expired and the captured lifetime check answers
    // true. The second pair of parentheses in the next line calls that check.
    EXPECT_FALSE(run(deferred->textExpired("old")));
    EXPECT_TRUE(run(deferred->captureTextLifetime("t"))());
    build();
    // Now the outbox answers, and it treats only "old" as expired.
    EXPECT_TRUE(run(deferred->textExpired("old")));
    EXPECT_FALSE(run(deferred->textExpired("new")));
    EXPECT_EQ(deferred->borrowFileRetry("bob"), std::nullopt);
}

}  // namespace
}  // namespace ulvox::test

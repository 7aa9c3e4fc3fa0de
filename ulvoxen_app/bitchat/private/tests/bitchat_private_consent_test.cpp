/*
 * Checks how one peer's consent is loaded, decided, stored and handed over, against a real
 * encrypted history and a completed Noise session. The fixture wraps the store's read and commit
 * hooks, so a test can count, hold or fail them, while its switches for owner, persona and screen
 * are read live by the consent. Control mostly runs from make() through ready(), which loads the
 * stored record, to decide(), which commits a new one under a guard. Because decide() returns
 * before its commit has run, many tests act in that gap by retiring the gesture, deciding again or
 * closing. What a consent could not store is checked through recovery() once it is closed.
 */
#include "ulvoxen_app/bitchat/private/bitchat_private_consent.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/bitchat/private/tests/consent_test_channels.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_outgoing_part.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::bitchat {
namespace {

using test::awaitResult;
using test::expectError;
using test::expectTaskError;
using test::runTask;
using consent_testing::fingerprintOf;

// Account ids are 64 lowercase characters here; the creation test shows that a capital or a
// shorter id is refused.
const std::string kAccount(64, 'a');
// The wall clock of the history, which stamps the records.
const ProtocolTime kStoredAt{std::chrono::microseconds(1'767'225'600'000'000)};

// The record a pair stores, written by hand.
std::string recordText(const std::string& local, const std::string& remote, const char* accepted) {
    // The value of accepted is pasted in as raw text, so a test can write 1 where a boolean
    // belongs. Member order and the lack of spaces matter: the load refuses a record with the same
    // members in another order.
    return R"({"version":1,"account":")" + kAccount + R"(","localNoise":")" + local + R"(","remoteNoise":")" +
           remote + R"(","accepted":)" + accepted + "}";
}

// A local persona talking to one peer over a completed Noise session, the
// encrypted history holding the consent records, and the switches of the
// consent's owner, persona and screen.
class BitchatPrivateConsentTest : public ::testing::Test {
protected:
    // The service has to be open before the feature store built on it is used. Its clock is fixed,
    // so record times do not depend on when the test runs.
    BitchatPrivateConsentTest() {
        m_service = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((m_folder.path() / "history.db").string(), SecretBytes(Bytes(32, 9))),
            [] { return kStoredAt; });
        runTask(m_service->open());
        features = std::make_shared<FeatureStore>(*m_service);
    }
    // Consents close before the service because close() waits for a running decision, whose commit
    // still needs the storage. A consent that its test has already closed can be closed again,
    // since close() hands back the same result.
    ~BitchatPrivateConsentTest() override {
        for (const auto& consent : m_made) runTask(awaitResult(consent->close()));
        runTask(m_service->closeAndWait());
    }

    // Wraps the real hooks instead of replacing them, so reads and commits still reach the
    // database after the counting and holding.
    BitchatConsentStore store() {
        BitchatConsentStore hooks = BitchatConsentStore::over(features);
        // The original hook is copied out before the member is overwritten; otherwise the wrapper
        // would end up calling itself.
        auto read = hooks.read;
        // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The
        // hook must therefore outlive a read that is waiting, because the read uses its captures
        // again afterwards.
        hooks.read = [this, read](std::string nameSpace, std::string id) -> QCoro::Task<std::optional<std::string>> {
            // Counted before the wait, so a held read already shows in the total.
            ++reads;
            if (heldReads) {
                // The local copy keeps the awaited result alive even if the test resets heldReads
                // meanwhile.
                const auto held = *heldReads;
                co_await held;
            }
            auto task = read(std::move(nameSpace), std::move(id));
            co_return co_await std::move(task);
        };
        auto commit = hooks.commitGuarded;
        hooks.commitGuarded = [this, commit](std::string nameSpace, FeatureUpserts upserts, FeatureDeletes removals,
                                             AdmissionCheck canCommit) -> QCoro::Task<void> {
            // Counted before the failure switch, so an attempt that fails counts as a commit too.
            ++commits;
            // The body is a coroutine, so the error travels in the task and reaches whoever awaits
            // it, as a failure of the storage itself would.
            if (failCommits) throw StateError("Disk full");
            auto task = commit(std::move(nameSpace), std::move(upserts), std::move(removals), std::move(canCommit));
            co_await std::move(task);
        };
        return hooks;
    }
    // Builds a setup that creation accepts as it stands; tests then spoil one member to see it
    // refused.
    BitchatPrivateConsentSetup setup(std::optional<BitchatPrivateConsentRecovery> recovery = std::nullopt) {
        BitchatPrivateConsentSetup made;
        made.account = kAccount;
        made.channel = channel;
        // Both checks read the fixture's members at call time, so a test can flip them after the
        // consent exists. The snapshot below is a copy of the persona at this moment, which is
        // what lets the two drift apart.
        made.current = [this] { return ownerCurrent; };
        made.persona = [this] { return personaSnapshot; };
        made.snapshot = {personaSnapshot, localStatic->publicKey};
        made.store = store();
        made.recovery = std::move(recovery);
        return made;
    }
    // Registers the consent for the closing in the destructor. A creation that throws registers
    // nothing.
    std::shared_ptr<BitchatPrivateConsent> make(std::optional<BitchatPrivateConsentRecovery> recovery = std::nullopt) {
        auto consent = BitchatPrivateConsent::create(setup(std::move(recovery)));
        m_made.push_back(consent);
        return consent;
    }
    // Each call makes a new action, because one action can be claimed only once. It stays valid
    // while screenShown holds.
    std::shared_ptr<BitchatConsentAction> gesture() {
        return std::make_shared<BitchatConsentAction>([this] { return screenShown; });
    }

    static void settle(const SharedResult<void>& result) { runTask(awaitResult(result)); }
    template <typename E>
    static void expectFailure(const SharedResult<void>& result, const std::string& message) {
        expectTaskError<E>(awaitResult(result), message);
    }

    // The peer's private message as the local channel turns it into an event.
    BitchatChannelEvent message(const std::string& id = "m-1") {
        // Sealed by the peer and opened at once by the local channel, which keeps the two ends of
        // the Noise session in step. Each call uses up a message of the session even when the
        // consent then refuses the event.
        auto event = channel->receive(peerChannel->sendMessage("hello", id), [] { return true; });
        EXPECT_TRUE(event && event->message);
        return *event;
    }

    std::string localNoise() const { return fingerprintOf(localStatic->publicKey); }
    std::string remoteNoise() const { return fingerprintOf(peerStatic->publicKey); }
    // The local fingerprint is part of the namespace and the peer's is the id within it, so two
    // personas of one account keep separate decisions about the same peer.
    std::string nameSpace() const { return "bitchat_private_consent_v1:" + kAccount + ":" + localNoise(); }
    std::optional<std::string> stored() { return runTask(features->read(nameSpace(), remoteNoise())); }
    // Writes past the consent and past the counting hooks: commits does not change and an existing
    // consent is not told.
    void storeText(const std::string& nameSpaceText, const std::string& text) {
        runTask(features->put(nameSpaceText, remoteNoise(), text));
    }

    // Declared first and so destroyed last, after the service whose database file lies in it.
    test::TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_service;
    std::shared_ptr<FeatureStore> features;
    // Read through the lambda given to the channels; once it is false, creation reports that the
    // keys are unavailable.
    bool channelWanted = true;
    // Must stay above the four members below, whose initialisers copy from it in declaration
    // order.
    consent_testing::ConsentChannels channels{[this] { return channelWanted; }};
    std::shared_ptr<const crypto::X25519KeyPair> localStatic = channels.localStatic;
    std::shared_ptr<const crypto::X25519KeyPair> peerStatic = channels.peerStatic;
    std::shared_ptr<BitchatPeerChannel> channel = channels.channel;
    std::shared_ptr<BitchatPeerChannel> peerChannel = channels.peerChannel;
    // Held as a pointer to const void, so only the address can tell two snapshots apart. A new
    // object holding the same int is another persona snapshot.
    std::shared_ptr<const void> personaSnapshot = std::make_shared<int>(1);
    bool ownerCurrent = true;
    bool screenShown = true;
    bool failCommits = false;
    int commits = 0;
    int reads = 0;
    // While set, reads wait for it.
    std::optional<SharedResult<void>> heldReads;
    // Shared ownership keeps the consents alive until the destructor has closed them, even after
    // the test's own pointers are gone.
    std::vector<std::shared_ptr<BitchatPrivateConsent>> m_made;
};

// One stored text and what a load must make of it. With an error set, the load has to fail with a
// FormatError of that message and the state stays unavailable.
struct StoredCase {
    const char* name;
    // Under this pair's namespace unless it names another local persona.
    std::optional<std::string> text;
    // Puts the text into another local persona's namespace, where a load for this pair must not
    // find it.
    bool otherPersona = false;
    BitchatConsentState state = BitchatConsentState::unavailable;
    const char* error = nullptr;
};

TEST_F(BitchatPrivateConsentTest, LoadsOnlyTheExactRecordOfThePair) {
    const std::string other(64, 'd');
    // The oversized case sits right at the limit. With 64-character fingerprints a refused record
    // has 268 bytes and an accepted one 267; the newline makes 269, and that single byte is enough
    // for refusal.
    const std::vector<StoredCase> cases{
        {"nothing stored", std::nullopt, false, BitchatConsentState::undecided},
        {"accepted", recordText(localNoise(), remoteNoise(), "true"), false, BitchatConsentState::accepted},
        {"refused", recordText(localNoise(), remoteNoise(), "false"), false, BitchatConsentState::refused},
        {"another local persona's record of the peer", recordText(other, remoteNoise(), "true"), true,
         BitchatConsentState::undecided},
        {"accepted written as 1", recordText(localNoise(), remoteNoise(), "1"), false,
         BitchatConsentState::unavailable, "Unavailable Bitchat consent record"},
        {"members reordered",
         R"({"accepted":true,"version":1,"account":")" + kAccount + R"(","localNoise":")" + localNoise() +
             R"(","remoteNoise":")" + remoteNoise() + R"("})",
         false, BitchatConsentState::unavailable, "Unknown Bitchat consent record"},
        {"oversized", recordText(localNoise(), remoteNoise(), "false") + "\n", false,
         BitchatConsentState::unavailable, "Oversized Bitchat consent record"},
    };
    for (const auto& stored : cases) {
        SCOPED_TRACE(stored.name);
        // Clears this pair's namespace only. The record of the other persona stays behind for the
        // later cases, which must not be affected by it.
        runTask(features->clear(nameSpace()));
        if (stored.text) {
            storeText(stored.otherPersona ? "bitchat_private_consent_v1:" + kAccount + ":" + other : nameSpace(),
                      *stored.text);
        }
        auto consent = make();
        // Nothing has been loaded yet, and an unloaded consent answers unavailable, not undecided.
        EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);
        if (stored.error) {
            expectFailure<FormatError>(consent->ready(), stored.error);
            EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);
            // A refused record is read again by the next load.
            storeText(nameSpace(), recordText(localNoise(), remoteNoise(), "true"));
            settle(consent->ready());
            EXPECT_EQ(consent->state(), BitchatConsentState::accepted);
        } else {
            settle(consent->ready());
            EXPECT_EQ(consent->state(), stored.state);
        }
        // A record that could not be used fails the load but does not retire the consent, which is
        // why the retry above can succeed.
        EXPECT_TRUE(consent->current());
    }
}

// Two calls to ready() during one load must get the same result, and a finished load must not
// touch the store again.
TEST_F(BitchatPrivateConsentTest, LoadsInFlightAreSharedAndALoadedDecisionIsNotReadAgain) {
    auto consent = make();
    SharedResult<void> held;
    // The copy shares its state with held, so completing held below releases the waiting read.
    heldReads = held;
    const auto first = consent->ready();
    const auto second = consent->ready();
    EXPECT_TRUE(first.sameAs(second));
    held.complete();
    settle(second);
    EXPECT_EQ(reads, 1);
    // The store now says accepted, behind the consent's back. The state staying undecided with
    // reads still at 1 shows that ready() answered from memory.
    storeText(nameSpace(), recordText(localNoise(), remoteNoise(), "true"));
    settle(consent->ready());
    EXPECT_EQ(consent->state(), BitchatConsentState::undecided);
    EXPECT_EQ(reads, 1);
}

TEST_F(BitchatPrivateConsentTest, DecisionsStoreTheCompactRecordOfThePair) {
    auto consent = make();
    settle(consent->ready());
    EXPECT_TRUE(consent->receive(message()));
    EXPECT_TRUE(consent->requested());

    // The choice is taken before the commit has run: the state leaves undecided at once and the
    // choice shows as pending until the record is stored.
    const auto deciding = consent->decide(true, gesture());
    EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);
    EXPECT_EQ(consent->pendingChoice(), std::optional<bool>(true));
    settle(deciding);
    EXPECT_EQ(consent->state(), BitchatConsentState::accepted);
    EXPECT_FALSE(consent->requested());
    EXPECT_FALSE(consent->pendingChoice());
    EXPECT_EQ(stored(), recordText(localNoise(), remoteNoise(), "true"));

    settle(consent->decide(false, gesture()));
    EXPECT_EQ(consent->state(), BitchatConsentState::refused);
    EXPECT_EQ(stored(), recordText(localNoise(), remoteNoise(), "false"));
    // After a refusal a message is turned away and does not raise the request again.
    EXPECT_FALSE(consent->receive(message("m-2")));
    EXPECT_FALSE(consent->requested());

    // The next consent of the pair reads the stored decision.
    auto next = make();
    settle(next->ready());
    EXPECT_EQ(next->state(), BitchatConsentState::refused);
}

// Walks through the refusals of decide(): no loaded state, a used gesture, a hidden screen and no
// gesture at all.
TEST_F(BitchatPrivateConsentTest, DecisionsNeedALoadedStateAndAFreshGesture) {
    auto consent = make();
    const char* needs = BitchatPrivateConsent::kNeedsChoice;
    // Fails because nothing has been loaded; the gesture itself is fresh.
    expectFailure<StateError>(consent->decide(true, gesture()), needs);
    settle(consent->ready());

    const auto once = gesture();
    settle(consent->decide(true, once));
    expectFailure<StateError>(consent->decide(false, once), needs);
    screenShown = false;
    expectFailure<StateError>(consent->decide(false, gesture()), needs);
    expectFailure<StateError>(consent->decide(false, nullptr), needs);
    EXPECT_EQ(consent->state(), BitchatConsentState::accepted);
    // The one commit belongs to the accepted decision, so the refused calls were stopped before
    // they reached the store.
    EXPECT_EQ(commits, 1);
}

// The gesture is checked again when the record is about to be committed, not only when decide() is
// called. The choice stays pending, so the user can confirm it once more.
TEST_F(BitchatPrivateConsentTest, AGestureRetiredWhileTheRecordIsCommittedStoresNothing) {
    auto consent = make();
    settle(consent->ready());
    const auto action = gesture();
    const auto deciding = consent->decide(true, action);
    // The commit waits for the storage worker; the screen goes meanwhile.
    action->retire();
    expectFailure<FeatureAdmissionCancelled>(deciding, "FeatureAdmissionCancelled");
    EXPECT_FALSE(stored());
    EXPECT_EQ(consent->pendingChoice(), std::optional<bool>(true));
    EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);
}

TEST_F(BitchatPrivateConsentTest, AGestureRetiredBeforeItsTurnIsRefused) {
    auto consent = make();
    settle(consent->ready());
    // The first decision holds the chain while it commits; the second,
    // allowed because a choice is pending, runs after it.
    const auto first = consent->decide(true, gesture());
    const auto late = gesture();
    // Pending goes from true to false at this call although neither decision is stored, and the
    // later choice is the one left at the end.
    const auto second = consent->decide(false, late);
    late->retire();
    // The second decision replaced the token, so the first one's guard fails.
    expectFailure<FeatureAdmissionCancelled>(first, "FeatureAdmissionCancelled");
    expectFailure<StateError>(second, BitchatPrivateConsent::kGestureRetired);
    EXPECT_FALSE(stored());
    EXPECT_EQ(consent->pendingChoice(), std::optional<bool>(false));
}

// A captured check belongs to the state it was taken in. A load, a new decision or a retirement
// ends it for good, so work begun earlier cannot go on under a later decision.
TEST_F(BitchatPrivateConsentTest, CapturedChecksDieAtTheNextDecision) {
    auto consent = make();
    const auto beforeLoad = consent->captureReceive();
    settle(consent->ready());
    EXPECT_FALSE(beforeLoad());

    const auto receiving = consent->captureReceive();
    // Taken while undecided, so it is false now and stays false after the acceptance; a sender has
    // to capture again.
    const auto sendingWhileUndecided = consent->captureAccepted();
    EXPECT_TRUE(receiving());
    EXPECT_FALSE(sendingWhileUndecided());

    const auto deciding = consent->decide(true, gesture());
    EXPECT_FALSE(receiving());
    settle(deciding);
    // Even an acceptance ends what was captured before it.
    EXPECT_FALSE(receiving());
    EXPECT_FALSE(sendingWhileUndecided());

    const auto sending = consent->captureAccepted();
    EXPECT_TRUE(sending());
    // Accepting a peer that is already accepted still counts as a new decision and ends the
    // earlier capture.
    settle(consent->decide(true, gesture()));
    EXPECT_FALSE(sending());
    const auto again = consent->captureAccepted();
    EXPECT_TRUE(again());
    consent->retire();
    EXPECT_FALSE(again());
}

TEST_F(BitchatPrivateConsentTest, OutgoingPartsSendOnlyUnderTheAcceptedDecisionTheyWereMadeUnder) {
    auto consent = make();
    settle(consent->ready());
    settle(consent->decide(true, gesture()));
    // Stands in for the part's commit step: it ignores the flag and just reports what the guard
    // says.
    const auto commit = [](bool, const std::function<bool()>& canCommit) { return canCommit(); };
    // The part's own gate always allows, so a change in current() can come only from the captured
    // consent check.
    const auto part = BitchatOutgoingPart::text(commit, consent->captureOutgoing(), "hello", [] { return true; },
                                                "msg-1");
    EXPECT_TRUE(part->current());
    // An acceptance made anew ends the parts made under the earlier one.
    settle(consent->decide(true, gesture()));
    EXPECT_FALSE(part->current());
    const auto after = BitchatOutgoingPart::text(commit, consent->captureOutgoing(), "hello", [] { return true; },
                                                 "msg-2");
    EXPECT_TRUE(after->current());
    settle(consent->decide(false, gesture()));
    EXPECT_FALSE(after->current());
    // Nothing goes to a refused peer.
    EXPECT_FALSE(BitchatOutgoingPart::text(commit, consent->captureOutgoing(), "hello", [] { return true; }, "msg-3")
                     ->current());
}

TEST_F(BitchatPrivateConsentTest, ReceivesFromAnUndecidedPeerAsARequestAndOnlyOnItsOwnChannel) {
    auto consent = make();
    // Before the load the state is unavailable, and a message is refused. It leaves no trace
    // either: requested() is still false after the load.
    EXPECT_FALSE(consent->receive(message()));
    settle(consent->ready());
    EXPECT_FALSE(consent->requested());
    EXPECT_TRUE(consent->receive(message("m-2")));
    EXPECT_TRUE(consent->requested());
    // A peer with a request already open may go on sending.
    EXPECT_TRUE(consent->receive(message("m-3")));

    // The peer's own channel delivers what the local side sent: another
    // channel than the consent's.
    const auto foreign = peerChannel->receive(channel->sendMessage("back", "m-4"), [] { return true; });
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(consent->receive(*foreign));
}

// Follows one choice through a failed commit, the close, the recovery and the next consent, which
// finally stores it.
TEST_F(BitchatPrivateConsentTest, AFailedStoreKeepsThePendingChoiceForTheNextConsent) {
    auto consent = make();
    settle(consent->ready());
    failCommits = true;
    expectFailure<StateError>(consent->decide(false, gesture()), "Disk full");
    EXPECT_EQ(consent->pendingChoice(), std::optional<bool>(false));
    EXPECT_EQ(consent->state(), BitchatConsentState::unavailable);
    // With a choice pending, ready() asks for the decision to be repeated instead of loading the
    // older state over it.
    expectFailure<StateError>(consent->ready(), BitchatPrivateConsent::kRetryChoice);
    // The choice cannot be handed over while this consent could still store it; close() has to
    // finish first.
    expectError<StateError>([&] { consent->recovery(); }, BitchatPrivateConsent::kStillOwned);

    const auto closing = consent->close();
    EXPECT_TRUE(closing.sameAs(consent->close()));
    settle(closing);
    EXPECT_FALSE(consent->current());
    const auto recovery = consent->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(*recovery, (BitchatPrivateConsentRecovery{kAccount, localNoise(), remoteNoise(), false}));

    // The successor shows the choice and lets the user decide without a load.
    failCommits = false;
    // Created with the recovery, the successor starts with false pending. Its decide() works
    // without a load, unlike that of a consent without a pending choice.
    auto next = make(recovery);
    EXPECT_EQ(next->pendingChoice(), std::optional<bool>(false));
    EXPECT_EQ(next->state(), BitchatConsentState::unavailable);
    expectFailure<StateError>(next->ready(), BitchatPrivateConsent::kRetryChoice);
    settle(next->decide(false, gesture()));
    EXPECT_EQ(next->state(), BitchatConsentState::refused);
    EXPECT_EQ(stored(), recordText(localNoise(), remoteNoise(), "false"));
    settle(next->close());
    // The choice has reached the store, so there is nothing left to hand over.
    EXPECT_FALSE(next->recovery());
}

// Each entry differs from this pair in exactly one of account, local key and remote key, so all
// three have to be compared.
TEST_F(BitchatPrivateConsentTest, ARecoveryOfAnotherPairIsRefused) {
    const std::vector<BitchatPrivateConsentRecovery> others{
        {std::string(64, 'b'), localNoise(), remoteNoise(), true},
        {kAccount, std::string(64, 'd'), remoteNoise(), true},
        {kAccount, localNoise(), std::string(64, 'e'), true},
    };
    for (const auto& other : others) {
        expectError<ArgumentError>([&] { BitchatPrivateConsent::create(setup(other)); },
                                   BitchatPrivateConsent::kRecoveryMismatch);
    }
}

TEST_F(BitchatPrivateConsentTest, CreationNeedsTheAccountAndTheKeysOfTheChannelAndPersona) {
    auto upper = setup();
    // The length is right and a single letter is capital, so only the check of the characters can
    // refuse it.
    upper.account = std::string(63, 'a') + "A";
    expectError<ArgumentError>([&] { BitchatPrivateConsent::create(upper); },
                               BitchatPrivateConsent::kInvalidAccount);
    auto shortAccount = setup();
    shortAccount.account = std::string(62, 'a');
    expectError<ArgumentError>([&] { BitchatPrivateConsent::create(shortAccount); },
                               BitchatPrivateConsent::kInvalidAccount);

    auto stale = setup();
    // The snapshot no longer matches what the persona callback returns, as after a change of
    // persona between snapshot and creation.
    stale.snapshot.identity = std::make_shared<int>(2);
    expectError<StateError>([&] { BitchatPrivateConsent::create(stale); }, BitchatPrivateConsent::kKeysUnavailable);

    auto otherPersona = setup();
    // The snapshot is current, but its Noise key is the peer's and not the one the channel was
    // opened with.
    otherPersona.snapshot.noisePublicKey = peerStatic->publicKey;
    expectError<StateError>([&] { BitchatPrivateConsent::create(otherPersona); },
                            BitchatPrivateConsent::kOtherPersona);

    // Comes last because it affects the setups made after it.
    channelWanted = false;
    expectError<StateError>([&] { BitchatPrivateConsent::create(setup()); }, BitchatPrivateConsent::kKeysUnavailable);
}

// Once current() has answered false it never turns true again, even when the cause goes away.
TEST_F(BitchatPrivateConsentTest, CurrencyLatchesFalse) {
    auto owned = make();
    settle(owned->ready());
    ownerCurrent = false;
    EXPECT_FALSE(owned->current());
    ownerCurrent = true;
    EXPECT_FALSE(owned->current());
    EXPECT_EQ(owned->state(), BitchatConsentState::unavailable);
    // Screen and gesture are fine here, so the retirement alone refuses the decision.
    expectFailure<StateError>(owned->decide(true, gesture()), BitchatPrivateConsent::kRetired);

    auto rotated = make();
    personaSnapshot = std::make_shared<int>(3);
    EXPECT_FALSE(rotated->current());
    // Another object again, not the first snapshot restored; the setup below takes it as its own
    // starting point.
    personaSnapshot = std::make_shared<int>(1);

    // An owner check that asks the consent itself retires it.
    auto setupReentering = setup();
    // Weak, because the consent owns the check and a strong pointer back would keep both alive for
    // ever. It is empty during creation, where the check therefore answers true.
    std::weak_ptr<BitchatPrivateConsent> self;
    setupReentering.current = [&self] {
        const auto consent = self.lock();
        return !consent || consent->current();
    };
    auto reentering = BitchatPrivateConsent::create(setupReentering);
    self = reentering;
    // Created without make(), so it is added by hand for the closing in the destructor.
    m_made.push_back(reentering);
    EXPECT_FALSE(reentering->current());
}

TEST_F(BitchatPrivateConsentTest, CloseWaitsForTheRunningDecision) {
    auto consent = make();
    settle(consent->ready());
    const auto deciding = consent->decide(true, gesture());
    const auto closing = consent->close();
    // The decision's commit is still outstanding, and close() may not finish before it has ended.
    EXPECT_FALSE(closing.isFinished());
    // Closing retires the consent, so the commit's guard refuses it.
    expectFailure<FeatureAdmissionCancelled>(deciding, "FeatureAdmissionCancelled");
    settle(closing);
    EXPECT_FALSE(stored());
    expectFailure<StateError>(consent->decide(true, gesture()), BitchatPrivateConsent::kRetired);
    // The guard stopped the commit, so the accepted choice survives only in this recovery.
    EXPECT_EQ(consent->recovery(),
              (BitchatPrivateConsentRecovery{kAccount, localNoise(), remoteNoise(), true}));
}

// Needs no history or channel: the action depends only on the check it is given.
TEST(BitchatConsentAction, ClaimsOnceAndLatchesFalse) {
    bool shown = true;
    BitchatConsentAction action([&] { return shown; });
    EXPECT_TRUE(action.current());
    EXPECT_TRUE(action.claim());
    EXPECT_FALSE(action.claim());
    shown = false;
    EXPECT_FALSE(action.current());
    shown = true;
    EXPECT_FALSE(action.current());

    // A check that throws counts as a no and its error does not reach the caller.
    BitchatConsentAction throwing([]() -> bool { throw StateError("gone"); });
    EXPECT_FALSE(throwing.claim());

    // The lambda follows self only when called, so it must be set before the first question to the
    // action.
    BitchatConsentAction* self = nullptr;
    BitchatConsentAction reentering([&] { return self->current(); });
    self = &reentering;
    // The check asks the action from within its own answer. That yields false instead of endless
    // recursion, and the second call shows that the answer has latched.
    EXPECT_FALSE(reentering.current());
    EXPECT_FALSE(reentering.current());
}

}  // namespace
}  // namespace ulvox::bitchat

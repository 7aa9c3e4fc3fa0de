/*
 * Tests that an owned session borrows the static key, makes one ephemeral key, hands out one Noise
 * session and gives everything back when it ends. The tests drive prepare() against a fake key
 * source that counts its loans and can play a retired generation, and against a flag that says
 * whether the owner still wants the session. They end the session at different points: by close(),
 * through its own liveness check, and halfway through prepare().
 */
#include "ulvox_transport/bitchat/bitchat_owned_session.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_support/expect_error.h"
#include "ulvox_transport/bitchat/tests/fake_noise_key_source.h"

namespace ulvox::bitchat {
namespace {

using ::ulvox::test::expectError;

// An owned session whose ephemeral keys the test can still look at.
struct OwnedFixture {
    // Declaration order matters: members are initialised from top to bottom, and the initialiser
    // of owned passes keys on. The lambdas capture this, so a fixture must stay where it was
    // built.
    std::shared_ptr<FakeNoiseKeySource> keys = std::make_shared<FakeNoiseKeySource>();
    bool wanted = true;
    std::vector<std::shared_ptr<crypto::X25519KeyPair>> ephemerals;
    std::shared_ptr<BitchatOwnedSession> owned = BitchatOwnedSession::withFactories(
        [this] {
            // The second reference lets a test see the private key emptied after the session is
            // gone.
            ephemerals.push_back(std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::generate()));
            return ephemerals.back();
        },
        [](auto staticKeyPair, auto ephemeralKeyPair, BitchatNoiseLiveness liveness) {
            return std::make_shared<BitchatNoiseSession>(std::move(liveness), std::move(ephemeralKeyPair), true,
                                                         std::move(staticKeyPair));
        },
        [this] { return wanted; }, keys);
};

TEST(BitchatOwnedSession, PreparesOneSessionOnTheLoanAndReleasesEverythingOnClose) {
    OwnedFixture f;
    const auto session = f.owned->prepare();
    ASSERT_TRUE(session);
    // A repeated prepare() returns the same session and takes neither a second loan nor a second
    // ephemeral.
    EXPECT_EQ(f.owned->prepare(), session);
    EXPECT_EQ(f.ephemerals.size(), 1u);
    EXPECT_EQ(f.keys->loansOut(), 1);
    EXPECT_TRUE(f.owned->current());
    // The first handshake message is just the initiator's X25519 public key, hence 32 bytes.
    EXPECT_EQ(session->writeMessage().size(), 32u);

    f.owned->close();
    EXPECT_TRUE(session->closed());
    EXPECT_EQ(f.keys->loansOut(), 0);
    EXPECT_TRUE(f.ephemerals[0]->privateKey.empty());
    // The static key was only borrowed.
    EXPECT_FALSE(f.keys->staticKeyPair()->privateKey.empty());
    expectError<StateError>([&] { (void)f.owned->prepare(); }, "Original Bitchat session owner retired");
    // A second close must do nothing: an exception here would fail the test.
    f.owned->close();
}

TEST(BitchatOwnedSession, SessionLivesOnlyWhileTheOwnerAndGenerationDo) {
    for (const bool generationRetires : {false, true}) {
        SCOPED_TRACE(generationRetires ? "generation retired" : "owner lost interest");
        OwnedFixture f;
        const auto session = f.owned->prepare();
        (generationRetires ? f.keys->isLive : f.wanted) = false;
        // Nobody calls close() here: using the session is enough to run into the liveness check.
        expectError<StateError>([&] { (void)session->writeMessage(); }, "Bitchat Noise session retired");
        EXPECT_TRUE(f.owned->retired());
        EXPECT_EQ(f.keys->loansOut(), 0);
        EXPECT_TRUE(f.ephemerals[0]->privateKey.empty());
    }
    // A generation check that throws counts as retired.
    OwnedFixture f;
    f.keys->throwOnLive = true;
    EXPECT_FALSE(f.owned->current());
}

TEST(BitchatOwnedSession, FailedPreparesCloseTheOwnedSession) {
    {
        SCOPED_TRACE("generation retired before the loan");
        OwnedFixture f;
        f.keys->isLive = false;
        expectError<StateError>([&] { (void)f.owned->prepare(); }, "Retired Bitchat generation");
        EXPECT_TRUE(f.owned->retired());
        // The message changes from the generation to the owner, which shows that the first failure
        // ended the owner for good.
        expectError<StateError>([&] { (void)f.owned->prepare(); }, "Original Bitchat session owner retired");
        EXPECT_TRUE(f.ephemerals.empty());
    }
    {
        SCOPED_TRACE("closed while the loan is being granted");
        OwnedFixture f;
        // The hook closes the owner from inside prepare(), so the loan reaches an owner that is
        // already closed and has to go back.
        f.keys->onBorrow = [&] { f.owned->close(); };
        expectError<StateError>([&] { (void)f.owned->prepare(); }, "Original Bitchat session owner retired");
        EXPECT_EQ(f.keys->loansOut(), 0);
        EXPECT_TRUE(f.ephemerals.empty());
    }
    {
        SCOPED_TRACE("owner gone once the ephemeral is made");
        OwnedFixture g;
        g.owned = BitchatOwnedSession::withFactories(
            [&g] {
                g.ephemerals.push_back(std::make_shared<crypto::X25519KeyPair>(crypto::X25519KeyPair::generate()));
                // The flag drops after the key exists, so prepare() has to ask the owner again
                // once the factory returns.
                g.wanted = false;
                return g.ephemerals.back();
            },
            [](auto, auto, BitchatNoiseLiveness) -> std::shared_ptr<BitchatNoiseSession> { return nullptr; },
            [&g] { return g.wanted; }, g.keys);
        expectError<StateError>([&] { (void)g.owned->prepare(); }, "Original Bitchat session owner retired");
        ASSERT_EQ(g.ephemerals.size(), 1u);
        // No session took this key over, so prepare() itself has to empty it.
        EXPECT_TRUE(g.ephemerals[0]->privateKey.empty());
        EXPECT_EQ(g.keys->loansOut(), 0);
    }
    {
        SCOPED_TRACE("ephemeral factory hands back the static key");
        auto keys = std::make_shared<FakeNoiseKeySource>();
        // Closing empties the ephemeral's private key. Were the loaned pair accepted as the
        // ephemeral, that would destroy the source's static key.
        auto owned = BitchatOwnedSession::withFactories(
            [keys] { return std::const_pointer_cast<crypto::X25519KeyPair>(keys->staticKeyPair()); },
            [](auto, auto, BitchatNoiseLiveness) -> std::shared_ptr<BitchatNoiseSession> { return nullptr; },
            [] { return true; }, keys);
        expectError<StateError>([&] { (void)owned->prepare(); }, "Bitchat ephemeral cannot be the static loan");
        EXPECT_EQ(keys->loansOut(), 0);
    }
}

TEST(BitchatOwnedSession, DefaultFactoriesMakeASessionOfTheRole) {
    auto keys = std::make_shared<FakeNoiseKeySource>();
    const auto responder = BitchatOwnedSession::create([] { return true; }, keys, false);
    const auto session = responder->prepare();
    EXPECT_FALSE(session->initiator());
    // A responder first waits for the initiator's message.
    EXPECT_FALSE(session->expectsWrite());
}

}  // namespace
}  // namespace ulvox::bitchat

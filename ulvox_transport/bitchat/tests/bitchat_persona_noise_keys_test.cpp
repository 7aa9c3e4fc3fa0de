/*
 * Runs a borrowed persona key through a full Noise handshake and then checks that nothing more is
 * lent once the persona's generation has ended. A bed builds a real cycle, and its active
 * generation is wrapped in the key lender that an owned session borrows from. The generation, the
 * lender, the session and the persona's close all hang on one loan: while it is out the close
 * waits, and when it is returned the secret is wiped. Each test therefore ends by returning the
 * loan and running the close to its end.
 */
#include "ulvox_transport/bitchat/bitchat_persona_noise_keys.h"

#include <gtest/gtest.h>

#include <memory>

#include <QCoreApplication>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_owned_session.h"

namespace ulvox::bitchat {
namespace {

using test::awaitResult;
using test::expectError;
using test::runTask;

// A cycle of personas with the platform's own keys, on an epoch the test
// moves.
struct PersonaKeysBed {
    std::int64_t epoch = 1;
    // The epoch is read through the captured bed at each call, so a test changes it by plain
    // assignment and the bed must stay where it was built. The clock never moves, which leaves the
    // epoch as the one thing here that can end a generation.
    std::shared_ptr<BitchatPersonaCycle> cycle = BitchatPersonaCycle::withFactory(
        [] { return ProtocolTime{std::chrono::seconds(1'760'000'000)}; },
        [](std::function<bool()> live) {
            return BitchatPersona::withKeyFactories(std::move(live), BitchatPersona::x25519Factory(),
                                                    BitchatPersona::ed25519Factory());
        },
        [] { return true; }, [this] { return epoch; },
        [](std::shared_ptr<BitchatPersonaGeneration>) -> QCoro::Task<void> { co_return; });

    std::shared_ptr<BitchatPersonaGeneration> generation() {
        // The cycle has no generation until it is maintained, so this must run before the active
        // one is asked for.
        EXPECT_TRUE(runTask(awaitResult(cycle->maintain())));
        return cycle->active();
    }
};

TEST(BitchatPersonaNoiseKeys, OwnedSessionHandshakesWithThePersonasKey) {
    PersonaKeysBed bed;
    const auto generation = bed.generation();
    ASSERT_TRUE(generation && generation->snapshot());
    const auto snapshot = generation->snapshot();
    const auto keys = std::make_shared<BitchatPersonaNoiseKeys>(generation);
    EXPECT_TRUE(keys->live());
    EXPECT_EQ(keys->personaPeerId(), snapshot->peerId);
    EXPECT_EQ(snapshot->peerId, bitchatPeerId(snapshot->noiseKey));

    // The last argument gives this session the initiator's part, so it writes the first handshake
    // message.
    const auto owned = BitchatOwnedSession::create([] { return true; }, keys, true);
    const auto initiator = owned->prepare();
    ASSERT_TRUE(initiator);
    // Fixed private keys keep the responder's side the same on each run; only the persona's key is
    // fresh.
    BitchatNoiseSession responder(
        [] { return true; },
        std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x44))), false,
        std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x22))));
    // Three messages in strict turn: initiator, responder, initiator. Neither the completion check
    // nor the remote key below may come before the third.
    responder.readMessage(initiator->writeMessage());
    initiator->readMessage(responder.writeMessage());
    responder.readMessage(initiator->writeMessage());
    ASSERT_TRUE(initiator->complete() && responder.complete());
    // The peer learns the persona's own Noise key, so the channel's proof of
    // the peer id holds.
    EXPECT_EQ(responder.remoteStatic(), snapshot->noiseKey);
    EXPECT_EQ(initiator->localStatic(), snapshot->noiseKey);
    // What the initiator's sending cipher seals must open with the responder's receiving cipher,
    // which proves both sides derived the same keys.
    const Bytes sealed = initiator->sendCipher()->encrypt(Bytes{0x01, 0, 1, 'i', 1, 1, 'b'});
    EXPECT_EQ(responder.receiveCipher()->decrypt(sealed), (Bytes{0x01, 0, 1, 'i', 1, 1, 'b'}));

    // The persona's close waits for the loan, which the owned session returns.
    const SharedResult<void> closing = generation->persona()->close();
    // Gives the close its turn on the loop, so that finding it unfinished means it is waiting and
    // not merely unstarted.
    QCoreApplication::processEvents();
    EXPECT_FALSE(closing.isFinished());
    owned->close();
    runTask(awaitResult(closing));
    EXPECT_TRUE(closing.isFinished() && !closing.isFailed());
    EXPECT_FALSE(keys->live());
    expectError<StateError>([&] { (void)keys->borrowNoiseKey(); }, "Retired Bitchat generation");
}

TEST(BitchatPersonaNoiseKeys, RetiredGenerationLendsNothing) {
    PersonaKeysBed bed;
    const auto generation = bed.generation();
    const auto keys = std::make_shared<BitchatPersonaNoiseKeys>(generation);
    // Declared outside the block so that this pointer outlives the loan and can show what is left
    // of the pair.
    std::shared_ptr<const crypto::X25519KeyPair> kept;
    {
        const auto loan = keys->borrowNoiseKey();
        kept = loan->staticKeyPair();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->publicKey, generation->snapshot()->noiseKey);
        EXPECT_FALSE(kept->privateKey.empty());
    }
    // The copy of the secret ends with the loan, whoever still points at it.
    EXPECT_TRUE(kept->privateKey.empty());
    // No maintenance follows: the lender notices the new epoch when it is next asked.
    bed.epoch = 2;
    EXPECT_FALSE(keys->live());
    EXPECT_FALSE(keys->personaPeerId());
    expectError<StateError>([&] { (void)keys->borrowNoiseKey(); }, "Retired Bitchat generation");
    // A session can still be created over a retired generation; the refusal comes when it tries to
    // prepare.
    const auto owned = BitchatOwnedSession::create([] { return true; }, keys, true);
    expectError<StateError>([&] { (void)owned->prepare(); }, "Retired Bitchat generation");
    expectError<ArgumentError>([] { BitchatPersonaNoiseKeys keysWithout(nullptr); },
                               "Bitchat Noise keys need their generation");
    // The persona's key use sees the loan's release on a later turn of the
    // loop: its close waits for that, so nothing is left suspended.
    const SharedResult<void> closing = generation->persona()->close();
    runTask(awaitResult(closing));
    EXPECT_FALSE(closing.isFailed());
}

}  // namespace
}  // namespace ulvox::bitchat

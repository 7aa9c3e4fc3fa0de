/*
 * Exercises the life of a Bitchat persona, from the making of its keys to their confirmed
 * destruction, first through the cycle that rotates personas and then on a persona alone. Test key
 * pairs wrap real ones and can hold a signature open or ignore a request to destroy, which makes
 * the waiting and failing paths reachable. A cycle is driven by its clock, its epoch and its
 * owner's state, all read through callbacks, so a test changes a field and then asks the cycle
 * something. A generation goes from active to sealed to erased, and the tests pin the exact moment
 * of each step.
 */
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "test_support/async_test.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat::persona_test {
namespace {

using namespace std::chrono_literals;
using test::awaitResult;
using test::expectTaskError;
using test::runTask;

// A key pair over libsodium's, whose signing can be held open and whose
// destruction can be made to fail, as a platform's may.
class TestKeyPair final : public BitchatKeyPair {
public:
    // The inner pair does the real cryptography for the kind asked for; this class adds only the
    // switches and the count.
    explicit TestKeyPair(Kind kind)
        : m_kind(kind), m_inner(kind == Kind::x25519 ? generateX25519() : generateEd25519()) {}
    Kind kind() const override { return m_kind; }
    Bytes publicKey() const override { return m_inner->publicKey(); }
    bool destroyed() const override { return m_inner->destroyed(); }
    // While refusing, the call returns quietly and the pair goes on reporting itself as not
    // destroyed. That report, not the return of this call, is what a persona has to go by.
    void destroy() override {
        if (!refuseDestroy) m_inner->destroy();
    }
    // The count goes up before the wait and down after the real signature, so it reads 1 while a
    // signature is held at the gate and 0 once it is done.
    QCoro::Task<Bytes> sign(Bytes message) override {
        ++signing;
        if (hold) {
            // Copied into the coroutine, so the wait does not depend on the field staying set.
            // Copies share one state: completing the test's own handle releases this one.
            const SharedResult<void> gate = *hold;
            co_await gate;
        }
        Bytes signature = co_await m_inner->sign(std::move(message));
        --signing;
        co_return signature;
    }
    ByteView secretKey() const override { return m_inner->secretKey(); }

    // Empty means that signing does not wait.
    std::optional<SharedResult<void>> hold;
    bool refuseDestroy = false;
    int signing = 0;

private:
    Kind m_kind;
    std::shared_ptr<BitchatKeyPair> m_inner;
};

// A cycle on a clock and epoch the test moves, keeping every key pair made.
struct CycleBed {
    // Moved only by the tests; a cycle that sees it go back retires.
    ProtocolTime now{std::chrono::seconds(1'760'000'000)};
    std::int64_t epoch = 1;
    bool ownerCurrent = true;
    // In order of making, two to a generation: 0 and 1 belong to the first, 2 and 3 to the second.
    // Holding them here lets a test look at a pair after the cycle has dropped its generation.
    std::vector<std::shared_ptr<TestKeyPair>> keys;
    // Receives the generations that the cycle hands to its drain callback, in order.
    std::vector<std::shared_ptr<BitchatPersonaGeneration>> drained;
    std::shared_ptr<BitchatPersonaCycle> cycle;

    CycleBed() {
        // Works in two steps: the outer call fixes the kind, and the callable it returns makes and
        // records a new pair each time a persona needs one.
        const auto factory = [this](BitchatKeyPair::Kind kind) {
            return [this, kind]() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> {
                auto key = std::make_shared<TestKeyPair>(kind);
                keys.push_back(key);
                co_return key;
            };
        };
        cycle = BitchatPersonaCycle::withFactory(
            [this] { return now; },
            [factory](std::function<bool()> live) {
                return BitchatPersona::withKeyFactories(std::move(live), factory(BitchatKeyPair::Kind::x25519),
                                                        factory(BitchatKeyPair::Kind::ed25519));
            },
            [this] { return ownerCurrent; }, [this] { return epoch; },
            [this](std::shared_ptr<BitchatPersonaGeneration> generation) -> QCoro::Task<void> {
                drained.push_back(std::move(generation));
                co_return;
            });
    }

    bool maintain() { return runTask(awaitResult(cycle->maintain())); }
    Bytes activePeerId() {
        const auto active = cycle->active();
        return active && active->snapshot() ? active->snapshot()->peerId : Bytes{};
    }
};

// Builds a frame that the persona will agree to sign, because its sender is the persona's own peer
// id. The timestamp is the beds' starting clock in milliseconds.
BitchatFrame announcementFrom(const BitchatPersonaSnapshot& snapshot) {
    const auto payload = BitchatAnnouncement::local("ada", snapshot.noiseKey, std::nullopt, snapshot.signingKey);
    return BitchatFrame::v1(payload.encode(), snapshot.peerId, 1'760'000'000'000, 7, 1);
}

TEST(BitchatPersonaCycleTest, ANewEpochRotatesThePersona) {
    CycleBed bed;
    ASSERT_TRUE(bed.maintain());
    const auto first = bed.cycle->active();
    ASSERT_TRUE(first);
    const auto snapshot = first->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->peerId, bitchatPeerId(snapshot->noiseKey));
    EXPECT_EQ(first->snapshot(), snapshot);  // the same object while nothing changes
    // Maintaining again within the same epoch must not make a second generation.
    ASSERT_TRUE(bed.maintain());
    EXPECT_EQ(bed.cycle->active(), first);

    bed.epoch = 2;
    // Asking for the active generation is enough to seal the old one. Until the next maintenance
    // makes a successor there is none, so a caller must be ready for null here.
    EXPECT_FALSE(bed.cycle->active());
    EXPECT_TRUE(first->sealed());
    EXPECT_FALSE(first->snapshot());
    ASSERT_TRUE(bed.maintain());
    const auto second = bed.cycle->active();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_NE(second->snapshot()->peerId, snapshot->peerId);
    // The sealed generation was handed over for draining once, and the new one was not.
    EXPECT_EQ(bed.drained, std::vector{first});
    // The sealed generation is kept with its keys for now.
    EXPECT_EQ(bed.cycle->generations().size(), 2u);
    EXPECT_FALSE(bed.keys[0]->destroyed());
}

TEST(BitchatPersonaCycleTest, SealedKeysAreErasedAtTwentyFourHours) {
    CycleBed bed;
    ASSERT_TRUE(bed.maintain());
    bed.epoch = 2;
    ASSERT_TRUE(bed.maintain());
    const auto sealedAt = *bed.cycle->generations()[0]->sealedAt();
    EXPECT_EQ(sealedAt, bed.now);
    // The border is tested from both sides: one microsecond short of the keeping time both
    // generations remain, and at exactly that age the sealed one goes.
    bed.now = sealedAt + BitchatPersonaCycle::kKeep - 1us;
    ASSERT_TRUE(bed.maintain());
    EXPECT_EQ(bed.cycle->generations().size(), 2u);
    EXPECT_FALSE(bed.keys[0]->destroyed());
    bed.now = sealedAt + BitchatPersonaCycle::kKeep;
    ASSERT_TRUE(bed.maintain());
    EXPECT_EQ(bed.cycle->generations().size(), 1u);
    EXPECT_TRUE(bed.keys[0]->destroyed());
    EXPECT_TRUE(bed.keys[1]->destroyed());
    // This pair is the second generation's, which is still active and so is not touched by the
    // erasing.
    EXPECT_FALSE(bed.keys[2]->destroyed());
}

// A committed outgoing ticket postpones rotation: its generation stays active over an epoch change
// until 24 hours after the preparation, and is then sealed by the next question.
TEST(BitchatPersonaCycleTest, ATicketKeepsItsGenerationAcrossAnEpoch) {
    CycleBed bed;
    ASSERT_TRUE(bed.maintain());
    const auto generation = bed.cycle->active();
    const ProtocolTime preparedAt = bed.now;
    const auto ticket = bed.cycle->preparePrivateOutgoing();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->generation, generation);
    EXPECT_TRUE(bed.cycle->committedPrivateOutgoing(ticket));
    // A ticket commits once; the second try is refused and the first keeps its effect.
    EXPECT_FALSE(bed.cycle->committedPrivateOutgoing(ticket));
    EXPECT_EQ(generation->keepAliveUntil(), preparedAt + 86'400s);

    bed.epoch = 2;
    // One hour short of the limit, maintenance in the new epoch still finds the old generation
    // held and makes no other.
    bed.now += 23h;
    ASSERT_TRUE(bed.maintain());
    EXPECT_EQ(bed.cycle->active(), generation);
    EXPECT_TRUE(generation->snapshot());
    // The hold ends at exactly 86,400 seconds, not just after it. The epoch change that was
    // waiting takes effect now.
    bed.now = preparedAt + 86'400s;
    EXPECT_FALSE(bed.cycle->active());
    EXPECT_TRUE(generation->sealed());
    // A ticket of a generation no longer active commits nothing.
    ASSERT_TRUE(bed.maintain());
    EXPECT_FALSE(bed.cycle->committedPrivateOutgoing(
        std::make_shared<BitchatOutgoingTicket>(BitchatOutgoingTicket{generation, bed.now, false})));
    // A ticket counts only in the cycle that issued it, even though this one names an active
    // generation there.
    CycleBed other;
    ASSERT_TRUE(other.maintain());
    EXPECT_FALSE(other.cycle->committedPrivateOutgoing(bed.cycle->preparePrivateOutgoing()));
}

TEST(BitchatPersonaCycleTest, AHundredGenerationsStopTheCycle) {
    CycleBed bed;
    // The clock stands still, so no sealed generation reaches its erasing age and they pile up:
    // after the last pass there are 99 sealed and 1 active.
    for (int i = 0; i < 100; ++i) {
        bed.epoch = i + 1;
        ASSERT_TRUE(bed.maintain()) << i;
    }
    EXPECT_EQ(bed.cycle->generations().size(), 100u);
    bed.epoch = 101;
    // At the limit maintenance answers false and does not throw. The hundredth generation is
    // sealed by the new epoch all the same, and no older one is dropped early to make room.
    EXPECT_FALSE(bed.maintain());
    EXPECT_FALSE(bed.cycle->active());
    EXPECT_EQ(bed.cycle->generations().size(), 100u);
}

TEST(BitchatPersonaCycleTest, AClockGoingBackRetiresTheCycle) {
    CycleBed bed;
    ASSERT_TRUE(bed.maintain());
    const auto generation = bed.cycle->active();
    // A millisecond is enough; the cycle compares with the time it read during maintenance.
    bed.now -= 1ms;
    EXPECT_FALSE(bed.cycle->active());
    EXPECT_TRUE(bed.cycle->retired());
    EXPECT_TRUE(generation->sealed());
    // A retired cycle fails the task with an error, unlike a full one, which only answers false.
    expectTaskError<StateError>(awaitResult(bed.cycle->maintain()), "Retired Bitchat cycle");
    EXPECT_FALSE(bed.cycle->preparePrivateOutgoing());
    // Close still destroys every key.
    runTask(awaitResult(bed.cycle->close()));
    // The cycle has let go of its generations by now, so the bed's own list is what the
    // destruction is read from.
    for (const auto& key : bed.keys) EXPECT_TRUE(key->destroyed());
    EXPECT_TRUE(bed.cycle->generations().empty());
}

TEST(BitchatPersonaCycleTest, TheOwnerEndingRetiresTheCycle) {
    CycleBed bed;
    ASSERT_TRUE(bed.maintain());
    // The owner's answer is asked for on use, so the next question retires the cycle, not this
    // assignment.
    bed.ownerCurrent = false;
    EXPECT_FALSE(bed.cycle->active());
    EXPECT_TRUE(bed.cycle->retired());
}

TEST(BitchatPersonaCycleTest, NoiseKeyOfASealedGenerationIsNotLent) {
    CycleBed bed;
    ASSERT_TRUE(bed.maintain());
    const auto generation = bed.cycle->active();
    // Counts the runs of the action, to show that a refused loan never reaches it.
    int used = 0;
    std::function<QCoro::Task<int>(BitchatKeyPair&)> action = [&used](BitchatKeyPair& key) -> QCoro::Task<int> {
        ++used;
        co_return static_cast<int>(key.secretKey().size());
    };
    EXPECT_EQ(runTask(generation->withNoiseKey<int>(action)), 32);
    bed.epoch = 2;
    // The new epoch has not been maintained or asked about before this call, so the loan itself
    // has to notice it.
    expectTaskError<StateError>(generation->withNoiseKey<int>(action), "Retired Bitchat generation");
    EXPECT_EQ(used, 1);
}

// --- the persona alone --------------------------------------------------------

struct PersonaBed {
    // Both factories hand out the pairs made here, so a test can reach into the very keys the
    // persona uses. Clearing the flag tells the persona that its owner has ended.
    bool current = true;
    std::shared_ptr<TestKeyPair> noise = std::make_shared<TestKeyPair>(BitchatKeyPair::Kind::x25519);
    std::shared_ptr<TestKeyPair> signing = std::make_shared<TestKeyPair>(BitchatKeyPair::Kind::ed25519);
    std::shared_ptr<BitchatPersona> persona = BitchatPersona::withKeyFactories(
        [this] { return current; },
        [this]() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> { co_return std::shared_ptr<BitchatKeyPair>(noise); },
        [this]() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> { co_return std::shared_ptr<BitchatKeyPair>(signing); });
};

TEST(BitchatPersonaTest, SignsOnlyItsOwnFrames) {
    PersonaBed bed;
    runTask(awaitResult(bed.persona->prepare()));
    const auto snapshot = bed.persona->snapshot();
    ASSERT_TRUE(snapshot);
    const BitchatFrame frame = announcementFrom(*snapshot);
    // The second argument is asked whether the purpose of the signature still stands; a false
    // answer refuses even the persona's own frame, as shown below.
    const BitchatFrame signedFrame = runTask(bed.persona->sign(frame, [] { return true; }));
    EXPECT_TRUE(BitchatSigning::verify(signedFrame, snapshot->signingKey));
    // The sender id is eight bytes of 1, which is not the id derived from this persona's Noise
    // key.
    const BitchatFrame foreign = BitchatFrame::v1(Bytes(10), Bytes(8, 1), 1, 7, 2);
    expectTaskError<ArgumentError>(bed.persona->sign(foreign, [] { return true; }),
                                   "Frame does not belong to this Bitchat persona");
    expectTaskError<StateError>(bed.persona->sign(frame, [] { return false; }), "Retired Bitchat signing purpose");
    // Preparing again answers at once.
    runTask(awaitResult(bed.persona->prepare()));
}

// Closing seals the persona at once but destroys the keys only after the signature under way has
// left them. That signature's result is then withheld, since the persona was sealed in the
// meantime.
TEST(BitchatPersonaTest, CloseWaitsForASignatureInFlight) {
    PersonaBed bed;
    runTask(awaitResult(bed.persona->prepare()));
    const SharedResult<void> gate;
    bed.signing->hold = gate;
    const BitchatFrame frame = announcementFrom(*bed.persona->snapshot());
    // The task starts running when it is called and stops at the gate, so the count is already 1
    // with no turn of the loop.
    const auto signing = SharedResult<BitchatFrame>::fromTask(bed.persona->sign(frame, [] { return true; }));
    EXPECT_EQ(bed.signing->signing, 1);
    const SharedResult<void> closing = bed.persona->close();
    // Lets the close go as far as it can, so the two checks below show a real wait.
    QCoreApplication::processEvents();
    EXPECT_FALSE(closing.isFinished());
    EXPECT_FALSE(bed.signing->destroyed());
    // A signature asked for now is refused at once.
    expectTaskError<StateError>(bed.persona->sign(frame, [] { return true; }), "Bitchat persona not ready");
    gate.complete();
    runTask(awaitResult(closing));
    EXPECT_EQ(bed.signing->signing, 0);
    // The signature in flight finished before the keys went, then saw the seal.
    expectTaskError<StateError>(awaitResult(signing), "Retired Bitchat persona");
    EXPECT_TRUE(bed.noise->destroyed());
    EXPECT_TRUE(bed.signing->destroyed());
    // A close that succeeded is kept: asking again gives the same result and does not start
    // another.
    EXPECT_TRUE(bed.persona->close().sameAs(closing));
}

TEST(BitchatPersonaTest, UnconfirmedDestructionFailsTheCloseUntilItHolds) {
    PersonaBed bed;
    runTask(awaitResult(bed.persona->prepare()));
    // The pair will ignore the request, so the persona cannot confirm that the key is gone and
    // must fail the close.
    bed.noise->refuseDestroy = true;
    expectTaskError<StateError>(awaitResult(bed.persona->close()), "Bitchat key destruction not confirmed");
    // The other key was destroyed all the same.
    EXPECT_TRUE(bed.signing->destroyed());
    bed.noise->refuseDestroy = false;
    // A failed close is not final: a new call tries again and succeeds once the key really goes.
    runTask(awaitResult(bed.persona->close()));
    EXPECT_TRUE(bed.noise->destroyed());
}

TEST(BitchatPersonaTest, PreparationFailures) {
    PersonaBed bed;
    bed.current = false;
    expectTaskError<StateError>(awaitResult(bed.persona->prepare()), "Retired Bitchat persona");
    // The second attempt fails the same way, so a failed preparation does not leave a persona that
    // seems ready.
    expectTaskError<StateError>(awaitResult(bed.persona->prepare()), "Retired Bitchat persona");
    EXPECT_FALSE(bed.persona->snapshot());

    // Keys of the wrong kind: the one made is destroyed.
    auto wrong = std::make_shared<TestKeyPair>(BitchatKeyPair::Kind::ed25519);
    auto persona = BitchatPersona::withKeyFactories(
        [] { return true; }, [wrong]() -> QCoro::Task<std::shared_ptr<BitchatKeyPair>> { co_return std::shared_ptr<BitchatKeyPair>(wrong); },
        BitchatPersona::ed25519Factory());
    expectTaskError<FormatError>(awaitResult(persona->prepare()), "Invalid Bitchat persona public key");
    EXPECT_TRUE(wrong->destroyed());
    // The failure seals the persona for good; the next preparation is refused as retired and does
    // not ask for new keys.
    EXPECT_TRUE(persona->sealed());
    expectTaskError<StateError>(awaitResult(persona->prepare()), "Retired Bitchat persona");
}

TEST(BitchatPersonaTest, TheSystemKeyPairsReportDestruction) {
    auto persona = BitchatPersona::withKeyFactories([] { return true; }, BitchatPersona::x25519Factory(),
                                                    BitchatPersona::ed25519Factory());
    runTask(awaitResult(persona->prepare()));
    // Reads the secret's length only while the key is lent. The same action is used again after
    // the close, where it must be refused.
    std::function<QCoro::Task<void>(BitchatKeyPair&)> keep = [](BitchatKeyPair& key) -> QCoro::Task<void> {
        EXPECT_EQ(key.kind(), BitchatKeyPair::Kind::x25519);
        EXPECT_EQ(key.secretKey().size(), 32u);
        co_return;
    };
    runTask(persona->withNoiseKey<void>(keep));
    runTask(awaitResult(persona->close()));
    expectTaskError<StateError>(persona->withNoiseKey<void>(keep), "Retired Bitchat persona");
    auto key = BitchatKeyPair::generateEd25519();
    key->destroy();
    EXPECT_TRUE(key->destroyed());
    // Destruction clears the public half as well, so a destroyed pair cannot be taken for a usable
    // one.
    EXPECT_TRUE(key->publicKey().empty());
}

}  // namespace
}  // namespace ulvox::bitchat::persona_test

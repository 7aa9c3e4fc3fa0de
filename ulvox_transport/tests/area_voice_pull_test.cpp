// The downloader's state of one clip: windows of at most eight missing
// blocks, blocks of the present exchange only, proofs that stop counting
// once a new exchange or a close began, and the deadline that ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_voice_pull.h"
#include "ulvox_transport/tests/area_voice_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Drives an AreaVoicePull through its exchange without a network or a store: a query opens it
// under a nonce, an offer yields a request for a window of blocks, each block received yields a
// proof, and `committed` or `failed` reports how the write went. The fixture plays the sending
// peer and the storage, building offers and blocks from one clip and passing in the inventory that
// a store would hold. Tests end or interrupt the exchange by changing the clock, the `wanted` flag
// or the nonce.
const std::string kNonce = "nonce-0000000000000000aa";
const std::string kNonce2 = "nonce-0000000000000000bb";

// Holds one clip, its post and the two values the pull asks about while it lives: the time and
// whether the clip is still wanted.
class AreaVoicePullTest : public ::testing::Test {
public:
    // The clip is 100 bytes short of 20 blocks, so it has 20 blocks with a shorter last one. The
    // post's deadline reads `now`, and the post is made from `clip`; this works because both are
    // declared before `post` and so are set first.
    AreaVoicePullTest() : clip(voiceClip(20 * kVoiceBlock - 100)), post(voicePost(voiceId(1), clip, now + 1h)) {}

    // Takes byte offsets, not block numbers, and binds the inventory to the hash and size of the
    // clip in the post. The pull refuses an inventory bound to another clip.
    FileChunkInventory inventory(std::vector<std::int64_t> offsets) const {
        return FileChunkInventory::fromOffsets(post.voice->fileHash(), offsets, post.voice->fileSize());
    }
    FileChunkInventory all() const {
        std::vector<std::int64_t> offsets;
        for (std::int64_t offset = 0; offset < post.voice->fileSize(); offset += kVoiceBlock) offsets.push_back(offset);
        return inventory(offsets);
    }
    std::shared_ptr<AreaVoicePull> make(FileChunkInventory held) {
        // The lambdas read the fixture's members when called, so a test can move the clock or
        // withdraw the wish after the pull was made.
        return AreaVoicePull::make(post.id, *post.voice, post.deadline, std::move(held), [this] { return now; },
                                   [this] { return wanted; });
    }
    AreaVoiceControl offerOf(const FileChunkInventory& held, const std::string& nonce = kNonce) const {
        return AreaVoiceControl::offer(nonce, post.id, held);
    }
    AreaVoiceControl blockAt(std::int64_t offset, const std::string& nonce = kNonce) const {
        // Carries the clip's true bytes for that offset, so a refusal of such a block is never due
        // to its content.
        return AreaVoiceControl(AreaVoiceAction::block, nonce, post.id, std::nullopt, offset, blockOf(clip, offset));
    }
    // Expects a control with an inventory, such as a request, and copies its offsets into a vector
    // that can be compared and indexed.
    static std::vector<std::int64_t> requestedOffsets(const AreaVoiceControl& request) {
        std::vector<std::int64_t> offsets;
        for (const std::int64_t offset : request.inventory()->heldOffsets()) offsets.push_back(offset);
        return offsets;
    }
    // Receives and commits every block of the window.
    void commitWindow(AreaVoicePull& pull, const AreaVoiceControl& request, FileChunkInventory& held) {
        std::vector<std::int64_t> offsets = requestedOffsets(request);
        std::vector<std::int64_t> stored;
        for (const std::int64_t offset : held.heldOffsets()) stored.push_back(offset);
        for (const std::int64_t offset : offsets) {
            auto proof = pull.block("peer", blockAt(offset));
            ASSERT_TRUE(proof);
            stored.push_back(offset);
            held = inventory(stored);
            EXPECT_TRUE(pull.committed(*proof, held));
        }
    }

    // A fixed point in time, so the deadline one hour later is the same on each run.
    ProtocolTime now{std::chrono::hours(480000)};
    bool wanted = true;
    Bytes clip;
    AreaPost post;
};

TEST_F(AreaVoicePullTest, AsksWindowsOfEightInOrderAndTheNextOnlyOnceTheLastIsDurable) {
    FileChunkInventory held = inventory({});
    auto pull = make(held);
    const AreaVoiceControl query = pull->query("peer", kNonce, held);
    EXPECT_EQ(query.action(), AreaVoiceAction::query);
    // The peer has all 20 blocks and nothing is held, so the windows come out as 8, 8 and 4.
    auto request = pull->offer("peer", offerOf(all()));
    ASSERT_TRUE(request);
    EXPECT_EQ(requestedOffsets(*request), (std::vector<std::int64_t>{0, kVoiceBlock, 2 * kVoiceBlock, 3 * kVoiceBlock, 4 * kVoiceBlock,
                                                                       5 * kVoiceBlock, 6 * kVoiceBlock, 7 * kVoiceBlock}));
    EXPECT_FALSE(pull->nextRequest()) << "one window at a time";
    EXPECT_FALSE(pull->offer("peer", offerOf(all()))) << "an offer while a window is outstanding";

    // Seven of eight durable: still no next window.
    auto proofs = std::vector<AreaVoiceBlockProof>{};
    std::vector<std::int64_t> stored;
    for (std::int64_t i = 0; i < 7; ++i) {
        auto proof = pull->block("peer", blockAt(i * kVoiceBlock));
        ASSERT_TRUE(proof);
        stored.push_back(i * kVoiceBlock);
        held = inventory(stored);
        EXPECT_TRUE(pull->committed(*proof, held));
    }
    // The eighth block has not been received, so the window is still open although seven are
    // stored.
    EXPECT_FALSE(pull->nextRequest());
    auto last = pull->block("peer", blockAt(7 * kVoiceBlock));
    ASSERT_TRUE(last);
    stored.push_back(7 * kVoiceBlock);
    held = inventory(stored);
    EXPECT_TRUE(pull->committed(*last, held));
    auto next = pull->nextRequest();
    ASSERT_TRUE(next);
    // The first window covered blocks 0 to 7, so the second starts at block 8.
    EXPECT_EQ(requestedOffsets(*next).front(), 8 * kVoiceBlock);
    EXPECT_EQ(requestedOffsets(*next).size(), 8u);
    commitWindow(*pull, *next, held);
    auto third = pull->nextRequest();
    ASSERT_TRUE(third);
    EXPECT_EQ(requestedOffsets(*third).size(), 4u) << "the four blocks left";
    commitWindow(*pull, *third, held);
    EXPECT_TRUE(pull->held().complete());
    // With the clip complete there is nothing left to ask for, so no request is made.
    EXPECT_FALSE(pull->nextRequest());
}

TEST_F(AreaVoicePullTest, AnOfferOfNothingMissingAsksNothing) {
    const FileChunkInventory held = inventory({0, kVoiceBlock});
    auto pull = make(held);
    pull->query("peer", kNonce, held);
    // The peer has just the two blocks already held. No request follows, but the exchange stays
    // open, as the later offer under the same nonce is answered.
    EXPECT_FALSE(pull->offer("peer", offerOf(inventory({0, kVoiceBlock}))));
    // Offers of another peer, nonce or post do not belong to the exchange.
    EXPECT_FALSE(pull->offer("other", offerOf(all())));
    EXPECT_FALSE(pull->offer("peer", offerOf(all(), kNonce2)));
    // The request names what the peer has and the pull lacks: of blocks 0, 5 and 6, block 0 is
    // already held, so 5 and 6 remain.
    const auto request = pull->offer("peer", offerOf(inventory({0, 5 * kVoiceBlock, 6 * kVoiceBlock})));
    ASSERT_TRUE(request);
    EXPECT_EQ(requestedOffsets(*request), (std::vector<std::int64_t>{5 * kVoiceBlock, 6 * kVoiceBlock}));
}

TEST_F(AreaVoicePullTest, TakesOnlyRequestedBlocksOnceEachAndRefusesABadDigest) {
    FileChunkInventory held = inventory({});
    auto pull = make(held);
    pull->query("peer", kNonce, held);
    // The peer offers blocks 0, 1 and 9, which is fewer than eight, so the window consists of
    // these three.
    ASSERT_TRUE(pull->offer("peer", offerOf(inventory({0, kVoiceBlock, 9 * kVoiceBlock}))));
    EXPECT_FALSE(pull->block("peer", blockAt(2 * kVoiceBlock))) << "never requested";
    EXPECT_FALSE(pull->block("peer", blockAt(0, kNonce2))) << "another exchange";
    // Right exchange, a requested offset and the full length, but zeros in place of the clip's
    // bytes, so only the digest can give it away. This raises an error, whereas a block that was
    // not asked for is passed over with an empty result.
    AreaVoiceControl corrupt(AreaVoiceAction::block, kNonce, post.id, std::nullopt, kVoiceBlock, Bytes(kVoiceBlock, 0));
    expectError<FormatError>([&] { pull->block("peer", corrupt); }, AreaVoicePull::kBlockIntegrity);
    EXPECT_TRUE(pull->receiving().empty()) << "a refused block changes nothing";
    auto first = pull->block("peer", blockAt(0));
    ASSERT_TRUE(first);
    // Block 0 has been received but not yet committed. While its proof is open, another copy
    // yields none, so one block is not written twice at the same time.
    EXPECT_FALSE(pull->block("peer", blockAt(0))) << "a second copy while the first is stored";
    EXPECT_TRUE(first->current());
    // The proof is current, but the inventory passed lists block 1 and not block 0. Reporting a
    // block as stored when the inventory does not show it is an error, not a plain refusal.
    expectError<StateError>([&] { pull->committed(*first, inventory({kVoiceBlock})); }, AreaVoicePull::kNotDurable);
}

TEST_F(AreaVoicePullTest, ProofsFromBeforeANewQueryOrACloseNeverCommit) {
    struct Case {
        const char* name;
        // A plain function pointer cannot hold captures, so the pull and the inventory come in as
        // arguments; kNonce2 is reachable because it lies outside the test.
        void (*interrupt)(AreaVoicePull& pull, const FileChunkInventory& held);
    };
    const Case cases[] = {
        {"a new query", [](AreaVoicePull& pull, const FileChunkInventory& held) { pull.query("peer", kNonce2, held); }},
        {"a close", [](AreaVoicePull& pull, const FileChunkInventory&) { pull.close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileChunkInventory held = inventory({});
        auto pull = make(held);
        pull->query("peer", kNonce, held);
        ASSERT_TRUE(pull->offer("peer", offerOf(all())));
        auto proof = pull->block("peer", blockAt(0));
        ASSERT_TRUE(proof);
        // The proof was given out before this call, as happens when a write is still running while
        // the exchange is replaced or closed.
        c.interrupt(*pull, held);
        EXPECT_FALSE(proof->current());
        // The inventory does contain block 0, so the refusal rests on the outdated proof alone. It
        // returns false and does not throw, because a write that finishes late is a normal event.
        EXPECT_FALSE(pull->committed(*proof, inventory({0})));
        // Reporting a failure on an outdated proof must have no effect. If it put block 0 back
        // among the requested ones, the present exchange would wait for a block it never asked
        // for.
        pull->failed(*proof);
        EXPECT_TRUE(pull->requested().empty());
        EXPECT_TRUE(pull->held().missingOffsets().begin() != pull->held().missingOffsets().end());
    }
}

TEST_F(AreaVoicePullTest, AFailedWriteLetsTheBlockComeAgain) {
    const FileChunkInventory held = inventory({});
    auto pull = make(held);
    pull->query("peer", kNonce, held);
    ASSERT_TRUE(pull->offer("peer", offerOf(all())));
    auto proof = pull->block("peer", blockAt(0));
    ASSERT_TRUE(proof);
    // A failed write returns the block to the requested ones. The peer can then send it again in
    // the same exchange, without a new query or offer.
    pull->failed(*proof);
    EXPECT_TRUE(pull->requested().contains(0));
    EXPECT_TRUE(pull->block("peer", blockAt(0)));
}

TEST_F(AreaVoicePullTest, EndsAtTheDeadlineOrWhenNoLongerWanted) {
    struct Case {
        const char* name;
        // The fixture's members are public so that these functions can reach them through a
        // reference to the base class; protected members would not be accessible that way from a
        // test's derived class.
        void (*end)(AreaVoicePullTest& test);
    };
    const Case cases[] = {
        {"the deadline", [](AreaVoicePullTest& test) { test.now = test.post.deadline; }},
        {"no longer wanted", [](AreaVoicePullTest& test) { test.wanted = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case moved the clock to the deadline and the second clears `wanted`. Both are
        // set back so that each case begins with an active pull and ends it for its own reason
        // alone.
        now = ProtocolTime(std::chrono::hours(480000));
        wanted = true;
        const FileChunkInventory held = inventory({});
        auto pull = make(held);
        EXPECT_TRUE(pull->active());
        // The deadline itself already counts as the end, since the clock is set equal to it and
        // not past it.
        c.end(*this);
        EXPECT_FALSE(pull->active());
        expectError<StateError>([&] { pull->query("peer", kNonce, held); }, AreaVoicePull::kUnavailable);
    }
}

TEST_F(AreaVoicePullTest, RefusesAnUnboundInventoryAndAnInvalidPostId) {
    // The size matches the clip and only the hash differs, so the hash alone is enough to refuse
    // the inventory.
    const FileChunkInventory foreign =
        FileChunkInventory::fromOffsets(std::string(64, 'a'), std::vector<std::int64_t>{}, post.voice->fileSize());
    expectError<StateError>([&] { make(foreign); }, AreaVoicePull::kUnbound);
    // Bound to the right clip by hash and size, but marked as stopped, which is refused with the
    // same error.
    const FileChunkInventory stopped = FileChunkInventory::fromOffsets(
        post.voice->fileHash(), std::vector<std::int64_t>{}, post.voice->fileSize(), {.stopped = true});
    expectError<StateError>([&] { make(stopped); }, AreaVoicePull::kUnbound);
    expectError<FormatError>(
        [&] {
            // The inventory is valid here, so the error comes from the post id, which is too
            // short.
            AreaVoicePull::make("short", *post.voice, post.deadline, inventory({}), [this] { return now; }, {});
        },
        "Invalid inventory ID");
    auto pull = make(inventory({}));
    pull->query("peer", kNonce, inventory({}));
    // Peer, nonce and post id all match, so the offer is not passed over as one of another
    // exchange. Its inventory describes another clip, and that raises the error.
    expectError<StateError>([&] { pull->offer("peer", offerOf(foreign)); }, AreaVoicePull::kUnbound);
}

}  // namespace
}  // namespace ulvox::test

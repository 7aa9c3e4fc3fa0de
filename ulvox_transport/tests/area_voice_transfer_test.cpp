// The area voice transfer between neighbours on virtual time: the send
// queue with its byte budget per low-bandwidth route, the holder's limits on
// queries and offers, the downloader's walk over peers and links, and whole
// clips moving from one transfer to another.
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
#include "test_support/expect_error.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_voice_transfer.h"
#include "ulvox_transport/tests/area_voice_test_support.h"

namespace ulvox::test {

// It stands outside the anonymous namespace below, so that it has one linkable name which other
// declarations can refer to.
class AreaVoiceTransferProbe {
public:
    static void queue(AreaVoiceTransfer& transfer, AreaVoiceLink link, AreaVoiceControl control) {
        transfer.queue(std::move(link), std::move(control), {});
    }
};

namespace {

using namespace std::chrono_literals;


// The store of one device, in memory.
class MemoryFiles final : public AreaVoiceFiles {
public:
    struct Clip {
        std::map<std::int64_t, Bytes> blocks;
        bool admitted = false;
        bool complete = false;
    };

    // Indexing the map creates an empty entry for an unknown post, so the result is then an
    // inventory with no offsets. The offsets come out ascending because the blocks are kept in an
    // ordered map.
    FileChunkInventory held(const AreaPost& post) {
        std::vector<std::int64_t> offsets;
        for (const auto& [offset, bytes] : clips[post.id].blocks) offsets.push_back(offset);
        return FileChunkInventory::fromOffsets(post.voice->fileHash(), offsets, post.voice->fileSize());
    }
    // Adds to what is already held, so a test can call it again to let a device gain blocks later.
    // Earlier blocks stay.
    void hold(const AreaPost& post, ByteView clip, std::vector<std::int64_t> offsets) {
        Clip& entry = clips[post.id];
        entry.admitted = true;
        for (const std::int64_t offset : offsets) entry.blocks[offset] = blockOf(clip, offset);
    }
    // For the fixture's clip this holds offsets 0 to 19 * 6144 = 116736. It also marks the clip
    // complete, so a later complete() returns false and counts nothing.
    void holdAll(const AreaPost& post, ByteView clip) {
        std::vector<std::int64_t> offsets;
        for (std::int64_t offset = 0; offset < static_cast<std::int64_t>(clip.size()); offset += kVoiceBlock) {
            offsets.push_back(offset);
        }
        hold(post, clip, offsets);
        clips[post.id].complete = true;
    }
    // Joins the blocks in offset order, whatever order they arrived in. A gap is not filled: the
    // result is just shorter, and the descriptor check in complete() is what has to notice.
    Bytes assembled(const AreaPost& post) {
        Bytes out;
        for (const auto& [offset, bytes] : clips[post.id].blocks) out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }

    QCoro::Task<FileChunkInventory> inventory(AreaPost post, std::function<bool()>, bool prepare) override {
        ++inventories;
        if (prepare) clips[post.id].admitted = true;
        co_return held(post);
    }
    QCoro::Task<FileChunkInventory> persist(AreaPost post, AreaVoiceBlockProof proof) override {
        // The proof is checked at the moment of storing, since the pull may have stopped or
        // changed its epoch after the block was accepted. A block that comes twice overwrites
        // itself with no further effect.
        if (!proof.current()) throw StateError("Public voice authorization changed");
        clips[post.id].blocks[proof.offset()] = proof.bytes();
        co_return held(post);
    }
    QCoro::Task<bool> complete(AreaPost post, std::function<bool()>) override {
        if (failComplete) throw FormatError("Public voice integrity failed");
        Clip& entry = clips[post.id];
        // A second completion is no error but returns false, so completions counts a clip once
        // however often it is asked for.
        if (entry.complete) co_return false;
        if (!post.voice->matchesFile(assembled(post))) throw FormatError("Public voice integrity failed");
        entry.complete = true;
        ++completions;
        co_return true;
    }
    QCoro::Task<std::optional<Bytes>> readBlock(AreaPost post, std::int64_t offset) override {
        ++blockReads;
        if (readGate) {
            // The gate is copied before waiting, because a test clears readGate while a read is
            // suspended on it. A reference into the optional would then dangle.
            const SharedResult<void> gate = *readGate;
            co_await gate;
        }
        // Looked up after the wait, so a gated read sees the blocks as they are when it resumes.
        // An offset not held gives nullopt rather than an empty block.
        const auto& blocks = clips[post.id].blocks;
        const auto found = blocks.find(offset);
        if (found == blocks.end()) co_return std::nullopt;
        co_return found->second;
    }

    std::map<std::string, Clip> clips;
    bool failComplete = false;
    // While set, block reads wait for it.
    std::optional<SharedResult<void>> readGate;
    int completions = 0;
    int inventories = 0;
    int blockReads = 0;
};

// One device: its files, its transfer, its links and the posts it knows.
struct Device {
    // The callbacks below capture this, so a Device must not move or be copied once built. The
    // fixture keeps each one behind a unique_ptr for that reason.
    Device(std::string name, ProtocolTime* clock) : name(std::move(name)), clock(clock) {
        files = std::make_shared<MemoryFiles>();
        AreaVoiceTransferInputs inputs;
        inputs.files = files;
        // The list is built anew on each call with the present route of each link. A link that is
        // no longer alive is left out, and a re-attached one shows its new route.
        inputs.links = [this] {
            std::vector<AreaVoiceLink> out;
            for (auto& link : links) {
                if (link->alive) out.push_back(link->link());
            }
            return out;
        };
        inputs.post = [this](const std::string& id) -> std::optional<AreaPost> {
            const auto found = posts.find(id);
            if (found == posts.end()) return std::nullopt;
            return found->second;
        };
        inputs.allowed = [this](const AreaPost&) { return allowed; };
        // Written with this-> because a plain clock would name the constructor's parameter, which
        // the lambda does not capture. Reading through the pointer lets every device follow the
        // fixture's one clock.
        inputs.now = [this] { return *this->clock; };
        inputs.error = [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                errors.push_back(failure.what());
            }
        };
        inputs.abandoned = [this](const std::string& postId, std::exception_ptr) { abandoned.push_back(postId); };
        std::uint8_t counter = 0;
        // Deterministic bytes: the first call gives all ones, the second all twos. Values repeat
        // after 256 calls, and each device starts the same sequence again.
        inputs.random = [counter](std::size_t count) mutable { return Bytes(count, ++counter); };
        transfer = std::make_shared<AreaVoiceTransfer>(std::move(inputs));
    }
    // The reference stays valid as more links are added, since the vector grows by moving
    // unique_ptrs and not the links. The callbacks made by link() also rely on that fixed address.
    FakeLink& addLink(const std::string& peer, bool highBandwidth = false) {
        links.push_back(std::make_unique<FakeLink>());
        links.back()->peer = peer;
        links.back()->highBandwidth = highBandwidth;
        return *links.back();
    }

    std::string name;
    ProtocolTime* clock;
    std::shared_ptr<MemoryFiles> files;
    std::vector<std::unique_ptr<FakeLink>> links;
    std::map<std::string, AreaPost> posts;
    bool allowed = true;
    std::vector<std::string> errors;
    std::vector<std::string> abandoned;
    // Declared last so that the device lets go of it first, before the files, links and posts its
    // callbacks read.
    std::shared_ptr<AreaVoiceTransfer> transfer;
};

class AreaVoiceTransferTest : public AsyncTest {
public:
    // The clip is 20 * 6144 - 100 = 122780 bytes: nineteen full blocks and a last one of 6044, so
    // the transfers also cover a short final block.
    AreaVoiceTransferTest()
        : clip(voiceClip(20 * kVoiceBlock - 100)), post(voicePost(voiceId(1), clip, now + 3h)) {}
    // Transfers close first, while the devices and links they call into still exist. The owner
    // then closes whatever deliveries are still running.
    ~AreaVoiceTransferTest() override {
        for (auto* device : devices) runTask(device->transfer->close());
        runTask(owner.close());
    }

    // Every device knows the fixture's post from the start but holds none of its bytes. The raw
    // pointer in devices serves the ticking and closing loops.
    Device& device(const std::string& name) {
        owned.push_back(std::make_unique<Device>(name, &now));
        devices.push_back(owned.back().get());
        owned.back()->posts[post.id] = post;
        return *owned.back();
    }
    // Links a and b both ways; each side's sends reach the other's transfer
    // as decoded from the wire, over the other side's link back.
    std::pair<FakeLink*, FakeLink*> connect(Device& a, Device& b, bool highBandwidth = false) {
        // Both links must exist before either deliver is set, since each one answers over the
        // other. The captured references stay good because devices and links live behind
        // unique_ptrs.
        FakeLink& ab = a.addLink(b.name, highBandwidth);
        FakeLink& ba = b.addLink(a.name, highBandwidth);
        ab.deliver = [this, &b, &ba](const AreaVoiceControl& control) { hand(b, ba, control); };
        ba.deliver = [this, &a, &ab](const AreaVoiceControl& control) { hand(a, ab, control); };
        return {&ab, &ba};
    }
    void hand(Device& to, FakeLink& back, const AreaVoiceControl& control) {
        // Encoding and decoding in between shows that a control survives the wire format, and
        // leaves the receiver without any in-process state of the sender's object.
        auto decoded = AreaVoiceControl::decode(control.encode());
        ASSERT_TRUE(decoded);
        const auto transfer = to.transfer;
        AreaVoiceLink link = back.link();
        AreaVoiceControl received = std::move(*decoded);
        // The receipt runs as its own task and is not awaited, so a send does not wait for what
        // the other side does with it. The lambda copies the link, which fixes the route as it was
        // at delivery.
        owner.start([transfer, link, received]() { return transfer->receive(link, received); });
    }
    // Lets time pass in steps, ticking every device once a second.
    void pass(std::chrono::milliseconds span) {
        // A span of 1500 ms becomes one step of 1000 and one of 500. Settling after each step lets
        // replies travel before the clock moves on.
        for (auto left = span; left > 0ms; left -= 1000ms) {
            now += std::min(left, std::chrono::milliseconds(1000));
            for (auto* device : devices) runTask(device->transfer->tick());
            settle();
        }
    }
    AreaVoiceControl query(const std::string& nonce, const AreaPost& of) const {
        return AreaVoiceControl(AreaVoiceAction::query, nonce, of.id);
    }
    AreaVoiceControl blockAt(std::int64_t offset, const std::string& nonce = "nonce-000000000000000000") const {
        return AreaVoiceControl(AreaVoiceAction::block, nonce, post.id, std::nullopt, offset, blockOf(clip, offset));
    }
    // Varies the last two characters: index 29 ends in "bd", from 29 / 26 = 1 and 29 % 26 = 3.
    // Indexes below 676 stay within lowercase letters and are all distinct.
    static std::string nonce(int index) {
        std::string text = "nonce-000000000000000000";
        text[text.size() - 1] = static_cast<char>('a' + index % 26);
        text[text.size() - 2] = static_cast<char>('a' + index / 26);
        return text;
    }

    // now, clip and post must keep this order: post is initialised from the other two.
    ProtocolTime now{std::chrono::hours(480000)};
    Bytes clip;
    AreaPost post;
    std::vector<std::unique_ptr<Device>> owned;
    std::vector<Device*> devices;
    TaskOwner owner;
};

// --- The send queue ---------------------------------------------------------

TEST_F(AreaVoiceTransferTest, QueueKeepsOneCopyPerRouteAndRefusesThe129th) {
    Device& a = device("a");
    // Both links name the same peer, but each has its own route object, so the queue must tell
    // them apart by route and not by peer.
    FakeLink& link = a.addLink("peer", true);
    FakeLink& other = a.addLink("peer", true);
    // A link that takes nothing yet: the first send waits there, the rest
    // queue behind it.
    const SharedResult<void> gate;
    AreaVoiceLink held = link.link();
    held.send = [&link, gate](AreaVoiceControl control) -> QCoro::Task<void> {
        // Sends made after the gate has opened pass straight through, so the queue can drain
        // completely once the test completes it.
        if (!gate.isFinished()) co_await gate;
        link.sent.push_back(control);
    };
    AreaVoiceTransferProbe::queue(*a.transfer, held, blockAt(0));
    settle();
    // A control being sent no longer counts as queued, so the limit applies to what waits behind
    // it.
    EXPECT_EQ(a.transfer->queuedCount(), 0u) << "the first went to the link and waits there";
    AreaVoiceTransferProbe::queue(*a.transfer, held, blockAt(kVoiceBlock));
    AreaVoiceTransferProbe::queue(*a.transfer, held, blockAt(kVoiceBlock));
    EXPECT_EQ(a.transfer->queuedCount(), 1u) << "the same control over the same route";
    AreaVoiceTransferProbe::queue(*a.transfer, other.link(), blockAt(kVoiceBlock));
    EXPECT_EQ(a.transfer->queuedCount(), 2u) << "the same control over another route";
    // Two controls wait already, so indexes 2 to 127 add 126 more and reach 128. Each nonce
    // differs, as equal controls would be merged and not counted.
    for (int i = 2; a.transfer->queuedCount() < AreaVoiceTransfer::kMaximumQueue; ++i) {
        AreaVoiceTransferProbe::queue(*a.transfer, held, query(nonce(i), post));
    }
    expectError<StateError>([&] { AreaVoiceTransferProbe::queue(*a.transfer, held, query(nonce(200), post)); },
                            AreaVoiceTransfer::kQueueFull);
    gate.complete();
    settle();
    EXPECT_EQ(a.transfer->queuedCount(), 0u);
    // One control was in flight and 128 were queued. The merged duplicate and the refused query
    // must not appear in the total.
    EXPECT_EQ(link.sent.size() + other.sent.size(), 1u + AreaVoiceTransfer::kMaximumQueue);
}

TEST_F(AreaVoiceTransferTest, BlocksOverALowBandwidthRouteWaitForTheBudgetWhileQueriesGoFirst) {
    Device& a = device("a");
    FakeLink& slow = a.addLink("peer");
    FakeLink& fast = a.addLink("fast", true);
    AreaVoiceTransferProbe::queue(*a.transfer, slow.link(), blockAt(0));
    AreaVoiceTransferProbe::queue(*a.transfer, slow.link(), blockAt(kVoiceBlock));
    AreaVoiceTransferProbe::queue(*a.transfer, slow.link(), query(nonce(1), post));
    settle();
    // The budget starts at 12000 bytes and 12000 - 6144 = 5856, which is less than a second block
    // needs. The query behind it is sent all the same, so a waiting block does not hold up the
    // route.
    EXPECT_EQ(slow.count(AreaVoiceAction::block), 1u) << "12000 bytes take one block, 5856 are left";
    EXPECT_EQ(slow.count(AreaVoiceAction::query), 1u) << "the query behind the second block went first";

    // 288 bytes are missing: 48 ms at 6000 bytes a second.
    now += 40ms;
    // 40 ms add 240 bytes, which makes 6096, still 48 short of a block.
    runTask(a.transfer->tick());
    settle();
    EXPECT_EQ(slow.count(AreaVoiceAction::block), 1u);
    // A clock that goes back adds nothing.
    now -= 10s;
    // The elapsed time is negative here and must count neither as time passed nor as a reason to
    // send.
    runTask(a.transfer->tick());
    settle();
    EXPECT_EQ(slow.count(AreaVoiceAction::block), 1u);
    now += 10s + 10ms;
    // The clock now stands 50 ms past the first send. That is worth 300 bytes at 6000 a second,
    // more than the 288 needed.
    runTask(a.transfer->tick());
    settle();
    EXPECT_EQ(slow.count(AreaVoiceAction::block), 2u);

    // A high-bandwidth link never waits and never spends a budget.
    const std::size_t budgets = a.transfer->budgetCount();
    // Five blocks are 30720 bytes, far beyond a 12000-byte budget, so they could not all leave at
    // once if this route were metered.
    for (int i = 0; i < 5; ++i) AreaVoiceTransferProbe::queue(*a.transfer, fast.link(), blockAt(i * kVoiceBlock));
    settle();
    EXPECT_EQ(fast.count(AreaVoiceAction::block), 5u);
    EXPECT_EQ(a.transfer->budgetCount(), budgets);
}

TEST_F(AreaVoiceTransferTest, ASendOverAReattachedLinkIsDropped) {
    Device& a = device("a");
    FakeLink& slow = a.addLink("peer");
    AreaVoiceTransferProbe::queue(*a.transfer, slow.link(), blockAt(0));
    AreaVoiceTransferProbe::queue(*a.transfer, slow.link(), blockAt(kVoiceBlock));
    settle();
    ASSERT_EQ(a.transfer->queuedCount(), 1u);
    // Only the route object changes. The link stays alive and the queued copy still reports itself
    // current, so the drop must come from comparing its route with the one now attached.
    slow.reattach();
    now += 2s;
    // Two seconds are worth 12000 bytes, more than the waiting block needs, so the budget cannot
    // be what keeps it back.
    runTask(a.transfer->tick());
    settle();
    EXPECT_EQ(slow.count(AreaVoiceAction::block), 1u);
    EXPECT_EQ(a.transfer->queuedCount(), 0u);
}

// --- The holder ---------------------------------------------------------------

TEST_F(AreaVoiceTransferTest, AHolderOffersExactlyTheBlocksItHoldsAndNothingWithoutAny) {
    Device& holder = device("holder");
    FakeLink& link = holder.addLink("peer", true);
    runTask(holder.transfer->receive(link.link(), query(nonce(1), post)));
    settle();
    EXPECT_TRUE(link.sent.empty()) << "nothing held, nothing offered";
    EXPECT_EQ(holder.transfer->offerCount(), 0u);

    // The earlier query had no offer, so this one needs its own nonce and is answered from what is
    // held now. The gap between blocks 0 and 5 must show in the inventory.
    holder.files->hold(post, clip, {0, 5 * kVoiceBlock});
    runTask(holder.transfer->receive(link.link(), query(nonce(2), post)));
    settle();
    ASSERT_EQ(link.sent.size(), 1u);
    const AreaVoiceControl& offer = link.sent[0];
    EXPECT_EQ(offer.action(), AreaVoiceAction::offer);
    std::vector<std::int64_t> offered;
    for (const auto offset : offer.inventory()->heldOffsets()) offered.push_back(offset);
    EXPECT_EQ(offered, (std::vector<std::int64_t>{0, 5 * kVoiceBlock}));

    // A request for blocks 0 to 7 gets only the two held at offer time.
    holder.files->hold(post, clip, {kVoiceBlock});
    std::vector<std::int64_t> window{0, kVoiceBlock, 2 * kVoiceBlock, 3 * kVoiceBlock, 4 * kVoiceBlock, 5 * kVoiceBlock, 6 * kVoiceBlock, 7 * kVoiceBlock};
    // Block 1 is held by now and is asked for, yet it must not be sent. The holder serves the
    // overlap of the request with its own offer, here blocks 0 and 5.
    const auto request = AreaVoiceControl::request(
        nonce(2), post.id, FileChunkInventory::fromOffsets(post.voice->fileHash(), window, post.voice->fileSize()));
    runTask(holder.transfer->receive(link.link(), request));
    settle();
    EXPECT_EQ(link.count(AreaVoiceAction::block), 2u);
}

TEST_F(AreaVoiceTransferTest, AHolderTakesUpEightQueriesPerRouteAMinuteAndKeepsItsOfferLimits) {
    Device& holder = device("holder");
    holder.files->holdAll(post, clip);
    // The holder knows this post but has no bytes for it, so queries for it reach the store and
    // bring no offer.
    const AreaPost absent = voicePost(voiceId(2), clip, now + 3h);
    holder.posts[absent.id] = absent;
    FakeLink& link = holder.addLink("peer", true);
    // Two live offers per route.
    for (int i = 0; i < 3; ++i) runTask(holder.transfer->receive(link.link(), query(nonce(i), post)));
    settle();
    EXPECT_EQ(holder.transfer->offerCount(), 2u);
    // Eight live offers in all, over several routes.
    for (int r = 0; r < 5; ++r) {
        // These five routes ask for ten more offers while two are live. Each stays within its own
        // limit of two, so it is the overall limit of eight that leaves room for just six.
        FakeLink& route = holder.addLink("peer" + std::to_string(r), true);
        for (int i = 0; i < 2; ++i) runTask(holder.transfer->receive(route.link(), query(nonce(10 * r + i), post)));
    }
    settle();
    EXPECT_EQ(holder.transfer->offerCount(), 8u);
    now += 20s;
    runTask(holder.transfer->tick());
    EXPECT_EQ(holder.transfer->offerCount(), 0u) << "offers live 20 seconds";

    // Queries for a clip held nowhere here still count: after eight of them
    // within a minute the route is not answered, even for a held clip.
    FakeLink& flooded = holder.addLink("flooder", true);
    for (int i = 0; i < 8; ++i) runTask(holder.transfer->receive(flooded.link(), query(nonce(100 + i), absent)));
    // The ninth query within the minute, for a clip the holder has in full. No offer shows that
    // the eight fruitless ones used up the route's allowance.
    runTask(holder.transfer->receive(flooded.link(), query(nonce(120), post)));
    settle();
    EXPECT_EQ(flooded.count(AreaVoiceAction::offer), 0u);
    now += 59s;
    // 59 seconds after the flood the eight queries still count. One second later, at exactly a
    // minute, they no longer do.
    runTask(holder.transfer->receive(flooded.link(), query(nonce(121), post)));
    settle();
    EXPECT_EQ(flooded.count(AreaVoiceAction::offer), 0u);
    now += 1s;
    runTask(holder.transfer->receive(flooded.link(), query(nonce(122), post)));
    settle();
    EXPECT_EQ(flooded.count(AreaVoiceAction::offer), 1u) << "a minute later";
}

TEST_F(AreaVoiceTransferTest, AHolderIgnoresLateReattachedAndConcurrentRequests) {
    struct Case {
        const char* name;
        // Runs after the offer has gone out and before the request arrives, so each case changes
        // one condition on which the offer rests.
        std::function<void(AreaVoiceTransferTest&, FakeLink&)> between;
        std::size_t blocks;
    };
    const std::vector<Case> cases = {
        {"in time", [](AreaVoiceTransferTest&, FakeLink&) {}, 2},
        {"20 seconds after the query", [](AreaVoiceTransferTest& test, FakeLink&) { test.now += 20s; }, 0},
        {"over a re-attached link", [](AreaVoiceTransferTest&, FakeLink& link) { link.reattach(); }, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new holder for each case keeps offers and query counts from carrying over.
        Device& holder = device("holder" + std::to_string(index));
        holder.files->holdAll(post, clip);
        FakeLink& link = holder.addLink("peer", true);
        const std::string exchange = nonce(index++);
        runTask(holder.transfer->receive(link.link(), query(exchange, post)));
        settle();
        // The test calls no tick after moving the clock, so the handling of the request must check
        // the offer's age itself and not rely on a tick to clear it.
        c.between(*this, link);
        const auto request = AreaVoiceControl::request(
            exchange, post.id,
            FileChunkInventory::fromOffsets(post.voice->fileHash(), std::vector<std::int64_t>{0, kVoiceBlock},
                                            post.voice->fileSize()));
        runTask(holder.transfer->receive(link.link(), request));
        settle();
        EXPECT_EQ(link.count(AreaVoiceAction::block), c.blocks);
    }
}

TEST_F(AreaVoiceTransferTest, AHolderServesOneRequestAtATimePerOffer) {
    Device& holder = device("holder");
    holder.files->holdAll(post, clip);
    FakeLink& link = holder.addLink("peer", true);
    runTask(holder.transfer->receive(link.link(), query(nonce(1), post)));
    settle();
    const auto request = AreaVoiceControl::request(
        nonce(1), post.id,
        FileChunkInventory::fromOffsets(post.voice->fileHash(), std::vector<std::int64_t>{0, kVoiceBlock},
                                        post.voice->fileSize()));
    const SharedResult<void> gate;
    holder.files->readGate = gate;
    // A QCoro task starts running when it is called, so the first request is already under way,
    // held at the gated read, when the second arrives.
    auto first = holder.transfer->receive(link.link(), request);
    // This returns while the gate is still shut, so the second request is turned away at once and
    // does not wait for the first.
    runTask(holder.transfer->receive(link.link(), request));
    // Cleared before the gate opens, so that later block reads do not wait. The suspended read
    // keeps its own copy of the gate.
    holder.files->readGate.reset();
    gate.complete();
    runTask(std::move(first));
    settle();
    EXPECT_EQ(link.count(AreaVoiceAction::block), 2u) << "the second request came while the first was served";
}

// --- The downloader -------------------------------------------------------------

TEST_F(AreaVoiceTransferTest, DownloadsTwoAtATime) {
    Device& d = device("d");
    d.addLink("peer", true);
    const AreaPost second = voicePost(voiceId(2), clip, now + 3h);
    const AreaPost third = voicePost(voiceId(3), clip, now + 3h);
    d.posts[second.id] = second;
    d.posts[third.id] = third;
    runTask(d.transfer->download(post, {}));
    // Asking again for a running download is no error and takes no second slot, which leaves room
    // for the second post below.
    runTask(d.transfer->download(post, {}));
    EXPECT_EQ(d.transfer->downloadCount(), 1u) << "the same post completes at once";
    runTask(d.transfer->download(second, {}));
    expectTaskError<StateError>(d.transfer->download(third, {}), AreaVoiceTransfer::kDownloadCapacity);
    // Cancelling frees a slot, so the capacity no longer stands in the way. The refusal that
    // follows must then come from the allowed check, with its own message.
    d.allowed = false;
    d.transfer->cancel(second.id);
    expectTaskError<StateError>(d.transfer->download(third, {}), AreaVoiceTransfer::kDownloadUnavailable);
}

TEST_F(AreaVoiceTransferTest, QueriesWalkThePeersFirstAndTheirLinksSecond) {
    Device& d = device("d");
    FakeLink& a = d.addLink("A");
    FakeLink& b = d.addLink("B");
    runTask(d.transfer->download(post, {}));
    settle();
    std::vector<std::string> order;
    std::size_t seenA = 0;
    std::size_t seenB = 0;
    // Round 0 records the query sent when the download began, and each later round lets 20 seconds
    // pass unanswered. Comparing counts with the last round shows who was asked, and two queries
    // in one round would add two entries.
    for (int round = 0; round < 4; ++round) {
        if (round > 0) pass(20s);
        if (a.count(AreaVoiceAction::query) > seenA) order.push_back("A");
        if (b.count(AreaVoiceAction::query) > seenB) order.push_back("B");
        seenA = a.count(AreaVoiceAction::query);
        seenB = b.count(AreaVoiceAction::query);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "A", "B"}));
}

TEST_F(AreaVoiceTransferTest, QueriesAgainAtOnceWhenTheLinkWentAndOtherwiseAfterTwentySeconds) {
    Device& d = device("d");
    FakeLink& a = d.addLink("A");
    runTask(d.transfer->download(post, {}));
    settle();
    ASSERT_EQ(a.count(AreaVoiceAction::query), 1u);
    // The count must hold through nineteen ticks. The repeat is due at exactly 20 seconds, which
    // the next second reaches.
    pass(19s);
    EXPECT_EQ(a.count(AreaVoiceAction::query), 1u) << "a usable link, less than 20 seconds";
    pass(1s);
    EXPECT_EQ(a.count(AreaVoiceAction::query), 2u);
    FakeLink& b = d.addLink("B");
    // The dead link drops out of the list the device reports, so the running query has lost its
    // route. B is asked after one second instead of twenty.
    a.alive = false;
    pass(1s);
    EXPECT_EQ(b.count(AreaVoiceAction::query), 1u) << "the link went: the next tick queries again";
}

TEST_F(AreaVoiceTransferTest, IgnoresAnOfferOverAnotherRouteThanTheQuery) {
    Device& d = device("d");
    FakeLink& a = d.addLink("A", true);
    runTask(d.transfer->download(post, {}));
    settle();
    ASSERT_EQ(a.count(AreaVoiceAction::query), 1u);
    // The nonce comes from the query that was really sent, so the offer below fits the exchange in
    // everything but its route.
    const std::string exchange = a.sent[0].nonce();
    std::vector<std::int64_t> offsets{0, kVoiceBlock};
    const auto offer = AreaVoiceControl::offer(
        exchange, post.id, FileChunkInventory::fromOffsets(post.voice->fileHash(), offsets, post.voice->fileSize()));
    // The same peer over a second link: a matching name and nonce do not suffice, as the offer
    // must come back over the route that was asked.
    FakeLink& again = d.addLink("A", true);
    runTask(d.transfer->receive(again.link(), offer));
    settle();
    EXPECT_EQ(a.count(AreaVoiceAction::request) + again.count(AreaVoiceAction::request), 0u);
    // The same offer still works over the right route, so the stray one neither ended the exchange
    // nor used up its nonce.
    runTask(d.transfer->receive(a.link(), offer));
    settle();
    EXPECT_EQ(a.count(AreaVoiceAction::request), 1u);
}

TEST_F(AreaVoiceTransferTest, AClipMovesFromHolderToDownloaderOverEitherKindOfLink) {
    for (const bool highBandwidth : {true, false}) {
        SCOPED_TRACE(highBandwidth ? "high bandwidth" : "low bandwidth");
        Device& holder = device(highBandwidth ? "h1" : "h2");
        Device& downloader = device(highBandwidth ? "d1" : "d2");
        holder.files->holdAll(post, clip);
        connect(holder, downloader, highBandwidth);
        runTask(downloader.transfer->download(post, {}));
        // With a low-bandwidth link 12000 of the 122780 bytes can go at once. The other 110780
        // take about 18.5 seconds, well within the 60 allowed below.
        settle();
        // 20 blocks at 6000 bytes a second after the first burst: about 19 s.
        for (int second = 0; second < 60 && downloader.files->completions == 0; ++second) pass(1s);
        EXPECT_EQ(downloader.files->completions, 1);
        EXPECT_EQ(downloader.files->assembled(post), clip);
        EXPECT_EQ(downloader.transfer->downloadCount(), 0u);
        // The message is evaluated only when the expectation fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(downloader.errors.empty()) << downloader.errors.front();
    }
}

TEST_F(AreaVoiceTransferTest, AClipThatFailsItsFinalCheckEndsItsDownloadAndSaysSo) {
    Device& holder = device("holder");
    Device& downloader = device("downloader");
    holder.files->holdAll(post, clip);
    // The store then throws on completion although every block arrives intact, which singles out
    // the final check from the transfer of the blocks.
    downloader.files->failComplete = true;
    connect(holder, downloader, true);
    runTask(downloader.transfer->download(post, {}));
    settle();
    EXPECT_EQ(downloader.transfer->downloadCount(), 0u);
    // The post must be reported exactly once, and the download must already have given up its
    // slot.
    EXPECT_EQ(downloader.abandoned, std::vector<std::string>{post.id});
}

TEST_F(AreaVoiceTransferTest, NeighboursFloodingRequestsUnrequestedBlocksAndUnknownPostsAreBounded) {
    Device& d = device("d");
    FakeLink& a = d.addLink("A", true);
    runTask(d.transfer->download(post, {}));
    settle();
    // Blocks never requested, corrupt ones and controls for unknown posts.
    for (int i = 0; i < 50; ++i) runTask(d.transfer->receive(a.link(), blockAt((i % 20) * kVoiceBlock, nonce(i))));
    // This post is not added to the device's posts, so looking it up gives nothing and its queries
    // can lead to no offer.
    const AreaPost unknown = voicePost(voiceId(9), clip, now + 3h);
    for (int i = 0; i < 50; ++i) runTask(d.transfer->receive(a.link(), query(nonce(i), unknown)));
    settle();
    // The device had sent a query but seen no offer, so it had asked for no block. Even the blocks
    // with the right bytes must not be stored.
    EXPECT_TRUE(d.files->clips[post.id].blocks.empty());
    EXPECT_EQ(d.transfer->offerCount(), 0u);
    EXPECT_LE(d.transfer->queuedCount(), AreaVoiceTransfer::kMaximumQueue);
    // Queries flooding a holder: never more than 8 offers, budgets per route.
    Device& holder = device("holder");
    holder.files->holdAll(post, clip);
    for (int i = 0; i < 200; ++i) {
        // Each turn adds a link with its own route, so 200 routes share 20 peer names. The limits
        // per route are never reached, and the overall ceiling on offers must hold alone.
        FakeLink& link = holder.addLink("flood" + std::to_string(i % 20), true);
        runTask(holder.transfer->receive(link.link(), query(nonce(i % 600), post)));
    }
    settle();
    EXPECT_LE(holder.transfer->offerCount(), AreaVoiceTransfer::kMaximumOffers);
    // At most eight queries a minute on each of 200 routes may reach the store.
    EXPECT_LE(holder.files->inventories, 8 * 200);
}

TEST_F(AreaVoiceTransferTest, AfterCloseNothingDownloadsAndControlsAreIgnored) {
    Device& d = device("d");
    FakeLink& a = d.addLink("A", true);
    // With the whole clip held, silence after closing cannot be put down to having nothing to
    // offer.
    d.files->holdAll(post, clip);
    // The fixture's destructor closes this transfer again, so closing twice has to work.
    runTask(d.transfer->close());
    expectTaskError<StateError>(d.transfer->download(post, {}), AreaVoiceTransfer::kDownloadUnavailable);
    runTask(d.transfer->receive(a.link(), query(nonce(1), post)));
    settle();
    EXPECT_TRUE(a.sent.empty());
}

}  // namespace
}  // namespace ulvox::test

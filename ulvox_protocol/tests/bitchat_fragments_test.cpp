#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat::fragments_test {
namespace {

using namespace std::chrono_literals;
using test::expectError;
using Rejection = BitchatIngressRejection;

const Bytes kSender{1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kOther{8, 7, 6, 5, 4, 3, 2, 1};
const Bytes kRecipient{9, 10, 11, 12, 13, 14, 15, 16};
const Bytes kStream{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
constexpr std::int64_t kTime = 1'760'000'000'000;

Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251);
    return out;
}

// A whole public message of exactly `size` bytes (version 1, no recipient).
BitchatFrame publicMessage(std::size_t size, const Bytes& sender = kSender, std::uint8_t seed = 0) {
    return BitchatFrame::v1(pattern(size - 22, seed), sender, kTime, 7, 2);
}

// A version-2 public message of exactly `size` bytes, for sizes a version-1
// payload cannot reach.
BitchatFrame largePublicMessage(std::size_t size) {
    Bytes bytes{2, 2, 7, 0, 0, 1, 0x99, 0, 0, 0, 0, 0};
    const std::size_t payload = size - 24;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(payload >> shift));
    bytes.insert(bytes.end(), kSender.begin(), kSender.end());
    const Bytes body = pattern(payload);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return BitchatFrame::parse(std::move(bytes));
}

// A type-17 packet (version 2, padded) of roughly `payload` bytes to the recipient.
BitchatFrame privateFile(std::size_t payload) {
    return BitchatFrame::encryptedPrivateFile(pattern(payload), kRecipient, kSender, kTime);
}

// A fragment packet laid out by hand, for what no writer of ours makes.
BitchatFrame rawFragment(int index, int total, int type, const Bytes& data, const Bytes& sender = kSender,
                         const Bytes& stream = kStream, std::optional<Bytes> recipient = std::nullopt) {
    Bytes payload = stream;
    payload.push_back(static_cast<std::uint8_t>(index >> 8));
    payload.push_back(static_cast<std::uint8_t>(index));
    payload.push_back(static_cast<std::uint8_t>(total >> 8));
    payload.push_back(static_cast<std::uint8_t>(total));
    payload.push_back(static_cast<std::uint8_t>(type));
    payload.insert(payload.end(), data.begin(), data.end());
    BitchatFrame::V1Options options;
    options.recipient = std::move(recipient);
    return BitchatFrame::v1(payload, sender, kTime, 3, 32, options);
}

TEST(BitchatFragmentsTest, SplitsByTheLinkPacketLength) {
    // 1000 bytes at 185: chunk 150, seven fragments, the last with 100.
    const BitchatFrame whole = publicMessage(1000);
    const auto fragments = BitchatFragments::split(whole, 65884, 185, kStream);
    ASSERT_TRUE(fragments);
    ASSERT_EQ(fragments->size(), 7u);
    for (std::size_t i = 0; i < fragments->size(); ++i) {
        const auto decoded = BitchatFragment::tryDecode((*fragments)[i]);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->index(), static_cast<int>(i));
        EXPECT_EQ(decoded->total(), 7);
        EXPECT_EQ(decoded->packetType(), 2);
        EXPECT_EQ(decoded->data().size(), i == 6 ? 100u : 150u);
        EXPECT_TRUE(std::ranges::equal(decoded->streamId(), kStream));
        EXPECT_EQ((*fragments)[i].ttl(), whole.ttl());
        EXPECT_EQ((*fragments)[i].timestampMilliseconds(), whole.timestampMilliseconds());
        EXPECT_FALSE((*fragments)[i].hasRecipient());
    }
}

TEST(BitchatFragmentsTest, ChunkLimitsAndRefusals) {
    struct Case {
        bool recipient;
        std::int64_t packetLength;
        std::size_t maximumOriginal;
    };
    const Case cases[] = {
        {true, 600, 469 * 256},  // 512 - 43
        {false, 600, 469 * 256}, // 512 - 35 = 477, limited to 469
        {false, 98, 63},         // below 64: one chunk only
        {false, 99, 64 * 256},
        {false, 35, 0},
        {true, 20, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BitchatFragments::maximumOriginalBytes(c.recipient, c.packetLength), c.maximumOriginal)
            << c.packetLength;
    }
    // A chunk of 63 cuts nothing longer than itself.
    EXPECT_FALSE(BitchatFragments::split(publicMessage(64), 65884, 98, kStream));
    EXPECT_TRUE(BitchatFragments::split(publicMessage(63), 65884, 98, kStream));
    // 257 fragments are too many: chunk 64, 64 * 256 + 1 bytes.
    EXPECT_FALSE(BitchatFragments::split(publicMessage(64 * 256 + 1), 65884, 99, kStream));
    EXPECT_TRUE(BitchatFragments::split(publicMessage(64 * 256), 65884, 99, kStream));
    // The discovery write path's ceiling for type 2.
    const std::size_t ceiling = BitchatFragmentLimits::assemblyBytes(2);
    EXPECT_EQ(ceiling, 65884u);
    EXPECT_FALSE(BitchatFragments::split(largePublicMessage(65885), ceiling, 512, kStream));
    EXPECT_TRUE(BitchatFragments::split(largePublicMessage(65884), ceiling, 512, kStream));
    EXPECT_FALSE(BitchatFragments::split(publicMessage(100), 0, 512, kStream));
    expectError<FormatError>([] { BitchatFragments::split(publicMessage(100), 6492, 512, Bytes(7)); },
                             "Invalid Bitchat fragment ID");
    // The relay never cuts fragments, type 33 or tunnel packets.
    const BitchatFrame fragment = rawFragment(0, 1, 2, pattern(30));
    EXPECT_FALSE(BitchatFragments::splitRelay(fragment, 100, kStream));
    EXPECT_FALSE(BitchatFragments::splitRelay(BitchatFrame::v1(pattern(600), kSender, kTime, 7, 160), 100, kStream));
    // It cuts only what fits one full link write: a longer packet came whole.
    EXPECT_TRUE(BitchatFragments::splitRelay(publicMessage(400), 100, kStream));
    EXPECT_FALSE(BitchatFragments::splitRelay(publicMessage(600), 100, kStream));
}

TEST(BitchatFragmentsTest, AssemblyCeilings) {
    const std::pair<int, std::size_t> table[] = {{1, 6492},  {3, 6492},     {16, 6492},   {2, 65884}, {33, 10588},
                                                 {17, 1179760}, {34, 1179760}, {32, 0}, {4, 0}, {160, 0}};
    for (const auto& [type, ceiling] : table) EXPECT_EQ(BitchatFragmentLimits::assemblyBytes(type), ceiling) << type;
}

TEST(BitchatFragmentsTest, DecodeRefusesWhatIsNotAFragment) {
    EXPECT_FALSE(BitchatFragment::tryDecode(publicMessage(100)));
    // A non-final fragment needs 64 data bytes; a final one may hold one.
    EXPECT_FALSE(BitchatFragment::tryDecode(rawFragment(0, 2, 2, pattern(63))));
    EXPECT_TRUE(BitchatFragment::tryDecode(rawFragment(0, 2, 2, pattern(64))));
    EXPECT_TRUE(BitchatFragment::tryDecode(rawFragment(1, 2, 2, pattern(1))));
    EXPECT_FALSE(BitchatFragment::tryDecode(rawFragment(2, 2, 2, pattern(1))));
    EXPECT_FALSE(BitchatFragment::tryDecode(rawFragment(0, 0, 2, pattern(1))));
    EXPECT_FALSE(BitchatFragment::tryDecode(rawFragment(0, 10001, 2, pattern(100))));
    // A fragment packet over 512 bytes.
    EXPECT_FALSE(BitchatFragment::tryDecode(rawFragment(0, 1, 2, pattern(478))));
}

// An assembler on a clock and liveness the test moves, recording what it reports.
struct AssemblerBed {
    ProtocolTime now{std::chrono::microseconds(1'760'000'000'000'000)};
    bool alive = true;
    std::vector<Rejection> rejections;
    int syntaxCalls = 0;
    std::function<void(Rejection)> onReject;
    BitchatFragmentAssembler assembler{[this] { return alive; }, [this] { return now; },
                                       [this](int, std::size_t, std::optional<std::size_t>) { ++syntaxCalls; },
                                       [this](Rejection r) {
                                           rejections.push_back(r);
                                           if (onReject) onReject(r);
                                       }};

    std::optional<BitchatReassembledFrame> appendAll(const std::vector<BitchatFrame>& fragments,
                                                     const std::vector<std::size_t>& order) {
        std::optional<BitchatReassembledFrame> result;
        for (const std::size_t i : order) {
            auto out = assembler.append(fragments[i]);
            if (out) {
                EXPECT_FALSE(result) << "completed twice";
                result = std::move(out);
            }
        }
        return result;
    }
};

std::vector<BitchatFrame> cut(const BitchatFrame& whole, std::int64_t packetLength = 185,
                              const Bytes& stream = kStream) {
    return *BitchatFragments::split(whole, BitchatFragmentLimits::assemblyBytes(whole.type()), packetLength, stream);
}

TEST(BitchatFragmentAssemblerTest, RebuildsOutOfOrderAndIgnoresDuplicates) {
    AssemblerBed bed;
    const BitchatFrame whole = publicMessage(1000);
    const auto fragments = cut(whole);
    const auto rebuilt = bed.appendAll(fragments, {6, 2, 0, 2, 5, 1, 4, 3});
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(std::ranges::equal(rebuilt->frame.bytes(), whole.bytes()));
    EXPECT_FALSE(rebuilt->frame.local());
    EXPECT_TRUE(bed.rejections.empty());
    EXPECT_EQ(bed.assembler.assemblyCount(), 0u);
    EXPECT_EQ(bed.assembler.bufferedBytes(), 0u);
}

TEST(BitchatFragmentAssemblerTest, RebuildsAPrivatePacketToItsRecipient) {
    AssemblerBed bed;
    const BitchatFrame whole = privateFile(3000);
    const auto fragments = cut(whole, 512);
    std::vector<std::size_t> order(fragments.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    const auto rebuilt = bed.appendAll(fragments, order);
    ASSERT_TRUE(rebuilt);
    EXPECT_TRUE(std::ranges::equal(rebuilt->frame.bytes(), whole.bytes()));
}

TEST(BitchatFragmentAssemblerTest, ConflictsAreReportedAndLeaveTheAssembly) {
    AssemblerBed bed;
    const Bytes a = pattern(100, 1);
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 3, 2, a)));
    // Same index, other data.
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 3, 2, pattern(100, 2))));
    // Another total, another type, another recipient under the same id.
    EXPECT_FALSE(bed.assembler.append(rawFragment(1, 4, 2, pattern(100))));
    EXPECT_FALSE(bed.assembler.append(rawFragment(1, 3, 1, pattern(100))));
    EXPECT_FALSE(bed.assembler.append(rawFragment(1, 3, 2, pattern(100), kSender, kStream, kRecipient)));
    EXPECT_EQ(bed.rejections, std::vector<Rejection>(4, Rejection::fragmentConflict));
    EXPECT_EQ(bed.assembler.assemblyCount(), 1u);
    EXPECT_EQ(bed.assembler.bufferedBytes(), 100u);
    // The same id from another sender is another assembly.
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 3, 2, a, kOther)));
    EXPECT_EQ(bed.assembler.assemblyCount(), 2u);
}

TEST(BitchatFragmentAssemblerTest, BoundsAndSyntax) {
    AssemblerBed bed;
    // Types that are never rebuilt, and totals the ceiling cannot hold.
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 2, 160, pattern(100))));
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 103, 1, pattern(100))));  // 102 * 64 > 6492
    EXPECT_EQ(bed.rejections, std::vector<Rejection>(2, Rejection::fragmentBounds));
    bed.rejections.clear();
    // Pieces that together outgrow the type's ceiling.
    for (int i = 0; i < 14; ++i) bed.assembler.append(rawFragment(i, 100, 1, pattern(469)));
    EXPECT_EQ(bed.rejections, std::vector<Rejection>{Rejection::fragmentBounds});
    EXPECT_EQ(bed.assembler.bufferedBytes(), 13u * 469);
    bed.rejections.clear();
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 2, 2, pattern(63))));
    EXPECT_EQ(bed.rejections, std::vector<Rejection>{Rejection::fragmentSyntax});
    EXPECT_EQ(bed.syntaxCalls, 1);
}

TEST(BitchatFragmentAssemblerTest, ReassemblyMustMatchItsFragments) {
    AssemblerBed bed;
    // The whole packet names another sender than the fragments carry.
    const BitchatFrame foreign = publicMessage(300, kOther);
    Bytes data(foreign.bytes().begin(), foreign.bytes().end());
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 1, 2, data)));
    // Bytes that are no packet at all.
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 1, 2, pattern(100), kSender, kOther)));
    // A whole packet of another type than announced.
    const BitchatFrame leave = BitchatFrame::v1(pattern(40), kSender, kTime, 7, 3);
    EXPECT_FALSE(bed.assembler.append(
        rawFragment(0, 1, 2, Bytes(leave.bytes().begin(), leave.bytes().end()), kSender, kRecipient)));
    EXPECT_EQ(bed.rejections, std::vector<Rejection>(3, Rejection::fragmentReassembly));
    EXPECT_EQ(bed.assembler.assemblyCount(), 0u);
}

// Sender and stream ids numbered for the floods below.
Bytes numbered(const Bytes& base, int number) {
    Bytes id = base;
    id[0] = static_cast<std::uint8_t>(number);
    id[1] = static_cast<std::uint8_t>(number >> 8);
    return id;
}

TEST(BitchatFragmentAssemblerTest, ASendersShareDropsItsOwnOldestAndAFullTableTheBusiestSendersOldest) {
    AssemblerBed bed;
    const auto open = [&bed](const Bytes& sender, int stream) {
        EXPECT_FALSE(bed.assembler.append(rawFragment(0, 2, 2, pattern(64), sender, numbered(kStream, stream))));
    };
    // A held assembly answers another first piece with a conflict and stays
    // as it was; one that went takes the piece as a fresh start, so this
    // probe of a dropped stream comes last.
    const auto holds = [](AssemblerBed& on, const Bytes& sender, int stream) {
        const auto before = on.rejections.size();
        on.assembler.append(rawFragment(0, 2, 2, pattern(64, 1), sender, numbered(kStream, stream)));
        const bool held = on.rejections.size() > before && on.rejections.back() == Rejection::fragmentConflict;
        on.rejections.resize(before);
        return held;
    };
    // One sender: its seventeenth stream drops its own oldest.
    for (int i = 0; i < 16; ++i) {
        open(kSender, i);
        bed.now += 1ms;
    }
    open(kOther, 0);
    EXPECT_TRUE(bed.rejections.empty());
    open(kSender, 16);
    EXPECT_EQ(bed.rejections, std::vector<Rejection>{Rejection::fragmentCapacity});
    EXPECT_EQ(bed.assembler.assemblyCount(), 17u);
    EXPECT_TRUE(holds(bed, kSender, 1));
    EXPECT_TRUE(holds(bed, kOther, 0));
    EXPECT_FALSE(holds(bed, kSender, 0));

    // A full table: a new sender's assembly takes the place of the oldest
    // of the senders holding most; the one-assembly sender keeps its own.
    AssemblerBed full;
    for (int s = 0; s < 8; ++s) {
        for (int i = 0; i < (s == 7 ? 15 : 16); ++i) {
            full.now += 1ms;
            EXPECT_FALSE(full.assembler.append(rawFragment(0, 2, 2, pattern(64), numbered(kSender, s), numbered(kStream, i))));
        }
    }
    EXPECT_FALSE(full.assembler.append(rawFragment(0, 2, 2, pattern(64), kOther, numbered(kStream, 0))));
    ASSERT_EQ(full.assembler.assemblyCount(), 128u);
    EXPECT_TRUE(full.rejections.empty());
    const BitchatFrame whole = publicMessage(128, kRecipient);
    const Bytes bytes(whole.bytes().begin(), whole.bytes().end());
    EXPECT_FALSE(full.assembler.append(rawFragment(0, 2, 2, Bytes(bytes.begin(), bytes.begin() + 64), kRecipient, kStream)));
    EXPECT_EQ(full.rejections, std::vector<Rejection>{Rejection::fragmentCapacity});
    EXPECT_EQ(full.assembler.assemblyCount(), 128u);
    EXPECT_TRUE(full.assembler.append(rawFragment(1, 2, 2, Bytes(bytes.begin() + 64, bytes.end()), kRecipient, kStream)));
    // Sender 0's first stream went (the oldest of the 16-stream senders);
    // sender 7 (15 streams) and the other sender keep theirs.
    full.rejections.clear();
    EXPECT_TRUE(holds(full, kOther, 0));
    EXPECT_TRUE(holds(full, numbered(kSender, 7), 0));
    EXPECT_TRUE(holds(full, numbered(kSender, 0), 1));
    EXPECT_FALSE(holds(full, numbered(kSender, 0), 0));

    // A packet of one fragment needs no place at all.
    const BitchatFrame small = publicMessage(200);
    EXPECT_TRUE(full.assembler.append(rawFragment(0, 1, 2, Bytes(small.bytes().begin(), small.bytes().end()),
                                                  kSender, kOther)));
}

TEST(BitchatFragmentAssemblerTest, HonestFragmentedMessagesGetThroughAFloodOfIncompleteOnes) {
    AssemblerBed bed;
    int flood = 0;
    int delivered = 0;
    for (int round = 0; round < 6; ++round) {
        // 200 made-up senders open streams they never finish, between the
        // two halves of each honest message as before it.
        for (int i = 0; i < 200; ++i, ++flood) {
            bed.now += 10ms;
            bed.assembler.append(rawFragment(0, 2, 2, pattern(64), numbered(kOther, flood % 200), numbered(kStream, flood)));
        }
        const BitchatFrame whole = publicMessage(128, kSender, static_cast<std::uint8_t>(round));
        const Bytes bytes(whole.bytes().begin(), whole.bytes().end());
        const Bytes stream = numbered(kRecipient, round);
        bed.assembler.append(rawFragment(0, 2, 2, Bytes(bytes.begin(), bytes.begin() + 64), kSender, stream));
        for (int i = 0; i < 20; ++i, ++flood) {
            bed.now += 10ms;
            bed.assembler.append(rawFragment(0, 2, 2, pattern(64), numbered(kOther, flood % 200), numbered(kStream, flood)));
        }
        bed.now += 10ms;
        if (bed.assembler.append(rawFragment(1, 2, 2, Bytes(bytes.begin() + 64, bytes.end()), kSender, stream))) {
            ++delivered;
        }
        EXPECT_LE(bed.assembler.assemblyCount(), BitchatFragmentAssembler::kMaxAssemblies);
    }
    EXPECT_EQ(delivered, 6);
}

TEST(BitchatFragmentAssemblerTest, FourMebibytesAreTheWholeBuffer) {
    AssemblerBed bed;
    // Private assemblies of 469-byte pieces from many senders' streams:
    // 8943 pieces fill 4194267 bytes; the next one would pass 4194304.
    std::size_t stored = 0;
    for (int s = 0; s < 128 && stored < 8943; ++s) {
        for (int i = 0; i < 100 && stored < 8943; ++i, ++stored) {
            bed.assembler.append(rawFragment(i, 2515, 17, pattern(469), numbered(kSender, s / 16),
                                             numbered(kStream, s), kRecipient));
        }
        bed.now += 1ms;
    }
    EXPECT_TRUE(bed.rejections.empty());
    EXPECT_EQ(bed.assembler.bufferedBytes(), 8943u * 469);
    // The next piece of the newest stream drops the oldest assembly of
    // the busiest sender to make room, within the bound.
    EXPECT_FALSE(bed.assembler.append(rawFragment(200, 2515, 17, pattern(469), numbered(kSender, 5),
                                                  numbered(kStream, 89), kRecipient)));
    EXPECT_EQ(bed.rejections, std::vector<Rejection>{Rejection::fragmentCapacity});
    EXPECT_EQ(bed.assembler.bufferedBytes(), 8943u * 469 + 469 - 100u * 469);
    EXPECT_LE(bed.assembler.bufferedBytes(), BitchatFragmentAssembler::kMaxBufferedBytes);
}

TEST(BitchatFragmentAssemblerTest, AssembliesExpireAfterThirtySeconds) {
    AssemblerBed bed;
    const auto fragments = cut(publicMessage(1000));
    bed.assembler.append(fragments[0]);
    bed.now += 29'999'999us;
    EXPECT_EQ(bed.assembler.prune(), 0u);
    bed.now += 1us;
    // Expired before the new fragment is looked at: this one starts afresh.
    EXPECT_FALSE(bed.assembler.append(fragments[1]));
    EXPECT_EQ(bed.rejections, std::vector<Rejection>{Rejection::fragmentExpired});
    EXPECT_EQ(bed.assembler.assemblyCount(), 1u);
    EXPECT_EQ(bed.assembler.bufferedBytes(), fragments[1].payloadSection().size() - 13);
    bed.now += 30s;
    EXPECT_EQ(bed.assembler.prune(), 1u);
    EXPECT_EQ(bed.assembler.bufferedBytes(), 0u);
}

TEST(BitchatFragmentAssemblerTest, AClockGoingBackClosesIt) {
    AssemblerBed bed;
    const auto fragments = cut(publicMessage(1000));
    bed.assembler.append(fragments[0]);
    bed.now -= 1ms;
    EXPECT_FALSE(bed.assembler.append(fragments[1]));
    EXPECT_TRUE(bed.assembler.closed());
    EXPECT_EQ(bed.assembler.bufferedBytes(), 0u);
    bed.now += 1h;
    EXPECT_FALSE(bed.appendAll(fragments, {0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(bed.assembler.prune(), 0u);
}

TEST(BitchatFragmentAssemblerTest, LivenessAndHookFailures) {
    AssemblerBed bed;
    const auto fragments = cut(publicMessage(1000));
    bed.alive = false;
    EXPECT_FALSE(bed.assembler.append(fragments[0]));
    EXPECT_TRUE(bed.assembler.closed());

    bool throwing = true;
    BitchatFragmentAssembler failing([&] {
        if (throwing) throw StateError("gone");
        return true;
    }, [] { return ProtocolTime{}; }, nullptr, nullptr);
    expectError<StateError>([&] { failing.append(fragments[0]); }, "gone");
    EXPECT_TRUE(failing.closed());

    // A rejection hook that throws disturbs nothing.
    BitchatFragmentAssembler tolerant([] { return true; }, [] { return ProtocolTime{}; },
                                      [](int, std::size_t, std::optional<std::size_t>) { throw StateError("x"); },
                                      [](Rejection) { throw StateError("y"); });
    EXPECT_FALSE(tolerant.append(rawFragment(0, 2, 2, pattern(3))));
    EXPECT_FALSE(tolerant.closed());
}

TEST(BitchatFragmentAssemblerTest, AHookCallingBackInIsIgnored) {
    AssemblerBed bed;
    const auto fragments = cut(publicMessage(1000));
    int nested = 0;
    bed.onReject = [&](Rejection) {
        ++nested;
        EXPECT_FALSE(bed.assembler.append(fragments[0]));
        EXPECT_EQ(bed.assembler.prune(), 0u);
    };
    EXPECT_FALSE(bed.assembler.append(rawFragment(0, 2, 160, pattern(100))));
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(bed.assembler.assemblyCount(), 0u);
    // A hook that closes the assembler while expiry reports.
    bed.onReject = [&](Rejection) { bed.assembler.close(); };
    bed.assembler.append(fragments[0]);
    Bytes stream = kStream;
    stream[0] = 1;
    bed.assembler.append(rawFragment(0, 2, 2, pattern(64), kSender, stream));
    bed.now += 31s;
    EXPECT_EQ(bed.assembler.prune(), 2u);
    EXPECT_TRUE(bed.assembler.closed());
    EXPECT_EQ(bed.assembler.bufferedBytes(), 0u);
}

}  // namespace
}  // namespace ulvox::bitchat::fragments_test

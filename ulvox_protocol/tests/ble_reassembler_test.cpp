// The Bluetooth reassembler: every refusal, silent drop, repeat, limit and
// expiry as one table of fragment scripts, and a property test over random
// frames, packet lengths and delivery orders.
#include "ulvox_protocol/ble/ble_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

using std::chrono::seconds;

// A fragment written by hand: any header, including invalid ones.
Bytes reassemblyRawFragment(std::uint8_t first, std::uint32_t nonce, std::uint32_t sequence, std::uint16_t indexField,
                            const Bytes& payload) {
    // Lays out the 11 header bytes by hand, high byte first: one for marker and kind, four for the
    // nonce, four for the sequence, two for the index. It does not go through BleFraming, which
    // would not produce the invalid headers needed here.
    const std::uint8_t header[] = {first,
                                   static_cast<std::uint8_t>(nonce >> 24),
                                   static_cast<std::uint8_t>(nonce >> 16),
                                   static_cast<std::uint8_t>(nonce >> 8),
                                   static_cast<std::uint8_t>(nonce),
                                   static_cast<std::uint8_t>(sequence >> 24),
                                   static_cast<std::uint8_t>(sequence >> 16),
                                   static_cast<std::uint8_t>(sequence >> 8),
                                   static_cast<std::uint8_t>(sequence),
                                   static_cast<std::uint8_t>(indexField >> 8),
                                   static_cast<std::uint8_t>(indexField)};
    // Sized once: growing a braced vector makes GCC 12 at -O2 warn about a
    // copy it proves nothing about.
    Bytes out(sizeof header + payload.size());
    std::copy(std::begin(header), std::end(header), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + sizeof header);
    return out;
}

// A well-formed fragment of kind 2 and nonce 7.
Bytes reassemblyPiece(std::uint32_t sequence, std::uint16_t index, bool last, Bytes payload, std::uint8_t kind = 2,
                      std::uint32_t nonce = 7) {
    // Puts the last-fragment flag into the top bit of the index: index 2 as the last one becomes
    // 0x8002. The flag and the marker bit 0x80 are added here, so callers pass plain values.
    return reassemblyRawFragment(static_cast<std::uint8_t>(0x80 | kind), nonce, sequence,
                                 static_cast<std::uint16_t>(index | (last ? 0x8000 : 0)), payload);
}

// One step of a script: advance the clock, or receive a fragment and expect
// nothing, a frame, or an error.
struct ReassemblyAdvance {
    seconds by;
};
// The alternative held by outcome picks the check: monostate for no result, Bytes for a completed
// frame, a string for an error text.
struct ReassemblyReceive {
    Bytes fragment;
    // Empty: nothing comes out. A text: the error message expected.
    std::variant<std::monostate, Bytes, std::string> outcome;
    // Matters only when outcome is a text: it selects StateError instead of FormatError as the
    // expected type.
    bool stateError = false;
    // Passed on to receive(). When it is set, fragments with another nonce are dropped without an
    // error; empty means that no nonce is filtered.
    std::optional<std::uint32_t> expectedNonce;
};
using ReassemblyStep = std::variant<ReassemblyAdvance, ReassemblyReceive>;

// Covers accepted fragments of an unfinished frame as well as silent drops. A script tells the two
// apart by what later steps deliver.
ReassemblyReceive expectNothing(Bytes fragment, std::optional<std::uint32_t> expectedNonce = std::nullopt) {
    return ReassemblyReceive{std::move(fragment), std::monostate{}, false, expectedNonce};
}
ReassemblyReceive expectFrame(Bytes fragment, Bytes bytes) {
    return ReassemblyReceive{std::move(fragment), std::move(bytes), false, {}};
}
ReassemblyReceive expectRefusal(Bytes fragment, std::string message) {
    return ReassemblyReceive{std::move(fragment), std::move(message), false, {}};
}
// Reaching the limit is a StateError, because the fragment itself is well formed and would be
// accepted at a later time.
ReassemblyReceive expectLimit(Bytes fragment) {
    return ReassemblyReceive{std::move(fragment), std::string(kBleReassemblyLimit), true, {}};
}

struct ReassemblyCase {
    std::string name;
    std::vector<ReassemblyStep> steps;
};

// Eight unfinished frames fill the reassembler, so the first fragment of a ninth is refused. At 29
// s it is still refused, and at 30 s the old frames have run out and the same fragment is
// accepted. The last step completes the ninth frame to show that the refused attempts left nothing
// behind.
std::vector<ReassemblyStep> reassemblyNinthFrameScript() {
    std::vector<ReassemblyStep> steps;
    for (std::uint32_t sequence = 1; sequence <= 8; ++sequence)
        steps.push_back(expectNothing(reassemblyPiece(sequence, 0, false, {1})));
    steps.push_back(expectLimit(reassemblyPiece(9, 0, false, {1})));
    steps.push_back(ReassemblyAdvance{seconds(29)});
    steps.push_back(expectLimit(reassemblyPiece(9, 0, false, {1})));
    steps.push_back(ReassemblyAdvance{seconds(1)});
    steps.push_back(expectNothing(reassemblyPiece(9, 0, false, {1})));
    steps.push_back(expectFrame(reassemblyPiece(9, 1, true, {2}), Bytes{1, 2}));
    return steps;
}

// 47 fragments of 501 bytes add up to 23547, still within 23552. The next one would bring the sum
// to 24048 and is refused, although its header and its length are valid.
std::vector<ReassemblyStep> reassemblyOversizedScript() {
    std::vector<ReassemblyStep> steps;
    for (std::uint16_t index = 0; index < 47; ++index)
        steps.emplace_back(expectNothing(reassemblyPiece(1, index, false, Bytes(501, 1))));
    steps.push_back(expectRefusal(reassemblyPiece(1, 47, false, Bytes(501, 1)), kBleFrameTooLarge));
    // The frame was discarded: the next fragment of that key starts anew.
    steps.push_back(expectFrame(reassemblyPiece(1, 0, true, Bytes{5}), Bytes{5}));
    return steps;
}

// Each case runs on its own reassembler, so sequence 1 can be used again and again. Steps after a
// refusal matter as much as the refusal: they show whether the collected fragments were kept or
// thrown away.
std::vector<ReassemblyCase> reassemblyCases() {
    // In the conflict case the refusal discards fragment 0, so the last fragment alone gives
    // nothing and the frame {1, 2} needs fragment 0 again. The expected nonce is compared before
    // the header is checked, which is why an invalid header with a foreign nonce is dropped
    // quietly. A last index of 3364 is accepted and 3365 refused. A completed frame is remembered
    // for 30 s: its repeat is ignored at 29 s and delivered as new at 30 s.
    return {
        {"empty fragment", {expectRefusal({}, kEmptyBleFragment)}},
        {"older framing", {expectRefusal(reassemblyRawFragment(0x01, 7, 1, 0x8000, {1}), kIncompatibleBleFraming)}},
        {"eleven bytes", {expectRefusal(reassemblyRawFragment(0x82, 7, 1, 0x8000, {}), kInvalidBleFragmentLength)}},
        {"513 bytes",
         {expectRefusal(reassemblyRawFragment(0x82, 7, 1, 0x8000, Bytes(502, 1)), kInvalidBleFragmentLength)}},
        {"512 bytes", {expectFrame(reassemblyRawFragment(0x82, 7, 1, 0x8000, Bytes(501, 1)), Bytes(501, 1))}},
        {"kind 0", {expectRefusal(reassemblyRawFragment(0x80, 7, 1, 0x8000, {1}), kInvalidBleFragmentHeader)}},
        {"kind 4", {expectRefusal(reassemblyRawFragment(0x84, 7, 1, 0x8000, {1}), kInvalidBleFragmentHeader)}},
        {"nonce 0", {expectRefusal(reassemblyRawFragment(0x82, 0, 1, 0x8000, {1}), kInvalidBleFragmentHeader)}},
        {"index 3365", {expectRefusal(reassemblyRawFragment(0x82, 7, 1, 3365, {1}), kInvalidBleFragmentHeader)}},
        {"last index 3365",
         {expectRefusal(reassemblyRawFragment(0x82, 7, 1, 0x8000 | 3365, {1}), kInvalidBleFragmentHeader)}},
        {"last index 3364", {expectNothing(reassemblyRawFragment(0x82, 7, 1, 0x8000 | 3364, {1}))}},
        {"another nonce than the expected one, even with an invalid header",
         {expectNothing(reassemblyRawFragment(0x80, 8, 1, 0x8000, {1}), 7),
          expectNothing(reassemblyRawFragment(0x82, 0, 1, 0x8000, {1}), 7),
          expectNothing(reassemblyPiece(1, 0, true, {1}, 2, 8), 7)}},
        {"in order",
         {expectNothing(reassemblyPiece(1, 0, false, {1, 2})), expectNothing(reassemblyPiece(1, 1, false, {3})),
          expectFrame(reassemblyPiece(1, 2, true, {4, 5}), Bytes{1, 2, 3, 4, 5})}},
        {"reverse order",
         {expectNothing(reassemblyPiece(1, 2, true, {4, 5})), expectNothing(reassemblyPiece(1, 1, false, {3})),
          expectFrame(reassemblyPiece(1, 0, false, {1, 2}), Bytes{1, 2, 3, 4, 5})}},
        {"a fragment twice",
         {expectNothing(reassemblyPiece(1, 0, false, {1})), expectNothing(reassemblyPiece(1, 0, false, {1})),
          expectFrame(reassemblyPiece(1, 1, true, {2}), Bytes{1, 2})}},
        {"the same index with other bytes loses the frame",
         {expectNothing(reassemblyPiece(1, 0, false, {1})),
          expectRefusal(reassemblyPiece(1, 0, false, {9}), kConflictingBleFragmentBytes),
          expectNothing(reassemblyPiece(1, 1, true, {2})),
          expectFrame(reassemblyPiece(1, 0, false, {1}), Bytes{1, 2})}},
        {"another kind under the same key",
         {expectNothing(reassemblyPiece(1, 0, false, {1}, 1)),
          expectRefusal(reassemblyPiece(1, 1, true, {2}, 2), kConflictingBleFragment)}},
        {"two different last fragments",
         {expectNothing(reassemblyPiece(1, 3, true, {1})),
          expectRefusal(reassemblyPiece(1, 2, true, {2}), kConflictingBleFragment)}},
        {"a last fragment below an index stored",
         {expectNothing(reassemblyPiece(1, 5, false, {1})),
          expectRefusal(reassemblyPiece(1, 2, true, {2}), kConflictingCompactFinalFragment)}},
        {"an index beyond the last fragment",
         {expectNothing(reassemblyPiece(1, 2, true, {1})),
          expectRefusal(reassemblyPiece(1, 4, false, {2}), kConflictingCompactFinalFragment)}},
        {"frames of two sequences interleaved",
         {expectNothing(reassemblyPiece(1, 0, false, {1})), expectNothing(reassemblyPiece(2, 0, false, {8})),
          expectFrame(reassemblyPiece(2, 1, true, {9}), Bytes{8, 9}),
          expectFrame(reassemblyPiece(1, 1, true, {2}), Bytes{1, 2})}},
        {"a ninth frame in collection", reassemblyNinthFrameScript()},
        {"more than 23552 payload bytes", reassemblyOversizedScript()},
        {"a completed frame repeated within 30 seconds, then after",
         {expectFrame(reassemblyPiece(1, 0, true, {1}), Bytes{1}), ReassemblyAdvance{seconds(29)},
          expectNothing(reassemblyPiece(1, 0, true, {1})), ReassemblyAdvance{seconds(1)},
          expectFrame(reassemblyPiece(1, 0, true, {1}), Bytes{1})}},
        {"an unfinished frame dropped after 30 seconds",
         {expectNothing(reassemblyPiece(1, 0, false, {1})), ReassemblyAdvance{seconds(30)},
          expectNothing(reassemblyPiece(1, 1, true, {2})),
          expectFrame(reassemblyPiece(1, 0, false, {1}), Bytes{1, 2})}},
    };
}

TEST(BleReassemblerTest, ScriptsOfFragments) {
    for (const auto& reassemblyCase : reassemblyCases()) {
        SCOPED_TRACE(reassemblyCase.name);
        // The reassembler reads this variable through the lambda below, so a script moves time by
        // changing it and no test has to wait.
        ProtocolTime now{std::chrono::hours(1000)};
        BleReassembler reassembler([&now] { return now; });
        int stepNumber = 0;
        for (const auto& step : reassemblyCase.steps) {
            SCOPED_TRACE("step " + std::to_string(++stepNumber));
            if (const auto* advance = std::get_if<ReassemblyAdvance>(&step)) {
                now += advance->by;
                continue;
            }
            const auto& receive = std::get<ReassemblyReceive>(step);
            // Wrapped in a lambda because expectError has to make the call itself in order to
            // catch the error. In the other cases it is called directly, once per step.
            const auto run = [&] { return reassembler.receive(receive.fragment, receive.expectedNonce); };
            if (const auto* message = std::get_if<std::string>(&receive.outcome)) {
                if (receive.stateError) {
                    test::expectError<StateError>(run, *message);
                } else {
                    test::expectError<FormatError>(run, *message);
                }
                // The script continues on the same reassembler after an expected error, so the
                // following steps see the state the error left.
                continue;
            }
            const auto result = run();
            if (const auto* bytes = std::get_if<Bytes>(&receive.outcome)) {
                // Stops the test before the empty optional would be dereferenced.
                ASSERT_TRUE(result.has_value());
                EXPECT_EQ(result->bytes, *bytes);
                // Every frame that completes in the table was sent with nonce 7.
                EXPECT_EQ(result->nonce, 7u);
            } else {
                EXPECT_FALSE(result.has_value());
            }
        }
    }
}

TEST(BleReassemblerTest, AgeRunsFromTheFirstFragment) {
    ProtocolTime now{std::chrono::hours(1)};
    BleReassembler reassembler([&now] { return now; });
    // The last fragment comes first, so the frame is opened by a fragment other than index 0 and
    // its age has to count from there.
    EXPECT_FALSE(reassembler.receive(reassemblyPiece(1, 1, true, {2})).has_value());
    now += std::chrono::milliseconds(4500);
    const auto late = reassembler.receive(reassemblyPiece(1, 0, false, {1}));
    ASSERT_TRUE(late.has_value());
    // The clock moved 4.5 s between the two fragments. An age taken from the completing fragment
    // would be 0.
    EXPECT_EQ(late->age, std::chrono::milliseconds(4500));
    EXPECT_EQ(late->kind, 2);
    const auto single = reassembler.receive(reassemblyPiece(2, 0, true, {3}, 1));
    ASSERT_TRUE(single.has_value());
    // A frame of one fragment is opened and completed by the same call, so no time passes.
    EXPECT_EQ(single->age, std::chrono::microseconds(0));
    EXPECT_EQ(single->kind, 1);
}

TEST(BleReassemblerTest, RemembersAtMost256CompletedFrames) {
    ProtocolTime now{std::chrono::hours(1)};
    BleReassembler reassembler([&now] { return now; });
    // One more than the limit, with the clock standing still. Nothing can run out by age, so the
    // only reason to forget a key is the limit of 256.
    for (std::uint32_t sequence = 1; sequence <= 257; ++sequence) {
        ASSERT_TRUE(reassembler.receive(reassemblyPiece(sequence, 0, true, {1})).has_value());
    }
    EXPECT_EQ(reassembler.rememberedFrames(), 256u);
    // The oldest key was forgotten; the newest is still a repeat.
    EXPECT_TRUE(reassembler.receive(reassemblyPiece(1, 0, true, {1})).has_value());
    // The check above completed sequence 1 once more, which takes up a place again. Sequence 257
    // is still remembered, so the places are freed from the oldest end.
    EXPECT_FALSE(reassembler.receive(reassemblyPiece(257, 0, true, {1})).has_value());
}

// Random frames at random packet lengths, their fragments interleaved,
// repeated and reversed: each frame comes out once and intact. Then frames
// with a conflicting copy of one fragment: none of them comes out.
TEST(BleReassemblerTest, RandomDeliveriesGiveEachFrameOnceAndIntact) {
    // A fixed seed gives the same numbers on each run, so a failing round can be repeated.
    std::mt19937 random(20240611);
    ProtocolTime now{std::chrono::hours(1)};
    BleReassembler reassembler([&now] { return now; });
    // Runs on across the rounds, so a frame is not mistaken for a repeat of an earlier one. It
    // starts at 1, which leaves 0 free to mean that no frame was given a conflict.
    std::uint32_t nextSequence = 1;
    const auto randomSize = [&random] {
        // Half of them large, so that long fragment runs interleave.
        if (random() % 2 == 0) return std::uniform_int_distribution<std::size_t>(1, 600)(random);
        return std::uniform_int_distribution<std::size_t>(1, BleFraming::kMaximumFrameSize)(random);
    };
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // True for rounds 2, 5, 8 and so on, eight of the twenty-four.
        const bool withConflict = round % 3 == 2;
        // Stays between 1 and the limit of open frames. One more could raise the StateError for
        // the limit, which the loop below does not catch.
        const std::size_t frameCount = 1 + random() % BleReassembler::kMaximumAssemblies;
        std::map<std::uint32_t, Bytes> sent;
        std::vector<std::vector<Bytes>> streams;
        std::uint32_t conflicted = 0;
        for (std::size_t f = 0; f < frameCount; ++f) {
            const std::uint32_t sequence = nextSequence++;
            Bytes bytes(randomSize());
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
            sent[sequence] = bytes;
            const auto packetLength = std::uniform_int_distribution<int>(20, 512)(random);
            auto fragments = BleFraming::fragment(bytes, 7, sequence, 2, packetLength);
            std::vector<Bytes> stream;
            while (auto fragment = fragments.next()) stream.push_back(std::move(*fragment));
            // A frame of a single fragment completes at once, before an altered copy could
            // conflict with it. Such a frame takes the normal path, and the round expects no
            // conflict.
            if (withConflict && f == 0 && stream.size() > 1) {
                // A copy of a fragment with one payload byte changed, right
                // after the original: the frame can never complete.
                conflicted = sequence;
                // Leaves out the last position. The final fragment is still to come when the
                // altered copy arrives, so the frame cannot have completed before the conflict.
                const std::size_t at = random() % (stream.size() - 1);
                Bytes altered = stream[at];
                // The last byte belongs to the payload, so the header stays valid and the error is
                // about differing bytes.
                altered.back() ^= 0x01;
                stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at) + 1, altered);
            } else {
                // A third each reversed, shuffled or left in order. The conflict frame is not
                // reordered, since its expected result depends on the order.
                switch (random() % 3) {
                    case 0: std::reverse(stream.begin(), stream.end()); break;
                    case 1: std::shuffle(stream.begin(), stream.end(), random); break;
                    default: break;
                }
                // Repeats of some fragments, anywhere after their first copy.
                const std::size_t repeats = random() % 4;
                for (std::size_t r = 0; r < repeats && !stream.empty(); ++r) {
                    const std::size_t from = random() % stream.size();
                    // Gives a position from just behind the original up to the end of the stream.
                    // With five fragments and from = 3 that is 4 or 5.
                    const std::size_t to = from + random() % (stream.size() - from) + 1;
                    // Copied out first, because the insertion may move the elements of the vector
                    // the original lives in.
                    Bytes copy = stream[from];
                    stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(to), std::move(copy));
                }
            }
            streams.push_back(std::move(stream));
        }
        // Interleave the streams, each kept in its own order.
        std::vector<std::size_t> positions(streams.size(), 0);
        std::map<std::uint32_t, int> delivered;
        std::size_t left = 0;
        for (const auto& stream : streams) left += stream.size();
        int conflicts = 0;
        // left counts the fragments not yet delivered. While it is above zero some stream has one
        // left, so the search for a stream with remaining fragments ends.
        while (left > 0) {
            std::size_t pick = random() % streams.size();
            while (positions[pick] == streams[pick].size()) pick = (pick + 1) % streams.size();
            const Bytes& fragment = streams[pick][positions[pick]++];
            --left;
            try {
                if (auto completed = reassembler.receive(fragment)) {
                    // Reads the sequence from bytes 5 to 8 of the fragment header. The fragment
                    // that completes a frame belongs to it, so this tells which sent frame to
                    // compare with.
                    const std::uint32_t sequence = static_cast<std::uint32_t>(fragment[5]) << 24 |
                                                   static_cast<std::uint32_t>(fragment[6]) << 16 |
                                                   static_cast<std::uint32_t>(fragment[7]) << 8 | fragment[8];
                    ++delivered[sequence];
                    EXPECT_EQ(completed->bytes, sent[sequence]) << "sequence " << sequence;
                }
            } catch (const FormatError& error) {
                // Conflicting bytes are the one refusal allowed here. An error of a type other
                // than FormatError is not caught and fails the test.
                EXPECT_EQ(std::string(error.what()), kConflictingBleFragmentBytes);
                ++conflicts;
            }
        }
        for (const auto& [sequence, bytes] : sent) {
            // The lookup creates a count of 0 for a frame that was not delivered, so lost frames
            // are found as well as those delivered twice.
            EXPECT_EQ(delivered[sequence], sequence == conflicted ? 0 : 1) << "sequence " << sequence;
        }
        // The altered copy is refused once. The fragments after it may open the frame anew, but
        // the earlier ones do not come again, so it stays incomplete.
        EXPECT_EQ(conflicts, conflicted != 0 ? 1 : 0);
        // What a conflict left behind runs out before the next round.
        now += BleReassembler::kLifetime;
        reassembler.expire();
        // With no frame left open, the next round has the full number of places available.
        EXPECT_EQ(reassembler.openFrames(), 0u);
    }
}

}  // namespace
}  // namespace ulvox

// The signals of live Bluetooth talkie, live talkie, direct live video
// invitations and the baby monitor: their validity rules, their one
// canonical wire form and the exact refusals of every reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"

namespace ulvox {
namespace {

using test::expectError;

// Each id below is 24 base64 characters without padding, which decode to 18 bytes (24 / 4 * 3).
// The hand-built arrays carry those 18 raw bytes and the accessors give the 24 characters back, so
// an id of another length would break tests that are not about ids. kOther must also stay
// different from kSession, because a monitor output whose activity equals the session is refused.
const std::string kListener = "ListenerListenerListener";
const std::string kBurst = "BurstBurstBurstBurstBurs";
const std::string kSession = "SessionSessionSessionSes";
const std::string kOther = "OtherOtherOtherOtherOthe";

std::string fingerprintLine() {
    std::string hex;
    // Joins 32 pairs with 31 colons, 95 characters in all, the text length of a SHA-256 digest;
    // the test on i keeps a colon from standing before the first pair.
    for (int i = 0; i < 32; ++i) hex += i ? ":AB" : "AB";
    return "a=fingerprint:sha-256 " + hex;
}

// A one-way Opus audio description, as a live talkie or return voice sends
// it ("a=sendonly") or answers it ("a=recvonly").
std::string audioDescription(const std::string& direction) {
    // The direction goes in as a whole line, so a caller passes "a=sendonly" with its prefix.
    // There is one audio section, its mid 0 is the one the BUNDLE line names, and each line ends
    // in CR LF.
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n" + fingerprintLine() +
           "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" + direction +
           "\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
}

// The live talkie and the baby monitor cases both use this candidate, so it has to satisfy the
// rules of both.
const std::string kCandidate = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";

// Only the length of a packet matters to the cases below. The content is filler, so two packets of
// one size compare equal.
Bytes packet(std::size_t size) { return Bytes(size, 0x5A); }

// --- live Bluetooth talkie ---------------------------------------------------

TalkieBleSignalFields turn() {
    // Sets the two ids and leaves everything else unset, which is already a complete request or
    // release. The builders below start from it, so a further field set here would reach the
    // audio, finish and grant cases too.
    TalkieBleSignalFields fields;
    fields.listener = kListener;
    fields.burst = kBurst;
    return fields;
}

// The packets are taken by value and moved into the fields. An empty list still counts as a field
// that is set, which lets a case tell "no packets" from "packets never given".
TalkieBleSignalFields audio(std::int64_t sequence, std::vector<Bytes> packets) {
    TalkieBleSignalFields fields = turn();
    fields.sequence = sequence;
    fields.packets = std::move(packets);
    return fields;
}

// Here the sequence is the number of frames sent, 320 samples each, and the lookahead counts three
// units to one sample. The frames must cover samples plus lookahead / 3 with less than one frame
// to spare: 320 samples and a lookahead of 936 make 320 + 312 = 632, which fits the 640 samples of
// two frames, while 312 + 400 = 712 would need three.
TalkieBleSignalFields finish(std::int64_t sequence, std::int64_t samples, std::int64_t lookahead) {
    TalkieBleSignalFields fields = turn();
    fields.sequence = sequence;
    fields.samples = samples;
    fields.lookahead48k = lookahead;
    // A digest has exactly 32 bytes; the case with 31 is refused although its counts are right.
    fields.digest = Bytes(32, 7);
    return fields;
}

// Names the members "member-0", "member-1" and so on, so no key repeats and the map holds exactly
// the audience asked for. They all share one listener id, which is allowed: only the names have to
// be unique. The constructor checks the result, so a call with a bad size or speaker throws from
// here.
TalkieGroupGrant grantTo(std::size_t audience, const std::string& speaker = "speaker") {
    std::map<std::string, std::string> members;
    for (std::size_t i = 0; i < audience; ++i) members.emplace("member-" + std::to_string(i), kListener);
    return TalkieGroupGrant(speaker, members);
}

TEST(TalkieBleSignalTest, ValidityByMethod) {
    struct Case {
        const char* name;
        TalkieBleMethod method;
        // A maker instead of ready fields: each case builds its own set when it runs, under its
        // own trace, and a plain builder such as turn can stand in the table as it is.
        std::function<TalkieBleSignalFields()> fields;
        bool valid;
    };
    // The rows come in pairs around a limit. For audio, sequence plus packet count may reach 529
    // but not 530: 528 with one packet passes, 528 with two and 529 with one are refused. A packet
    // has 1 to 1276 bytes. The lookahead of 7 is refused because it is no multiple of 3; its frame
    // count would fit, as 300 samples and a little over 2 stay below 320.
    const std::vector<Case> cases = {
        {"probe", TalkieBleMethod::probe, [] { return TalkieBleSignalFields{}; }, true},
        {"probe with a listener", TalkieBleMethod::probe,
         [] {
             // A probe names nobody, so even a well-formed listener makes it invalid.
             TalkieBleSignalFields f;
             f.listener = kListener;
             return f;
         },
         false},
        {"listen", TalkieBleMethod::listen,
         [] {
             TalkieBleSignalFields f;
             f.listener = kListener;
             return f;
         },
         true},
        {"listen with a burst", TalkieBleMethod::listen, turn, false},
        {"listen with a short listener", TalkieBleMethod::listen,
         [] {
             TalkieBleSignalFields f;
             // Dropping one character leaves 23, which can no longer be the base64 form of 18
             // bytes.
             f.listener = kListener.substr(1);
             return f;
         },
         false},
        {"request", TalkieBleMethod::request, turn, true},
        {"request without a burst", TalkieBleMethod::request,
         [] {
             TalkieBleSignalFields f;
             f.listener = kListener;
             return f;
         },
         false},
        {"release", TalkieBleMethod::release, turn, true},
        {"audio at 528 with one packet", TalkieBleMethod::audio, [] { return audio(528, {packet(10)}); }, true},
        {"audio at 528 with two packets", TalkieBleMethod::audio,
         [] { return audio(528, {packet(10), packet(10)}); }, false},
        {"audio without packets", TalkieBleMethod::audio, [] { return audio(0, {}); }, false},
        {"audio with an empty packet", TalkieBleMethod::audio, [] { return audio(0, {packet(0)}); }, false},
        {"audio with a 1276-byte packet", TalkieBleMethod::audio, [] { return audio(0, {packet(1276)}); }, true},
        {"audio with a 1277-byte packet", TalkieBleMethod::audio, [] { return audio(0, {packet(1277)}); }, false},
        {"audio at 529", TalkieBleMethod::audio, [] { return audio(529, {packet(1)}); }, false},
        {"finish of one frame", TalkieBleMethod::finish, [] { return finish(1, 320, 0); }, true},
        {"finish short of its samples", TalkieBleMethod::finish, [] { return finish(1, 321, 0); }, false},
        {"finish a frame too long", TalkieBleMethod::finish, [] { return finish(2, 320, 0); }, false},
        {"finish short of its lookahead", TalkieBleMethod::finish, [] { return finish(2, 312, 400 * 3); }, false},
        {"finish covering its lookahead", TalkieBleMethod::finish, [] { return finish(2, 320, 312 * 3); }, true},
        {"finish with lookahead 7", TalkieBleMethod::finish, [] { return finish(1, 300, 7); }, false},
        {"finish with a short digest", TalkieBleMethod::finish,
         [] {
             // Starts from a finish that is valid as it stands, so the digest alone is the reason
             // for the refusal.
             auto f = finish(1, 320, 0);
             f.digest = Bytes(31, 7);
             return f;
         },
         false},
        {"grant with a group grant", TalkieBleMethod::grant,
         [] {
             auto f = turn();
             f.groupGrant = grantTo(2);
             return f;
         },
         true},
        {"request with a group grant", TalkieBleMethod::request,
         [] {
             // The same fields as in the row before, under another method: the group grant is what
             // a request may not carry.
             auto f = turn();
             f.groupGrant = grantTo(2);
             return f;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            // A valid case goes through the constructor, the writer and the reader, and has to
            // come out as the same bytes. This ties the two sides together: a shape the
            // constructor accepts but the reader refuses fails here.
            const TalkieBleSignal signal(c.method, c.fields());
            const TalkieBleSignal back = TalkieBleSignal::parse(signal.toWire());
            EXPECT_EQ(back.toWire(), signal.toWire());
            EXPECT_EQ(back.method(), c.method);
        } else {
            // All invalid cases share one message, so the text does not tell which rule refused. A
            // new row should therefore break a single rule and be valid in everything else, or it
            // shows nothing about the rule it is named after.
            expectError<FormatError>([&] { (void)TalkieBleSignal(c.method, c.fields()); },
                                     "Invalid Bluetooth talkie signal");
        }
    }
}

TEST(TalkieBleSignalTest, ReadsBackEveryField) {
    // The two packets differ in size, so a reader that swapped them would be noticed. Equal wire
    // bytes alone would not show that the accessors return the right values, hence the comparison
    // with the inputs.
    TalkieBleSignalFields fields = audio(3, {packet(5), packet(6)});
    const TalkieBleSignal back = TalkieBleSignal::parse(TalkieBleSignal(TalkieBleMethod::audio, fields).toWire());
    EXPECT_EQ(back.listener(), kListener);
    EXPECT_EQ(back.burst(), kBurst);
    EXPECT_EQ(back.sequence(), 3);
    EXPECT_EQ(back.packets(), fields.packets);
    auto granted = turn();
    granted.groupGrant = grantTo(3);
    const TalkieBleSignal grant = TalkieBleSignal::parse(TalkieBleSignal(TalkieBleMethod::grant, granted).toWire());
    // ASSERT and not EXPECT, since the next line dereferences the optional and must not run when
    // it is empty.
    ASSERT_TRUE(grant.groupGrant());
    EXPECT_EQ(*grant.groupGrant(), grantTo(3));
}

TEST(TalkieBleSignalTest, ReaderRefusesAllButTheCanonicalForm) {
    // The arrays below are built by hand and need the ids as the wire holds them, as 18 raw bytes
    // and not as text.
    const Bytes listener = base64Decode(kListener);
    const Bytes burst = base64Decode(kBurst);
    // Encodes in canonical form, so a row is refused for what its items say and not for how they
    // are written.
    const auto wire = [](Value::List items) { return CanonicalCbor::encode(Value(std::move(items))); };
    struct Case {
        const char* name;
        Bytes bytes;
        // A fault inside the group grant keeps the message of the grant's own reader, so the text
        // differs by row and shows how far reading got.
        const char* message;
    };
    // An array has nine items, beginning with version, method, listener, burst, sequence and
    // packets, and a group grant follows as a tenth. The repeated member has to be caught while
    // reading: the grant is built from a std::map, which cannot hold a name twice, so the
    // constructor would never see the repeat. The 16385 zero bytes are no array at all, yet they
    // get the message about the bound, so the length is judged before the content.
    const std::vector<Case> cases = {
        {"an empty packet array",
         wire({1, 5, listener, burst, 0, Value(Value::List{}), Value(), Value(), Value()}),
         "Invalid Bluetooth talkie signal"},
        {"a 17-byte listener", wire({1, 1, Bytes(17, 1), Value(), Value(), Value(), Value(), Value(), Value()}),
         "Invalid Bluetooth talkie signal"},
        {"eight items", wire({1, 0, Value(), Value(), Value(), Value(), Value(), Value()}),
         "Invalid Bluetooth talkie signal"},
        {"version 2", wire({2, 0, Value(), Value(), Value(), Value(), Value(), Value(), Value()}),
         "Invalid Bluetooth talkie signal"},
        {"method 10", wire({1, 10, Value(), Value(), Value(), Value(), Value(), Value(), Value()}),
         "Invalid Bluetooth talkie signal"},
        {"a text packet", wire({1, 5, listener, burst, 0, Value(Value::List{Value("x")}), Value(), Value(), Value()}),
         "Invalid Bluetooth talkie signal"},
        {"a group grant without a speaker",
         wire({1, 4, listener, burst, Value(), Value(), Value(), Value(), Value(), Value(Value::List{})}),
         "Invalid group talkie grant"},
        {"a group listener of 17 bytes",
         wire({1, 4, listener, burst, Value(), Value(), Value(), Value(), Value(),
               Value(Value::List{Value("speaker"), Value(Value::List{Value("member"), Bytes(17, 1)})})}),
         "Invalid group talkie listener"},
        {"a repeated group member",
         wire({1, 4, listener, burst, Value(), Value(), Value(), Value(), Value(),
               Value(Value::List{Value("speaker"), Value(Value::List{Value("member"), listener}),
                                 Value(Value::List{Value("member"), listener})})}),
         "Invalid group talkie listener"},
        {"a group audience holding the speaker",
         wire({1, 4, listener, burst, Value(), Value(), Value(), Value(), Value(),
               Value(Value::List{Value("speaker"), Value(Value::List{Value("speaker"), listener})})}),
         "Invalid group talkie audience"},
        {"too long", Bytes(16385, 0), "Bluetooth talkie signal exceeds its bound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { (void)TalkieBleSignal::parse(c.bytes); }, c.message);
    }
    // A needless null after item 8 makes a ten-item array no writer makes.
    const Bytes padded = wire({1, 0, Value(), Value(), Value(), Value(), Value(), Value(), Value(), Value()});
    // Only the type of the refusal is fixed here, not its text.
    EXPECT_THROW((void)TalkieBleSignal::parse(padded), FormatError);
}

// An audience of 15 passes, 0 and 16 are refused. The last two calls have an audience of one, so
// that the speaker is at fault: a name may hold no space, and 129 characters are too many.
TEST(TalkieBleSignalTest, GroupAudienceBounds) {
    EXPECT_NO_THROW((void)grantTo(15));
    expectError<FormatError>([] { (void)grantTo(16); }, "Invalid group talkie audience");
    expectError<FormatError>([] { (void)grantTo(0); }, "Invalid group talkie audience");
    expectError<FormatError>([] { (void)grantTo(1, "two words"); }, "Invalid group talkie audience");
    expectError<FormatError>([] { (void)grantTo(1, std::string(129, 'a')); }, "Invalid group talkie audience");
}

TEST(TalkieBleFloorTest, TheAuthorityIsTheSameWhicheverOrder) {
    // Each side works out the authority for itself, so swapping the arguments must not change the
    // answer. The lesser name wins, and equal names give that name.
    EXPECT_EQ(TalkieBleFloor::privateAuthority("b-device", "a-device"), "a-device");
    EXPECT_EQ(TalkieBleFloor::privateAuthority("a-device", "b-device"), "a-device");
    EXPECT_EQ(TalkieBleFloor::privateAuthority("same", "same"), "same");
    // Code-unit order: U+FF21 sorts after a supplementary character's
    // surrogates, though its UTF-8 bytes sort before them.
    const std::string fullwidth = "\xEF\xBC\xA1";
    // In UTF-16 this character starts with the surrogate 0xD83D, which is less than 0xFF21, so it
    // wins. In UTF-8 it starts with 0xF0, above the other's 0xEF, so a plain std::string
    // comparison would choose the other name.
    const std::string supplementary = "\xF0\x9F\x98\x80";
    EXPECT_EQ(TalkieBleFloor::privateAuthority(fullwidth, supplementary), supplementary);
    EXPECT_EQ(TalkieBleFloor::privateAuthority(supplementary, fullwidth), supplementary);
}

// --- live talkie -----------------------------------------------------------------

TEST(TalkieLiveSignalTest, ShapeByMethod) {
    struct Case {
        const char* name;
        // Construction is what is being tested and may throw, so a row holds a function. A ready
        // signal in the table would throw while the table is built, before any case has its trace.
        std::function<TalkieLiveSignal()> build;
        bool valid;
    };
    using L = TalkieLiveMethod;
    // The arguments after the method are listener, burst, text and mid. The direction belongs to
    // the role: an offer has to send and an answer has to receive, so the same description with
    // "a=recvonly" is wrong in the one and right in the other. A mid may have 256 characters but
    // not 257, and an end takes none, even when the text is left out.
    const std::vector<Case> cases = {
        {"probe", [] { return TalkieLiveSignal(L::probe); }, true},
        {"probe with a listener", [] { return TalkieLiveSignal(L::probe, kListener); }, false},
        {"listen", [] { return TalkieLiveSignal(L::listen, kListener); }, true},
        {"listen with a burst", [] { return TalkieLiveSignal(L::listen, kListener, kBurst); }, false},
        {"offer sending", [] { return TalkieLiveSignal(L::offer, kListener, kBurst, audioDescription("a=sendonly")); },
         true},
        {"offer receiving",
         [] { return TalkieLiveSignal(L::offer, kListener, kBurst, audioDescription("a=recvonly")); }, false},
        {"answer receiving",
         [] { return TalkieLiveSignal(L::answer, kListener, kBurst, audioDescription("a=recvonly")); }, true},
        {"candidate", [] { return TalkieLiveSignal(L::candidate, kListener, kBurst, kCandidate, "0"); }, true},
        {"candidate with a 256-character mid",
         [] { return TalkieLiveSignal(L::candidate, kListener, kBurst, kCandidate, std::string(256, 'm')); }, true},
        {"candidate with a 257-character mid",
         [] { return TalkieLiveSignal(L::candidate, kListener, kBurst, kCandidate, std::string(257, 'm')); }, false},
        {"end", [] { return TalkieLiveSignal(L::end, kListener, kBurst); }, true},
        {"end with a mid", [] { return TalkieLiveSignal(L::end, kListener, kBurst, std::nullopt, "0"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            const TalkieLiveSignal signal = c.build();
            const TalkieLiveSignal back = TalkieLiveSignal::parse(signal.toWire());
            EXPECT_EQ(back.toWire(), signal.toWire());
            EXPECT_EQ(back.description(), signal.description());
        } else {
            // The constructor is called inside the lambda, so its exception reaches the check
            // instead of ending the test.
            expectError<FormatError>([&] { (void)c.build(); }, "Invalid live talkie signal");
        }
    }
}

TEST(TalkieLiveSignalTest, ReaderRefusesAllButTheCanonicalForm) {
    const auto wire = [](Value::List items) { return CanonicalCbor::encode(Value(std::move(items))); };
    const Bytes listener = base64Decode(kListener);
    // The unchanged six-item array has to read first: version, method, listener, burst, text and
    // mid, with null for what a listen leaves out. Without this line, a mistake in the hand-made
    // layout would make the refusals below pass for the wrong reason.
    EXPECT_EQ(TalkieLiveSignal::parse(wire({1, 1, listener, Value(), Value(), Value()})).listener(), kListener);
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"an extra item", wire({1, 1, listener, Value(), Value(), Value(), Value()})},
        {"a 17-byte listener", wire({1, 1, Bytes(17, 1), Value(), Value(), Value()})},
        {"method 7", wire({1, 7, Value(), Value(), Value(), Value()})},
        {"a map", CanonicalCbor::encode(Value(ValueMap{{Value("a"), Value(1)}}))},
        {"a non-minimal method", Bytes{0x86, 0x01, 0x18, 0x01, 0x52}},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.first);
        // Names the bytes for the lambda. A loop with structured bindings could not be captured
        // like this before C++20.
        const Bytes& bytes = row.second;
        expectError<FormatError>([&] { (void)TalkieLiveSignal::parse(bytes); }, "Invalid live talkie signal");
    }
    // Zero bytes are no signal either, but the message is the one about size, so the length check
    // comes before any decoding.
    expectError<FormatError>([] { (void)TalkieLiveSignal::parse(Bytes(6145, 0)); }, "Live talkie signal too large");
}

// --- direct live video invitation ------------------------------------------------

TEST(LiveVideoInvitationTest, RoundTripsInTwentyTwoBytes) {
    // Both values of the flag take the same space, since a CBOR boolean is a single byte either
    // way.
    for (const bool withdrawn : {false, true}) {
        const LiveVideoInvitation invitation(kSession, withdrawn);
        const Bytes wire = invitation.toWire();
        // The size is fixed: 1 byte for the array head, 1 for the version, 1 for the byte string
        // head, 18 for the session and 1 for the boolean make 22.
        EXPECT_EQ(wire.size(), LiveVideoInvitation::kWireBytes);
        EXPECT_EQ(LiveVideoInvitation::parse(wire), invitation);
    }
    expectError<FormatError>([] { (void)LiveVideoInvitation("short"); }, "Invalid direct invitation");
}

TEST(LiveVideoInvitationTest, ReaderRefusals) {
    const Bytes session = base64Decode(kSession);
    const auto wire = [](Value::List items) { return CanonicalCbor::encode(Value(std::move(items))); };
    Bytes longer = LiveVideoInvitation(kSession).toWire();
    // One byte after a complete invitation gives 23. The refusal speaks of the size, so it comes
    // from the length check and not from the decoder.
    longer.push_back(0);
    expectError<FormatError>([&] { (void)LiveVideoInvitation::parse(longer); }, "Invalid direct invitation size");
    // An integer 0 and the boolean false both take one byte, so this row has the right length and
    // only the type gives it away. The reader may not treat 0 as false.
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"0 instead of a boolean", wire({1, session, 0})},
        {"version 2", wire({2, session, false})},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.first);
        const Bytes& bytes = row.second;
        // Makes sure a row passes the length check and is refused for its content; a row of
        // another size would test the wrong rule.
        ASSERT_EQ(bytes.size(), LiveVideoInvitation::kWireBytes);
        expectError<FormatError>([&] { (void)LiveVideoInvitation::parse(bytes); }, "Invalid direct invitation");
    }
}

// --- baby monitor ---------------------------------------------------------------

BabyMonitorSignal monitor(BabyMonitorMethod method, BabyMonitorSignalFields fields = {}, std::int64_t sequence = 0) {
    // The session is fixed to kSession for every signal built here, which is what lets a case
    // break the rule that an activity differs from the session.
    return BabyMonitorSignal(method, sequence, kSession, std::move(fields));
}

TEST(BabyMonitorSignalTest, ConstructionRules) {
    using B = BabyMonitorMethod;
    struct Case {
        const char* name;
        B method;
        std::function<BabyMonitorSignalFields()> fields;
        const char* refusal;  // none: valid
        // Last in the struct and with a default, so that rows which do not care about the sequence
        // can leave it out.
        std::int64_t sequence = 0;
    };
    const auto with = [](std::function<void(BabyMonitorSignalFields&)> set) {
        // The setter is copied into the returned function. It is a parameter of the outer lambda
        // and is gone once that returns, so a reference would dangle by the time a case runs.
        return [set] {
            // Starts from empty fields on each call, so a row holds exactly what its setter names.
            BabyMonitorSignalFields f;
            set(f);
            return f;
        };
    };
    const auto none = [] { return BabyMonitorSignalFields{}; };
    // Optional fields belong to methods, and most refusals say which one was wrong. The sequence
    // ends at 32 bits, so 4294967296 (2^32) is one too many, while the last sound request carries
    // 4294967295 as its state and passes. A heartbeat's state runs from -1 to 100: -2 and 101 are
    // refused.
    const std::vector<Case> cases = {
        {"join", B::join, none, nullptr},
        {"join with two ids", B::join, with([](auto& f) { f.recording = kOther; }), "Invalid recording purpose"},
        {"sequence beyond 32 bits", B::join, none, "Invalid monitor sequence", 4294967296},
        {"heartbeat at -1", B::heartbeat,
         with([](auto& f) {
             f.challenge = kOther;
             f.reply = false;
             // A state may be an integer or a boolean. The explicit type fixes which of the two a
             // row sets, and some rows depend on just that.
             f.state = std::int64_t{-1};
         }),
         nullptr},
        {"heartbeat at 101", B::heartbeat,
         with([](auto& f) {
             f.challenge = kOther;
             f.reply = false;
             f.state = std::int64_t{101};
         }),
         "Invalid monitor battery"},
        {"heartbeat at -2", B::heartbeat,
         with([](auto& f) {
             f.challenge = kOther;
             f.reply = true;
             f.state = std::int64_t{-2};
         }),
         "Invalid monitor battery"},
        {"heartbeat without a challenge", B::heartbeat, with([](auto& f) { f.state = std::int64_t{5}; }),
         "Invalid monitor challenge"},
        {"candidate on the video line", B::candidate,
         with([](auto& f) {
             f.text = kCandidate;
             f.mediaLine = 1;
         }),
         nullptr},
        {"return voice candidate on the video line", B::returnVoiceCandidate,
         with([](auto& f) {
             f.activity = kOther;
             f.text = kCandidate;
             f.mediaLine = 1;
         }),
         "Unexpected monitor media binding"},
        {"output with the session as activity", B::returnVoiceStop, with([](auto& f) { f.activity = kSession; }),
         "Invalid monitor output purpose"},
        {"output without an activity", B::soundStop, none, "Invalid monitor output purpose"},
        {"return voice offer", B::returnVoiceOffer,
         with([](auto& f) {
             f.activity = kOther;
             f.text = audioDescription("a=sendonly");
         }),
         nullptr},
        {"return voice offer receiving", B::returnVoiceOffer,
         with([](auto& f) {
             f.activity = kOther;
             f.text = audioDescription("a=recvonly");
         }),
         "Invalid return voice description"},
        {"video with an integer", B::video,
         with([](auto& f) {
             f.challenge = kOther;
             f.reply = false;
             // An integer 1 is not taken for true: a video control wants a real boolean.
             f.state = std::int64_t{1};
         }),
         "Invalid video control"},
        {"ready of 2", B::ready, with([](auto& f) { f.state = std::int64_t{2}; }), "Invalid monitor delivery"},
        {"stop with a state", B::stop, with([](auto& f) { f.state = true; }), "Unexpected monitor state"},
        {"join with text", B::join, with([](auto& f) { f.text = "x"; }), "Unexpected monitor text"},
        {"noise with a mid", B::noise, with([](auto& f) { f.mid = "0"; }), "Unexpected monitor media ID"},
        {"record request with video", B::recordRequest,
         with([](auto& f) {
             f.recording = kOther;
             f.mediaVideo = true;
         }),
         nullptr},
        {"noise with video", B::noise, with([](auto& f) { f.mediaVideo = true; }), "Unexpected monitor media binding"},
        {"sound request of the last code", B::soundRequest,
         with([](auto& f) {
             f.activity = kOther;
             f.state = std::int64_t{4294967295};
         }),
         nullptr},
        {"an oversized candidate", B::candidate,
         with([](auto& f) {
             f.text = kCandidate;
             // This row is valid, whatever its label suggests: a mid of 256 characters still
             // passes, as it does for the live talkie.
             f.mid = std::string(256, 'm');
         }),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refusal == nullptr) {
            const BabyMonitorSignal signal = monitor(c.method, c.fields(), c.sequence);
            const auto back = BabyMonitorSignal::parse(Value(signal.toJson()));
            // The reader returns an empty optional for a message that is not a monitor signal, so
            // this stops the case before the result is dereferenced.
            ASSERT_TRUE(back);
            // Both maps are compared in their encoded form, which covers every key and value at
            // once, including fields this loop does not name.
            EXPECT_EQ(BinaryCodec::encodeMap(back->toJson()), BinaryCodec::encodeMap(signal.toJson()));
        } else {
            expectError<FormatError>([&] { (void)monitor(c.method, c.fields(), c.sequence); }, c.refusal);
        }
    }
}

TEST(BabyMonitorSignalTest, WritesTheKeysInOrder) {
    BabyMonitorSignalFields fields;
    fields.text = kCandidate;
    fields.mid = "0";
    // With these three set, the map below shows where each goes: the text and the media line keep
    // their names, but the mid is written under "note".
    fields.mediaLine = 1;
    const ValueMap map = monitor(BabyMonitorMethod::candidate, fields, 7).toJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : map) keys.push_back(*key.text());
    // Compares the whole list, so an added key fails as surely as a missing or moved one. Fields
    // that are not set leave no key behind.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "version", "packedIds", "method", "sequence", "text", "note",
                                              "mediaLine"}));
}

TEST(BabyMonitorSignalTest, ReaderOutcomes) {
    const ValueMap join = monitor(BabyMonitorMethod::join).toJson();
    // Copies the valid join and sets one key, so each case differs from a readable signal in one
    // place and no change carries over to the next.
    const auto changed = [&join](const char* key, Value value) {
        ValueMap map = join;
        map.set(Value(key), std::move(value));
        return Value(map);
    };
    // A value that is no map, another kind, a version 2 or the method number 22 gives an empty
    // result and no exception. The cases after these throw: there the message is a monitor signal
    // but malformed.
    EXPECT_FALSE(BabyMonitorSignal::parse(Value("text")));
    EXPECT_FALSE(BabyMonitorSignal::parse(changed("kind", Value("talkieFloor"))));
    EXPECT_FALSE(BabyMonitorSignal::parse(changed("version", Value(2))));
    EXPECT_FALSE(BabyMonitorSignal::parse(changed("method", Value(22))));
    // A method number of 22 is merely unknown, a negative one is an error.
    expectError<FormatError>([&] { (void)BabyMonitorSignal::parse(changed("method", Value(-1))); },
                             "Invalid monitor method");
    expectError<FormatError>([&] { (void)BabyMonitorSignal::parse(changed("sequence", Value("1"))); },
                             "Invalid monitor signal");
    expectError<FormatError>([&] { (void)BabyMonitorSignal::parse(changed("ack", Value(1))); },
                             "Invalid monitor signal");
    expectError<FormatError>([&] { (void)BabyMonitorSignal::parse(changed("state", Value("on"))); },
                             "Unexpected monitor state");
    // The second id of a join is read as a recording, which a join refuses.
    const std::vector<std::string> two{kSession, kOther};
    expectError<FormatError>(
        [&] { (void)BabyMonitorSignal::parse(changed("packedIds", Value(InventoryIds::pack(two)))); },
        "Invalid recording purpose");
}

TEST(BabyMonitorSignalTest, OutputPurposes) {
    for (int index = 0; index < kBabyMonitorMethods; ++index) {
        const auto method = static_cast<BabyMonitorMethod>(index);
        // The first 13 methods give 0, the six from 13 to 18 give 64 and those after them 128. The
        // order of the enumerators is thus part of the test: a method inserted before one of these
        // limits moves its neighbours into another range.
        const int expected = index < 13 ? 0 : (index < 19 ? 64 : 128);
        EXPECT_EQ(babyMonitorOutputPurpose(method), expected) << index;
    }
}

}  // namespace
}  // namespace ulvox

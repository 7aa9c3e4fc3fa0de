// Group wire forms checked against group_wire_independent_check.py: Python's
// json.dumps (compact, ensure_ascii off) writes the same vote contexts and
// bodies over a table of texts with controls, line separators, quotes and
// emoji, and cbor2 reads announcements, arrival intents, admission
// challenges and group media parcels as the arrays and maps they are meant
// to be.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/gathering_announcement.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox::group_wire_check_cases {
namespace {

// Debian's own interpreter, where python3-cbor2 is installed.
constexpr const char* kPython = "/usr/bin/python3";

// Texts travel to the script and back as hexadecimal, so controls, quotes and separators arrive
// byte for byte and the comparison does not lean on the JSON escaping that is being tested.
std::string hexText(std::string_view text) { return hexEncode(asBytes(text)); }

// A decoded CBOR value as the script writes it: byte strings as
// {"bytes": hex}, everything else as JSON.
Value plain(const Value& value) {
    // JSON has no byte strings, hence the tagged map. Lists are converted item by item, but a map
    // is returned as it is, so byte strings inside one would stay unconverted.
    if (const auto* bytes = value.bytes()) return Value(ValueMap{{"bytes", hexEncode(*bytes)}});
    if (const auto* list = value.list()) {
        ValueList out;
        for (const auto& item : *list) out.push_back(plain(item));
        return Value(std::move(out));
    }
    return value;
}

struct VoteCase {
    std::vector<std::string> options;
    bool multiple;
    std::string question;
    std::string post;
    std::int64_t choices;
};

TEST(GroupWireIndependentCheck, PythonWritesAndReadsTheSameForms) {
    // A missing interpreter and a failing import both give a non-zero status, and the test is then
    // skipped instead of failing on machines without the package.
    if (std::system((std::string(kPython) + " -c 'import cbor2' > /dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "Debian's python3 with python3-cbor2 is not installed (scripts/install-deps.sh)";
    }
    // Fixed seeds give the same keys on each run. All four differ, so a signing key in the place
    // of a recipient key, or one person's in the place of the other's, shows up in the comparison.
    const MeshIdentity alice = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x71), Bytes(32, 0x72));
    const MeshIdentity bob = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x81), Bytes(32, 0x82));
    const std::string group = "GroupGroupGroupGroupGrou";
    const std::string member = std::string(42, 'm') + "-=";
    // With ensure_ascii off, Python escapes quotes, backslashes and controls below 0x20, and
    // leaves U+2028, U+2029, 0x7f, slashes and emoji as they are. A writer that escapes more than
    // that would fail on these rows.
    const std::vector<VoteCase> cases = {
        {{"Tea", "Coffee"}, false, "Plain?", "post-1", 1},
        {{"a\"b", "back\\slash"}, true, "Quotes \" and \\ back", "p\"2", 3},
        {{"tab\there", "bell\x07"}, false, "controls \x01\x08\x0c\x1f\x7f end", "p\n3", 2},
        {{"line\u2028sep", "para\u2029sep"}, true, "U+2028 \u2028 and U+2029 \u2029", "p4", 0},
        {{"\U0001F1E9\U0001F1EA", "\U0001F44B\U0001F3FD"}, false, "emoji \U0001F600 and \u00e9\u0301", "\U0001F4EE", 2},
        {{"<script>", "&amp;"}, true, "</script> & \u00a0 nbsp", "p/6", 1},
        {{"cr", "lf"}, false, "line\nfeed\rreturn", "p7", 0},
    };
    ValueList votes;
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& entry : cases) {
        const auto poll = GroupPoll::fromOptions(entry.options, entry.multiple);
        ASSERT_TRUE(poll) << entry.question;
        const std::string context = poll->voteContext(group, 5, entry.post, entry.question);
        // Epoch 5 and revision 9 are written here and once more in the map for the script, so a
        // change to one needs the other. Votes and expected pairs are filled in the same order,
        // and the index joins them at the end.
        expected.emplace_back(context, GroupPollVote::body(context, member, 9, entry.choices));
        ValueList options;
        for (const auto& option : entry.options) options.emplace_back(hexText(option));
        votes.emplace_back(ValueMap{{"options", Value(std::move(options))},
                                    {"multiple", entry.multiple},
                                    {"question", hexText(entry.question)},
                                    {"group", hexText(group)},
                                    {"epoch", std::int64_t{5}},
                                    {"post", hexText(entry.post)},
                                    {"member", hexText(member)},
                                    {"revision", std::int64_t{9}},
                                    {"choices", entry.choices}});
    }
    const auto announcement = GatheringAnnouncement::sign("alice", group, alice, GatheringAnnouncement::kOneDay,
                                                          "TokenTokenTokenTokenTok1", std::nullopt, "Gate \U0001F6AA");
    const auto key = [](const MeshIdentity& who, const char* name) { return who.publicKeys().get(name).asText(); };
    // The signer's keys stand last in the fields and bob's come first. Ten fields go in and eleven
    // content entries are expected below: the display name, eighth here, is found at index 8, so
    // one entry stands before the group.
    const auto intent = GatheringArrivalIntent::sign(
        GatheringArrivalFields{group, false, "bob", key(bob, "signing"), key(bob, "recipient"),
                               base64Encode(Bytes(32, 3)), "alice", "Alice \u00e9", key(alice, "signing"),
                               key(alice, "recipient")},
        alice);
    const auto challenge = GatheringAdmissionChallenge::create(intent, "ChallengeChallengeChall1", 2);

    GroupMediaHeader::Fields media;
    media.groupId = group;
    media.epoch = 4;
    media.sender = "alice";
    media.recipient = "bob";
    media.postId = "post \u00e9";
    media.kind = "ack";
    // Sixty-four hexadecimal digits here become 32 bytes on the wire: "cc" repeated is expected as
    // 0xcc under key 7.
    media.acknowledged = std::string(64, 'c');
    ValueMap body = GroupMediaHeader(media).toMap();
    // The header map ends at key 7. Keys 8 and 9 are added by hand with distinct fill bytes and
    // lengths, so swapping them would be noticed.
    body.set(Value(std::int64_t{8}), Value(Bytes(32, 8)));
    body.set(Value(std::int64_t{9}), Value(Bytes(30, 9)));
    // The body is encoded on its own first and then placed in the outer list as a byte string, so
    // a reader has to decode twice. The 64 bytes beside it are filler.
    const Bytes parcel = CanonicalCbor::encode(Value(ValueList{Value(CanonicalCbor::encode(Value(body))), Value(Bytes(64, 6))}));
    // Parsing the hand-built parcel here shows that this side takes its shape before the script is
    // asked about it.
    ASSERT_NO_THROW(GroupMediaParcel::parse(parcel));

    const test::TemporaryFolder folder;
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the script opens it. The votes are moved out here and must not be used afterwards.
    std::ofstream(folder.file("run.json")) << toJsonText(Value(ValueMap{{"votes", Value(std::move(votes))},
                                                                        {"announcement", hexEncode(announcement.encoded())},
                                                                        {"intent", hexEncode(intent.encoded())},
                                                                        {"challenge", hexEncode(challenge.encoded())},
                                                                        {"parcel", hexEncode(parcel)}}));
    // The script is found relative to the vectors folder, two levels up, so moving either one
    // breaks this path.
    const auto script =
        std::filesystem::path(ULVOX_VECTORS_DIR) / "../../ulvox_protocol/tests/group_wire_independent_check.py";
    // std::system hands back a status and no output, so the script's answer is redirected to a
    // file. Each path is quoted because the command goes through a shell.
    const std::string command = std::string(kPython) + " " + test::shellQuoted(script.string()) + " " +
                                test::shellQuoted(folder.file("run.json")) + " > " +
                                test::shellQuoted(folder.file("out.json"));
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(folder.file("out.json"));
    const Value out = parseJson(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));

    // The sizes must agree before the loop indexes the script's list by the expected count.
    ASSERT_EQ(out["votes"].asList().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The comparison is on hexadecimal; the readable text is printed only on failure.
        EXPECT_EQ(out["votes"].asList()[i]["context"], Value(hexText(expected[i].first))) << expected[i].first;
        EXPECT_EQ(out["votes"].asList()[i]["body"], Value(hexText(expected[i].second))) << expected[i].second;
    }
    // Comparing the whole list fixes the order of the fields as well. The absent option is written
    // as null, not left out, and one day is 24 * 60 * 60 * 1000 = 86,400,000.
    EXPECT_EQ(out["announcement"]["content"],
              Value(ValueList{Value(std::int64_t{1}), Value(group), Value("alice"), Value(announcement.reference()),
                              Value(), Value(std::int64_t{86'400'000}), Value("Gate \U0001F6AA")}));
    EXPECT_EQ(out["announcement"]["signature"], Value(announcement.signature()));
    // This line sets the C++ decoder against cbor2. The two after it use literal values, so they
    // would also catch a mistake that both the C++ encoder and decoder share.
    EXPECT_EQ(out["intent"]["content"], plain(CanonicalCbor::decode(intent.content())));
    EXPECT_EQ(out["intent"]["content"].asList().size(), 11U);
    EXPECT_EQ(out["intent"]["content"].asList()[8], Value("Alice \u00e9"));
    EXPECT_EQ(out["intent"]["signature"], Value(intent.signature()));
    EXPECT_EQ(out["challenge"], Value(ValueList{Value(std::int64_t{1}), Value(group), Value(intent.reference()),
                                                Value("ChallengeChallengeChall1"), Value(std::int64_t{2})}));
    // The parcel's keys are integers, which JSON objects cannot have, so the map is compared as a
    // list of number and value pairs from key 0 to key 9.
    const auto pair = [](std::int64_t number, Value value) { return Value(ValueList{Value(number), std::move(value)}); };
    EXPECT_EQ(out["parcel"],
              Value(ValueList{pair(0, Value(std::int64_t{1})), pair(1, Value(group)), pair(2, Value(std::int64_t{4})),
                              pair(3, Value("alice")), pair(4, Value("bob")), pair(5, Value("post \u00e9")),
                              pair(6, Value("ack")), pair(7, plain(Value(Bytes(32, 0xcc)))),
                              pair(8, plain(Value(Bytes(32, 8)))), pair(9, plain(Value(Bytes(30, 9))))}));
}

}  // namespace
}  // namespace ulvox::group_wire_check_cases

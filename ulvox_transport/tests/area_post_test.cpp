// Area post bodies and voice descriptors as the one reader sees them: every
// field checked again, the optional parts that read as absent when malformed,
// and the refusals with their exact messages.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_descriptor.h"
#include "ulvox_transport/tests/area_post_test_support.h"

namespace ulvox {
namespace {

// Built once, on the first call; the static keeps the returned reference valid for the rest of the
// run.
const MeshIdentity& areaPostTestAuthor() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 7), Bytes(32, 8));
    return identity;
}

// Starts from a plain post that parses and lays the extra keys over it: an existing key is
// replaced, a new one added. A refused case thus fails through its extra keys.
ValueMap areaPostTestBody(ValueMap extra = {}) {
    ValueMap body = test::areaPublicPostBody(areaPostTestAuthor(), "post-1", {{"text", "water at the square"}});
    for (const auto& [key, value] : extra) body.set(key, value);
    return body;
}

// The extras go in after the alert defaults, so a case can override these too: a reach of 3
// replaces the valid 7 and gives a refused alert.
ValueMap areaPostTestAlert(ValueMap extra = {}) {
    ValueMap alert{{"alert", true}, {"reach", 7}};
    for (const auto& [key, value] : extra) alert.set(key, value);
    return areaPostTestBody(std::move(alert));
}

// The descriptor is made from a clip of this size, so where a case sees no voice, a malformed
// descriptor is not the reason.
Value areaPostTestVoice(std::int64_t size) {
    return AreaVoiceDescriptor::fromClip(Bytes(static_cast<std::size_t>(size), 0x5a)).toJson();
}

// Fixed times keep the cases independent of the clock: the default ProtocolTime and one hour after
// it.
AreaPost areaPostTestParse(const ValueMap& body) {
    const ProtocolTime at{};
    return AreaPost::parse(body, at, at + std::chrono::hours(1));
}

TEST(AreaPostTest, RefusesBodiesWithTheFirstFailingRule) {
    struct Case {
        const char* name;
        std::function<ValueMap()> body;
        const char* message;
    };
    // The limits are passed by the smallest step: 2049 bytes against 2048, one millisecond over
    // three hours (10,800,000) for a post and over six hours (21,600,000) for an alert. A latitude
    // of 90.0000001 is 900,000,001 in units of 1e-7 degree, one above the highest.
    const Case cases[] = {
        {"text of 2049 bytes", [] { return areaPostTestBody({{"text", test::repeat("a", 2049)}}); },
         AreaPost::kInvalidPost},
        {"text of blanks only", [] { return areaPostTestBody({{"text", " \t\n "}}); }, AreaPost::kInvalidPost},
        {"alert not a boolean", [] { return areaPostTestBody({{"alert", "false"}}); }, AreaPost::kInvalidPost},
        {"sos without alert", [] { return areaPostTestBody({{"sos", true}}); }, AreaPost::kInvalidPost},
        {"alert of reach 3", [] { return areaPostTestAlert({{"reach", 3}}); }, AreaPost::kInvalidPost},
        {"reach 2", [] { return areaPostTestBody({{"reach", 2}}); }, AreaPost::kInvalidPost},
        {"post living 10800001 ms", [] { return areaPostTestBody({{"lifetimeMs", 10800001}}); },
         AreaPost::kInvalidPost},
        {"alert living 21600001 ms", [] { return areaPostTestAlert({{"lifetimeMs", 21600001}}); },
         AreaPost::kInvalidPost},
        {"profile with a fourth key",
         [] {
             // This is a copy of the stored profile; without the set below, the body would stay
             // valid.
             auto body = areaPostTestBody();
             auto profile = *body.get("profile").map();
             profile.set("age", 30);
             body.set("profile", profile);
             return body;
         },
         AreaPost::kMinimalAuthor},
        {"identity with a third key",
         [] {
             auto body = areaPostTestBody();
             auto profile = *body.get("profile").map();
             auto keys = *profile.get("identity").map();
             keys.set("extra", "x");
             profile.set("identity", keys);
             body.set("profile", profile);
             return body;
         },
         AreaPost::kMinimalAuthor},
        {"aid on an alert, whatever the aid holds", [] { return areaPostTestAlert({{"aid", "nonsense"}}); },
         AreaPost::kAidNeedsOriginal},
        {"aid with an update",
         [] {
             return areaPostTestBody({{"aid", MutualAid{}.toJson()},
                                      {"update", AuthorUpdate{"post-0", AuthorUpdateStatus::info}.toJson()}});
         },
         AreaPost::kAidNeedsOriginal},
        {"location on a plain post",
         [] { return areaPostTestBody({{"location", ValueMap{{"latitude", 1.0}, {"longitude", 2.0}}}}); },
         AreaPost::kLocationNeedsAlert},
        {"location without numbers",
         [] { return areaPostTestAlert({{"location", ValueMap{{"latitude", "1"}, {"longitude", 2.0}}}}); },
         AreaPost::kLocationNeedsAlert},
        {"latitude 90.0000001",
         [] { return areaPostTestAlert({{"location", ValueMap{{"latitude", 90.0000001}, {"longitude", 0}}}}); },
         AreaPost::kInvalidLocation},
        {"longitude -180.5",
         [] { return areaPostTestAlert({{"location", ValueMap{{"latitude", 0}, {"longitude", -180.5}}}}); },
         AreaPost::kInvalidLocation},
        {"author id empty",
         [] {
             // An empty id is reported with a peer profile message rather than with
             // kMinimalAuthor, which answers the extra keys above.
             auto body = areaPostTestBody();
             auto profile = *body.get("profile").map();
             profile.set("id", "");
             body.set("profile", profile);
             return body;
         },
         "Invalid peer profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is compared as well as the type: many rules share FormatError, so the type
        // alone would not show which one refused.
        test::expectError<FormatError>([&] { areaPostTestParse(c.body()); }, c.message);
    }
    // A lifetime or id of the wrong type gives TypeError, so a caller that handles refusals has to
    // expect both types. An alert flag given as text, in contrast, is a FormatError.
    test::expectError<TypeError>([] { areaPostTestParse(areaPostTestBody({{"lifetimeMs", "3600000"}})); },
                                 "Public post lifetime is not an integer");
    test::expectError<TypeError>([] { areaPostTestParse(areaPostTestBody({{"id", 5}})); },
                                 "Public post id is not a text");
}

TEST(AreaPostTest, AcceptsBodiesAtTheEdgesAndReadsTheirParts) {
    struct Case {
        const char* name;
        ValueMap body;
        std::function<void(const AreaPost&)> check;
    };
    // 1024 two-byte characters make 2048 bytes. The first case drops one character and adds a
    // blank at either end, 2046 + 2, so the limit counts bytes and the blanks stay in the text.
    const std::string exact = test::repeat("\xC3\xA9", 1024);
    // A malformed voice, update or voiceFastReach reads as absent or 0 and the post is kept, and
    // so it is when a voice or express stands where it does not belong. A misplaced aid or
    // location, in contrast, refuses the whole body in the test above.
    const Case cases[] = {
        {"text of exactly 2048 bytes, kept as sent", areaPostTestBody({{"text", " " + exact.substr(2) + " "}}),
         [](const AreaPost& post) { EXPECT_EQ(post.text.size(), 2048u); EXPECT_EQ(post.text.front(), ' '); }},
        {"sos false gives no sos", areaPostTestAlert({{"sos", false}}),
         [](const AreaPost& post) { EXPECT_FALSE(post.sos); EXPECT_EQ(post.reach, AreaReach::zone); }},
        {"sos on an alert", areaPostTestAlert({{"sos", true}}), [](const AreaPost& post) { EXPECT_TRUE(post.sos); }},
        {"lifetime limits and below", areaPostTestBody({{"lifetimeMs", 10800000}}),
         [](const AreaPost& post) { EXPECT_EQ(post.reach, AreaReach::surroundings); }},
        {"alert at six hours", areaPostTestAlert({{"lifetimeMs", 21600000}}),
         [](const AreaPost& post) { EXPECT_TRUE(post.alert); }},
        {"zero and negative lifetimes pass", areaPostTestBody({{"lifetimeMs", -5}}),
         [](const AreaPost& post) { EXPECT_EQ(post.id, "post-1"); }},
        {"location at the bounds",
         areaPostTestAlert({{"location", ValueMap{{"latitude", 90}, {"longitude", -180}}}}),
         [](const AreaPost& post) {
             ASSERT_TRUE(post.location);
             // Degrees times 10,000,000: 90 becomes 900,000,000 and -180 becomes -1,800,000,000.
             EXPECT_EQ(post.location->latitudeE7(), 900'000'000);
             EXPECT_EQ(post.location->longitudeE7(), -1'800'000'000);
             ASSERT_TRUE(post.degrees);
             EXPECT_EQ(post.degrees->first, 90.0);
         }},
        {"matching integer form keeps accuracy and age",
         areaPostTestAlert({{"location", ValueMap{{"latitude", 48.8584}, {"longitude", 2.2945},
                                                  {"latitudeE7", 488584000}, {"longitudeE7", 22945000},
                                                  {"accuracyMeters", 12}, {"fixAgeSeconds", 3}}}}),
         [](const AreaPost& post) {
             // 48.8584 times 10,000,000 is 488,584,000, equal to the latitudeE7 sent, so accuracy
             // and age are taken over.
             ASSERT_TRUE(post.location);
             EXPECT_EQ(post.location->accuracyMeters(), 12);
             EXPECT_EQ(post.location->fixAgeSeconds(), 3);
         }},
        {"integer form one unit off: the degrees decide",
         areaPostTestAlert({{"location", ValueMap{{"latitude", 48.8584}, {"longitude", 2.2945},
                                                  {"latitudeE7", 488584001}, {"longitudeE7", 22945000},
                                                  {"accuracyMeters", 12}}}}),
         [](const AreaPost& post) {
             // 488,584,001 disagrees by one unit. The location is still there, computed from the
             // degrees, but the accuracy sent with it is dropped.
             ASSERT_TRUE(post.location);
             EXPECT_EQ(post.location->latitudeE7(), 488584000);
             EXPECT_FALSE(post.location->accuracyMeters());
         }},
        {"no location", areaPostTestBody(),
         [](const AreaPost& post) { EXPECT_FALSE(post.location); EXPECT_FALSE(post.degrees); }},
        {"express on an alert is ignored", areaPostTestAlert({{"express", 3}}),
         [](const AreaPost& post) { EXPECT_FALSE(post.express); }},
        {"express on a post", areaPostTestBody({{"express", 3}}),
         [](const AreaPost& post) { EXPECT_EQ(post.express, 3); }},
        {"voice fast reach 9 or as text gives 0", areaPostTestBody({{"voiceFastReach", 9}}),
         [](const AreaPost& post) { EXPECT_EQ(post.voiceFastReach, 0); }},
        {"voice fast reach as text", areaPostTestBody({{"voiceFastReach", "7"}}),
         [](const AreaPost& post) { EXPECT_EQ(post.voiceFastReach, 0); }},
        {"voice fast reach 7", areaPostTestBody({{"voiceFastReach", 7}}),
         [](const AreaPost& post) { EXPECT_EQ(post.voiceFastReach, 7); }},
        {"voice on a reach-1 post, largest clip",
         areaPostTestBody({{"reach", 1}, {"areaVoice", areaPostTestVoice(262144)}}),
         [](const AreaPost& post) {
             ASSERT_TRUE(post.voice);
             // 262,144 bytes in blocks of 6144 are 42 full blocks and one of 4096, so 43.
             EXPECT_EQ(post.voice->blockCount(), 43);
         }},
        {"voice of reach 3 is ignored", areaPostTestBody({{"areaVoice", areaPostTestVoice(100)}}),
         [](const AreaPost& post) { EXPECT_FALSE(post.voice); }},
        {"voice on an alert is ignored", areaPostTestAlert({{"areaVoice", areaPostTestVoice(100)}}),
         [](const AreaPost& post) { EXPECT_FALSE(post.voice); }},
        {"voice with an update is ignored",
         areaPostTestBody({{"reach", 1},
                           {"areaVoice", areaPostTestVoice(100)},
                           {"update", AuthorUpdate{"post-0", AuthorUpdateStatus::info}.toJson()}}),
         [](const AreaPost& post) { EXPECT_FALSE(post.voice); EXPECT_TRUE(post.update); }},
        {"malformed voice reads as none",
         areaPostTestBody({{"reach", 1}, {"areaVoice", ValueMap{{"version", 1}, {"fileSize", 262145}}}}),
         [](const AreaPost& post) { EXPECT_FALSE(post.voice); }},
        {"aid on a plain post", areaPostTestBody({{"aid", MutualAid{AidType::offer, AidCategory::water}.toJson()}}),
         [](const AreaPost& post) { ASSERT_TRUE(post.aid); EXPECT_EQ(post.aid->type, AidType::offer); }},
        {"an update", areaPostTestBody({{"update", AuthorUpdate{"post-0", AuthorUpdateStatus::resolved}.toJson()}}),
         [](const AreaPost& post) { ASSERT_TRUE(post.update); EXPECT_EQ(post.update->reference, "post-0"); }},
        {"a malformed update reads as an original", areaPostTestBody({{"update", ValueMap{{"ref", ""}}}}),
         [](const AreaPost& post) { EXPECT_FALSE(post.isUpdate()); }},
        {"null keys count as absent", areaPostTestAlert({{"aid", nullptr}, {"location", nullptr}}),
         [](const AreaPost& post) { EXPECT_FALSE(post.aid); EXPECT_FALSE(post.location); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto post = areaPostTestParse(c.body);
        // update is what the post itself carries, updates() what withUpdates attached; a freshly
        // parsed post has none of the latter, even where it is itself an update.
        EXPECT_TRUE(post.updates().empty());
        c.check(post);
    }
}

TEST(AreaPostTest, EndedOnlyAfterAClosingUpdate) {
    const auto original = areaPostTestParse(areaPostTestBody());
    // Makes a whole post, not just a status: its update refers to post-1, the id of the original
    // above.
    auto updateOf = [](AuthorUpdateStatus status) {
        return areaPostTestParse(areaPostTestBody({{"id", "u"}, {"update", AuthorUpdate{"post-1", status}.toJson()}}));
    };
    EXPECT_FALSE(original.ended());
    const auto informed = original.withUpdates({updateOf(AuthorUpdateStatus::info), updateOf(AuthorUpdateStatus::info)});
    EXPECT_FALSE(informed.ended());
    // withUpdates leaves its object alone and returns a new post, so callers must keep the result.
    EXPECT_TRUE(original.updates().empty());
    // info does not close a post; falseAlarm and resolved do.
    EXPECT_TRUE(informed.withUpdates({updateOf(AuthorUpdateStatus::info), updateOf(AuthorUpdateStatus::falseAlarm)})
                    .ended());
    EXPECT_TRUE(original.withUpdates({updateOf(AuthorUpdateStatus::resolved)}).ended());
}

TEST(AreaVoiceDescriptorTest, ReadsOnlyTheCanonicalForm) {
    // map() points into a temporary, so the map is copied before the statement ends.
    const auto json = *areaPostTestVoice(10000).map();
    auto with = [&](const char* key, Value value) {
        auto copy = json;
        copy.set(key, std::move(value));
        return Value(copy);
    };
    const std::string blocks = json.get("voiceBlocks").asText();
    std::string nonCanonical = blocks;
    // The last character before the padding carries unused low bits: set one.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The text encodes 64 bytes, 32 for each of two blocks: 21 groups of three and one byte over,
    // so it ends in two padding signs. The character before them holds two used bits and four
    // unused ones. It is taken by reference so that the assignment below changes nonCanonical
    // itself.
    auto& last = nonCanonical[nonCanonical.find('=') - 1];
    // In the canonical form these low bits are zero, so XOR with 1 sets the lowest. The text still
    // has its length and decodes to the same 64 bytes; just its form is wrong.
    last = alphabet[alphabet.find(last) ^ 1u];
    struct Case {
        const char* name;
        Value value;
    };
    // Size and blocks are checked against each other: 6144 bytes are one block, whose text has 44
    // characters, so the 88 of two blocks do not fit it. A size of 262,145 is one above the
    // largest clip.
    const Case refused[] = {
        {"version 2", with("version", 2)},
        {"size 0", with("fileSize", 0)},
        {"size 262145", with("fileSize", 262145)},
        {"size as text", with("fileSize", "10000")},
        {"upper-case hash", with("fileHash", std::string(64, 'A'))},
        {"short hash", with("fileHash", std::string(63, 'a'))},
        {"blocks of the wrong length", with("voiceBlocks", blocks.substr(4))},
        {"blocks for another size", with("fileSize", 6144)},
        {"not canonical base64", with("voiceBlocks", nonCanonical)},
        {"not base64", with("voiceBlocks", std::string(blocks.size(), '*'))},
        {"not a map", Value("descriptor")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(AreaVoiceDescriptor::tryParse(c.value));
    }
    const auto parsed = AreaVoiceDescriptor::tryParse(Value(json));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->toJson(), Value(json));
    EXPECT_EQ(blocks.size(), 88u);
    // A block holds 6144 bytes, so one byte more starts a second block and the text grows from 44
    // to 88 characters.
    EXPECT_EQ(areaPostTestVoice(6144).map()->get("voiceBlocks").asText().size(), 44u);
    EXPECT_EQ(areaPostTestVoice(6145).map()->get("voiceBlocks").asText().size(), 88u);
}

TEST(AreaVoiceDescriptorTest, MatchesBlocksAndFiles) {
    Bytes clip(10000);
    // The pattern repeats after 256 bytes and 6144 is a multiple of 256, so the second block holds
    // the same bytes as the start of the first.
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<std::uint8_t>(i * 31);
    const auto descriptor = AreaVoiceDescriptor::fromClip(clip);
    EXPECT_EQ(descriptor.blockLength(0), 6144);
    EXPECT_EQ(descriptor.blockLength(1), 3856);
    // The clip has blocks 0 and 1; an index past the end or below zero gives length 0 instead of
    // an error.
    EXPECT_EQ(descriptor.blockLength(2), 0);
    EXPECT_EQ(descriptor.blockLength(-1), 0);
    const Bytes second(clip.begin() + 6144, clip.end());
    EXPECT_TRUE(descriptor.matchesBlock(6144, second));
    EXPECT_FALSE(descriptor.matchesBlock(6144, ByteView(second).first(3855)));
    // second equals the first 3856 bytes of block 0, yet does not match there, because a block has
    // to come at its full length, here 6144.
    EXPECT_FALSE(descriptor.matchesBlock(0, second));
    // 12,288 is where a third block would start, and 100 is no block boundary; neither offset has
    // a block to compare with.
    EXPECT_FALSE(descriptor.matchesBlock(12288, second));
    EXPECT_FALSE(descriptor.matchesBlock(100, second));
    EXPECT_TRUE(descriptor.matchesFile(clip));
    // One flipped bit leaves the size as it was, so the refusal comes from the content.
    clip[0] ^= 1;
    EXPECT_FALSE(descriptor.matchesFile(clip));
}

}  // namespace
}  // namespace ulvox

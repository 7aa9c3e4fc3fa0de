/*
 * Checks how moments are signed, read and withdrawn, and how packets, audiences and lifetimes are
 * bounded. The fixture supplies one identity, a profile carrying its id and keys, a contact
 * audience and a callback that keeps answering true. Tests either go through publish and then
 * read, or hand-build a packet that the same identity signs, so that a refusal comes from the
 * content and not from a bad signature. Refusals are matched by exception type and message, so
 * both belong to the expected behaviour.
 */
#include "ulvox_protocol/social/signed_moment.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {
namespace {

const std::string kSignedMomentId = "abcdefghijklmnopqrstuvwx";

class SignedMomentTest : public ::testing::Test {
protected:
    // The body runs after the member initialisers, so identity already exists when its id and
    // public keys are copied into the profile.
    SignedMomentTest() {
        author.id = identity.id();
        author.identity = identity.publicKeys();
    }

    // A packet signed by the author over any content map.
    SignedMoment signedContent(const ValueMap& content) const {
        const Bytes bytes = CanonicalCbor::encode(Value(content));
        // The signature covers a list of the label and the encoded content, not the bare content.
        // If the label here differed from the one read verifies, even the hand-built packets that
        // are expected to read would be refused.
        const Bytes input = CanonicalCbor::encode(Value(Value::List{Value("ulvox/moment/content/v1"), Value(bytes)}));
        const Bytes signature = base64Decode(identity.signBytes(input));
        return SignedMoment::parse(CanonicalCbor::encode(Value(Value::List{Value(bytes), Value(signature)})));
    }
    // Starts from a valid publication: version, operation, id, author, audience and text under
    // keys 0 to 5, then replaces the value under one key. A key outside that range changes
    // nothing. Passing Value() keeps the key in the map with an empty value instead of removing
    // it.
    ValueMap contentWith(std::int64_t key, Value value) const {
        ValueMap content{
            {Value(0), Value(1)},         {Value(1), Value(0)},          {Value(2), Value(kSignedMomentId)},
            {Value(3), Value(author.id)}, {Value(4), audience.toWire()}, {Value(5), Value("Hello")}};
        for (auto& entry : content) {
            // Moving out of value inside a loop works because the keys are distinct, so at most
            // one entry matches.
            if (*entry.first.integer() == key) entry.second = std::move(value);
        }
        return content;
    }

    MeshIdentity identity = MeshIdentity::create();
    PeerProfile author;
    // Must not name the author: publishing to a contact audience with the author's own id is
    // refused as "Invalid moment author".
    MomentAudience audience = MomentAudience::contact(std::string(64, 'c'));
    SignedMoment::Current always = [] { return true; };
};

TEST_F(SignedMomentTest, PublishesReadsAndWithdraws) {
    const auto moment = SignedMoment::publish(audience, author, always, identity, "Hello there", kSignedMomentId);
    const auto content = moment.read(audience, author, always);
    EXPECT_EQ(content.operation, MomentOperation::publication);
    EXPECT_EQ(content.text, "Hello there");
    EXPECT_EQ(content.author, author.id);
    EXPECT_EQ(content.digest, hexEncode(crypto::sha256(moment.content())));

    const auto withdrawal = SignedMoment::withdraw(audience, author, always, identity, moment);
    const auto withdrawn = withdrawal.read(audience, author, always);
    EXPECT_EQ(withdrawn.operation, MomentOperation::withdrawal);
    // A withdrawal refers to its publication by digest, so the reader can tell which moment is
    // meant without the text.
    EXPECT_EQ(withdrawn.withdrawnDigest, moment.digest());
    test::expectError<FormatError>(
        [&] { (void)SignedMoment::withdraw(audience, author, always, identity, withdrawal); },
        "Only a publication can be withdrawn");
}

TEST_F(SignedMomentTest, ReadRefusesAnotherAudienceAuthorOrKeys) {
    const auto moment = SignedMoment::publish(audience, author, always, identity, "Hello", kSignedMomentId);
    test::expectError<FormatError>(
        [&] { (void)moment.read(MomentAudience::contact(std::string(64, 'd')), author, always); },
        "Moment audience changed");
    // The two altered profiles fail at different checks. The stranger keeps the id but has other
    // keys, so the signature does not verify; the renamed one keeps the keys, so the signature
    // holds and the author id in the content no longer matches.
    PeerProfile stranger = author;
    stranger.identity = MeshIdentity::create().publicKeys();
    test::expectError<FormatError>([&] { (void)moment.read(audience, stranger, always); }, "Invalid moment signature");
    PeerProfile renamed = author;
    renamed.id = std::string(64, 'e');
    test::expectError<FormatError>([&] { (void)moment.read(audience, renamed, always); }, "Invalid moment content");
    test::expectError<MomentOperationCancelled>([&] { (void)moment.read(audience, author, [] { return false; }); },
                                                "Moment operation cancelled");
    // The callback answers true twice and false on the third call. The read must therefore ask
    // again while it works; one that asked only at the start would succeed and fail this test.
    int calls = 0;
    test::expectError<MomentOperationCancelled>(
        [&] { (void)moment.read(audience, author, [&] { return ++calls < 3; }); }, "Moment operation cancelled");
    test::expectError<FormatError>(
        [&] { (void)SignedMoment::publish(audience, stranger, always, identity, "Hello", kSignedMomentId); },
        "Unbound moment signing identity");
    test::expectError<FormatError>(
        [&] {
            (void)SignedMoment::publish(MomentAudience::contact(author.id), author, always, identity, "Hello",
                                        kSignedMomentId);
        },
        "Invalid moment author");
}

TEST_F(SignedMomentTest, RefusesEveryMalformedContent) {
    struct Case {
        const char* name;
        std::int64_t key;
        Value value;
        const char* message;
        bool unsupported;
    };
    // Version 2 and operation 2 ask for an update, while zero or empty values are plain format
    // errors. The 14-line row holds the letters a to n with 13 breaks, one of them U+2028 and one
    // a CR LF pair, so it is over the limit only if U+2028 counts as a break.
    const Case cases[] = {
        {"version 2", 0, Value(2), "Moment update required", true},
        {"version 0", 0, Value(0), "Invalid moment content", false},
        {"version absent", 0, Value(), "Invalid moment content", false},
        {"operation 2", 1, Value(2), "Moment update required", true},
        {"operation absent", 1, Value(), "Invalid moment operation", false},
        {"id not a text", 2, Value(3), "Invalid moment reference", false},
        {"id malformed", 2, Value("short"), "Invalid inventory ID", false},
        {"audience of a group", 4, MomentAudience::group("g", 1).toWire(), "Moment audience changed", false},
        {"audience malformed", 4, Value(Value::List{Value(0)}), "Invalid moment audience", false},
        {"blank text", 5, Value("  \n "), "Invalid moment text", false},
        {"14 lines", 5, Value("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\u2028m\r\nn"), "Invalid moment text", false},
        {"2049 bytes", 5, Value(std::string(2049, 'a')), "Invalid moment text", false},
    };
    for (const auto& c : cases) {
        const auto moment = signedContent(contentWith(c.key, c.value));
        SCOPED_TRACE(c.name);
        if (c.unsupported) {
            test::expectError<UnsupportedError>([&] { (void)moment.read(audience, author, always); }, c.message);
        } else {
            test::expectError<FormatError>([&] { (void)moment.read(audience, author, always); }, c.message);
        }
    }
    const auto thirteen = signedContent(contentWith(5, Value("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\r\nm")));
    // Thirteen letters, eleven LF and one CR LF make 26 bytes, so the pair counts as one break and
    // the text comes back unchanged.
    EXPECT_EQ(thirteen.read(audience, author, always).text->size(), 26u);
    // In a withdrawal key 5 holds the digest as bytes. 31 bytes is one short of a SHA-256 digest.
    ValueMap withdrawal = contentWith(1, Value(1));
    for (auto& entry : withdrawal) {
        if (*entry.first.integer() == 5) entry.second = Value(Bytes(31, 1));
    }
    test::expectError<FormatError>([&] { (void)signedContent(withdrawal).read(audience, author, always); },
                                   "Invalid moment withdrawal");
    // A whole number written as a real counts.
    EXPECT_NO_THROW((void)signedContent(contentWith(0, Value(1.0))).read(audience, author, always));
}

TEST(SignedMoment, ParsesOnlyTwoByteStringsWithinTheLimit) {
    const auto packet = [](Value::List items) { return CanonicalCbor::encode(Value(std::move(items))); };
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case refused[] = {
        {"63-byte signature", packet({Value(Bytes{1}), Value(Bytes(63, 0))})},
        {"65-byte signature", packet({Value(Bytes{1}), Value(Bytes(65, 0))})},
        {"three items", packet({Value(Bytes{1}), Value(Bytes(64, 0)), Value(Bytes{})})},
        {"text content", packet({Value("c"), Value(Bytes(64, 0))})},
    };
    for (const auto& c : refused) {
        test::expectError<FormatError>([&] { (void)SignedMoment::parse(c.bytes); }, "Invalid signed moment");
    }
    // Exactly 16384 bytes: a byte string header of 3 bytes, the list and signature headers.
    const std::size_t overhead = packet({Value(Bytes(16000, 0)), Value(Bytes(64, 0))}).size() - 16000;
    // The overhead is measured with 16000 content bytes because the byte string header is 3 bytes
    // long there and at the final size too; a tiny sample would have a shorter header. It comes to
    // 1 + 3 + 2 + 64 = 70, which leaves 16314 content bytes.
    const Bytes largest = packet({Value(Bytes(16384 - overhead, 0)), Value(Bytes(64, 0))});
    ASSERT_EQ(largest.size(), 16384u);
    EXPECT_NO_THROW((void)SignedMoment::parse(largest));
    // At 16385 bytes the size message is expected, not the one for a malformed packet, although
    // the added byte is also trailing data.
    Bytes tooLarge = largest;
    tooLarge.push_back(0);
    test::expectError<FormatError>([&] { (void)SignedMoment::parse(tooLarge); }, "Moment packet too large");
}

TEST(MomentAudience, ChecksIdsAndLifetimes) {
    test::expectError<FormatError>([] { (void)MomentAudience::contact(""); }, "Invalid moment contact");
    test::expectError<FormatError>([] { (void)MomentAudience::contact("a|b"); }, "Invalid moment contact");
    test::expectError<FormatError>([] { (void)MomentAudience::contact(std::string(129, 'a')); },
                                   "Invalid moment contact");
    test::expectError<FormatError>([] { (void)MomentAudience::group("a:b", 1); }, "Invalid moment group");
    test::expectError<FormatError>([] { (void)MomentAudience::group("g", 0); }, "Invalid moment group");
    EXPECT_EQ(MomentAudience::fromWire(MomentAudience::group("g", 7).toWire()), MomentAudience::group("g", 7));
    test::expectError<FormatError>(
        [] {
            (void)MomentAudience::fromWire(Value(Value::List{Value(0), Value("a"), Value(1)}));
        },
        "Invalid moment audience");

    const ProtocolTime now{std::chrono::seconds(1000)};
    using std::chrono::microseconds;
    EXPECT_EQ(MomentLifetime::receive(now, std::chrono::hours(24)).deadline, now + std::chrono::hours(24));
    // The accepted range is above zero and up to 24 hours inclusive; one microsecond more is
    // refused, not shortened to the limit.
    for (const auto remaining : {microseconds(0), microseconds(-1), std::chrono::hours(24) + microseconds(1)}) {
        test::expectError<FormatError>([&] { (void)MomentLifetime::receive(now, remaining); },
                                       "Invalid remaining moment lifetime");
    }
    // The optional third argument can only bring the deadline forward: one hour against five
    // seconds gives now + 5 s. The deadline itself already counts as expired.
    const auto earlier = MomentLifetime::receive(now, std::chrono::hours(1), now + std::chrono::seconds(5));
    EXPECT_EQ(earlier.deadline, now + std::chrono::seconds(5));
    EXPECT_TRUE(earlier.expiredAt(now + std::chrono::seconds(5)));
    EXPECT_FALSE(earlier.expiredAt(now + std::chrono::seconds(4)));
}

}  // namespace
}  // namespace ulvox

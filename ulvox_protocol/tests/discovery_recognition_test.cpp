/*
 * Exercises DiscoveryRecognition over PeerProfile from both ends: a test computes the tags an
 * announcer would send from a shared secret, then asks whether a contact book holding that secret
 * finds the contact. Book supplies the two inputs that recognition takes together, the contact
 * records and the decoded secrets under the same ids. The first fixture keeps one recognition
 * object, whose cache lasts across the calls of a test, and counts profile decodings to tell a
 * cached answer from a fresh match. The second covers the Bitchat form, made of static calls in
 * which the caller passes in the previous contact and a filter of eligible ones.
 */
#include "ulvox_protocol/discovery_recognition.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using Recognition = DiscoveryRecognition<PeerProfile>;

// Only the id of the temporary identity is kept, which is enough here because recognition works
// from ids and shared secrets.
PeerProfile profileNamed(const std::string& name) {
    PeerProfile profile;
    profile.id = MeshIdentity::create().id();
    profile.name = name;
    return profile;
}

// The secret is a Value, not a string, so that a test can also put null, a number or malformed
// text into the record.
ValueMap recordOf(const PeerProfile& profile, const Value& secret) {
    return ValueMap{{"verified", true}, {"profile", profile.toJson()}, {"secret", secret}};
}

// Base64 text is the form that both the records and Recognition::tag take; raw bytes would have to
// be encoded first.
std::string newSecret() { return base64Encode(crypto::randomBytes(32)); }

// A contact book keyed by contact id, as the discovery identity keeps it,
// with the secrets its records name beside it.
struct Book {
    // Insertion order matters: it decides which of two matching contacts wins and the order in
    // which the Bitchat cycle visits them.
    ValueMap contacts;
    // Has an entry only for contacts added with a usable secret, so it can be smaller than
    // contacts.
    RecognitionSecrets secrets;
    void add(const PeerProfile& profile, const Value& secret) {
        const ValueMap record = recordOf(profile, secret);
        if (auto decoded = recognition_tags::secretOf(Value(record))) {
            secrets.insert_or_assign(profile.id, std::move(*decoded));
        } else {
            // Adding a contact again with an unusable secret must also drop the one stored
            // earlier, or the lookup would go on offering a secret that the new record no longer
            // names.
            secrets.erase(profile.id);
        }
        // The record is stored whether or not its secret decoded, so recognition does meet
        // contacts it has to skip.
        contacts.set(profile.id, record);
    }
    RecognitionSecretLookup lookup() const { return recognition_tags::lookupIn(secrets); }
};

class DiscoveryRecognitionTest : public ::testing::Test {
protected:
    Recognition::Decoder decoder() {
        // The function captures the fixture, so it must not be used after the test ends. It counts
        // before decoding, so a profile that fails to decode would count too.
        return [this](const ValueMap& profile) {
            ++decoded;
            return PeerProfile::fromJson(profile);
        };
    }

    // GoogleTest builds a new fixture for each test, so the cache starts empty and the decode
    // count at zero.
    Recognition recognition;
    int decoded = 0;
};

TEST_F(DiscoveryRecognitionTest, TagIsATruncatedHmacOfTheAliasInBase64Url) {
    const Bytes secret = crypto::randomBytes(32);
    const std::string alias(64, 'c');
    const std::string tag = Recognition::tag(base64Encode(secret), alias);
    // Sixteen bytes make six base64 groups of four, 24 characters: 22 digits and two padding
    // signs.
    EXPECT_EQ(tag.size(), 24u);
    EXPECT_EQ(tag.substr(22), "==");
    // The HMAC key is the decoded secret, not its base64 text, and the alias is prefixed before
    // hashing. The first 16 of the 32 MAC bytes become the tag.
    const Bytes mac = crypto::hmacSha256(secret, toBytes("ulvox/discovery/v3:" + alias));
    EXPECT_EQ(tag, base64UrlEncode(ByteView(mac).first(16), true));
    EXPECT_NE(Recognition::tag(base64Encode(secret), std::string(64, 'd')), tag);
    test::expectError<FormatError>([] { Recognition::tag("not base64!", "alias"); }, "Invalid base64");
}

// Ana announces her rotating alias with one tag per contact; Ben, who shares
// a secret with her, recognises her behind every alias, and a stranger,
// who shares none, recognises nobody.
TEST_F(DiscoveryRecognitionTest, AContactRecognisesTheRotatingAliasAndAStrangerNothing) {
    // The clock is shared with the keyring's lambda, so writing through this pointer moves the
    // keyring's time.
    auto time = std::make_shared<ProtocolTime>(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1});
    DiscoveryKeyring anasKeyring([time] { return *time; });
    const PeerProfile ana = profileNamed("Ana");
    const PeerProfile ben = profileNamed("Ben");
    const PeerProfile cleo = profileNamed("Cleo");
    const std::string anaAndBen = newSecret();
    const std::string anaAndCleo = newSecret();

    Book bensBook;
    // Dora goes in ahead of Ana, so recognition has to get past a contact that does not match.
    bensBook.add(profileNamed("Dora"), newSecret());
    bensBook.add(ana, anaAndBen);
    Book strangersBook;
    strangersBook.add(profileNamed("Eve"), newSecret());
    // The stranger knows Ben too, but under another secret, so neither of the announced tags can
    // match.
    strangersBook.add(ben, newSecret());
    // A separate object is needed: the cache answers by alias and tag list without looking at the
    // book, so a shared one would give the stranger Ben's result.
    Recognition strangersRecognition;

    std::vector<std::string> previousTags;
    ASSERT_TRUE(anasKeyring.rotate(true));
    for (int rotation = 0; rotation < 3; ++rotation) {
        SCOPED_TRACE(rotation);
        const std::string alias = anasKeyring.current()->id();
        // Cleo's tag comes first, so Ben must look beyond the first tag of the list.
        const std::vector<std::string> tags{Recognition::tag(anaAndCleo, alias), Recognition::tag(anaAndBen, alias)};

        const auto recognised = recognition.recognize(alias, tags, bensBook.contacts, bensBook.lookup(), decoder());
        ASSERT_TRUE(recognised.has_value());
        EXPECT_EQ(recognised->id, ana.id);
        EXPECT_EQ(recognised->name, "Ana");
        EXPECT_FALSE(
            strangersRecognition.recognize(alias, tags, strangersBook.contacts, strangersBook.lookup(), decoder())
                .has_value());
        // Last rotation's tags shown under the new alias prove nothing.
        if (!previousTags.empty()) {
            // The alias was recognised just above with its own tags, so a cache keyed by alias
            // alone would return Ana here.
            EXPECT_FALSE(recognition.recognize(alias, previousTags, bensBook.contacts, bensBook.lookup(), decoder())
                             .has_value());
        }
        previousTags = tags;

        *time += 900s;
        ASSERT_TRUE(anasKeyring.rotate(false));
    }
}

TEST_F(DiscoveryRecognitionTest, EmptyTagListsAreNeverRecognisedAndLeaveTheCacheAlone) {
    Book book;
    book.add(profileNamed("Ana"), newSecret());
    // The book does hold a usable secret, so the refusal comes from the empty list alone.
    EXPECT_FALSE(recognition.recognize(std::string(64, 'a'), {}, book.contacts, book.lookup(), decoder()).has_value());
    EXPECT_EQ(recognition.cachedAliases(), 0u);
}

TEST_F(DiscoveryRecognitionTest, CachesPerAliasAndTagListAndMatchesANewListAnew) {
    const PeerProfile ana = profileNamed("Ana");
    const std::string secret = newSecret();
    Book book;
    book.add(ana, secret);
    const std::string alias(64, 'a');
    const std::string tag = Recognition::tag(secret, alias);

    // A failed match is cached too.
    EXPECT_FALSE(recognition.recognize(alias, {std::string(22, 'x') + "=="}, book.contacts, book.lookup(), decoder())
                     .has_value());
    EXPECT_EQ(recognition.cachedAliases(), 1u);

    const auto first = recognition.recognize(alias, {tag}, book.contacts, book.lookup(), decoder());
    ASSERT_TRUE(first.has_value());
    // One decoding after two calls: the failed match never reached the decoder.
    EXPECT_EQ(decoded, 1);
    // The count goes by alias, so a second tag list under the same alias does not raise it.
    EXPECT_EQ(recognition.cachedAliases(), 1u);

    // The same announcement again is answered from the cache, even after the
    // book changed: the owner clears the cache when it changes the book.
    const Book emptyBook;
    EXPECT_EQ(recognition.recognize(alias, {tag}, emptyBook.contacts, emptyBook.lookup(), decoder()), first);
    EXPECT_EQ(decoded, 1);
    recognition.clearCache();
    EXPECT_FALSE(recognition.recognize(alias, {tag}, emptyBook.contacts, emptyBook.lookup(), decoder()).has_value());
}

TEST_F(DiscoveryRecognitionTest, TheCacheHoldsAtMost512AliasesDroppingTheOldest) {
    Book book;
    const std::string secret = newSecret();
    book.add(profileNamed("Ana"), secret);
    auto aliasNumber = [](int n) {
        std::string alias = std::to_string(n);
        // Pads to 64 characters, so 12 becomes 62 zeros followed by "12" and each number gives a
        // distinct alias.
        return std::string(64 - alias.size(), '0') + alias;
    };
    // Numbers 0 to 512 make 513 aliases, one more than fits, so storing the last pushes out number
    // 0.
    for (int n = 0; n < 513; ++n) {
        const std::string alias = aliasNumber(n);
        ASSERT_TRUE(
            recognition.recognize(alias, {Recognition::tag(secret, alias)}, book.contacts, book.lookup(), decoder()));
    }
    EXPECT_EQ(recognition.cachedAliases(), 512u);
    EXPECT_EQ(decoded, 513);
    // The newest are still cached, the first was dropped and is matched again.
    recognition.recognize(aliasNumber(512), {Recognition::tag(secret, aliasNumber(512))}, book.contacts, book.lookup(),
                          decoder());
    // Alias 1 has to be asked for before alias 0: matching 0 again stores it anew and pushes out
    // another entry.
    recognition.recognize(aliasNumber(1), {Recognition::tag(secret, aliasNumber(1))}, book.contacts, book.lookup(),
                          decoder());
    EXPECT_EQ(decoded, 513);
    recognition.recognize(aliasNumber(0), {Recognition::tag(secret, aliasNumber(0))}, book.contacts, book.lookup(),
                          decoder());
    EXPECT_EQ(decoded, 514);
    EXPECT_EQ(recognition.cachedAliases(), 512u);
}

TEST_F(DiscoveryRecognitionTest, SkipsRecordsWithoutASecretAndTakesTheFirstMatch) {
    const std::string shared = newSecret();
    const PeerProfile first = profileNamed("First");
    const PeerProfile second = profileNamed("Second");
    Book book;
    // Null, a number and text that is not base64 yield no secret, so these three leave only a
    // record in the book.
    book.add(profileNamed("No secret"), Value());
    book.add(profileNamed("Numeric secret"), 42);
    book.add(profileNamed("Broken secret"), "%%%%");
    book.contacts.set("not a record", "text");
    // A secret whose contact has no record is never used.
    book.secrets.insert_or_assign("not a record", base64DecodeSecret(shared));
    // Both contacts produce the same tag; the one added first is expected.
    book.add(first, shared);
    book.add(second, shared);
    const std::string alias(64, 'b');
    const auto recognised =
        recognition.recognize(alias, {Recognition::tag(shared, alias)}, book.contacts, book.lookup(), decoder());
    ASSERT_TRUE(recognised.has_value());
    EXPECT_EQ(recognised->name, "First");
}

class BitchatRecognitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"Ana", "Ben", "Cleo", "Dora"}) {
            profiles.push_back(profileNamed(name));
            secrets.push_back(newSecret());
            book.add(profiles.back(), secrets.back());
        }
    }

    Recognition::ContactFilter allowAllBut(const std::string& excluded) const {
        return [excluded](const std::string& id) { return id != excluded; };
    }
    Bytes tagOf(std::size_t contact, ByteView key) const {
        return recognition_tags::bitchatTag(base64Decode(secrets[contact]), key);
    }
    std::optional<PeerProfile> recognise(ByteView key, ByteView tag, const Recognition::ContactFilter& filter) {
        return Recognition::recognizeBitchat(key, tag, book.contacts, book.lookup(), filter, &PeerProfile::fromJson);
    }

    // Profiles and secrets run in parallel: index 0 is Ana, 1 Ben, 2 Cleo and 3 Dora, in the
    // book's order too.
    std::vector<PeerProfile> profiles;
    std::vector<std::string> secrets;
    Book book;
    Bytes noiseKey = crypto::randomBytes(32);
};

TEST_F(BitchatRecognitionTest, SuccessiveAnnouncementsCycleThroughEligibleContacts) {
    // Ben is not eligible; the cycle is Ana, Cleo, Dora, Ana.
    const auto filter = allowAllBut(profiles[1].id);
    std::optional<std::string> previous;
    std::vector<std::string> order;
    // Three contacts are eligible, so the fourth round shows the cycle wrapping round.
    for (int n = 0; n < 4; ++n) {
        const auto next = Recognition::bitchatRecognitionTag(noiseKey, previous, book.contacts, book.lookup(), filter);
        ASSERT_TRUE(next.has_value());
        order.push_back(next->contactId);
        // The caller carries the position in the cycle; the static call keeps none.
        previous = next->contactId;
    }
    EXPECT_EQ(order, (std::vector<std::string>{profiles[0].id, profiles[2].id, profiles[3].id, profiles[0].id}));

    // A previous contact that is no longer eligible starts the cycle over.
    const auto restart =
        Recognition::bitchatRecognitionTag(noiseKey, profiles[1].id, book.contacts, book.lookup(), filter);
    ASSERT_TRUE(restart.has_value());
    EXPECT_EQ(restart->contactId, profiles[0].id);
    EXPECT_EQ(restart->tag, tagOf(0, noiseKey));
    EXPECT_EQ(restart->tag.size(), 8u);
}

TEST_F(BitchatRecognitionTest, NoTagWithoutEligibleContactsOrWithAWrongKey) {
    EXPECT_FALSE(Recognition::bitchatRecognitionTag(noiseKey, std::nullopt, book.contacts, book.lookup(),
                                                    [](const std::string&) { return false; }));
    // Keys of 31 and 33 bytes, one either side of the 32 used elsewhere, give no tag rather than
    // an exception.
    EXPECT_FALSE(
        Recognition::bitchatRecognitionTag(Bytes(31), std::nullopt, book.contacts, book.lookup(), allowAllBut("")));
    EXPECT_FALSE(
        Recognition::bitchatRecognitionTag(Bytes(33), std::nullopt, book.contacts, book.lookup(), allowAllBut("")));
}

TEST_F(BitchatRecognitionTest, RecognisesTheOneEligibleContactWhoseTagMatches) {
    const Bytes announced = tagOf(2, noiseKey);
    const auto recognised = recognise(noiseKey, announced, allowAllBut(""));
    ASSERT_TRUE(recognised.has_value());
    EXPECT_EQ(recognised->name, "Cleo");
    EXPECT_FALSE(recognise(noiseKey, announced, allowAllBut(profiles[2].id)).has_value());
    EXPECT_FALSE(recognise(crypto::randomBytes(32), announced, allowAllBut("")).has_value());
    // A tag cut from eight bytes to seven is refused, although its bytes agree. The temporary
    // behind the view lives until the full expression ends, so it outlasts the call.
    EXPECT_FALSE(recognise(noiseKey, ByteView(tagOf(2, noiseKey)).first(7), allowAllBut("")).has_value());
    EXPECT_FALSE(recognise(ByteView(noiseKey).first(31), announced, allowAllBut("")).has_value());
}

TEST_F(BitchatRecognitionTest, TwoMatchingContactsYieldNoRecognition) {
    // Two contacts whose tags collide, here because they share one secret.
    const PeerProfile twin = profileNamed("Twin");
    book.add(twin, secrets[2]);
    // Unlike the alias tags, where the first match wins, an ambiguous match here names nobody.
    EXPECT_FALSE(recognise(noiseKey, tagOf(2, noiseKey), allowAllBut("")).has_value());
    // The filter takes the twin out before matches are compared, which leaves Cleo as the only
    // one.
    EXPECT_EQ(recognise(noiseKey, tagOf(2, noiseKey), allowAllBut(twin.id))->name, "Cleo");
}

}  // namespace
}  // namespace ulvox

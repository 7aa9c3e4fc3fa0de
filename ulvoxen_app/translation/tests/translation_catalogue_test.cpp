/*
 * Builds catalogue manifests as JSON text and checks what TranslationCatalogue makes of them:
 * which it refuses, how packs are named and looked up, and which packs form a route. The second
 * half covers TranslationData, the size and SHA-256 pair that checks a byte stream while it is
 * being read. The helpers entry() and member() default to a consistent pack, so a test changes
 * only the part it is about. CountingStream feeds fixed chunks to verify() and remembers a cancel,
 * which shows whether a failed check also stopped its source.
 */
#include <gtest/gtest.h>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/translation_catalogue.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {
namespace {

using test::expectError;
using test::runTask;

// Well-formed but made up: 64 lower-case hex digits. The pack and its default members share it,
// and it returns as the expected download name.
const std::string kDigest(64, 'a');

// A manifest entry whose members add up: model 10, shortlist 20, source vocabulary 30.
std::string entry(const std::string& source, const std::string& target, const std::string& version = "1",
                  const std::string& extra = "", const std::string& members = "") {
    // The tail that the three default members share: 5 unpacked bytes and the common digest.
    const std::string data = R"("bytes": 5, "sha256": ")" + kDigest + R"(")";
    // An empty argument selects the default list, whose compressed sizes 10 + 20 + 30 give the 60
    // stated as the pack's bytes below. A caller passing its own list must reach 60 too, unless
    // the sum is what it tests.
    const std::string memberList =
        members.empty() ? R"([{"component": "model", "compressedBytes": 10, )" + data +
                              R"(}, {"component": "shortlist", "compressedBytes": 20, )" + data +
                              R"(}, {"component": "sourceVocabulary", "compressedBytes": 30, )" + data + "}]"
                        : members;
    // The version goes in without quotes, so "1.5" or "10000000000" reaches the parser as a JSON
    // number. The extra text lands directly behind the member list and therefore has to start with
    // a comma.
    return R"({"source": ")" + source + R"(", "target": ")" + target + R"(", "version": )" + version +
           R"(, "bytes": 60, "sha256": ")" + kDigest + R"(", "members": )" + memberList + extra + "}";
}

// One member object for a custom list. Sizes are passed as text and written unquoted, so they
// become JSON numbers; the caller adds the brackets and commas.
std::string member(const std::string& name, const std::string& compressed, const std::string& bytes = "5",
                   const std::string& digest = kDigest) {
    return R"({"component": ")" + name + R"(", "compressedBytes": )" + compressed + R"(, "bytes": )" + bytes +
           R"(, "sha256": ")" + digest + R"("})";
}

// Each case breaks one rule and keeps the neighbouring ones, so the message shows which rule
// refused it. Two members of 30 and five of 12 still add up to 60, which leaves the count as the
// defect; 10 + 20 + 29 gives 59 and fails on the sum. A model of 67108864 unpacked bytes is
// allowed alone, but the 5 + 5 of the other two push the pack past 64 MiB. A repeated direction is
// refused even though the versions 1 and 2 differ.
TEST(TranslationCatalogueTest, ManifestDefectsAreRefusedWhole) {
    // Same length and still hex, so letter case is the only thing wrong with it.
    const std::string upper(64, 'A');
    const struct {
        const char* name;
        std::string manifest;
        const char* message;
    } cases[] = {
        {"empty list", "[]", "Invalid translation catalogue"},
        {"object", "{}", "Invalid translation catalogue"},
        {"null", "null", "Invalid translation catalogue"},
        {"not JSON", "[", "Invalid JSON"},
        {"entry not an object", "[1]", "Invalid translation pack descriptor"},
        {"version 0", "[" + entry("fr", "en", "0") + "]", "Invalid translation pack descriptor"},
        {"version too large", "[" + entry("fr", "en", "10000000000") + "]", "Invalid translation pack descriptor"},
        {"version real", "[" + entry("fr", "en", "1.5") + "]", "Invalid translation pack descriptor"},
        {"same languages", "[" + entry("fr", "fr") + "]", "Invalid translation pack descriptor"},
        {"no language tag", "[" + entry("french", "en") + "]", "Invalid translation pack descriptor"},
        {"two members",
         "[" + entry("fr", "en", "1", "", "[" + member("model", "30") + "," + member("shortlist", "30") + "]") + "]",
         "Invalid translation pack descriptor"},
        {"five members",
         "[" + entry("fr", "en", "1", "",
                     "[" + member("model", "12") + "," + member("shortlist", "12") + "," +
                         member("sourceVocabulary", "12") + "," + member("targetVocabulary", "12") + "," +
                         member("model", "12") + "]") +
             "]",
         "Invalid translation pack descriptor"},
        {"member 1 named targetVocabulary",
         "[" + entry("fr", "en", "1", "",
                     "[" + member("model", "20") + "," + member("targetVocabulary", "20") + "," +
                         member("sourceVocabulary", "20") + "]") +
             "]",
         "Unexpected translation component"},
        {"member not an object", "[" + entry("fr", "en", "1", "", "[1, 2, 3]") + "]",
         "Unexpected translation component"},
        {"compressed beyond the pack",
         "[" + entry("fr", "en", "1", "",
                     "[" + member("model", "61") + "," + member("shortlist", "1") + "," +
                         member("sourceVocabulary", "1") + "]") +
             "]",
         "Invalid compressed translation size"},
        {"compressed zero",
         "[" + entry("fr", "en", "1", "",
                     "[" + member("model", "0") + "," + member("shortlist", "30") + "," +
                         member("sourceVocabulary", "30") + "]") +
             "]",
         "Invalid compressed translation size"},
        {"one byte short",
         "[" + entry("fr", "en", "1", "",
                     "[" + member("model", "10") + "," + member("shortlist", "20") + "," +
                         member("sourceVocabulary", "29") + "]") +
             "]",
         "Inconsistent translation pack size"},
        {"members unpacked beyond 64 MiB",
         "[" + entry("fr", "en", "1", "",
                     "[" + member("model", "10", "67108864") + "," + member("shortlist", "20") + "," +
                         member("sourceVocabulary", "30") + "]") +
             "]",
         "Inconsistent translation pack size"},
        {"upper-case digest",
         "[" + entry("fr", "en", "1", "",
                     "[" + member("model", "10", "5", upper) + "," + member("shortlist", "20") + "," +
                         member("sourceVocabulary", "30") + "]") +
             "]",
         "Invalid translation data descriptor"},
        {"member of 0 bytes",
         "[" + entry("fr", "en", "1", "",
                     "[" + member("model", "10", "0") + "," + member("shortlist", "20") + "," +
                         member("sourceVocabulary", "30") + "]") +
             "]",
         "Invalid translation data descriptor"},
        {"repeated direction", "[" + entry("fr", "de") + "," + entry("fr", "de", "2") + "]",
         "Repeated translation direction"},
        {"one bad after a good one", "[" + entry("fr", "de") + "," + entry("de", "fr", "0") + "]",
         "Invalid translation pack descriptor"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, since all of them share the one assertion below.
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { TranslationCatalogue::fromManifest(c.manifest); }, c.message);
    }
}

TEST(TranslationCatalogueTest, PacksAreReadWithTheirMembersAndNames) {
    // The middle entry carries an unknown "note" field, which must not make the manifest invalid.
    const auto catalogue = TranslationCatalogue::fromManifest(
        "[" + entry("fr", "de") + "," + entry("de", "fr", "7", R"(, "note": "ignored")") + "," +
        entry("fr", "en", "3") + "]");
    // Stops the test here if packs are missing, because the next line indexes the third one.
    ASSERT_EQ(catalogue.packs().size(), 3u);
    // Packs keep manifest order, so index 2 is the fr to en entry with version 3.
    const auto& pack = catalogue.packs()[2];
    EXPECT_EQ(pack.id(), "fr_en_3");
    EXPECT_EQ(pack.fileName(), "fr_en_3.uvxlang");
    // The download name is built from the digest, unlike the local file name, which is built from
    // languages and version.
    EXPECT_EQ(pack.downloadFileName(), kDigest + ".uvxlang");
    EXPECT_EQ(pack.downloadUri(), "https://packs.example.org/languages/" + kDigest + ".uvxlang");
    ASSERT_EQ(pack.members.size(), 3u);
    EXPECT_EQ(pack.members[2].component, TranslationComponent::sourceVocabulary);
    EXPECT_EQ(pack.members[2].compressedBytes, 30);
    // The unpacked size, 5, is kept apart from the compressed size, 30.
    EXPECT_EQ(pack.members[2].data.bytes(), 5);
    // Targets come in the order in which the manifest first names them; sorted, "en" would stand
    // before "fr".
    EXPECT_EQ(catalogue.targetLanguages(), (std::vector<std::string>{"de", "fr", "en"}));
    EXPECT_EQ(catalogue.packNamed("de_fr_7.uvxlang")->version, 7);
    // The version is part of the name, so another version of a known direction is not found.
    EXPECT_FALSE(catalogue.packNamed("de_fr_6.uvxlang"));
    EXPECT_TRUE(catalogue.pack({"de", "fr"}, 7));
    EXPECT_FALSE(catalogue.pack({"de", "fr"}, 6));
    // Name, size and digest must all agree. The two lines below change one of them each: 59 bytes
    // instead of 60, then a digest that differs in its last digit.
    EXPECT_TRUE(catalogue.forAttachment("fr_en_3.uvxlang", 60, kDigest));
    EXPECT_FALSE(catalogue.forAttachment("fr_en_3.uvxlang", 59, kDigest));
    EXPECT_FALSE(catalogue.forAttachment("fr_en_3.uvxlang", 60, std::string(63, 'a') + "b"));
    EXPECT_TRUE(catalogue.holds(pack));
    // A copy that differs in version alone is no longer held, so matching the direction is not
    // enough.
    auto other = pack;
    other.version = 4;
    EXPECT_FALSE(catalogue.holds(other));
}

TEST(TranslationCatalogueTest, RoutesAreDirectOrThroughEnglishOnly) {
    // Holds both halves of fr to de through English and also a direct fr to de pack, so the two
    // kinds of route compete.
    const auto catalogue = TranslationCatalogue::fromManifest("[" + entry("fr", "en") + "," + entry("en", "de") +
                                                              "," + entry("fr", "de", "2") + "," +
                                                              entry("es", "fr") + "]");
    const auto ids = [&](std::string source, std::string target) {
        std::vector<std::string> out;
        const auto route = catalogue.route({std::move(source), std::move(target)});
        // A marker instead of an empty list, so that a missing route cannot be confused with a
        // route without packs.
        if (!route) return std::vector<std::string>{"none"};
        for (const auto& pack : *route) out.push_back(pack.id());
        return out;
    };
    EXPECT_EQ(ids("fr", "de"), (std::vector<std::string>{"fr_de_2"}));  // a direct pack wins over the pivot
    EXPECT_EQ(ids("fr", "en"), (std::vector<std::string>{"fr_en_1"}));
    // A pack works in one direction: fr to de gives no way back.
    EXPECT_EQ(ids("de", "fr"), (std::vector<std::string>{"none"}));
    EXPECT_EQ(ids("fr", "fr"), (std::vector<std::string>{"none"}));
    EXPECT_EQ(ids("es", "de"), (std::vector<std::string>{"none"}));  // no second pivot, no three packs
    EXPECT_EQ(ids("de", "en"), (std::vector<std::string>{"none"}));

    // The same two halves without the direct pack, so the route has to go through English.
    const auto pivot =
        TranslationCatalogue::fromManifest("[" + entry("fr", "en") + "," + entry("en", "de") + "]");
    const auto route = pivot.route({"fr", "de"});
    ASSERT_TRUE(route);
    ASSERT_EQ(route->size(), 2u);
    // Order matters: the first pack turns the source into English, the second turns English into
    // the target.
    EXPECT_EQ((*route)[0].id(), "fr_en_1");
    EXPECT_EQ((*route)[1].id(), "en_de_1");
}

// Covers both ends of the size range, 1 to 67108864 (64 * 1024 * 1024): zero and one byte above
// the limit are refused, the limit itself is accepted.
TEST(TranslationCatalogueTest, TheDescriptorRefusesBadValues) {
    expectError<ArgumentError>([] { TranslationData(0, kDigest); }, "bytes");
    expectError<ArgumentError>([] { TranslationData(67'108'865, kDigest); }, "bytes");
    expectError<ArgumentError>([] { TranslationData(1, std::string(64, 'A')); }, "sha256");
    EXPECT_EQ(TranslationData(67'108'864, kDigest).bytes(), 67'108'864);
}

// A stream that records what it handed out and whether it was cancelled.
class CountingStream final : public ByteStream {
public:
    explicit CountingStream(std::vector<Bytes> chunks) : m_chunks(std::move(chunks)) {}
    // A cancelled stream looks like one that has ended: both give no chunk. Chunks are copied out,
    // and m_next marks the next one to hand over.
    QCoro::Task<std::optional<Bytes>> next() override {
        if (cancelled || m_next == m_chunks.size()) co_return std::nullopt;
        co_return m_chunks[m_next++];
    }
    void cancel() override { cancelled = true; }
    bool cancelled = false;

private:
    std::vector<Bytes> m_chunks;
    std::size_t m_next = 0;
};

// The descriptor that matches exactly these bytes. They must not be empty, since TranslationData
// refuses a size of 0.
TranslationData describe(const Bytes& bytes) {
    return TranslationData(static_cast<std::int64_t>(bytes.size()), hexEncode(crypto::sha256(bytes)));
}

TEST(TranslationCatalogueTest, TheStreamingCheckStopsAtTheFirstWrongByte) {
    const Bytes content{1, 2, 3, 4, 5, 6};
    const auto data = describe(content);
    const struct {
        const char* name;
        std::vector<Bytes> chunks;
        bool matches;
        // Bytes passed to the copy callback by the time verify() ended. With 6 expected, the chunk
        // {4, 5, 6, 7} would make 7, so it is dropped before copying and 3 remain. A wrong last
        // byte shows only in the digest, after all 6 were copied. Copied bytes therefore count as
        // verified only once verify() has returned normally.
        std::size_t copied;
    } cases[] = {
        {"exact", {{1, 2, 3}, {4, 5, 6}}, true, 6},
        {"one byte too many", {{1, 2, 3}, {4, 5, 6, 7}}, false, 3},
        {"one byte short", {{1, 2, 3}, {4, 5}}, false, 5},
        {"last byte differs", {{1, 2, 3}, {4, 5, 7}}, false, 6},
        {"empty", {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingStream stream(c.chunks);
        Bytes copied;
        // Captures by reference, so it has to outlive the task; runTask finishes the task within
        // the same statement.
        auto copy = [&](const Bytes& chunk) -> QCoro::Task<void> {
            copied.insert(copied.end(), chunk.begin(), chunk.end());
            co_return;
        };
        if (c.matches) {
            runTask(data.verify(stream, [] { return true; }, copy));
            EXPECT_FALSE(stream.cancelled);
        } else {
            EXPECT_THROW(runTask(data.verify(stream, [] { return true; }, copy)), TranslationDataMismatch);
            // Holds even for the short and empty streams, which had already run out by themselves.
            EXPECT_TRUE(stream.cancelled);
        }
        EXPECT_EQ(copied.size(), c.copied);
    }
}

TEST(TranslationCatalogueTest, TheStreamingCheckAsksTheCallerAtEveryStep) {
    const Bytes content{1, 2, 3, 4};
    // The content matches its descriptor, so only the caller's answer can make the check fail.
    const auto data = describe(content);
    // The caller gives up after n questions: before the first chunk, after each
    // chunk, before each copy, at the end and before the digest comparison.
    for (int allowed = 0; allowed < 7; ++allowed) {
        SCOPED_TRACE(allowed);
        CountingStream stream({{1, 2}, {3, 4}});
        int asked = 0;
        int copies = 0;
        auto copy = [&](const Bytes&) -> QCoro::Task<void> {
            ++copies;
            co_return;
        };
        // With allowed = 2, questions one and two are answered yes and the third no. Two chunks
        // with a copy callback lead to 1 + 2 + 2 + 1 + 1 = 7 questions, so every value from 0 to 6
        // must end in withdrawal.
        EXPECT_THROW(runTask(data.verify(stream, [&] { return asked++ < allowed; }, copy)),
                     TranslationWorkWithdrawn);
        EXPECT_TRUE(stream.cancelled);
    }
    CountingStream stream({{1, 2}, {3, 4}});
    int asked = 0;
    // Without a copy callback the two questions before copying fall away, which leaves 5 of the 7.
    // The condition is true each time and only counts.
    runTask(data.verify(stream, [&] { return ++asked > 0; }));
    EXPECT_GE(asked, 5);
}

}  // namespace
}  // namespace ulvox

/*
 * Checks the translation engine from its parts up to whole translations. The first tests take the
 * pack container, the stage list and the running of a single stage process separately, mostly with
 * input that must be refused. The later ones install packs made by the build and translate through
 * the application's runtime, which reaches the engine through a table of its entry points. Each of
 * those tests starts with an empty cache, so a pack has to be installed before a translation that
 * needs it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <QCoroTask>
#include <QTemporaryDir>

#include "shell/translation/apertium_stages.h"
#include "shell/translation/translation_engine.h"
#include "shell/translation/translation_member_container.h"
#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/local_translation_platform.h"
#include "ulvoxen_app/translation/translation_runtime.h"

namespace ulvox {
namespace {

using namespace translation_engine;
using test::runTask;

using Files = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(TranslationMemberContainerTest, WrittenContainersReadBackAndDefectsAreRefused) {
    // The offsets used below depend on these exact names. The first name starts at offset 8 and
    // "stages" has six letters, so its length field begins at 14. Changing the first entry means
    // changing those offsets.
    const auto written = writeMemberContainer({{"stages", bytes("deformat\n")}, {"fr-es.prob", bytes("xyz")}});
    const auto files = readMemberContainer(written);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].name, "fr-es.prob");
    EXPECT_EQ(std::string(files[1].bytes.begin(), files[1].bytes.end()), "xyz");

    // Works on a copy, so each case differs from a valid container in one byte and a refusal can
    // be put down to that byte.
    const auto mutate = [&](std::size_t at, std::uint8_t value) {
        auto copy = written;
        copy[at] = value;
        return copy;
    };
    auto trailing = written;
    trailing.push_back(0);
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
        {"empty", {}},
        {"other magic", mutate(0, 'X')},
        {"other version", mutate(4, 2)},
        {"no files", mutate(5, 0)},
        {"more files than there are", mutate(5, 3)},
        {"name with a slash", mutate(8, '/')},
        {"name starting with a dot", mutate(8, '.')},
        {"length beyond the end", mutate(static_cast<std::size_t>(8 + 6), 0xff)},
        {"bytes after the last file", trailing},
        {"cut short", {written.begin(), written.end() - 1}},
        {"same name twice", writeMemberContainer({{"a", bytes("1")}, {"b", bytes("2")}})},
    };
    // Stops before the last case, which is a valid container as written. It becomes a defect only
    // through the edit after the loop.
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_THROW(readMemberContainer(cases[i].second), std::invalid_argument);
    }
    auto twice = cases.back().second;
    // Counting from the end works because the second file has a one-letter name and a single byte
    // of content. Longer ones would move the name.
    twice[twice.size() - 7] = 'a';  // the second name becomes the first's
    EXPECT_THROW(readMemberContainer(twice), std::invalid_argument);
    // The writer refuses a bad name too, so such a container is not even made.
    EXPECT_THROW(writeMemberContainer({{"../up", bytes("1")}}), std::invalid_argument);
}

TEST(ApertiumStagesTest, StageListsAreReadAgainstTheEnginesTable) {
    const std::set<std::string> files = {"a.bin", "b.t1x", "b.bin"};
    // The set stands for the files in the pack. A stage may name only these, and each kind of
    // stage takes a fixed number: none for deformat, one for analyse, two for transfer.
    const auto stages = readStageList("deformat\nanalyse a.bin\ntransfer b.t1x b.bin\nreformat\n", files);
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(stages[1].kind->program, "lt-proc");
    EXPECT_EQ(stages[2].kind->flags, std::vector<std::string_view>{"-b"});
    EXPECT_EQ(stages[2].files, (std::vector<std::string>{"b.t1x", "b.bin"}));
    // In order: no stages at all, a file too few, a file too many, a file not in the pack, a stage
    // not in the table, a double space, an empty line, and a path leading out of the pack.
    const char* bad[] = {
        "",                      "analyse",        "analyse a.bin b.bin", "analyse c.bin",
        "sh -c a.bin",           "analyse  a.bin", "deformat\n\nreformat", "analyse ../a.bin",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(readStageList(text, files), std::invalid_argument);
    }
    std::string many;
    // Each line is one that the good list above also contains, so the refusal concerns the list as
    // a whole and not a line in it.
    for (int i = 0; i < 17; ++i) many += "deformat\n";
    EXPECT_THROW(readStageList(many, files), std::invalid_argument);
}

TEST(ApertiumStagesTest, AStageProcessIsBoundedInOutputStatusAndTime) {
    EXPECT_EQ(runStageProcess("/bin/cat", {}, "hello", 100, std::chrono::seconds(10)), "hello");
    // Five bytes against a limit of four give no result at all, not the first four bytes. A
    // failing exit status, a program that cannot be started and a timeout are reported in the same
    // way.
    EXPECT_FALSE(runStageProcess("/bin/cat", {}, "hello", 4, std::chrono::seconds(10)));
    EXPECT_FALSE(runStageProcess("/bin/false", {}, "hello", 100, std::chrono::seconds(10)));
    EXPECT_FALSE(runStageProcess("/nonexistent/program", {}, "hello", 100, std::chrono::seconds(10)));
    EXPECT_FALSE(runStageProcess("/bin/sleep", {"30"}, "", 100, std::chrono::milliseconds(200)));
    // A large input that the program never reads neither hangs the writer
    // nor kills this process with SIGPIPE.
    EXPECT_EQ(runStageProcess("/bin/true", {}, std::string(1 << 20, 'x'), 100, std::chrono::seconds(10)),
              std::optional<std::string>(""));
}

// The engine's own entry points as the application's binding finds them.
class EngineSymbols final : public TranslationSymbols {
public:
    // Answers like a symbol lookup in a loaded library, with null for an unknown name, but from
    // functions linked into this executable. An entry point that the binding newly asks for has to
    // be added here as well.
    void* find(const char* name) const override {
        static const std::map<std::string, void*> table = {
            {"uvx_translation_abi", reinterpret_cast<void*>(&uvx_translation_abi)},
            {"uvx_translation_pack_create", reinterpret_cast<void*>(&uvx_translation_pack_create)},
            {"uvx_translation_pack_allocate", reinterpret_cast<void*>(&uvx_translation_pack_allocate)},
            {"uvx_translation_pack_close", reinterpret_cast<void*>(&uvx_translation_pack_close)},
            {"uvx_translation_open", reinterpret_cast<void*>(&uvx_translation_open)},
            {"uvx_translation_run", reinterpret_cast<void*>(&uvx_translation_run)},
            {"uvx_translation_close", reinterpret_cast<void*>(&uvx_translation_close)},
        };
        const auto found = table.find(name);
        return found == table.end() ? nullptr : found->second;
    }
};

std::string packsFolder() { return ULVOX_TRANSLATION_PACKS_DIR; }

// A file that cannot be opened gives an empty string and no error, which is why SetUp checks that
// the manifest is not empty.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Packs made from Debian's pairs by the build, installed and run through the
// application's runtime over this engine.
class RealTranslationPacksTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto manifest = readText(packsFolder() + "/catalogue.json");
        ASSERT_FALSE(manifest.empty()) << "the build makes the catalogue";
        catalogue = TranslationCatalogue::fromManifest(manifest);
        // The packs go to a temporary folder of this fixture, so no test sees what another one
        // installed.
        platform = std::make_shared<NativeTranslationPlatform>(
            translationPackDirectoryIn(m_cache.path().toStdString()),
            NativeTranslationEngine(std::make_shared<EngineSymbols>()), TranslationDownloadSettings{});
        runtime = std::make_shared<TranslationRuntime>(catalogue, platform);
    }
    // Runs before the members are destroyed, so the cache folder still exists while the runtime
    // closes.
    void TearDown() override { runTask(runtime->onClose()); }

    // Installs one direction and insists that a single pack serves it. A pair such as Spanish to
    // Galician, which is routed through English, has to be installed leg by leg. The stream is
    // local, which works because runTask waits for the installation to end.
    void install(const char* source, const char* target) {
        const auto pack = catalogue.route({source, target});
        ASSERT_TRUE(pack && pack->size() == 1);
        const auto& only = pack->front();
        FileByteStream stream(posix::openFile(packsFolder() + "/" + only.fileName(), O_RDONLY), 65536);
        runTask(runtime->install(only, stream, always));
    }

    QTemporaryDir m_cache;
    TranslationCatalogue catalogue;
    std::shared_ptr<NativeTranslationPlatform> platform;
    std::shared_ptr<TranslationRuntime> runtime;
    // The check handed to each runtime call; it always agrees, so no call is given up on its
    // account.
    const TranslationRuntime::Check always = [] { return true; };
};

TEST_F(RealTranslationPacksTest, TheCatalogueListsEveryDirectionOfTheInstalledPairs) {
    std::vector<std::string> ids;
    for (const auto& pack : catalogue.packs()) ids.push_back(pack.id());
    // Three language pairs give six directions. The order is compared too, so a reordered
    // catalogue fails here.
    EXPECT_EQ(ids, (std::vector<std::string>{"fr_es_1", "es_fr_1", "es_en_1", "en_es_1", "en_gl_1", "gl_en_1"}));
    EXPECT_TRUE(runTask(runtime->isAvailable()));
}

TEST_F(RealTranslationPacksTest, FrenchToSpanishGoesThroughItsDirectPack) {
    install("fr", "es");
    EXPECT_EQ(runTask(runtime->translate(false, {"fr", "es"}, always, "Le chat noir mange une pomme.")),
              "El gato negro come una manzana.");
}

TEST_F(RealTranslationPacksTest, SpanishToGalicianGoesThroughEnglish) {
    // Before the installation the route is known but its packs are absent, and this has an
    // exception of its own.
    EXPECT_THROW(runTask(runtime->translate(false, {"es", "gl"}, always, "Hola, mi amigo.")),
                 TranslationPacksMissing);
    install("es", "en");
    install("en", "gl");
    // The first leg is checked alone so that a failure shows which leg changed. It also explains
    // the result below: "amigo" becomes "fellow" in English, and that becomes "socio".
    EXPECT_EQ(runTask(runtime->translate(false, {"es", "en"}, always, "Hola, mi amigo.")), "Hello, my fellow.");
    EXPECT_EQ(runTask(runtime->translate(false, {"es", "gl"}, always, "Hola, mi amigo.")), "Ola, o meu socio.");
}

TEST_F(RealTranslationPacksTest, AnAutomaticTranslationWaitsForAManualOne) {
    install("fr", "es");
    // All three are started before any is waited for, so they overlap. The manual one runs, the
    // automatic one queues behind it, and the second manual one is turned away.
    auto manual = SharedResult<std::string>::fromTask(runtime->translate(false, {"fr", "es"}, always, "Bonjour."));
    auto automatic =
        SharedResult<std::string>::fromTask(runtime->translate(true, {"fr", "es"}, always, "Merci beaucoup."));
    auto refused = SharedResult<std::string>::fromTask(runtime->translate(false, {"fr", "es"}, always, "Oui."));
    // Checked without running the event loop first, so the refusal has to come at once and not
    // after the running translation.
    ASSERT_TRUE(refused.isFailed());
    EXPECT_THROW(std::rethrow_exception(refused.error()), TranslationBusy);
    EXPECT_EQ(runTask(manual.wait({}), std::chrono::seconds(60)), "Saludo.");
    EXPECT_EQ(runTask(automatic.wait({}), std::chrono::seconds(60)), "Muchas gracias.");
}

TEST_F(RealTranslationPacksTest, TheEngineLeavesNoFolderBehind) {
    install("fr", "es");
    QTemporaryDir runtimeFolder;
    // Set after the installation, so the folder sees only what the translation does. It starts
    // empty and has to be empty again afterwards.
    qputenv("XDG_RUNTIME_DIR", runtimeFolder.path().toUtf8());
    EXPECT_FALSE(runTask(runtime->translate(false, {"fr", "es"}, always, "Oui.")).empty());
    EXPECT_TRUE(std::filesystem::is_empty(runtimeFolder.path().toStdString()));
    // The folder is removed at the end of this test, so the variable must not go on pointing to it
    // for later ones.
    qunsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace ulvox

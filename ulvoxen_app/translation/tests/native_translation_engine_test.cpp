/*
 * Runs the translation of a pack file against a set of C functions that record their calls instead
 * of translating. The fixture writes a freshly made pack to a temporary folder and points the
 * global engine at its own recorder, and FakeSymbols hands the functions' addresses to the
 * binding. Each test sets the failure or answer it wants, translates, and then reads the recorder:
 * which bytes arrived, and how often packs and engines were opened and closed. Those counts add up
 * within a test, so later steps compare with earlier ones.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QTemporaryDir>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/translation/native_translation_engine.h"
#include "ulvoxen_app/translation/tests/translation_test_support.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {
namespace {

using test::expectError;
using test::runTask;

// An engine of the entry points' shape that records what it was asked and
// answers as the test sets it up: the members it received, which handles
// were closed, and what a run writes.
struct FakeEngine {
    // The defaults describe an engine that binds and works; a test changes only what it is about.
    std::uint32_t abi = 1;
    bool packCreateFails = false;
    std::optional<std::uint32_t> allocateFailsFor;
    bool openFails = false;
    std::optional<std::uint32_t> runResult;  // bytes a run claims; the upper-cased input when none
    int abiCalls = 0;
    int packCloses = 0;
    int opens = 0;
    int engineCloses = 0;
    // Filled when the engine is opened, from the pack's buffers, because the pack itself is
    // deleted at that moment. The key is the component number.
    std::map<std::uint32_t, std::vector<std::uint8_t>> members;
    std::string input;
};

// The entry points' signatures have no room for a test's context, so they reach the recorder
// through this pointer. It is set only between SetUp and TearDown.
FakeEngine* engine = nullptr;

// Holds one buffer for each component. A map does not move its entries when others are added, so
// the address given out for component 0 stays good while component 1 is allocated.
struct FakePack {
    std::map<std::uint32_t, std::vector<std::uint8_t>> buffers;
};

std::uint32_t fakeAbi() {
    ++engine->abiCalls;
    return engine->abi;
}
void* fakePackCreate() { return engine->packCreateFails ? nullptr : new FakePack; }
std::uint8_t* fakeAllocate(void* pack, std::uint32_t component, std::uint32_t bytes) {
    // An empty optional equals no number, so without a setting no component fails, not even
    // component 0.
    if (engine->allocateFailsFor == component) return nullptr;
    auto& buffer = static_cast<FakePack*>(pack)->buffers[component];
    buffer.assign(bytes, 0);
    return buffer.data();
}
void fakePackClose(void* pack) {
    ++engine->packCloses;
    delete static_cast<FakePack*>(pack);
}
void* fakeOpen(void* pack) {
    ++engine->opens;
    auto* owned = static_cast<FakePack*>(pack);
    engine->members = owned->buffers;
    delete owned;  // the engine owns the pack from here, opened or not
    // Any non-null address would do as a handle; an allocated int gives fakeClose something to
    // delete.
    return engine->openFails ? nullptr : new int(1);
}
std::uint32_t fakeRun(void*, const std::uint8_t* input, std::uint32_t inputBytes, std::uint8_t* output,
                      std::uint32_t capacity) {
    engine->input.assign(reinterpret_cast<const char*>(input), inputBytes);
    if (engine->runResult) {
        // The claim may exceed what is written: for 94,209 only the 94,208 bytes of the buffer are
        // filled, yet 94,209 is returned. The caller has to judge the number without the fake
        // writing past the end.
        std::memset(output, 'a', std::min(*engine->runResult, capacity));
        return *engine->runResult;
    }
    // Output is as long as the input, so "hola" gives the four bytes "HOLA". The longest accepted
    // input, 23,552 bytes, stays well below the output capacity.
    for (std::uint32_t i = 0; i < inputBytes; ++i) output[i] = static_cast<std::uint8_t>(std::toupper(input[i]));
    return inputBytes;
}
void fakeClose(void* handle) {
    ++engine->engineCloses;
    delete static_cast<int*>(handle);
}

class FakeSymbols final : public TranslationSymbols {
public:
    std::set<std::string> missing;
    void* find(const char* name) const override {
        // Looked at before the table, so a test can take away any entry by its name.
        if (missing.count(name)) return nullptr;
        // Function addresses pass through void*, the type in which a symbol lookup returns them,
        // and the binding casts them back.
        static const std::map<std::string, void*> table = {
            {"uvx_translation_abi", reinterpret_cast<void*>(&fakeAbi)},
            {"uvx_translation_pack_create", reinterpret_cast<void*>(&fakePackCreate)},
            {"uvx_translation_pack_allocate", reinterpret_cast<void*>(&fakeAllocate)},
            {"uvx_translation_pack_close", reinterpret_cast<void*>(&fakePackClose)},
            {"uvx_translation_open", reinterpret_cast<void*>(&fakeOpen)},
            {"uvx_translation_run", reinterpret_cast<void*>(&fakeRun)},
            {"uvx_translation_close", reinterpret_cast<void*>(&fakeClose)},
        };
        const auto found = table.find(name);
        return found == table.end() ? nullptr : found->second;
    }
};

Bytes text(const std::string& content) { return Bytes(content.begin(), content.end()); }

class NativeTranslationEngineTest : public ::testing::Test {
protected:
    // Three members are packed in the order that the engine later sees as components 0, 1 and 2.
    void SetUp() override {
        engine = &m_engine;
        made = test::makePack("fr", "es", {text("model rules"), text("bilingual"), text("analyser")});
        path = m_folder.filePath(QStringLiteral("fr_es_1.uvxlang")).toStdString();
        write(made.file);
    }
    void TearDown() override { engine = nullptr; }

    void write(const Bytes& bytes) const {
        // Truncating lets a test replace the pack by a shorter file without old bytes remaining at
        // its end.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::string translate(const std::string& input) const {
        return translateWithPackFile(symbols, path, made.pack, input);
    }

    FakeEngine m_engine;
    QTemporaryDir m_folder;
    FakeSymbols symbols;
    test::MadePack made;
    std::string path;
};

TEST_F(NativeTranslationEngineTest, TheUnpackedMembersReachTheEngineAndEveryHandleIsReleased) {
    EXPECT_EQ(translate("hola"), "HOLA");
    EXPECT_EQ(m_engine.input, "hola");
    EXPECT_EQ(m_engine.members[0], text("model rules"));
    EXPECT_EQ(m_engine.members[1], text("bilingual"));
    EXPECT_EQ(m_engine.members[2], text("analyser"));
    // count() adds nothing to the map, unlike the lookups above, so this shows that no fourth
    // component was allocated.
    EXPECT_EQ(m_engine.members.count(3), 0u);
    EXPECT_EQ(m_engine.packCloses, 0);  // handed over to the engine
    EXPECT_EQ(m_engine.opens, 1);
    EXPECT_EQ(m_engine.engineCloses, 1);
}

// isAvailable() reduces the binding's errors to false, so the second half calls the translation
// directly to tell them apart: a missing version entry has its own error, while a wrong version
// and a missing working entry share one.
TEST_F(NativeTranslationEngineTest, TheBindingNeedsVersionOneAndAllSevenEntries) {
    const struct {
        const char* name;
        std::uint32_t abi;
        const char* missing;
        bool available;
    } cases[] = {
        {"complete", 1, nullptr, true},
        {"version 2", 2, nullptr, false},
        {"version 0", 0, nullptr, false},
        {"no run", 1, "uvx_translation_run", false},
        {"no pack close", 1, "uvx_translation_pack_close", false},
        {"no version entry", 1, "uvx_translation_abi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_engine.abi = c.abi;
        auto table = std::make_shared<FakeSymbols>();
        if (c.missing) table->missing.insert(c.missing);
        // The temporary engine lives until the end of this expression, which outlasts the task
        // that runTask completes.
        EXPECT_EQ(runTask(NativeTranslationEngine(table).isAvailable()), c.available);
    }
    symbols.missing = {"uvx_translation_abi"};
    expectError<ArgumentError>([&] { translate("x"); }, "uvx_translation_abi");
    symbols.missing = {"uvx_translation_run"};
    expectError<UnsupportedError>([&] { translate("x"); }, "Translation library version");
    symbols.missing.clear();
    m_engine.abi = 2;
    expectError<UnsupportedError>([&] { translate("x"); }, "Translation library version");
}

TEST_F(NativeTranslationEngineTest, TextsAreBoundedBeforeTheEngineIsTouched) {
    // A one-byte answer keeps the check on the input's length apart from the output's.
    m_engine.runResult = 1;
    EXPECT_EQ(translate(std::string(23'552, 'e')), "a");
    EXPECT_EQ(m_engine.input.size(), 23'552u);
    const int calls = m_engine.abiCalls;
    expectError<FormatError>([&] { translate(std::string(23'553, 'e')); }, "Translation text size");
    expectError<FormatError>([&] { translate(""); }, "Translation text size");
    // An unchanged count shows that 23,553 bytes and an empty text are refused before the library
    // is even bound.
    EXPECT_EQ(m_engine.abiCalls, calls);
}

TEST_F(NativeTranslationEngineTest, RunResultsBeyondTheCapacityOrZeroAreFailures) {
    const struct {
        std::uint32_t result;
        // 94,208 fills the buffer exactly and is accepted, one more is not; zero counts as a
        // failure although the text was not empty.
        bool accepted;
    } cases[] = {{94'208, true}, {94'209, false}, {0, false}, {1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        m_engine.runResult = c.result;
        const int closes = m_engine.engineCloses;
        if (c.accepted) {
            EXPECT_EQ(translate("x").size(), c.result);
        } else {
            EXPECT_THROW(translate("x"), TranslationEngineFailure);
        }
        // The engine is closed once whether its result was accepted or refused.
        EXPECT_EQ(m_engine.engineCloses, closes + 1);
    }
}

// Follows ownership through three failures: open (the engine has taken the pack), allocation (the
// application still holds it) and creation (there is none).
TEST_F(NativeTranslationEngineTest, HandleFailuresReleaseExactlyWhatTheApplicationOwns) {
    m_engine.openFails = true;
    EXPECT_THROW(translate("x"), TranslationEngineFailure);
    // fakeOpen has already deleted the pack, so closing it here would delete it twice.
    EXPECT_EQ(m_engine.packCloses, 0);  // a failed open still took the pack
    EXPECT_EQ(m_engine.engineCloses, 0);

    m_engine.openFails = false;
    m_engine.opens = 0;
    // Component 0 is allocated before component 1 fails, so a partly filled pack exists and must
    // be closed once, without an open.
    m_engine.allocateFailsFor = 1;
    EXPECT_THROW(translate("x"), TranslationEngineFailure);
    EXPECT_EQ(m_engine.packCloses, 1);
    EXPECT_EQ(m_engine.opens, 0);

    m_engine.allocateFailsFor.reset();
    m_engine.packCreateFails = true;
    EXPECT_THROW(translate("x"), TranslationEngineFailure);
    // Still the one close from the step before: without a pack there is nothing to release.
    EXPECT_EQ(m_engine.packCloses, 1);
}

TEST_F(NativeTranslationEngineTest, AFileThatIsNotThePackNeverReachesTheEngine) {
    auto longer = made.file;
    longer.push_back(0);
    auto lastDiffers = made.file;
    // Flipping one bit keeps the length, so only a check of the content can tell this file from
    // the pack.
    lastDiffers.back() ^= 1;
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"one byte longer", longer}, {"last byte differs", lastDiffers}, {"one byte short", {made.file.begin(), made.file.end() - 1}}};
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write(bytes);
        EXPECT_THROW(translate("x"), TranslationDataMismatch);
        EXPECT_EQ(m_engine.opens, 0);
        EXPECT_EQ(m_engine.packCloses, 0);
    }
    // A link to the right file is not the file.
    write(made.file);
    const auto link = m_folder.filePath(QStringLiteral("link.uvxlang")).toStdString();
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_THROW(translateWithPackFile(symbols, link, made.pack, "x"), TranslationDataMismatch);
    // A missing file is reported as a mismatch too, like the link above, not as a file-system
    // error.
    EXPECT_THROW(translateWithPackFile(symbols, path + ".absent", made.pack, "x"), TranslationDataMismatch);
}

TEST_F(NativeTranslationEngineTest, AMemberThatUnpacksToOtherBytesIsAMismatch) {
    // The descriptor says "analyser" but the file carries "analysed", whole
    // file digest and all.
    auto other = test::makePack("fr", "es", {text("model rules"), text("bilingual"), text("analysed")});
    auto pack = made.pack;
    // Data and members come from the other pack, so the file as a whole passes. Only the third
    // member's data is put back, and since "analyser" and "analysed" both have eight letters,
    // their length does not give them away.
    pack.data = other.pack.data;
    pack.members = other.pack.members;
    pack.members[2].data = made.pack.members[2].data;
    write(other.file);
    EXPECT_THROW(translateWithPackFile(symbols, path, pack, "x"), TranslationDataMismatch);
    EXPECT_EQ(m_engine.opens, 0);
    // Unlike a wrong file, this is found while the members are unpacked, when a pack already
    // exists and has to be closed.
    EXPECT_EQ(m_engine.packCloses, 1);
}

TEST_F(NativeTranslationEngineTest, TheWorkerCarriesResultsAndErrorsBack) {
    NativeTranslationEngine worker(std::make_shared<FakeSymbols>());
    // The fake functions run on the worker and use the same global recorder, while runTask holds
    // the test here until the result is back. Errors return the same way, with type and message
    // kept.
    EXPECT_EQ(runTask(worker.translate(path, made.pack, "bonjour")), "BONJOUR");
    expectError<FormatError>([&] { runTask(worker.translate(path, made.pack, "")); }, "Translation text size");
}

}  // namespace
}  // namespace ulvox

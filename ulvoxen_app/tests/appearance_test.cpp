// The appearance choices, their queued saves and the system contrast; the
// bundled software notices.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <vector>

#include <QSignalSpy>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/device_state/appearance/appearance_service.h"
#include "ulvoxen_app/storage/testing/gated_preferences_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

using test::GatedPreferencesStore;
using test::MemoryPreferencesStore;

// Lets a plain test body read a shared result: it runs a small coroutine until the result is
// answered and hands back the value. The result comes in as a by-value parameter, so the coroutine
// frame holds its own handle for the whole wait. A result that nothing answers would keep the test
// waiting here.
template <typename T>
T awaited(const SharedResult<T>& result) {
    return test::runTask([](SharedResult<T> r) -> QCoro::Task<T> {
        const T value = co_await r;
        co_return value;
    }(result));
}

TEST(AppearanceServiceTest, ReadsStoredChoicesStrictly) {
    struct Case {
        std::optional<PreferenceValue> mode;
        ThemeMode expected;
    };
    // The stored text must match exactly. "Dark" with a capital and the boolean true both fall
    // back to ThemeMode::system, the same as a missing value, so a damaged preference never stops
    // the read.
    const std::vector<Case> cases{
        {std::nullopt, ThemeMode::system},         {PreferenceValue(std::string("light")), ThemeMode::light},
        {PreferenceValue(std::string("dark")), ThemeMode::dark},
        {PreferenceValue(std::string("Dark")), ThemeMode::system},
        {PreferenceValue(std::string("system")), ThemeMode::system}, {PreferenceValue(true), ThemeMode::system},
    };
    for (const auto& row : cases) {
        MemoryPreferencesStore store;
        // A row without a mode leaves the key out of the store altogether, which is the state of a
        // first start.
        if (row.mode) store.stored.emplace(kAppearanceThemeModeKey, *row.mode);
        // The value was put in after construction, so the store is reloaded before it is read. The
        // two contrast stores below get their values through the constructor and are read at once.
        test::runTask(store.reload());
        EXPECT_EQ(AppearanceService::readMode(store), row.expected);
    }
    // Contrast accepts only a stored boolean: the string "yes" reads as off, not as a true-like
    // value.
    MemoryPreferencesStore contrast({{kAppearanceHighContrastKey, std::string("yes")}});
    EXPECT_FALSE(AppearanceService::readContrast(contrast));
    MemoryPreferencesStore on({{kAppearanceHighContrastKey, true}});
    EXPECT_TRUE(AppearanceService::readContrast(on));
}

// The gated store holds each write until answer() is called, so the test decides when a save ends
// and can look at the queue in between.
TEST(AppearanceServiceTest, SavesKeepTheirOrder) {
    GatedPreferencesStore store;
    AppearanceService service(store);
    QSignalSpy changes(&service, &AppearanceService::changed);
    const auto light = service.setMode(ThemeMode::light);
    const auto dark = service.setMode(ThemeMode::dark);
    const auto contrast = service.setContrast(true);
    // All three changes are signalled and visible in the getters before any write is answered. The
    // choice takes effect in memory at once and only the saving is queued.
    EXPECT_EQ(changes.count(), 3);
    EXPECT_EQ(service.mode(), ThemeMode::dark);
    EXPECT_TRUE(service.highContrast());
    // An empty task gives the queued saves a turn to reach the store before its list of started
    // writes is checked.
    test::runTask([]() -> QCoro::Task<void> { co_return; }());
    // The second save starts only when the first has ended.
    EXPECT_EQ(store.started, (std::vector<std::string>{kAppearanceThemeModeKey}));
    store.answer(true);
    EXPECT_TRUE(awaited(light));
    EXPECT_EQ(store.stored[kAppearanceThemeModeKey], PreferenceValue(std::string("light")));
    test::runTask([]() -> QCoro::Task<void> { co_return; }());
    store.answer(true);
    EXPECT_TRUE(awaited(dark));
    EXPECT_EQ(store.stored[kAppearanceThemeModeKey], PreferenceValue(std::string("dark")));
    test::runTask([]() -> QCoro::Task<void> { co_return; }());
    // The refusal belongs to the contrast save alone: its result is false, while the two mode
    // saves before it have already ended with true.
    store.answer(false);
    EXPECT_FALSE(awaited(contrast));
    // The mode key appears twice because queued saves are not merged. "light" is written in full
    // even though "dark" was chosen before the first write was answered.
    EXPECT_EQ(store.started, (std::vector<std::string>{kAppearanceThemeModeKey, kAppearanceThemeModeKey,
                                                       kAppearanceHighContrastKey}));
}

TEST(AppearanceServiceTest, SameModeSavesWithoutNotifyingAndARefusedSaveKeepsTheStoredMode) {
    MemoryPreferencesStore store({{kAppearanceThemeModeKey, std::string("light")}});
    AppearanceService service(store);
    QSignalSpy changes(&service, &AppearanceService::changed);
    // The service starts from the stored "light", so choosing light again changes nothing to
    // signal, yet it is still written once.
    EXPECT_TRUE(awaited(service.setMode(ThemeMode::light)));
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(store.writes.size(), 1u);
    store.refuseWrites = true;
    EXPECT_FALSE(awaited(service.setMode(ThemeMode::dark)));
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(service.mode(), ThemeMode::dark) << "the choice holds for this run";
    // After a refusal the memory and the store differ on purpose: the service answers dark, the
    // store still has light, and a later start would read light.
    EXPECT_EQ(store.stored[kAppearanceThemeModeKey], PreferenceValue(std::string("light")));
    test::runTask(service.close());
    // After close() a choice is turned down as a whole. The result is false and, unlike with a
    // refused write, the mode in memory stays as it was.
    EXPECT_FALSE(awaited(service.setMode(ThemeMode::system)));
    EXPECT_EQ(service.mode(), ThemeMode::dark);
}

TEST(AppearanceServiceTest, SystemContrastKeepsOnlyTheNewestRead) {
    MemoryPreferencesStore store;
    // Each read of the system contrast leaves its own open result here, so the test can answer
    // overlapping reads one by one and in the order it wants.
    std::deque<SharedResult<std::optional<bool>>> reads;
    AppearanceService service(store, [&]() -> QCoro::Task<std::optional<bool>> {
        SharedResult<std::optional<bool>> read;
        // The copy in the deque and the local one share a single state, so completing reads[i]
        // wakes the coroutine that waits on read.
        reads.push_back(read);
        const auto value = co_await read;
        co_return value;
    });
    QSignalSpy changes(&service, &AppearanceService::changed);
    // Both refreshes run up to their open read as soon as they are called, which is why two reads
    // are present before either task is awaited.
    auto first = service.refreshSystemContrast();
    auto second = service.refreshSystemContrast();
    ASSERT_EQ(reads.size(), 2u);
    // The first read answers true, but a second refresh has begun since, so its answer is dropped.
    reads[0].complete(std::optional<bool>(true));
    test::runTask(std::move(first));
    EXPECT_FALSE(service.highContrast()) << "a stale read";
    // An empty optional means the system gave no answer. Even as the newest read it leaves the
    // contrast as it was.
    reads[1].complete(std::optional<bool>());
    test::runTask(std::move(second));
    EXPECT_FALSE(service.highContrast()) << "no answer";
    auto third = service.refreshSystemContrast();
    reads[2].complete(std::optional<bool>(true));
    test::runTask(std::move(third));
    EXPECT_TRUE(service.highContrast());
    // The system's contrast turns on the effective value only; the user's own choice stays off.
    EXPECT_FALSE(service.userHighContrast());
    // Of the three reads only the last changed the effective contrast, so there is one signal. The
    // stale read and the empty one sent none.
    EXPECT_EQ(changes.count(), 1);
}

// An asset source over a map that the tests fill directly. A path that is not in the map gives
// nullopt, not an error, and files may be added after the source has been handed over.
class MapAssets final : public AssetSource {
public:
    std::optional<QByteArray> load(const QString& path) const override {
        const auto found = files.find(path);
        if (found == files.end()) return std::nullopt;
        return found->second;
    }
    QStringList list() const override {
        QStringList paths;
        for (const auto& [path, bytes] : files) paths.append(path);
        return paths;
    }
    std::map<QString, QByteArray> files;
};

// Collects the entries that loadNotices passes to its callback. When the document is bad the
// exception leaves this function and the entries gathered so far are lost, so a test that needs
// them must keep its own vector.
std::vector<LicenceEntry> readNotices(const QByteArray& document) {
    MapAssets assets;
    assets.files[u"doc.json"_qs] = document;
    std::vector<LicenceEntry> entries;
    loadNotices(assets, u"doc.json"_qs, [&](LicenceEntry entry) { entries.push_back(std::move(entry)); });
    return entries;
}

TEST(SoftwareNoticesTest, Documents) {
    struct Case {
        const char* name;
        QByteArray document;
        std::vector<LicenceEntry> entries;
        std::optional<std::string> error;
    };
    // A name of three parts such as "src:codec:1.2" is shown as "codec 1.2", and equal labels
    // become one. The full names are then put before the text, one a line with a blank line after,
    // so no source is lost. An empty part, as in "src::1.2", leaves name and text alone. Blank
    // text is refused, but the spaces in " T " are kept.
    const std::vector<Case> cases{
        {"plain names", R"({"format":1,"entries":[{"packages":["zlib","libzip"],"text":"MIT text"}]})",
         {{{u"zlib"_qs, u"libzip"_qs}, u"MIT text"_qs}}, std::nullopt},
        {"labels merge", R"({"format":1,"entries":[{"packages":["src:codec:1.2","other:codec:1.2"],"text":" T "}]})",
         {{{u"codec 1.2"_qs}, u"src:codec:1.2\nother:codec:1.2\n\n T "_qs}}, std::nullopt},
        {"label with tail", R"({"format":1,"entries":[{"packages":["src:codec:1.2 / data"],"text":"T"}]})",
         {{{u"codec 1.2 / data"_qs}, u"src:codec:1.2 / data\n\nT"_qs}}, std::nullopt},
        {"empty part", R"({"format":1,"entries":[{"packages":["src::1.2"],"text":"T"}]})",
         {{{u"src::1.2"_qs}, u"T"_qs}}, std::nullopt},
        {"format 2", R"({"format":2,"entries":[]})", {}, "Invalid bundled software notices"},
        {"no entries", R"({"format":1})", {}, "Invalid bundled software notices"},
        {"not json", "format", {}, "Invalid bundled software notices"},
        {"blank text", R"({"format":1,"entries":[{"packages":["a"],"text":"  \n "}]})", {},
         "Invalid bundled software notice"},
        {"empty packages", R"({"format":1,"entries":[{"packages":[],"text":"T"}]})", {},
         "Invalid bundled software notice"},
        {"empty package", R"({"format":1,"entries":[{"packages":[""],"text":"T"}]})", {},
         "Invalid bundled software notice"},
        {"number text", R"({"format":1,"entries":[{"packages":["a"],"text":5}]})", {},
         "Invalid bundled software notice"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A row with an error ignores its entries. The plural message stands for a document that
        // is wrong as a whole, the singular one for a single bad entry.
        if (row.error) {
            test::expectError<FormatError>([&] { readNotices(row.document); }, *row.error);
        } else {
            EXPECT_EQ(readNotices(row.document), row.entries);
        }
    }
    // Entries before a bad one were handed over.
    MapAssets assets;
    // The second entry has no packages, so loading fails after "a" has reached the callback. A
    // caller must therefore expect some entries before the error.
    assets.files[u"doc.json"_qs] = R"({"format":1,"entries":[{"packages":["a"],"text":"A"},{"packages":[]}]})";
    std::vector<LicenceEntry> handed;
    test::expectError<FormatError>(
        [&] { loadNotices(assets, u"doc.json"_qs, [&](LicenceEntry e) { handed.push_back(std::move(e)); }); },
        "Invalid bundled software notice");
    EXPECT_EQ(handed.size(), 1u);
}

TEST(SoftwareNoticesTest, EveryLinkedLibraryHasAPackagedNotice) {
    const auto entries = loadBundledSoftwareNotices(ResourceAssetSource());
    QStringList labels;
    for (const auto& entry : entries) {
        labels += entry.packages;
        // Requires more than 200 characters, so a bare licence name in place of the full text
        // fails and the packages concerned are printed.
        EXPECT_GT(entry.text.size(), 200) << entry.packages.join(u',').toStdString();
    }
    // Only the start of a label is compared, so a label may go on with a version after the
    // library's name.
    for (const auto* library : {u"Qt 6", u"QCoro", u"libsodium", u"OpenSSL", u"SQLCipher", u"SQLite", u"ICU",
                                u"libopus", u"spdlog", u"fmt", u"nlohmann/json", u"Linux-PAM", u"Avahi"}) {
        const QString name = QString::fromUtf16(library);
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const QString& l) { return l.startsWith(name); }))
            << name.toStdString();
    }
    // The translation engine's programs and data have their own notices.
    ASSERT_TRUE(ResourceAssetSource().list().contains(QString::fromLatin1(kTranslationNoticesAsset)));
    std::vector<LicenceEntry> translation;
    loadNotices(ResourceAssetSource(), QString::fromLatin1(kTranslationNoticesAsset),
                [&](LicenceEntry entry) { translation.push_back(std::move(entry)); });
    ASSERT_FALSE(translation.empty());
    EXPECT_TRUE(translation.front().packages.join(u',').contains(u"Apertium"_qs));
    EXPECT_TRUE(translation.front().text.contains(u"GNU GENERAL PUBLIC LICENSE"_qs));
}

TEST(SoftwareNoticesTest, RegisteredOnceWithTheOptionalTranslationNotices) {
    auto assets = std::make_shared<MapAssets>();
    assets->files[QString::fromLatin1(kThirdPartyNoticesAsset)] =
        R"({"format":1,"entries":[{"packages":["a"],"text":"A"}]})";
    LicenceRegistry registry;
    // Registering twice with the same registry must not double the notices: one entry is expected
    // below. The missing translation file counts as no entries, not as an error.
    registerBundledSoftwareNotices(assets, registry);
    registerBundledSoftwareNotices(assets, registry);
    EXPECT_EQ(registry.entries().size(), 1u);
    // The file is added only after registration and still shows up in entries(), so the registry
    // reads the assets when it is asked and not when they are registered. The translation notices
    // follow the others.
    assets->files[QString::fromLatin1(kTranslationNoticesAsset)] =
        R"({"format":1,"entries":[{"packages":["engine"],"text":"E"}]})";
    const auto entries = registry.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].packages, QStringList{u"engine"_qs});
}

}  // namespace
}  // namespace ulvox

// Typed preferences: what each typed write reads back, in this process and
// in a later one that finds only the INI file's texts; writes and removals
// the settings file refuses, which leave the in-memory copy as the file has
// it and do not spoil later writes; and a reload that sees a file changed
// behind the store's back.
#include "ulvoxen_app/storage/settings/preferences_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSettings>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"

namespace ulvox {
namespace {

using Texts = std::vector<std::string>;
using test::runTask;

std::unique_ptr<SettingsPreferencesStore> settingsStore(const std::string& file) {
    return std::make_unique<SettingsPreferencesStore>(
        std::make_unique<QSettings>(QString::fromStdString(file), QSettings::IniFormat));
}

// QSettings shares one cache per file within a process, so a copy of the
// file under a new name is what a later process would read.
std::unique_ptr<SettingsPreferencesStore> laterProcessStore(const std::string& file, const std::string& copy) {
    std::filesystem::copy_file(file, copy);
    return settingsStore(copy);
}

TEST(PreferencesStoreTest, TypedWritesReadBackInThisProcessAndInALaterOne) {
    test::TemporaryFolder folder;
    const auto file = folder.file("settings.ini");
    const auto writer = settingsStore(file);
    constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
    EXPECT_TRUE(runTask(writer->setBool("on", true)));
    EXPECT_TRUE(runTask(writer->setBool("off", false)));
    EXPECT_TRUE(runTask(writer->setInt("negative", -42)));
    EXPECT_TRUE(runTask(writer->setInt("largest", kLargest)));
    EXPECT_TRUE(runTask(writer->setString("comma", "a, b")));
    EXPECT_TRUE(runTask(writer->setString("empty", "")));
    EXPECT_TRUE(runTask(writer->setStringList("none", {})));
    EXPECT_TRUE(runTask(writer->setStringList("one", {"x"})));
    EXPECT_TRUE(runTask(writer->setStringList("two", {"x", "y, z"})));
    const auto later = laterProcessStore(file, folder.file("later.ini"));

    for (const auto* store : {writer.get(), later.get()}) {
        SCOPED_TRACE(store == writer.get() ? "this process" : "a later process");
        EXPECT_EQ(store->getBool("on"), std::optional<bool>(true));
        EXPECT_EQ(store->getBool("off"), std::optional<bool>(false));
        EXPECT_EQ(store->getInt("negative"), std::optional<std::int64_t>(-42));
        EXPECT_EQ(store->getInt("largest"), std::optional<std::int64_t>(kLargest));
        EXPECT_EQ(store->getString("comma"), std::optional<std::string>("a, b"));
        EXPECT_EQ(store->getString("empty"), std::optional<std::string>(""));
        EXPECT_EQ(store->getStringList("none"), std::optional<Texts>(Texts{}));
        EXPECT_EQ(store->getStringList("one"), std::optional<Texts>(Texts{"x"}));
        EXPECT_EQ(store->getStringList("two"), std::optional<Texts>(Texts{"x", "y, z"}));
        EXPECT_EQ(store->getBool("absent"), std::nullopt);
        EXPECT_EQ(store->getInt("comma"), std::nullopt);
        EXPECT_EQ(store->getBool("negative"), std::nullopt);
        EXPECT_EQ(store->getString("two"), std::nullopt);
    }
}

TEST(PreferencesStoreTest, TypedReadsAcceptOnlyTheTextFormsOfTheirType) {
    test::MemoryPreferencesStore store({{"yes", std::string("true")},
                                        {"no", std::string("false")},
                                        {"capital", std::string("True")},
                                        {"number", std::string("-17")},
                                        {"plus", std::string("+17")},
                                        {"trailing", std::string("17 ")},
                                        {"overflow", std::string("9223372036854775808")},
                                        {"flag", true}});
    EXPECT_EQ(store.getBool("yes"), std::optional<bool>(true));
    EXPECT_EQ(store.getBool("no"), std::optional<bool>(false));
    EXPECT_EQ(store.getInt("number"), std::optional<std::int64_t>(-17));
    for (const auto* key : {"capital", "number"}) EXPECT_EQ(store.getBool(key), std::nullopt) << key;
    for (const auto* key : {"plus", "trailing", "overflow", "yes", "flag"}) {
        EXPECT_EQ(store.getInt(key), std::nullopt) << key;
    }
    EXPECT_EQ(store.getString("flag"), std::nullopt);
    EXPECT_EQ(store.getStringList("number"), std::optional<Texts>(Texts{"-17"}));
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

// The device id and the settings are the owner's alone, whatever the umask:
// a new file and its new folders, a file an older build left open to others,
// and a file removed behind the store's back and written again.
TEST(PreferencesStoreTest, TheFileAndItsFoldersAreTheOwnersAlone) {
    test::TemporaryFolder folder;
    const auto fresh = folder.file("support/profile/preferences.ini");
    const auto older = folder.file("older.ini");
    std::ofstream(older) << "[General]\ntheme=dark\n";
    ASSERT_EQ(::chmod(older.c_str(), 0644), 0);
    const mode_t savedMask = ::umask(022);
    {
        const auto store = settingsStore(fresh);
        EXPECT_TRUE(runTask(store->setString("deviceId", "own")));
        EXPECT_EQ(modeOf(fresh), 0600u);
        EXPECT_EQ(modeOf(folder.file("support")), 0700u);
        EXPECT_EQ(modeOf(folder.file("support/profile")), 0700u);
        std::filesystem::remove(fresh);
        EXPECT_TRUE(runTask(store->setBool("locked", true)));
        EXPECT_EQ(modeOf(fresh), 0600u) << "written again after it vanished";

        const auto kept = settingsStore(older);
        EXPECT_EQ(kept->getString("theme"), std::optional<std::string>("dark"));
        EXPECT_TRUE(runTask(kept->setBool("locked", true)));
        EXPECT_EQ(modeOf(older), 0600u);
        EXPECT_EQ(kept->getString("theme"), std::optional<std::string>("dark"));
    }
    ::umask(savedMask);
}

class RefusingSettingsTest : public ::testing::Test {
protected:
    // The settings live in a folder; putting a plain file in its place makes
    // every write fail, as a read-only or vanished folder would, even for root.
    void block() {
        std::filesystem::rename(folder.file("profile"), folder.file("moved"));
        std::ofstream(folder.file("profile")) << "not a folder";
    }
    void unblock() {
        std::filesystem::remove(folder.file("profile"));
        std::filesystem::rename(folder.file("moved"), folder.file("profile"));
    }
    std::string file() const { return folder.file("profile/settings.ini"); }

    test::TemporaryFolder folder;
};

TEST_F(RefusingSettingsTest, RefusedChangesLeaveTheCopyAsTheFileHasItAndLaterWritesAreConfirmed) {
    std::filesystem::create_directory(folder.file("profile"));
    const auto store = settingsStore(file());
    ASSERT_TRUE(runTask(store->setString("theme", "dark")));

    block();
    EXPECT_FALSE(runTask(store->setString("theme", "light")));
    EXPECT_FALSE(runTask(store->setBool("locked", true)));
    EXPECT_FALSE(runTask(store->remove("theme")));
    EXPECT_EQ(store->getString("theme"), std::optional<std::string>("dark"));
    EXPECT_FALSE(store->containsKey("locked"));
    runTask(store->reload());
    EXPECT_EQ(store->getString("theme"), std::optional<std::string>("dark"));
    EXPECT_FALSE(store->containsKey("locked"));

    unblock();
    EXPECT_TRUE(runTask(store->setBool("locked", true))) << "an earlier failure does not spoil later writes";
    const auto later = laterProcessStore(file(), folder.file("later.ini"));
    EXPECT_EQ(later->getString("theme"), std::optional<std::string>("dark"));
    EXPECT_EQ(later->getBool("locked"), std::optional<bool>(true));
    EXPECT_EQ(later->keys(), (Texts{"locked", "theme"}));
}

TEST_F(RefusingSettingsTest, ReloadReadsWhatAnotherProcessWrote) {
    std::filesystem::create_directory(folder.file("profile"));
    const auto store = settingsStore(file());
    ASSERT_TRUE(runTask(store->setInt("fontSize", 14)));
    std::ofstream(file(), std::ios::trunc) << "[General]\nfontSize=16\nnickname=Ana Lou\n";
    runTask(store->reload());
    EXPECT_EQ(store->getInt("fontSize"), std::optional<std::int64_t>(16));
    EXPECT_EQ(store->getString("nickname"), std::optional<std::string>("Ana Lou"));
}

}  // namespace
}  // namespace ulvox

// The Linux answer to "protectRecordings": a cache directory tag on the
// recordings folder, never inside a recording's folder, and refusals for
// paths that are no recordings folder.
#include "shell/local_media_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

// Builds the argument map with a version and a path. Version 1 is the default because the handler
// answers it; the "version 2" case passes 2 and expects a refusal.
Value protectCall(const std::string& path, std::int64_t version = 1) {
    ValueMap arguments;
    arguments.append("version", version);
    arguments.append("path", path);
    return Value(std::move(arguments));
}

class LocalMediaHandlerTest : public ::testing::Test {
protected:
    // Installing registers the handler on m_channels, so later calls go through the channel by
    // method name as the application's would.
    LocalMediaHandlerTest() { m_handler.install(m_channels); }

    Value call(const std::string& method, Value arguments) {
        // Runs the coroutine to its end, so a refusal leaves here as an exception that the tests
        // can catch.
        return test::runTask(m_channels.invokeNative(LocalMediaHandler::kChannel, method, std::move(arguments)));
    }

    // Gives the path without creating it; each test makes the folders it needs.
    fs::path recordings() const { return m_folder.path() / "UlvoxenRecordings"; }

    test::TemporaryFolder m_folder;
    PlatformChannels m_channels;
    LocalMediaHandler m_handler;
};

TEST_F(LocalMediaHandlerTest, RecordingFoldersAreTaggedForBackupToolsAtTheRecordingsFolder) {
    const auto recording = recordings() / "account" / "recording";
    fs::create_directories(recording);
    // The deepest and middle folders come before the recordings folder itself, so the tag has to
    // be placed at the top even when the call names a folder one or two levels below it.
    for (const auto& path : {recordings() / "account", recording, recordings()}) {
        SCOPED_TRACE(path.string());
        const auto answer = call("protectRecordings", protectCall(path.string()));
        EXPECT_EQ(answer["version"], Value(1));
        EXPECT_EQ(answer["path"], Value(path.string()));
        EXPECT_TRUE(answer["excluded"].isTrue());
    }
    std::ifstream tag(recordings() / "CACHEDIR.TAG");
    const std::string text((std::istreambuf_iterator<char>(tag)), std::istreambuf_iterator<char>());
    // rfind with start position 0 can match only at the beginning, so this is a prefix test and
    // more text may follow the signature.
    EXPECT_EQ(text.rfind("Signature: 8a477f597d28d172789f06886806bc55", 0), 0u);
    EXPECT_TRUE(fs::is_empty(recording));
    // No half-written tag may stay behind under the temporary name.
    EXPECT_FALSE(fs::exists(recordings() / "CACHEDIR.TAG.part"));
}

TEST_F(LocalMediaHandlerTest, PathsOutsideARecordingsFolderAndOtherArgumentsAreRefused) {
    // The third level exists on disk, so "too deep" is refused for its depth and not because it is
    // missing. Two levels, as in account/recording, are accepted.
    fs::create_directories(recordings() / "a" / "b" / "c");
    struct Case {
        const char* name;
        Value arguments;
        const char* code;
    };
    const Case cases[] = {
        {"other folder", protectCall(m_folder.path().string()), "invalid-arguments"},
        {"too deep", protectCall((recordings() / "a" / "b" / "c").string()), "invalid-arguments"},
        {"relative", protectCall("UlvoxenRecordings"), "invalid-arguments"},
        {"version 2", protectCall(recordings().string(), 2), "invalid-arguments"},
        {"no map", Value("x"), "invalid-arguments"},
        {"missing", protectCall((m_folder.path() / "gone" / "UlvoxenRecordings").string()), "unavailable"},
    };
    // Bad arguments and a well-formed path that does not exist must give different codes, so the
    // code is compared and not just the fact of a failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            call("protectRecordings", c.arguments);
            ADD_FAILURE() << "expected a refusal";
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
    // A link in place of the tag is never written through.
    fs::create_symlink(m_folder.path() / "elsewhere", recordings() / "CACHEDIR.TAG");
    // The link's target does not exist, so a check that follows links would report no tag, and a
    // plain write would then create "elsewhere".
    try {
        call("protectRecordings", protectCall(recordings().string()));
        ADD_FAILURE() << "expected a refusal";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.code(), "unavailable");
    }
    EXPECT_FALSE(fs::exists(m_folder.path() / "elsewhere"));
    test::expectError<MissingPluginException>([&] { call("present", Value()); },
                                              "No implementation found for method present on channel "
                                              "fr.korvaldi.ulvoxen/local_media");
}

}  // namespace
}  // namespace ulvox

// The installed package reader against a fake native side: no call on a
// system without a package, the announcement's checks, the chunking of a
// download, a short read, a digest that does not match (the last chunk
// withheld), cancelling between chunks, the owner's check, and closing
// while a read is pending.
#include "ulvoxen_app/platform/installed_app_package.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox {
namespace {

using test::expectTaskError;
using test::runTask;

// Serves a package from memory through a fake native side and checks how the reader opens,
// downloads and closes it. offer() sets the bytes and their announcement; prepare() must accept
// that announcement before read() gives a stream, and each step of the stream fetches at most one
// chunk from the native side. The recorded calls show what was really sent, which matters as much
// here as the results. Fixture fields make reads short, hold them back or withdraw the owner's
// consent in the middle of a download.
struct Call {
    std::string method;
    ValueMap arguments;
};

// The native handler and the owner's check both capture the fixture and read its fields when they
// are called, so a test can change them between two steps of one download.
class InstalledAppPackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_channels.setNativeHandler(kNativeUtilsChannel, [this](std::string method, Value arguments) -> QCoro::Task<Value> {
            m_calls.push_back({method, arguments.asMap()});
            if (method == "appPackageRead" && gate) {
                // Waits on a copy, so the wait does not depend on the optional field staying set.
                // The call is already recorded by then, so a held read counts as sent.
                const SharedResult<void> waiting = *gate;
                co_await waiting;
            }
            // A copy: QCoro's co_return moves out of a non-const lvalue.
            if (method == "appPackageOpen") co_return Value(announcement);
            if (method == "appPackageRead") {
                const auto offset = arguments.asMap().get("offset").asInteger();
                auto length = arguments.asMap().get("length").asInteger();
                // Ignores the requested length, which imitates a file that gives back less than
                // was announced.
                if (shortRead) length = 100;
                co_return Value(Bytes(bytes.begin() + offset, bytes.begin() + offset + length));
            }
            co_return Value();
        });
    }

    // Without a digest the announcement carries the real one of the bytes; passing another makes
    // the content disagree with its announcement.
    void offer(std::size_t size, std::optional<std::string> digest = std::nullopt) {
        bytes = Bytes(size);
        // A predictable pattern that wraps at 256: byte 37 would be 259 and is stored as 3.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        // These five keys are the whole accepted set; the announcement test shows that a sixth is
        // refused.
        announcement = Value(ValueMap{{"versionName", "3.2"},
                                      {"versionCode", 320},
                                      {"length", static_cast<std::int64_t>(size)},
                                      {"sha256", digest.value_or(hexEncode(crypto::sha256(bytes)))},
                                      {"certificateSha256", std::string(64, 'c')}});
    }

    std::shared_ptr<InstalledAppPackage> reader(bool supported = true) {
        return std::make_shared<InstalledAppPackage>(MethodChannel(m_channels, kNativeUtilsChannel), supported,
                                                     [this] { return ownerCurrent; });
    }

    int count(const std::string& method) const {
        return static_cast<int>(std::count_if(m_calls.begin(), m_calls.end(),
                                              [&](const Call& call) { return call.method == method; }));
    }

    // Every chunk of one download, and the error that ended it, if any.
    std::vector<Bytes> drain(LanByteStream& stream, std::optional<std::string>* failure = nullptr) {
        std::vector<Bytes> chunks;
        // Chunks that arrived before an error are still returned, so a test can see how far a
        // broken download got. Without a failure pointer the error is dropped and the result looks
        // like a normal end.
        try {
            while (auto chunk = runTask(stream.next())) chunks.push_back(*chunk);
        } catch (const Error& error) {
            if (failure) *failure = error.what();
        }
        return chunks;
    }

    PlatformChannels m_channels;
    std::vector<Call> m_calls;
    // Null until offer() is called, which the reader takes as having no package to share.
    Value announcement;
    Bytes bytes;
    bool shortRead = false;
    bool ownerCurrent = true;
    std::optional<SharedResult<void>> gate;
};

TEST_F(InstalledAppPackageTest, AnUnsupportedSystemOffersNothingAndNeverCallsTheShell) {
    // A valid package is on offer, so the refusal comes from the missing support alone.
    offer(10);
    auto package = reader(false);
    EXPECT_FALSE(runTask(package->prepare()));
    runTask(package->close());
    EXPECT_TRUE(m_calls.empty());
}

TEST_F(InstalledAppPackageTest, NoPackageToShareClosesTheNativeSideAtOnce) {
    auto package = reader();
    EXPECT_FALSE(runTask(package->prepare()));
    // The open and the close that prepare() sends by itself when the answer is null.
    ASSERT_EQ(m_calls.size(), 2u);
    EXPECT_EQ(m_calls[1].method, "appPackageClose");
    EXPECT_EQ(m_calls[0].arguments.get("token").asText(), package->token());
    runTask(package->close());
    EXPECT_EQ(count("appPackageClose"), 1) << "the native close is sent once";
}

TEST_F(InstalledAppPackageTest, AnnouncementsOutsideTheRulesAreRefused) {
    const struct {
        const char* what;
        std::string key;
        Value value;
    } cases[] = {
        {"a sixth key", "extra", Value(1)},
        {"an upper-case digest", "sha256", Value(std::string(64, 'A'))},
        {"version code -1", "versionCode", Value(-1)},
        {"length 0", "length", Value(0)},
        {"blank version name", "versionName", Value("  ")},
        {"a text version code", "versionCode", Value("1")},
    };
    // Each case changes one key of an otherwise valid announcement, so that key alone explains the
    // refusal.
    for (const auto& rule : cases) {
        SCOPED_TRACE(rule.what);
        offer(10);
        announcement.map()->set(Value(rule.key), rule.value);
        auto package = reader();
        expectTaskError<FormatError>(package->prepare(), kInvalidInstalledApplicationMetadata);
        // Cleared after the refusal, so the count shows that close() itself sends the release.
        // Unlike the null answer, a refused announcement leaves the native side open until then.
        m_calls.clear();
        runTask(package->close());
        EXPECT_EQ(count("appPackageClose"), 1) << "the opened side is still released";
    }
}

TEST_F(InstalledAppPackageTest, DownloadsReadChunksOfAtMost16384Bytes) {
    // The two sides of the chunk limit: 16384 bytes fit in one read, while 16385 take a second
    // read for a single byte.
    for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
        SCOPED_TRACE(size);
        m_calls.clear();
        offer(size);
        auto package = reader();
        const auto prepared = runTask(package->prepare());
        ASSERT_TRUE(prepared);
        EXPECT_EQ(prepared->versionName, "3.2");
        EXPECT_EQ(prepared->sha256Hex(), hexEncode(crypto::sha256(bytes)));
        auto download = package->read();
        ASSERT_TRUE(download);
        std::optional<std::string> failure;
        const auto chunks = drain(*download, &failure);
        // The message is evaluated only when the expectation fails, that is when failure holds a
        // text, so the dereference is not reached on an empty optional.
        EXPECT_FALSE(failure) << *failure;
        Bytes joined;
        for (const auto& chunk : chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
        EXPECT_EQ(joined, bytes);
        EXPECT_EQ(count("appPackageRead"), size == 16384 ? 1 : 2);
        if (size == 16385) {
            ASSERT_EQ(chunks.size(), 2u);
            EXPECT_EQ(chunks[1].size(), 1u);
        }
        runTask(package->close());
    }
}

TEST_F(InstalledAppPackageTest, AShortReadRetiresTheReader) {
    offer(16384);
    shortRead = true;
    auto package = reader();
    ASSERT_TRUE(runTask(package->prepare()));
    std::optional<std::string> failure;
    // 100 bytes come back for the 16384 asked for. None of them is delivered, and the reader gives
    // no further download.
    EXPECT_TRUE(drain(*package->read(), &failure).empty());
    EXPECT_EQ(failure, kInstalledApplicationReadChanged);
    EXPECT_FALSE(package->current());
    EXPECT_FALSE(package->read());
}

TEST_F(InstalledAppPackageTest, AMismatchedDigestWithholdsTheLastChunk) {
    offer(40000, std::string(64, '0'));
    auto package = reader();
    ASSERT_TRUE(runTask(package->prepare()));
    std::optional<std::string> failure;
    const auto chunks = drain(*package->read(), &failure);
    // 40000 bytes are read as 16384, 16384 and 7232. The digest is known only after the third
    // read, so that chunk is held back until it matches and the receiver never gets a complete
    // file with the wrong content.
    EXPECT_EQ(chunks.size(), 2u) << "three reads, two chunks delivered";
    EXPECT_EQ(count("appPackageRead"), 3);
    EXPECT_EQ(failure, kInstalledApplicationDigestChanged);
    EXPECT_TRUE(package->retired());
}

TEST_F(InstalledAppPackageTest, CancellingBetweenChunksSendsNoFurtherRead) {
    offer(40000);
    auto package = reader();
    ASSERT_TRUE(runTask(package->prepare()));
    auto download = package->read();
    ASSERT_TRUE(runTask(download->next()));
    runTask(download->cancel());
    // After a cancel the stream just ends, with no error, and the other two reads are never sent.
    EXPECT_FALSE(runTask(download->next()));
    EXPECT_EQ(count("appPackageRead"), 1);
}

TEST_F(InstalledAppPackageTest, TheOwnersCheckWithdrawsThePackage) {
    offer(40000);
    auto package = reader();
    ASSERT_TRUE(runTask(package->prepare()));
    auto download = package->read();
    ASSERT_TRUE(runTask(download->next()));
    // The check is asked again for each chunk: the next step fails before it sends a read, so the
    // count stays at one.
    ownerCurrent = false;
    expectTaskError<StateError>(download->next(), kInstalledApplicationWithdrawn);
    EXPECT_EQ(count("appPackageRead"), 1);
    EXPECT_FALSE(package->read());
    // A new reader is refused as early as prepare(), because it asks the same owner.
    auto late = reader();
    expectTaskError<StateError>(late->prepare(), kInstalledApplicationWithdrawn);
}

TEST_F(InstalledAppPackageTest, CloseWaitsForThePendingRead) {
    offer(40000);
    auto package = reader();
    ASSERT_TRUE(runTask(package->prepare()));
    auto download = package->read();
    // Set only after prepare(), though the handler would hold back nothing but reads anyway.
    gate = SharedResult<void>();
    // fromTask starts the work without waiting for it. The read must start before the close, so
    // that the close finds it pending.
    auto reading = SharedResult<std::optional<Bytes>>::fromTask(download->next());
    auto closing = SharedResult<void>::fromTask(package->close());
    // Gives the close several turns of the event loop in which it would finish if it did not wait
    // for the read.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    EXPECT_FALSE(closing.isFinished()) << "a read is still pending";
    EXPECT_EQ(package->pendingCalls(), 1u);
    gate->complete();
    runTask(test::awaitResult(closing));
    EXPECT_EQ(package->pendingCalls(), 0u);
    EXPECT_EQ(count("appPackageClose"), 1);
    // The read that came back after retirement is refused.
    expectTaskError<StateError>(test::awaitResult(reading), kInstalledApplicationWithdrawn);
}

}  // namespace
}  // namespace ulvox

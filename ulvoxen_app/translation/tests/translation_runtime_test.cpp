/*
 * Exercises TranslationRuntime against an in-memory platform, with no engine and no real pack
 * files. The fixture gives the runtime a catalogue of three packs; a test then steers the fake
 * platform through its public fields, calls the runtime and compares results, exceptions and the
 * platform's log. Tests that need overlapping work put a SharedResult into the platform's hold,
 * start tasks that run up to it, look at their state and then complete it. The log records which
 * translations, installs, removals and downloads reached the platform, so a refusal by the runtime
 * can be told from a failure below it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/tests/translation_test_support.h"
#include "ulvoxen_app/translation/translation_runtime.h"

namespace ulvox {
namespace {

using test::runTask;

// A platform that marks each translation with the pack that made it and can
// hold a translation or an install until the test lets it go.
class FakePlatform final : public LocalTranslationPlatform {
public:
    QCoro::Task<bool> isAvailable() override {
        ++availabilityChecks;
        // The count goes up before the throw, so a failed check is counted as well. Inside a
        // coroutine the exception reaches whoever awaits the task.
        if (availabilityFails) throw StateError("engine check failed");
        co_return available;
    }
    bool contains(const TranslationPack& pack) const override { return installed.count(pack.id()) > 0; }
    QCoro::Task<void> install(TranslationPack pack, ByteStream&, Check isCurrent) override {
        log.push_back("install " + pack.id());
        if (hold) {
            // Waits on a copy, because a test may empty hold while this coroutine is suspended.
            // Copies share one outcome, so completing the test's own SharedResult wakes this one.
            const auto waiting = *hold;
            co_await waiting;
        }
        // Asked after the hold, so a caller that withdrew during the wait leaves nothing in
        // installed.
        if (!isCurrent()) throw TranslationWorkWithdrawn();
        installed.insert(pack.id());
    }
    void remove(const TranslationPack& pack) override {
        log.push_back("remove " + pack.id());
        installed.erase(pack.id());
    }
    QCoro::Task<std::string> translate(TranslationPack pack, std::string text) override {
        log.push_back("translate " + pack.id());
        if (hold) {
            const auto waiting = *hold;
            co_await waiting;
        }
        // Each pack appends its target, so the text shows the route taken: "salut" through fr to
        // en and then en to de ends as "salut >en >de".
        co_return text + " >" + pack.direction.target;
    }
    QCoro::Task<bool> withVerifiedShare(TranslationPack pack, Check isCurrent, Use use) override {
        if (!isCurrent()) throw TranslationWorkWithdrawn();
        // The path is made up from the file name and nothing is opened. The installed set is not
        // consulted either, so a pack can be shared here without being installed first.
        auto using_ = use("/packs/" + pack.fileName());
        const bool result = co_await using_;
        co_return result;
    }
    std::unique_ptr<TranslationDownload> openDownload(TranslationPack pack) override {
        log.push_back("download " + pack.id());
        return std::make_unique<TranslationDownload>(pack, TranslationDownloadSettings{"127.0.0.1", {}, {}});
    }
    QCoro::Task<void> close() override {
        ++closes;
        co_return;
    }

    bool available = true;
    bool availabilityFails = false;
    int availabilityChecks = 0;
    int closes = 0;
    std::set<std::string> installed;
    std::vector<std::string> log;
    // While empty, translations and installs run straight through. While set, each one stops after
    // writing its log entry, which lets a test see that it has started.
    std::optional<SharedResult<void>> hold;
};

// Three one-byte members are enough, since the fake platform does not look inside a pack. The
// version defaults to 1, which gives ids such as fr_en_1.
TranslationPack made(const char* source, const char* target) {
    return test::makePack(source, target, {Bytes{1}, Bytes{2}, Bytes{3}}).pack;
}

// The three directions cover each kind of route: fr to es is direct, fr to de exists only by way
// of en, and de to fr has none.
class TranslationRuntimeTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so the packs and the platform must
    // stay declared above the runtime that is built from them.
    TranslationRuntimeTest()
        : frEn(made("fr", "en")), enDe(made("en", "de")), frEs(made("fr", "es")),
          platform(std::make_shared<FakePlatform>()),
          runtime(std::make_shared<TranslationRuntime>(TranslationCatalogue({frEn, enDe, frEs}), platform)) {}

    // Starts the translation at once and returns while it may still be held, so a test can inspect
    // it before letting it go. Awaiting it with runTask straight away would block on the hold.
    SharedResult<std::string> start(const char* source, const char* target, bool automatic = false,
                                    TranslationRuntime::Check current = [] { return true; }) {
        return SharedResult<std::string>::fromTask(runtime->translate(automatic, {source, target}, current, "salut"));
    }
    static std::exception_ptr errorOf(const SharedResult<std::string>& result) { return result.error(); }

    TranslationPack frEn, enDe, frEs;
    std::shared_ptr<FakePlatform> platform;
    std::shared_ptr<TranslationRuntime> runtime;
    const TranslationRuntime::Check always = [] { return true; };
};

TEST_F(TranslationRuntimeTest, ATextGoesThroughTheDirectPackOrThroughEnglish) {
    platform->installed = {frEn.id(), enDe.id(), frEs.id()};
    EXPECT_EQ(runTask(runtime->translate(false, {"fr", "es"}, always, "salut")), "salut >es");
    EXPECT_EQ(runTask(runtime->translate(false, {"fr", "de"}, always, "salut")), "salut >en >de");
    // The direct route costs one platform call and the route through English two, in route order.
    EXPECT_EQ(platform->log, (std::vector<std::string>{"translate fr_es_1", "translate fr_en_1", "translate en_de_1"}));
    EXPECT_THROW(runTask(runtime->translate(false, {"de", "fr"}, always, "x")), TranslationUnavailable);
    EXPECT_EQ(platform->availabilityChecks, 1);  // checked once, kept
}

// With only fr to en installed, the error lists just en to de. With nothing installed it lists
// both packs, the first leg first. Packs already present are left out.
TEST_F(TranslationRuntimeTest, MissingPacksAreNamedInRouteOrder) {
    platform->installed = {frEn.id()};
    try {
        runTask(runtime->translate(false, {"fr", "de"}, always, "salut"));
        ADD_FAILURE() << "expected missing packs";
    } catch (const TranslationPacksMissing& missing) {
        EXPECT_EQ(missing.missing(), std::vector<TranslationPack>{enDe});
    }
    platform->installed.clear();
    try {
        runTask(runtime->translate(false, {"fr", "de"}, always, "salut"));
        ADD_FAILURE() << "expected missing packs";
    } catch (const TranslationPacksMissing& missing) {
        EXPECT_EQ(missing.missing(), (std::vector<TranslationPack>{frEn, enDe}));
    }
}

TEST_F(TranslationRuntimeTest, NoEngineMeansUnavailable) {
    platform->installed = {frEs.id()};
    // Covers a platform that answers no and one whose check throws. The runtime reports both as
    // unavailable, and the exception from the check does not reach the caller.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        auto fresh = std::make_shared<FakePlatform>();
        fresh->available = false;
        fresh->availabilityFails = fails;
        fresh->installed = {frEs.id()};
        TranslationRuntime other(TranslationCatalogue({frEs}), fresh);
        EXPECT_FALSE(runTask(other.isAvailable()));
        EXPECT_THROW(runTask(other.translate(false, {"fr", "es"}, always, "x")), TranslationUnavailable);
        EXPECT_THROW(runTask(other.download(frEs, always)), TranslationUnavailable);
    }
}

// While the first translation is held, a second manual one is refused at once, whereas two
// automatic ones stay pending and finish after it.
TEST_F(TranslationRuntimeTest, ManualTranslationsMeetBusyAndAutomaticOnesWait) {
    platform->installed = {frEn.id(), enDe.id(), frEs.id()};
    SharedResult<void> hold;
    platform->hold = hold;
    auto first = start("fr", "es");
    auto second = start("fr", "es");
    ASSERT_TRUE(second.isFinished());
    EXPECT_THROW(std::rethrow_exception(errorOf(second)), TranslationBusy);
    auto automatic = start("fr", "de", true);
    auto another = start("fr", "es", true);
    EXPECT_FALSE(automatic.isFinished());
    // Emptied before the wait is released, so the queued translations find no hold when their turn
    // comes. The running one carries on with its own copy.
    platform->hold.reset();
    hold.complete();
    EXPECT_EQ(runTask(first.wait({})), "salut >es");
    EXPECT_EQ(runTask(automatic.wait({})), "salut >en >de");
    EXPECT_EQ(runTask(another.wait({})), "salut >es");
}

// Automatic work queues behind a translation but not behind a download, which ends it with
// TranslationBusy straight away. A removal is refused in the same way, even for a pack other than
// the one being downloaded.
TEST_F(TranslationRuntimeTest, AnAutomaticTranslationDoesNotWaitForADownload) {
    SharedResult<void> hold;
    platform->hold = hold;
    platform->installed = {frEs.id()};
    auto downloading = SharedResult<void>::fromTask(runtime->download(enDe, always));
    ASSERT_FALSE(downloading.isFinished());
    auto automatic = start("fr", "es", true);
    ASSERT_TRUE(automatic.isFinished());
    EXPECT_THROW(std::rethrow_exception(errorOf(automatic)), TranslationBusy);
    EXPECT_THROW(runTask(runtime->remove(frEs, always)), TranslationBusy);
    hold.complete();
    runTask(downloading.wait({}));
    EXPECT_TRUE(runtime->contains(enDe));
    // Neither the refused translation nor the refused removal got as far as the platform.
    EXPECT_EQ(platform->log, (std::vector<std::string>{"download en_de_1", "install en_de_1"}));
}

TEST_F(TranslationRuntimeTest, ACallerThatStopsBetweenTwoPacksGetsNoPartialText) {
    platform->installed = {frEn.id(), enDe.id()};
    int asked = 0;
    bool stop = false;
    const TranslationRuntime::Check current = [&] {
        ++asked;
        return !stop;
    };
    SharedResult<void> hold;
    platform->hold = hold;
    auto running = start("fr", "de", false, current);
    ASSERT_EQ(platform->log.size(), 1u);  // held inside the first pack
    // Withdrawn while the first pack is still working. The runtime has to ask again before the
    // second pack, so en_de_1 is missing from the log and the caller gets an exception instead of
    // the English text.
    stop = true;
    platform->hold.reset();
    hold.complete();
    EXPECT_THROW(runTask(running.wait({})), TranslationWorkWithdrawn);
    EXPECT_EQ(platform->log, std::vector<std::string>{"translate fr_en_1"});
}

TEST_F(TranslationRuntimeTest, OnlyTheCataloguesOwnPackIsHandled) {
    auto stranger = frEs;
    // Same direction as the catalogue's pack but another version, so looking up the direction
    // alone would accept it.
    stranger.version = 2;
    MemoryByteStream stream(Bytes{1});
    EXPECT_THROW(runTask(runtime->download(stranger, always)), TranslationDataMismatch);
    EXPECT_THROW(runTask(runtime->install(stranger, stream, always)), TranslationDataMismatch);
    EXPECT_THROW(runTask(runtime->remove(stranger, always)), TranslationDataMismatch);
    const TranslationRuntime::Send send = [](std::string, TranslationRuntime::Check) -> QCoro::Task<bool> {
        co_return true;
    };
    EXPECT_THROW(runTask(runtime->share(stranger, always, send)), TranslationDataMismatch);
    // Even a pack that the platform does hold is not reported when the catalogue does not list it.
    platform->installed = {stranger.id()};
    EXPECT_FALSE(runtime->contains(stranger));
    EXPECT_TRUE(platform->log.empty());
}

TEST_F(TranslationRuntimeTest, SharingHandsTheVerifiedFileToTheSender) {
    std::string sentFile;
    const TranslationRuntime::Send send = [&](std::string file, TranslationRuntime::Check) -> QCoro::Task<bool> {
        sentFile = file;
        co_return true;
    };
    EXPECT_TRUE(runTask(runtime->share(frEs, always, send)));
    EXPECT_EQ(sentFile, "/packs/fr_es_1.uvxlang");
    // The caller's check is honoured for sharing too: once it answers false, the share ends with
    // an exception rather than with false.
    EXPECT_THROW(runTask(runtime->share(frEs, [] { return false; }, send)), TranslationWorkWithdrawn);
}

// The platform still lists the pack as installed, so the negative answers come from the runtime's
// closed state. Queries answer false, while operations throw.
TEST_F(TranslationRuntimeTest, AfterClosingEverythingIsWithdrawn) {
    platform->installed = {frEs.id()};
    runTask(runtime->onClose());
    EXPECT_EQ(platform->closes, 1);
    EXPECT_FALSE(runTask(runtime->isAvailable()));
    EXPECT_FALSE(runtime->contains(frEs));
    MemoryByteStream stream(Bytes{1});
    EXPECT_THROW(runTask(runtime->translate(false, {"fr", "es"}, always, "x")), TranslationWorkWithdrawn);
    EXPECT_THROW(runTask(runtime->download(frEs, always)), TranslationWorkWithdrawn);
    EXPECT_THROW(runTask(runtime->install(frEs, stream, always)), TranslationWorkWithdrawn);
    EXPECT_THROW(runTask(runtime->remove(frEs, always)), TranslationWorkWithdrawn);
}

TEST_F(TranslationRuntimeTest, ClosingDuringADownloadWaitsForItAndWithdrawsIt) {
    SharedResult<void> hold;
    platform->hold = hold;
    auto downloading = SharedResult<void>::fromTask(runtime->download(enDe, always));
    auto closing = SharedResult<void>::fromTask(runtime->onClose());
    // Closing has to stay pending for as long as the install is held inside the platform.
    EXPECT_FALSE(closing.isFinished());
    hold.complete();
    runTask(closing.wait({}));
    ASSERT_TRUE(downloading.isFinished());
    // The caller's own check still answers true, so the withdrawal comes from closing. The
    // platform's install sees it when it asks isCurrent after the hold, and so the pack is not
    // recorded.
    EXPECT_THROW(std::rethrow_exception(downloading.error()), TranslationWorkWithdrawn);
    EXPECT_FALSE(platform->installed.count(enDe.id()));
}

}  // namespace
}  // namespace ulvox

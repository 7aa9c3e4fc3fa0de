// The offline translation page and its pack sheet on a fake engine: the
// order of the packs and the language note as a table, the sheet's
// failures as a table, asking and sharing with and without a device, a
// sheet closed mid-download dropping its answer, and the page in the
// window: unavailable without an engine, a download shown as installed
// once its sheet closed, a missing device said in the sheet. Screenshots of
// the page and of a sheet under Xvfb.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>
#include <QQuickWindow>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/screens/bubbles/translation_pack_pages.h"
#include "ulvoxen_app/screens/settings_tab/offline_translation_controller.h"

namespace ulvox {
namespace {

// Runs the page and sheet controllers, and the real page in a window, against a runtime and
// transfers that keep their state in plain members. A test sets installed packs, a failure or a
// gate, acts through a controller or by tapping, and then reads the controller's state, the drawn
// items and the logs. Gates hold an operation half done, so a test can change the surroundings
// before the answer arrives. Controller tests hand the two services in directly, while window
// tests reach the same objects through the graph.
AppLocalizations english() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// Builds a pack whose id joins source, target and the 1, so pack("de", "en") is "de_en_1". The
// model takes the whole size and the other two components 0, which keeps their sum equal to the
// pack's size. A size beyond what a pack may have throws ArgumentError here, before any test code
// sees the pack.
TranslationPack pack(const char* source, const char* target, std::int64_t size = 2'500'000) {
    const TranslationData data(size, std::string(64, 'a'));
    return {{source, target}, 1, data, {{TranslationComponent::model, size, data},
                                        {TranslationComponent::shortlist, 0, data},
                                        {TranslationComponent::sourceVocabulary, 0, data}}};
}

// An engine whose installed packs are a set of ids. Downloads and removals are logged before they
// can fail or wait, so the log shows what was attempted, not what succeeded.
class FakeRuntime final : public TranslationRuntime {
public:
    explicit FakeRuntime(std::vector<TranslationPack> packs)
        : TranslationRuntime(TranslationCatalogue(std::move(packs)), nullptr) {}

    bool contains(const TranslationPack& candidate) const override {
        // Counts the questions, so a test can tell whether the page asked the engine again or
        // showed what it already knew.
        ++containsAsked;
        return installed.count(candidate.id()) > 0;
    }
    QCoro::Task<bool> isAvailable() override {
        if (availabilityGate) {
            // The local copy shares its state with the test's own result, so completing that one
            // ends this wait, and the coroutine does not depend on the optional member while it is
            // suspended.
            const SharedResult<void> waiting = *availabilityGate;
            co_await waiting;
        }
        co_return available;
    }
    QCoro::Task<void> download(TranslationPack wanted, Check isCurrent) override {
        log.push_back("download " + wanted.id());
        // A set failure comes before the gate: such a download ends without waiting and installs
        // nothing. Thrown inside a coroutine, it reaches the caller at its co_await.
        if (failure) std::rethrow_exception(failure);
        if (gate) {
            const SharedResult<void> waiting = *gate;
            co_await waiting;
        }
        // The runtime finishes what it started, whoever still listens.
        installed.insert(wanted.id());
        (void)isCurrent;
    }
    QCoro::Task<void> remove(TranslationPack wanted, Check) override {
        log.push_back("remove " + wanted.id());
        // Thrown before the erase, so a failed removal leaves the pack in the set.
        if (failure) std::rethrow_exception(failure);
        installed.erase(wanted.id());
        co_return;
    }

    bool available = true;
    std::set<std::string> installed;
    std::vector<std::string> log;
    std::exception_ptr failure;
    // Empty lets a download finish without waiting. When set, the download stays pending until the
    // test completes the result.
    std::optional<SharedResult<void>> gate;
    std::optional<SharedResult<void>> availabilityGate;
    mutable int containsAsked = 0;
};

// Records what would be sent and to whom. Whether a device can exchange packs depends on its id
// alone here; the pack asked about is ignored.
class FakeTransfers final : public TranslationTransfers {
public:
    FakeTransfers() : TranslationTransfers(nullptr, nullptr) {}
    QCoro::Task<bool> share(TranslationPack sent, std::string name, Check, std::string device,
                            std::optional<Message>) override {
        // Logged whatever sent_ says, so a refused transfer appears in the log too.
        log.push_back("share " + sent.id() + " to " + name + " at " + device);
        co_return sent_;
    }
    QCoro::Task<bool> request(TranslationPack asked, std::string name, std::string text, Check,
                              std::string device) override {
        log.push_back("request " + asked.id() + " of " + name + " at " + device + ": " + text);
        co_return sent_;
    }
    bool canExchange(const std::string& deviceId, const TranslationPack&) const override {
        return exchangeable.count(deviceId) > 0;
    }
    std::set<std::string> exchangeable;
    std::vector<std::string> log;
    // The answer to both share() and request(). False stands for a transfer that was not sent,
    // which is reported without an exception.
    bool sent_ = true;
};

Device device(const char* id, const char* name) {
    Device made;
    made.id = id;
    made.username = name;
    return made;
}

std::vector<std::string> ids(const std::vector<TranslationPack>& packs) {
    std::vector<std::string> listed;
    for (const auto& p : packs) listed.push_back(p.id());
    return listed;
}

// Deliberately unsorted input for the order test: no expected list of the whole catalogue matches
// this sequence. Two packs lead into German and none into Japanese, which the test of the language
// note relies on.
const std::vector<TranslationPack> kCatalogue = {pack("fr", "es"), pack("de", "en"), pack("en", "pt"),
                                                 pack("es", "fr"), pack("en", "de"), pack("pt", "en"),
                                                 pack("fr", "de")};

TEST(OfflineTranslationOrderTest, PacksIntoTheInterfaceLanguageComeFirstThenOutOfItThenByLabel) {
    struct Case {
        const char* name;
        const char* locale;
        // No value means the whole catalogue; a list means just the packs a message needs.
        std::optional<std::vector<TranslationPack>> forMessage;
        std::vector<std::string> expected;
    };
    // For English, the packs into it come first, German before Portuguese, then those out of it,
    // again German before Portuguese. The rest follow by their English labels: French to German,
    // French to Spanish, Spanish to French.
    const Case cases[] = {
        {"English", "en", std::nullopt,
         {"de_en_1", "pt_en_1", "en_de_1", "en_pt_1", "fr_de_1", "fr_es_1", "es_fr_1"}},
        // Brazilian Portuguese translates into "pt".
        {"Brazilian Portuguese", "pt_BR", std::nullopt,
         // By the Portuguese labels: espanhol, francês, inglês.
         {"en_pt_1", "pt_en_1", "de_en_1", "es_fr_1", "fr_de_1", "fr_es_1", "en_de_1"}},
        {"from a message, as given", "en", std::vector<TranslationPack>{pack("fr", "en"), pack("en", "de")},
         {"fr_en_1", "en_de_1"}},
    };
    const TranslationCatalogue catalogue(kCatalogue);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(orderedTranslationPacks(catalogue, c.forMessage, LocaleCode::parse(QString::fromLatin1(c.locale)))),
                  c.expected);
    }
    EXPECT_EQ(translationPackLabel(pack("de", "en"), LocaleCode::parse(u"en")), u"German → English"_qs);
}

class OfflineTranslationTest : public test::ScreenFixture {
protected:
    // The members below are initialised before this body runs, so the graph receives the same
    // objects the tests configure and inspect.
    OfflineTranslationTest() {
        graph().registerService<TranslationRuntime>(runtime);
        graph().registerService<TranslationTransfers>(transfers);
    }

    OfflineTranslationController::Inputs pageInputs(const char* locale,
                                                    std::optional<std::vector<TranslationPack>> forMessage = {}) {
        OfflineTranslationController::Inputs inputs;
        inputs.runtime = runtime;
        inputs.forMessage = std::move(forMessage);
        inputs.locale = LocaleCode::parse(QString::fromLatin1(locale));
        return inputs;
    }

    // Builds a sheet controller without any window. The sheet is told whether its pack is
    // installed, so a case can start from either state whatever the runtime's own set holds. The
    // callbacks read the fixture when called, which lets a test cover the sheet or hide its
    // content in the middle of an operation.
    std::unique_ptr<LanguagePackSheetController> sheet(TranslationPack shown, bool installed) {
        LanguagePackSheetController::Inputs inputs;
        inputs.pack = std::move(shown);
        inputs.installed = installed;
        inputs.locale = LocaleCode::parse(u"en");
        inputs.runtime = runtime;
        inputs.transfers = transfers;
        inputs.knownDevices = [this] { return known; };
        inputs.sheetCurrent = [this] { return sheetOnTop; };
        // Works in two steps: the sheet captures a check first and asks the returned function
        // later. The returned function reads contentVisible at that later moment, so a change made
        // in between is noticed.
        inputs.captureVisibleContent = [this]() -> std::function<bool()> {
            return [this] { return contentVisible; };
        };
        // Plays the device list. It answers with the offered device whose id equals choice, and
        // with nothing if choice is empty, as when the list is dismissed, or names a device that
        // was not offered.
        inputs.chooseDevice = [this](std::vector<Device> offered) -> QCoro::Task<std::optional<Device>> {
            // Noted before the choice is looked at, so a dismissed list counts as opened too.
            offeredDevices.push_back(offered.size());
            if (!choice) co_return std::nullopt;
            for (const Device& candidate : offered) {
                if (candidate.id == *choice) co_return candidate;
            }
            co_return std::nullopt;
        };
        return std::make_unique<LanguagePackSheetController>(std::move(inputs), english());
    }

    // Opens the page as the settings entry does, over the application root.
    QQuickItem* openPage(QSize size = {480, 800}) {
        loadRoot(size);
        navigator().startScreen([this] { return showOfflineTranslation(graph()); }, "test page");
        settleScreen();
        return item(u"offlineTranslationPage"_qs);
    }

    std::vector<std::string> rowKeys(OfflineTranslationController& page) {
        std::vector<std::string> keys;
        for (const auto& row : page.rows().rows()) keys.push_back(row.key.toStdString());
        return keys;
    }

    // Shared with the graph and the sheets, so a test can still read the runtime after a sheet has
    // been destroyed.
    std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>(kCatalogue);
    std::shared_ptr<FakeTransfers> transfers = std::make_shared<FakeTransfers>();
    std::vector<Device> known;
    bool sheetOnTop = true;
    bool contentVisible = true;
    std::optional<std::string> choice;
    // One entry for each list opened, holding the number of devices in it; empty means that no
    // list was opened.
    std::vector<std::size_t> offeredDevices;
};

TEST_F(OfflineTranslationTest, TheLanguageNoteLeadsOnlyTheWholeCatalogueWithoutTheInterfaceLanguage) {
    struct Case {
        const char* name;
        const char* locale;
        std::optional<std::vector<TranslationPack>> forMessage;
        bool note;
    };
    // The catalogue has en to de and fr to de, so German needs no note. Nothing leads into "ja",
    // which brings the note, unless the packs come from a message.
    const Case cases[] = {
        {"a language some pack translates into", "de", std::nullopt, false},
        {"a language no pack translates into", "ja", std::nullopt, true},
        {"from a message, even without the language", "ja", std::vector<TranslationPack>{pack("de", "en")}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OfflineTranslationController page(pageInputs(c.locale, c.forMessage), english());
        page.start();
        settle();
        ASSERT_TRUE(page.available());
        const auto& rows = page.rows().rows();
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front().note, c.note);
        // The note is a row of its own: 7 rows for "de", 8 for "ja", and 1 for the message with a
        // single pack.
        EXPECT_EQ(rows.size(), (c.forMessage ? c.forMessage->size() : kCatalogue.size()) + (c.note ? 1 : 0));
        if (c.note) {
            EXPECT_EQ(rows.front().title, u"This language isn’t available offline yet."_qs);
            EXPECT_FALSE(rows.front().tappable);
        }
    }
}

TEST_F(OfflineTranslationTest, RowsSayInstalledOrTheirSizeAndWaitForTheEngine) {
    runtime->installed = {"de_en_1"};
    // The optional below gets a copy that shares this result's state, so completing this one later
    // releases the engine's answer.
    const SharedResult<void> opened;
    runtime->availabilityGate = opened;
    OfflineTranslationController page(pageInputs("en", std::vector<TranslationPack>{pack("de", "en"),
                                                                                    pack("en", "de", 900)}),
                                      english());
    page.start();
    settle();
    // Nothing is listed, and nothing opens, before the engine answered.
    EXPECT_FALSE(page.availabilityKnown());
    EXPECT_TRUE(page.rows().rows().empty());
    page.open(u"de_en_1"_qs);
    opened.complete();
    settle();
    ASSERT_TRUE(page.available());
    const auto& rows = page.rows().rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title, u"German → English"_qs);
    EXPECT_TRUE(rows[0].installed);
    EXPECT_EQ(rows[0].subtitle, u"Installed"_qs);
    EXPECT_FALSE(rows[1].installed);
    EXPECT_EQ(rows[1].subtitle, u"900 B"_qs);
    // Listing the packs, and the early attempt to open one, started neither a download nor a
    // removal.
    EXPECT_TRUE(runtime->log.empty());
}

TEST_F(OfflineTranslationTest, TheSheetsFailuresAsATable) {
    struct Case {
        const char* name;
        bool installed;
        std::exception_ptr failure;
        const char* error;
        bool needsWifi;
        bool installedAfter;
    };
    // Most failures end in a text, but two do not: missing Wi-Fi becomes a question through
    // needsWifi, and withdrawn work ends silently. A failure keeps the installed state as it was,
    // so a failed removal still shows the pack as installed.
    const Case cases[] = {
        {"a download", false, nullptr, "", false, true},
        {"a pack that is not the catalogue's", false, std::make_exception_ptr(TranslationDataMismatch()),
         "This language pack doesn’t match your version of the app.", false, false},
        {"another operation running", false, std::make_exception_ptr(TranslationBusy()),
         "Something went wrong. Please try again.", false, false},
        {"no engine", false, std::make_exception_ptr(TranslationUnavailable()),
         "Something went wrong. Please try again.", false, false},
        {"a failed download", false, std::make_exception_ptr(StateError("Translation download failed")),
         "Something went wrong. Please try again.", false, false},
        {"no Wi-Fi", false, std::make_exception_ptr(TranslationNeedsWifi()), "", true, false},
        {"withdrawn", false, std::make_exception_ptr(TranslationWorkWithdrawn()), "", false, false},
        {"a removal", true, nullptr, "", false, false},
        {"a failed removal", true, std::make_exception_ptr(TranslationBusy()),
         "Something went wrong. Please try again.", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case, also to null, or the failure of the case before would carry over.
        runtime->failure = c.failure;
        // The first case leaves "de_en_1" in the runtime's set. Later cases still start as not
        // installed, because the sheet goes by the flag it is given.
        auto shown = sheet(pack("de", "en"), c.installed);
        if (c.installed) {
            run(shown->runRemove());
        } else {
            run(shown->runDownload());
        }
        EXPECT_EQ(shown->errorText(), QString::fromUtf8(c.error));
        EXPECT_EQ(shown->needsWifi(), c.needsWifi);
        EXPECT_EQ(shown->installed(), c.installedAfter);
        // The busy state must end on each path, thrown errors included, or the sheet would refuse
        // further presses.
        EXPECT_FALSE(shown->busy());
    }
    // "Use mobile data" downloads again; "Cancel" only drops the question.
    runtime->failure = std::make_exception_ptr(TranslationNeedsWifi());
    auto asked = sheet(pack("de", "en"), false);
    run(asked->runDownload());
    // Dropping the question starts nothing; the pack is installed only by the second runDownload()
    // below, once the failure is cleared.
    asked->cancelWifi();
    EXPECT_FALSE(asked->needsWifi());
    runtime->failure = nullptr;
    run(asked->runDownload());
    EXPECT_TRUE(asked->installed());
}

TEST_F(OfflineTranslationTest, AnAnswerAfterTheSheetWasCoveredOrTheContentHiddenIsDropped) {
    for (const bool covered : {true, false}) {
        SCOPED_TRACE(covered ? "covered" : "content hidden");
        runtime->installed.clear();
        runtime->log.clear();
        // A new result for each pass: one already completed would let the second download finish
        // before the sheet could be checked as busy.
        const SharedResult<void> finished;
        runtime->gate = finished;
        runtime->failure = nullptr;
        sheetOnTop = true;
        contentVisible = true;
        auto shown = sheet(pack("de", "en"), false);
        // Starts the download and returns, unlike run(runDownload()), which would wait here for a
        // gate that is opened further down.
        shown->download();
        settle();
        EXPECT_TRUE(shown->busy());
        // A second press while busy does nothing.
        shown->download();
        settle();
        (covered ? sheetOnTop : contentVisible) = false;
        finished.complete();
        settle();
        // Dropping the answer still ends the busy state; what the sheet does not take over is the
        // installed flag.
        EXPECT_FALSE(shown->busy());
        EXPECT_FALSE(shown->installed());
        // The single entry shows that the second press did not reach the runtime.
        EXPECT_EQ(runtime->log, std::vector<std::string>{"download de_en_1"});
        // The runtime finished it anyway.
        EXPECT_TRUE(runtime->installed.count("de_en_1"));
    }
    // A sheet destroyed mid-download is not reached by its answer.
    runtime->installed.clear();
    const SharedResult<void> finished;
    runtime->gate = finished;
    sheetOnTop = true;
    contentVisible = true;
    auto gone = sheet(pack("de", "en"), false);
    gone->download();
    settle();
    // Taken just before the sheet goes, as the count is shared by all task owners and may not
    // start at 0.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    gone.reset();
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "the sheet's wait ends with it";
    finished.complete();
    settle();
    // The runtime's own work went on after the sheet was destroyed, so the pack is there although
    // nobody showed it.
    EXPECT_TRUE(runtime->installed.count("de_en_1"));
}

TEST_F(OfflineTranslationTest, AskingAndSharingGoToTheChosenEligibleDevice) {
    known = {device("dev-a", "Ana"), device("dev-b", "Bo"), device("dev-c", "Cy")};
    struct Case {
        const char* name;
        bool installed;
        std::set<std::string> exchangeable;
        std::optional<std::string> choice;
        bool sent;
        std::vector<std::size_t> offered;
        std::vector<std::string> log;
        const char* error;
        bool closes;
    };
    // The known devices are first narrowed to those that can exchange the pack: with dev-a and
    // dev-c eligible, 2 of 3 are offered. If none is left, the list is not opened even though
    // choice names a device. The installed flag then decides between sharing the pack and asking
    // for it, and the sheet closes only if the transfer was sent.
    const Case cases[] = {
        {"no eligible device", false, {}, "dev-a", true, {}, {}, "No devices are currently trusted.", false},
        {"the list dismissed", false, {"dev-a", "dev-c"}, std::nullopt, true, {2}, {}, "", false},
        {"asking", false, {"dev-b"}, "dev-b", true, {1},
         {"request de_en_1 of Bo at dev-b: Could you send me the translation from German to English?"}, "", true},
        {"sharing", true, {"dev-a", "dev-c"}, "dev-c", true, {2}, {"share de_en_1 to Cy at dev-c"}, "", true},
        {"a request not sent", false, {"dev-a"}, "dev-a", false, {1},
         {"request de_en_1 of Ana at dev-a: Could you send me the translation from German to English?"},
         "Something went wrong. Please try again.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        transfers->exchangeable = c.exchangeable;
        transfers->sent_ = c.sent;
        transfers->log.clear();
        offeredDevices.clear();
        choice = c.choice;
        auto shown = sheet(pack("de", "en"), c.installed);
        int closed = 0;
        QObject::connect(shown.get(), &LanguagePackSheetController::closeRequested, [&closed] { ++closed; });
        run(shown->runFriend());
        EXPECT_EQ(offeredDevices, c.offered);
        EXPECT_EQ(transfers->log, c.log);
        EXPECT_EQ(shown->errorText(), QString::fromUtf8(c.error));
        EXPECT_EQ(closed, c.closes ? 1 : 0);
        // Asking a friend only sends a message, so the pack does not count as installed
        // afterwards.
        EXPECT_EQ(shown->installed(), c.installed);
    }
}

TEST_F(OfflineTranslationTest, EveryPackFitsTheAttachmentLimitAndOffersSharing) {
    transfers->exchangeable = {"dev-a"};
    known = {device("dev-a", "Ana")};
    choice = "dev-a";
    // A pack is at most 64 MiB, so every describable pack fits the limit of
    // 2,000,000,000 bytes; a larger one cannot even be described.
    for (const std::int64_t size : {std::int64_t{1}, std::int64_t{67'108'864}}) {
        SCOPED_TRACE(size);
        transfers->log.clear();
        auto shown = sheet(pack("de", "en", size), false);
        EXPECT_TRUE(shown->fits());
        // The pack is not installed, so this sends a request, which gives the one log entry
        // checked below.
        run(shown->runFriend());
        EXPECT_EQ(transfers->log.size(), 1u);
    }
    EXPECT_THROW(pack("de", "en", 2'000'000'001), ArgumentError);
}

TEST_F(OfflineTranslationTest, WithoutAnEngineThePageSaysTranslationIsUnavailable) {
    // Must be set before the page opens, since that is when it asks the engine.
    runtime->available = false;
    ASSERT_NE(openPage(), nullptr);
    EXPECT_TRUE(shows(u"translation-unavailable"_qs));
    EXPECT_EQ(textOf(u"translation-unavailable"_qs), u"Translation is unavailable on this device."_qs);
    EXPECT_FALSE(shows(u"translation-packs"_qs));
    // Without an engine the page does not even ask which packs are installed.
    EXPECT_EQ(runtime->containsAsked, 0);
}

TEST_F(OfflineTranslationTest, ADownloadedPackShowsInstalledOnceItsSheetClosed) {
    ASSERT_NE(openPage(), nullptr);
    ASSERT_TRUE(shows(u"translation-packs"_qs));
    ASSERT_TRUE(shows(u"de_en_1"_qs));
    tap(u"de_en_1"_qs);
    settleScreen();
    ASSERT_TRUE(shows(u"language-pack-sheet"_qs));
    EXPECT_EQ(textOf(u"pack-title"_qs), u"German → English"_qs);
    tap(u"pack-download"_qs);
    settleScreen();
    EXPECT_EQ(runtime->log, std::vector<std::string>{"download de_en_1"});
    // The sheet follows its own operation: the installed pack's actions.
    EXPECT_TRUE(shows(u"pack-delete"_qs));
    EXPECT_FALSE(shows(u"pack-download"_qs));
    // Read after the download and before the sheet closes, so the difference below counts just the
    // questions that closing it causes.
    const int asked = runtime->containsAsked;
    ASSERT_TRUE(navigator().pop());
    settleScreen();
    EXPECT_FALSE(shows(u"language-pack-sheet"_qs));
    // The row asked again.
    EXPECT_EQ(runtime->containsAsked, asked + 1);
    auto* row = item(u"de_en_1"_qs);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->property("subtitle").toString(), u"Installed"_qs);
}

TEST_F(OfflineTranslationTest, AskingWithNoEligibleDeviceSaysSoInTheSheetAndOpensNoList) {
    ASSERT_NE(openPage(), nullptr);
    tap(u"de_en_1"_qs);
    settleScreen();
    // Taken with the sheet already open, so an unchanged number means that no device list was put
    // on top of it.
    const std::size_t before = routes.size();
    tap(u"pack-ask"_qs);
    settleScreen();
    EXPECT_EQ(routes.size(), before);
    EXPECT_TRUE(shows(u"pack-error"_qs));
    EXPECT_EQ(textOf(u"pack-error"_qs), u"No devices are currently trusted."_qs);
    EXPECT_FALSE(shows(u"language-pack-devices"_qs));
}

// A message's "Prepare languages" goes through the graph's pack pages: the
// page opens on the root navigator with the missing packs as its only rows.
TEST_F(OfflineTranslationTest, TheGraphsPackPagesOpenThePageWithOnlyAMessagesMissingPacks) {
    registerOfflineTranslationPages(graph());
    ASSERT_TRUE(graph().contains<TranslationPackPages>());
    // Kept to compare with what the graph returns after the second registration, which must be the
    // same object.
    const auto pages = graph().read<TranslationPackPages>();
    registerOfflineTranslationPages(graph());
    EXPECT_EQ(graph().read<TranslationPackPages>(), pages) << "a second registration keeps the first";
    loadRoot({480, 800});
    pages->showPacksForMessage({pack("fr", "de")});
    settleScreen();
    ASSERT_NE(item(u"offlineTranslationPage"_qs), nullptr);
    EXPECT_TRUE(shows(u"fr_de_1"_qs));
    EXPECT_FALSE(shows(u"de_en_1"_qs));
    // Measured with the first page open, so an empty request must leave exactly this depth.
    const int depth = navigator().depth();
    pages->showPacksForMessage({});
    settleScreen();
    EXPECT_EQ(navigator().depth(), depth) << "no packs open nothing more";
}

// Adds nothing to its base; the separate suite name lets a test filter select or leave out the
// screenshots.
class OfflineTranslationScreenshotTest : public OfflineTranslationTest {};

TEST_F(OfflineTranslationScreenshotTest, ScreenshotOfflineTranslation) {
    // One installed pack, so the picture shows both kinds of row.
    runtime->installed = {"de_en_1"};
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // The end of each pass turns the engine off, so it has to be turned on again before the
        // next look.
        runtime->available = true;
        openPage(look.size);
        saveScreenshot(u"offline_translation_"_qs + QString::fromLatin1(look.name));
        // This pack is not installed, so its sheet has the button for asking that is tapped next.
        tap(u"en_de_1"_qs);
        settleScreen();
        tap(u"pack-ask"_qs);
        settleScreen();
        saveScreenshot(u"offline_translation_sheet_"_qs + QString::fromLatin1(look.name));
        runtime->available = false;
        // Opened anew because availability is asked when the page starts; the page already shown
        // would keep its list.
        openPage(look.size);
        saveScreenshot(u"offline_translation_unavailable_"_qs + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox

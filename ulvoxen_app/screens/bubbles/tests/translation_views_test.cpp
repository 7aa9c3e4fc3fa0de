// The translation views on a fake engine: the slot offers translation only
// when the engine serves the interface language, an SOS is never translated
// automatically and its chosen source is not remembered, the missing packs
// are exactly the route's uninstalled ones, hiding the content or showing
// another message drops a running result, the failures as a table, and the
// conversation sheet and the pack transfer card with their refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_rules.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/bubbles/translation_pack_pages.h"
#include "ulvoxen_app/screens/bubbles/tests/bubble_test_support.h"
#include "ulvoxen_app/screens/bubbles/translation_views.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"

namespace ulvox {
namespace {

// Message translation, the conversation sheet, the pack cards and the chat bubble run here against
// in-memory fakes registered in the fixture's service graph. A test sets fields of the fakes,
// drives a controller or its QML view, lets the event loop run and reads the controller's state
// and the fakes' logs. Controllers work in coroutines, so a result is there only after the loop
// has been settled. A gate in the fake runtime can hold a translation halfway while the test
// changes something around it.
AppLocalizations english() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// The default size explains the label on the send button: 2,500,000 / 1,048,576 is about 2.38,
// shown as 2.4 MiB. Packs built from the same arguments compare equal, which the expectations on
// opened packs rely on.
TranslationPack pack(const char* source, const char* target, std::int64_t size = 2'500'000) {
    const TranslationData data(size, std::string(64, 'a'));
    return {{source, target}, 1, data, {{TranslationComponent::model, size, data},
                                        {TranslationComponent::shortlist, 0, data},
                                        {TranslationComponent::sourceVocabulary, 0, data}}};
}

// The base class gets a real catalogue, so routes are worked out as in the application. Its second
// argument can be null because the methods that would need an engine are overridden here.
class FakeTranslationRuntime final : public TranslationRuntime {
public:
    explicit FakeTranslationRuntime(std::vector<TranslationPack> packs)
        : TranslationRuntime(TranslationCatalogue(std::move(packs)), nullptr) {}

    // Packs are looked up by id, which reads source, target and the pack's number: pack("de",
    // "en") is "de_en_1".
    bool contains(const TranslationPack& candidate) const override { return installed.count(candidate.id()) > 0; }
    QCoro::Task<bool> isAvailable() override { co_return available; }
    // The order of the steps matters: the call is logged, then a set failure is thrown, then the
    // route and its packs are checked, and the gate comes last. A call with missing packs
    // therefore fails at once and does not wait at the gate.
    QCoro::Task<std::string> translate(bool automatic, TranslationDirection pair, Check isCurrent,
                                       std::string text) override {
        // Logged before anything can fail, so a test can tell an attempt that was refused from one
        // that was not made.
        log.push_back(std::string(automatic ? "auto " : "manual ") + pair.source + ">" + pair.target + " " + text);
        if (failure) std::rethrow_exception(failure);
        const auto route = catalogue().route(pair);
        if (!route) throw TranslationUnavailable();
        std::vector<TranslationPack> missing;
        // A route may have two packs, as de to en and en to zh-Hant for German into Traditional
        // Chinese; those not installed are reported together.
        for (const auto& needed : *route) {
            if (!contains(needed)) missing.push_back(needed);
        }
        if (!missing.empty()) throw TranslationPacksMissing(missing);
        if (gate) {
            // The coroutine waits on its own copy, because a test may put a new gate into the
            // member while this call is suspended.
            const SharedResult<void> waiting = *gate;
            co_await waiting;
        }
        // Asked after the wait, since that is when the message may have changed or been hidden.
        if (!isCurrent()) throw TranslationWorkWithdrawn();
        co_return "<" + pair.target + "> " + text;
    }

    bool available = true;
    std::set<std::string> installed;
    std::vector<std::string> log;
    std::exception_ptr failure;
    // Empty by default, so translations run straight through. A test that wants one in progress
    // sets it before the translation starts and completes it later.
    std::optional<SharedResult<void>> gate;
};

// The log and the answers are plain fields that the test sets, and the base class gets null for
// both services it would use. Neither install nor share changes the runtime's set of installed
// packs.
class FakeTranslationTransfers final : public TranslationTransfers {
public:
    FakeTranslationTransfers() : TranslationTransfers(nullptr, nullptr) {}
    // Logs first and then may refuse. The runtime does not learn of the new pack, so "Installed"
    // on a card after this call comes from the card itself.
    QCoro::Task<void> install(Message message, Check) override {
        log.push_back("install " + message.uniqueId);
        if (mismatch) throw TranslationDataMismatch();
        co_return;
    }
    QCoro::Task<bool> share(TranslationPack sent, std::string name, Check, std::string device,
                            std::optional<Message>) override {
        log.push_back("share " + sent.id() + " to " + name + " at " + device);
        // A refused share is reported by false and not by an exception, so the card has to look at
        // the result.
        co_return admitted;
    }
    bool isMismatchedAttachment(const Message& message) const override {
        return mismatchedId == message.uniqueId;
    }
    std::optional<TranslationPack> knownAttachment(const Message& message) const override {
        // The pack belongs to one message id; a bubble reused for another message gets none.
        return message.uniqueId == attachedId ? attached : std::nullopt;
    }
    std::optional<TranslationPack> knownRequest(const Message& message) const override {
        return message.uniqueId == requestId ? requested : std::nullopt;
    }
    std::vector<std::string> log;
    bool mismatch = false;
    bool admitted = true;
    std::string mismatchedId;
    std::string attachedId;
    std::optional<TranslationPack> attached;
    std::string requestId;
    std::optional<TranslationPack> requested;
};

// The stored automatic choices in memory; the rest is the real preferences.
class MemoryTranslationPreferences final : public TranslationPreferences {
public:
    MemoryTranslationPreferences() : TranslationPreferences(nullptr, [] { return std::string("profile-1"); }) {}
    QCoro::Task<std::optional<std::string>> automaticSource(TranslationConversationKey key) override {
        const auto found = m_stored.find(key);
        if (found == m_stored.end()) co_return std::nullopt;
        co_return std::optional<std::string>(found->second);
    }
    // The tag is checked before the question whether the save is still wanted, so a malformed tag
    // gives an argument error in either case. An empty source removes the entry, which makes a
    // switched-off conversation look like one that was never set.
    QCoro::Task<void> setAutomaticSource(TranslationConversationKey key, std::optional<std::string> source,
                                         Check isCurrent) override {
        if (source && !isLanguageTag(*source)) throw ArgumentError("source");
        if (!isCurrent()) throw TranslationWorkWithdrawn();
        if (source) {
            m_stored[key] = *source;
        } else {
            m_stored.erase(key);
        }
        co_return;
    }

private:
    std::map<TranslationConversationKey, std::string> m_stored;
};

const TranslationConversationKey kConversation{"peer-device", TranslationConversationKind::privateConversation};

// The fakes are held by shared pointers here and in the graph, so a test can change them after a
// controller has attached. The message slot is created on first use.
class TranslationViewsTest : public test::ScreenFixture {
protected:
    TranslationViewsTest() {
        // Of the four packs in the catalogue, German to English and English to Traditional Chinese
        // are installed. French to English and English to German can be routed but are missing.
        runtime->installed = {"de_en_1", "en_zh-Hant_1"};
        graph().registerService<TranslationRuntime>(runtime);
        graph().registerService<TranslationPreferences>(preferences);
        graph().registerService<TranslationTransfers>(transfers);
    }
    // The views go before the controllers they show.
    void TearDown() override {
        // The base class goes first because it takes down the loaded views, which still point at
        // the controllers released below.
        ScreenFixture::TearDown();
        slot.reset();
        held.clear();
        // Gives work that is still queued a chance to run while the fakes exist; they are
        // destroyed after this method.
        settle();
    }
    // Takes ownership until TearDown, so the returned reference stays valid for a view that shows
    // the controller. A local unique_ptr would be gone before the view.
    template <typename T>
    T& keep(std::unique_ptr<T> controller) {
        T& kept = *controller;
        held.push_back(std::move(controller));
        return kept;
    }
    // One pass is not enough, since a resumed coroutine can queue further events. The fixed number
    // of rounds keeps a test from hanging when something goes on posting.
    void settle() {
        for (int i = 0; i < 8; ++i) QCoreApplication::processEvents();
    }
    // The first call builds and attaches the slot; later calls hand new inputs to the same one, as
    // a list does with a reused delegate. The locale therefore counts on the first call alone.
    MessageTranslationController& show(MessageTranslationController::Inputs inputs, const char16_t* locale = u"en") {
        if (!slot) {
            slot = std::make_unique<MessageTranslationController>(english());
            MessageTranslationController::Options options;
            options.locale = LocaleCode::parse(locale);
            // Takes the place of the language picker: it notes what was offered and preselected,
            // and answers at once with the choice the test has set.
            options.chooseSource = [this](QStringList offered,
                                          std::optional<QString> selected) -> QCoro::Task<std::optional<QString>> {
                offeredSources = offered;
                selectedSource = selected;
                // A copy: the coroutine would move the member out.
                co_return std::optional<QString>(choice);
            };
            options.openPacks = [this](std::vector<TranslationPack> packs) { openedPacks = std::move(packs); };
            slot->attach(graph(), options);
        }
        // An automatic translation starts from here, so failures, gates and installed packs have
        // to be set up before show is called.
        slot->setInputs(std::move(inputs));
        settle();
        return *slot;
    }
    // A value in automatic asks for translation without a tap, and safety marks the text as an
    // SOS, which overrides it.
    static MessageTranslationController::Inputs text(const char* body, std::optional<std::string> automatic = {},
                                                     bool safety = false) {
        return {QString::fromUtf8(body), kConversation, std::move(automatic), safety, {}};
    }

    std::shared_ptr<FakeTranslationRuntime> runtime = std::make_shared<FakeTranslationRuntime>(
        std::vector<TranslationPack>{pack("de", "en"), pack("fr", "en"), pack("en", "zh-Hant"), pack("en", "de")});
    std::shared_ptr<TranslationPreferences> preferences = std::make_shared<MemoryTranslationPreferences>();
    std::shared_ptr<FakeTranslationTransfers> transfers = std::make_shared<FakeTranslationTransfers>();
    std::unique_ptr<MessageTranslationController> slot;
    std::optional<QString> choice = u"de"_qs;
    QStringList offeredSources;
    std::optional<QString> selectedSource;
    std::vector<TranslationPack> openedPacks;
    // Stored as plain QObjects so that controllers of different types can share one list.
    std::vector<std::unique_ptr<QObject>> held;
};

TEST_F(TranslationViewsTest, WithoutARuntimeOrAnEngineForTheLanguageOnlyTheOriginalShows) {
    {
        // Declared before the controller, and so destroyed after it, because the controller is
        // attached to it.
        AppServices empty;
        MessageTranslationController bare(english());
        bare.attach(empty, {LocaleCode::parse(u"en"), {}, {}, {}});
        bare.setInputs(text("Hallo"));
        settle();
        EXPECT_EQ(bare.mode(), u"original"_qs);
    }
    runtime->available = false;
    EXPECT_EQ(show(text("Hallo")).mode(), u"original"_qs);
}

TEST_F(TranslationViewsTest, NoPackIntoTheInterfaceLanguageOffersNothing) {
    // French occurs in the catalogue as a source alone, in fr to en, so no route ends in it.
    EXPECT_EQ(show(text("Hallo"), u"fr").mode(), u"original"_qs);
}

TEST_F(TranslationViewsTest, AnAutomaticSourceTranslatesByItselfAndAManualChoiceIsRemembered) {
    auto& view = show(text("Hallo", "de"));
    EXPECT_EQ(runtime->log, (std::vector<std::string>{"auto de>en Hallo"}));
    EXPECT_TRUE(view.showTranslation());
    EXPECT_FALSE(view.showOriginal());
    EXPECT_EQ(view.translation(), u"<en> Hallo"_qs);
    EXPECT_EQ(view.sourceLine(), u"German · Translated on this device"_qs);
    EXPECT_EQ(view.actionText(), u"See original"_qs);
    view.toggle();
    EXPECT_TRUE(view.showOriginal());
    EXPECT_EQ(view.actionText(), u"See translation"_qs);

    // The same slot gets a text without an automatic source, so it goes back to an offer and keeps
    // nothing of the German result.
    show(text("Bonjour"));
    EXPECT_EQ(slot->mode(), u"offer"_qs);
    choice = u"fr"_qs;
    slot->chooseSource();
    settle();
    // In the order of the English names, French before German, and not in the order of the
    // catalogue.
    EXPECT_EQ(offeredSources, (QStringList{u"fr"_qs, u"de"_qs}));
    EXPECT_EQ(runtime->log.back(), "manual fr>en Bonjour");
    // The French pack is not installed, so this translation ended in missing packs; the chosen
    // source is remembered all the same.
    EXPECT_EQ(preferences->lastManualSource(kConversation), std::optional<std::string>("fr"));
}

TEST_F(TranslationViewsTest, AnSosIsNeverTranslatedAutomaticallyNorItsSourceRemembered) {
    // An automatic source is passed on purpose: the empty log below shows that the safety flag
    // wins over it.
    auto& view = show(text("Hilfe", "de", true));
    EXPECT_TRUE(runtime->log.empty());
    EXPECT_EQ(view.mode(), u"offer"_qs);
    view.chooseSource();
    settle();
    EXPECT_EQ(runtime->log, (std::vector<std::string>{"manual de>en Hilfe"}));
    // A remembered source would be carried over to later messages of the conversation, and a
    // choice made for an SOS must not have that effect.
    EXPECT_FALSE(preferences->lastManualSource(kConversation).has_value());
    // The original stays above the translation.
    EXPECT_TRUE(view.showTranslation());
    // For an ordinary message showOriginal is false once the translation is there; for an SOS both
    // stay visible.
    EXPECT_TRUE(view.showOriginal());
}

TEST_F(TranslationViewsTest, PrepareLanguagesOpensExactlyTheMissingPacks) {
    // zh_TW leads to zh-Hant through English. The first step is installed, so the second is the
    // one pack left to open.
    runtime->installed = {"de_en_1"};
    auto& view = show(text("Hallo", "de"), u"zh_TW");
    EXPECT_EQ(runtime->log, (std::vector<std::string>{"auto de>zh-Hant Hallo"}));
    EXPECT_EQ(view.action(), u"prepare"_qs);
    EXPECT_EQ(view.actionText(), u"Prepare languages"_qs);
    view.prepareLanguages();
    EXPECT_EQ(openedPacks, (std::vector<TranslationPack>{pack("en", "zh-Hant")}));
}

// A host that gives no opener of its own: the graph's page port opens them.
TEST_F(TranslationViewsTest, PrepareLanguagesReachesTheGraphsPacksPageWhenTheHostGivesNoOpener) {
    class RecordingPages final : public TranslationPackPages {
    public:
        void showPacksForMessage(std::vector<TranslationPack> packs) override { shown.push_back(std::move(packs)); }
        void showAllPacks() override {}
        std::vector<std::vector<TranslationPack>> shown;
    };
    const auto pages = std::make_shared<RecordingPages>();
    // Registered before the controller attaches, which gets no opener in its options and has to
    // find the page port in the graph.
    graph().registerService<TranslationPackPages>(pages);
    runtime->installed = {"de_en_1"};
    MessageTranslationController view(english());
    view.attach(graph(), {LocaleCode::parse(u"zh_TW"), {}, {}, {}});
    view.setInputs(text("Hallo", "de"));
    settle();
    ASSERT_EQ(view.action(), u"prepare"_qs);
    view.prepareLanguages();
    // The outer list holds one entry per call and the inner one the packs of that call: one call
    // with one pack.
    EXPECT_EQ(pages->shown, (std::vector<std::vector<TranslationPack>>{{pack("en", "zh-Hant")}}));

    // Back from the page with the pack installed: Translate again, and it translates.
    runtime->installed.insert("en_zh-Hant_1");
    // Clears the verdict of the earlier attempt without starting a new one; until then the action
    // would stay at "prepare" although the pack has arrived.
    view.forgetMissingPacks();
    EXPECT_EQ(view.action(), u"translate"_qs);
    EXPECT_EQ(view.actionText(), u"Translate"_qs);
    view.translate();
    settle();
    EXPECT_TRUE(view.showTranslation());
    EXPECT_EQ(view.action(), u"toggle"_qs);
}

TEST_F(TranslationViewsTest, HidingTheContentDropsARunningResult) {
    // Set before show, because the automatic translation starts inside it and has to find the
    // gate.
    runtime->gate = SharedResult<void>();
    auto& view = show(text("Hallo", "de"));
    ASSERT_TRUE(view.busy());
    EXPECT_EQ(view.actionText(), u"Translating…"_qs);
    ui().setContentVisibility(false);
    // The translation finishes after the content was hidden, so a result does arrive and has to be
    // thrown away.
    runtime->gate->complete();
    settle();
    EXPECT_FALSE(view.busy());
    EXPECT_FALSE(view.showTranslation());
    EXPECT_EQ(view.translation(), QString());
    // The slot offers to translate again and does not restart by itself.
    EXPECT_EQ(view.action(), u"translate"_qs);
}

TEST_F(TranslationViewsTest, ALateTranslationForAReusedDelegateIsDropped) {
    runtime->gate = SharedResult<void>();
    auto& view = show(text("Hallo", "de"));
    ASSERT_TRUE(view.busy());
    // The member is about to be replaced, and this copy shares its state, so the first run can
    // still be released later.
    const SharedResult<void> first = *runtime->gate;
    runtime->gate = SharedResult<void>();
    show(text("Guten Tag", "de"));
    // The older run ends while the newer one waits at its own gate. Its text must neither show up
    // under the new message nor end that message's busy state.
    first.complete();
    settle();
    EXPECT_EQ(view.translation(), QString());
    EXPECT_TRUE(view.busy());  // the new message's own run
    runtime->gate->complete();
    settle();
    EXPECT_EQ(view.translation(), u"<en> Guten Tag"_qs);
}

// The origin of the run matters as well as the error: a busy engine is shown as a failure when the
// user asked, but an automatic run quietly goes back to Translate. Withdrawn work is no failure
// even after a manual choice.
TEST_F(TranslationViewsTest, FailuresOfTheEngine) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool automatic;
        const char16_t* action;
    };
    const Case cases[] = {
        {"busy engine, manual", std::make_exception_ptr(TranslationBusy()), false, u"failed"},
        {"busy engine, automatic", std::make_exception_ptr(TranslationBusy()), true, u"translate"},
        {"withdrawn", std::make_exception_ptr(TranslationWorkWithdrawn()), false, u"translate"},
        {"unavailable", std::make_exception_ptr(TranslationUnavailable()), false, u"failed"},
        {"anything else", std::make_exception_ptr(std::runtime_error("engine crashed")), false, u"failed"},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime->failure = c.failure;
        // Each row needs a text of its own, so that the reused slot takes it as a new message and
        // drops the outcome of the row before.
        const std::string body = "Text " + std::to_string(++round);
        auto& view = show(c.automatic ? text(body.c_str(), "de") : text(body.c_str()));
        // Rows without an automatic source do not start until a source is chosen.
        if (!c.automatic) {
            view.chooseSource();
            settle();
        }
        EXPECT_EQ(view.action(), QString::fromUtf16(c.action)) << (runtime->log.empty() ? "" : runtime->log.back());
        if (view.action() == u"failed"_qs) {
            EXPECT_EQ(view.failedText(), u"Translation is unavailable on this device."_qs);
            EXPECT_EQ(view.actionText(), u"Retry"_qs);
        }
    }
}

TEST_F(TranslationViewsTest, TheConversationSheetSavesSwitchesOffAndShowsAFailedSave) {
    // The sheet asks for this through the callback, so the test can take the sheet away without
    // destroying it.
    bool shown = true;
    ConversationTranslationSheetController sheet(
        graph(), {kConversation, std::string("de"), LocaleCode::parse(u"en"), [&] { return shown; }}, english());
    settle();
    EXPECT_TRUE(sheet.showSwitch());
    EXPECT_TRUE(sheet.showChoices());
    EXPECT_EQ(sheet.offered(), (QStringList{u"fr"_qs, u"de"_qs}));
    EXPECT_EQ(sheet.selected(), std::optional<QString>(u"de"_qs));

    // The fake preferences reject this tag with an argument error. The sheet turns it into a text
    // and leaves the result unset, so it stays open for another try.
    run(sheet.runSave(u"not a tag!"_qs));
    EXPECT_EQ(sheet.errorText(), u"Something went wrong. Please try again."_qs);
    EXPECT_FALSE(sheet.result().has_value());

    run(sheet.runSave(u"fr"_qs));
    EXPECT_EQ(sheet.errorText(), QString());
    // The successful save clears the earlier error and sets the record that is handed to the
    // caller.
    EXPECT_EQ(sheet.result(), std::optional<QVariantMap>(QVariantMap{{u"source"_qs, u"fr"_qs}}));
    EXPECT_EQ(run(readConversationTranslation(graph(), kConversation)), std::optional<std::string>("fr"));

    run(sheet.runSave(std::nullopt));
    // Switching off gives a record with an empty source and not a missing record, which would mean
    // that the sheet was dismissed.
    EXPECT_EQ(sheet.result(), std::optional<QVariantMap>(QVariantMap{{u"source"_qs, QString()}}));
    EXPECT_FALSE(run(readConversationTranslation(graph(), kConversation)).has_value());

    // A sheet no longer shown saves nothing.
    shown = false;
    // The entry was removed just before, so a source written by this call would show in the next
    // line.
    run(sheet.runSave(u"de"_qs));
    EXPECT_FALSE(run(readConversationTranslation(graph(), kConversation)).has_value());
}

// Two causes have separate texts: no pack leads into French, or the engine itself does not run on
// the device.
TEST_F(TranslationViewsTest, TheSheetSaysWhyNoLanguageIsOffered) {
    {
        ConversationTranslationSheetController sheet(
            graph(), {kConversation, std::nullopt, LocaleCode::parse(u"fr"), {}}, english());
        settle();
        EXPECT_FALSE(sheet.showChoices());
        EXPECT_EQ(sheet.unavailableText(), u"This language isn’t available offline yet."_qs);
    }
    runtime->available = false;
    ConversationTranslationSheetController sheet(graph(), {kConversation, std::nullopt, LocaleCode::parse(u"en"), {}},
                                                 english());
    settle();
    EXPECT_EQ(sheet.unavailableText(), u"Translation is unavailable on this device."_qs);
    AppServices empty;
    // A graph without translation services reads as a conversation with no automatic source, not
    // as an error.
    EXPECT_FALSE(run(readConversationTranslation(empty, kConversation)).has_value());
}

TEST_F(TranslationViewsTest, PackCardsInstallShareAndTheirRefusals) {
    Message request;
    request.uniqueId = "request-1";
    request.fromDisplayName = "Alice";
    request.fromDeviceId = "alice-device";
    // The share flag chooses between sending a held pack and installing a received one; the
    // message behind the cards is the same.
    const auto card = [&](TranslationPack carried, bool share) {
        return std::make_unique<TranslationTransferCardController>(
            graph(), TranslationTransferCardController::Inputs{request, std::move(carried), share,
                                                               LocaleCode::parse(u"en"), {}},
            english());
    };
    // A request for a pack this device lacks shows nothing.
    EXPECT_FALSE(card(pack("fr", "de"), true)->visible());

    auto share = card(pack("de", "en"), true);
    ASSERT_TRUE(share->visible());
    EXPECT_EQ(share->buttonText(), u"Send (2.4 MiB)"_qs);
    // The share comes back refused. The card shows the error but is not done, so the same card can
    // be tried again below.
    transfers->admitted = false;
    run(share->runAct());
    EXPECT_EQ(share->errorText(), u"Something went wrong. Please try again."_qs);
    EXPECT_FALSE(share->done());
    transfers->admitted = true;
    run(share->runAct());
    EXPECT_EQ(share->doneText(), u"Success"_qs);
    // The recipient is the sender of the request: both the name and the device are taken from that
    // message.
    EXPECT_EQ(transfers->log.back(), "share de_en_1 to Alice at alice-device");

    // The pack is in the runtime's installed set, so the card is done from the start and offers no
    // button.
    auto installed = card(pack("de", "en"), false);
    EXPECT_EQ(installed->doneText(), u"Installed"_qs);
    EXPECT_EQ(installed->buttonText(), QString());

    auto install = card(pack("fr", "en"), false);
    EXPECT_EQ(install->pairLine(), u"French → English"_qs);
    EXPECT_EQ(install->buttonText(), u"Install"_qs);
    // This error has its own text and does not fall under the general one, since trying again with
    // the same pack would not help.
    transfers->mismatch = true;
    run(install->runAct());
    EXPECT_EQ(install->errorText(), u"This language pack doesn’t match your version of the app."_qs);
    transfers->mismatch = false;
    run(install->runAct());
    EXPECT_EQ(install->doneText(), u"Installed"_qs);
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

// A part that the view has not created counts as hidden, so the tests need not tell a missing item
// from an invisible one. isVisible also takes hidden parents into account.
bool shown(QQuickItem* item) { return item != nullptr && item->isVisible(); }

TEST_F(TranslationViewsTest, TheTranslatedViewShowsTheResultAndSwitchesToTheOriginal) {
    // The translation is finished before the view is loaded, so the view has to pick up an
    // existing result and not just later changes.
    auto& view = show(text("Hallo", "de"));
    load(moduleUrl("Bubbles", "TranslatedMessage.qml"), {360, 640},
         {{u"controller"_qs, QVariant::fromValue<QObject*>(&view)}, {u"text"_qs, u"Hallo"_qs}});
    settleScreen();
    EXPECT_TRUE(shown(item(u"translationResult"_qs)));
    EXPECT_FALSE(shown(item(u"translationOriginal"_qs)));
    EXPECT_EQ(item(u"translationSource"_qs)->property("text").toString(), u"German · Translated on this device"_qs);
    tap(u"translationAction"_qs);
    settleScreen();
    EXPECT_TRUE(shown(item(u"translationOriginal"_qs)));
    EXPECT_FALSE(shown(item(u"translationResult"_qs)));
    EXPECT_EQ(item(u"translationAction"_qs)->property("text").toString(), u"See translation"_qs);
}

TEST_F(TranslationViewsTest, TheSheetsRowsSearchAndSaveTheTappedLanguage) {
    // The view keeps a plain pointer to the controller, so it is held by the fixture until the
    // view is gone.
    auto& sheet = keep(std::make_unique<ConversationTranslationSheetController>(
        graph(), ConversationTranslationSheetController::Inputs{kConversation, std::nullopt, LocaleCode::parse(u"en"), {}},
        english()));
    settle();
    load(moduleUrl("Bubbles", "ConversationTranslationSheet.qml"), {360, 640},
         {{u"controller"_qs, QVariant::fromValue<QObject*>(&sheet)}});
    settleScreen();
    EXPECT_TRUE(shown(item(u"translation-source-fr"_qs)));
    typeInto(u"translationSourceSearch"_qs, u"germ"_qs);
    settleScreen();
    // "germ" fits German and not French, the other language on offer.
    EXPECT_EQ(sheet.choiceModel().listedTags(), QStringList{u"de"_qs});
    // Connected before the tap, since a signal sent earlier would be missed.
    QSignalSpy closing(&sheet, &ConversationTranslationSheetController::closeRequested);
    tap(u"translation-source-de"_qs);
    settle();
    ASSERT_EQ(closing.size(), 1);
    EXPECT_EQ(closing.at(0).at(0).toMap().value(u"source"_qs).toString(), u"de"_qs);
}

// Screenshots of the translation views (written under Xvfb only, asserting
// nothing): phone and desktop width, dark, text scale 2 and right to left.
TEST_F(TranslationViewsTest, ScreenshotTranslationViews) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    auto shoot = [this](const QString& name) {
        // Lets the view reach its drawn state before the window is captured.
        settleFrames();
        window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + QStringLiteral("/translation_") + name +
                                   QStringLiteral(".png"));
    };
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        qreal scale;
        bool rtl;
    };
    const Variant variants[] = {{"phone", {360, 740}, false, 1, false},
                                {"desktop", {1280, 800}, false, 1, false},
                                {"dark", {360, 740}, true, 1, false},
                                {"scale2", {360, 740}, false, 2, false},
                                {"rtl", {360, 740}, false, 1, true}};
    Message request;
    request.uniqueId = "request-1";
    request.fromDisplayName = "Alice";
    for (const Variant& variant : variants) {
        // Layout direction and theme apply to everything drawn afterwards, not to one view, so
        // they are set before the views are loaded and put back after the loop.
        QGuiApplication::setLayoutDirection(variant.rtl ? Qt::RightToLeft : Qt::LeftToRight);
        theme().setSystemDark(variant.dark);
        theme().setTextScale(variant.scale);
        const QString suffix = u'_' + QString::fromLatin1(variant.name);
        const char* body = variant.rtl ? "مرحبا، هل أنت بخير؟" : "Wir treffen uns um acht an der Brücke.";

        // show would reuse the existing slot. It is moved to the held list and not destroyed,
        // because the view of the previous variant may still point at it.
        if (slot) held.push_back(std::move(slot));
        // The right-to-left variant is an SOS without an automatic source. It needs the manual
        // choice below, and its picture has the original and the translation together.
        auto& view = show(text(body, variant.rtl ? std::nullopt : std::optional<std::string>("de"), variant.rtl));
        if (variant.rtl) {
            view.chooseSource();
            settle();
        }
        load(moduleUrl("Bubbles", "TranslatedMessage.qml"), variant.size,
             {{u"controller"_qs, QVariant::fromValue<QObject*>(&view)}, {u"text"_qs, QString::fromUtf8(body)}});
        shoot(QStringLiteral("message") + suffix);

        auto& sheet = keep(std::make_unique<ConversationTranslationSheetController>(
            graph(),
            ConversationTranslationSheetController::Inputs{kConversation, std::string("de"), LocaleCode::parse(u"en"), {}},
            english()));
        settle();
        load(moduleUrl("Bubbles", "ConversationTranslationSheet.qml"), variant.size,
             {{u"controller"_qs, QVariant::fromValue<QObject*>(&sheet)}});
        shoot(QStringLiteral("sheet") + suffix);

        auto& card = keep(std::make_unique<TranslationTransferCardController>(
            graph(), TranslationTransferCardController::Inputs{request, pack("fr", "en"), false, LocaleCode::parse(u"en"), {}},
            english()));
        load(moduleUrl("Bubbles", "TranslationTransferCard.qml"), variant.size,
             {{u"controller"_qs, QVariant::fromValue<QObject*>(&card)}});
        shoot(QStringLiteral("card") + suffix);
    }
    // Later tests in the same process would otherwise inherit the last variant.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    theme().setSystemDark(false);
    theme().setTextScale(1);
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

// The chat bubble hosts the translation: its menu offers Translate once the
// engine serves the interface language, the action asks the host for the
// source, and a bubble reused for another message drops the late result.
TEST_F(TranslationViewsTest, TheChatBubbleOffersTranslateAndDropsALateResultWhenReused) {
    // Holds the first message's translation open until the bubble has been given the second one.
    runtime->gate = SharedResult<void>();
    ChatBubbleController bubble;
    bubble.attach(graph());
    int asked = 0;
    ChatBubbleInputs inputs;
    inputs.message = test::bubbleTextMessage("m1", "Hallo", false);
    inputs.chooseTranslationSource = [&asked](QStringList, std::optional<QString>) {
        // The inner lambda takes the counter as a parameter, which is copied into the coroutine's
        // frame. A coroutine that used a capture would read it from the closure object, which may
        // be gone by the time it runs.
        return [](int* count) -> QCoro::Task<std::optional<QString>> {
            ++*count;
            co_return std::optional<QString>(u"de"_qs);
        }(&asked);
    };
    bubble.setInputs(inputs);
    settle();
    const auto actions = bubble.actions();
    // Checked after settling, because the runtime answers whether it is available in a coroutine.
    EXPECT_NE(std::find(actions.begin(), actions.end(), MessageAction::translate), actions.end());
    bubble.select(u"translate"_qs);
    settle();
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(runtime->log, (std::vector<std::string>{"manual de>en Hallo"}));
    ASSERT_TRUE(bubble.translationController()->busy());

    inputs.message = test::bubbleTextMessage("m2", "Tschüss", false);
    bubble.setInputs(inputs);
    // The translation of m1 ends when the bubble already shows m2, so its result has no place to
    // go and m2 starts from a plain offer.
    runtime->gate->complete();
    settle();
    EXPECT_EQ(bubble.translationController()->translation(), QString());
    EXPECT_EQ(bubble.translationController()->mode(), u"offer"_qs);

    // A file message is no text to translate.
    inputs.message = test::bubbleFileMessage("f1", "notes.txt", 10);
    bubble.setInputs(inputs);
    // The translate action is gone from the menu as soon as the bubble has a file message, even
    // though the same bubble offered it before.
    const auto fileActions = bubble.actions();
    EXPECT_EQ(std::find(fileActions.begin(), fileActions.end(), MessageAction::translate), fileActions.end());
}

// Neither the user's own text nor a received text of another kind is
// offered for translation.
TEST_F(TranslationViewsTest, TheChatBubbleTranslatesOnlyAReceivedPlainText) {
    ChatBubbleController bubble;
    bubble.attach(graph());
    struct Case {
        const char* name;
        // Changes one property of a received text that would be offered, so a row that is not
        // offered owes it to that property. Text made of spaces and a line break counts as blank.
        std::function<void(Message&)> change;
        bool offered;
    };
    const Case cases[] = {
        {"received", [](Message&) {}, true},
        {"sent", [](Message& m) { m.sent = true; }, false},
        {"express", [](Message& m) { m.express = 3; }, false},
        {"blank", [](Message& m) { m.message = "  \n "; }, false},
        {"contact card", [](Message& m) { m.messageType = MessageType::contactCard; }, false},
    };
    for (const Case& c : cases) {
        ChatBubbleInputs inputs;
        // One bubble serves all the rows, and a new id for each makes it take the row as another
        // message.
        inputs.message = test::bubbleTextMessage(std::string("t-") + c.name, "Hallo", false);
        c.change(inputs.message);
        bubble.setInputs(inputs);
        settle();
        EXPECT_EQ(bubble.translationController()->canTranslate(), c.offered) << c.name;
    }
}

// A received pack stands instead of its file, a request for a held pack
// gets a card to send it, and a pack for another version says so; a
// refill of the same message keeps the card and its progress.
TEST_F(TranslationViewsTest, TheChatBubbleShowsItsLanguagePackCards) {
    ChatBubbleController bubble;
    bubble.attach(graph());
    ChatBubbleInputs inputs;
    inputs.message = test::bubbleFileMessage("pack-1", "fr-en.pack", 2'500'000);
    bubble.setInputs(inputs);
    // Nothing is known about the attachment yet, so the bubble shows an ordinary file.
    EXPECT_EQ(bubble.packInstall(), nullptr);

    transfers->attachedId = "pack-1";
    transfers->attached = pack("fr", "en");
    // The message is the same; setting the inputs again is what makes the bubble ask the transfers
    // once more.
    bubble.setInputs(inputs);
    auto* install = qobject_cast<TranslationTransferCardController*>(bubble.packInstall());
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->buttonText(), u"Install"_qs);
    run(install->runAct());
    bubble.setInputs(inputs);
    // The pointer is unchanged, so the refill did not build a new card. The fake install leaves
    // the runtime's set alone, so a new card would offer Install again and the progress would be
    // lost.
    EXPECT_EQ(bubble.packInstall(), install);
    EXPECT_EQ(install->doneText(), u"Installed"_qs);
    EXPECT_FALSE(bubble.packMismatch());
    EXPECT_EQ(bubble.packShare(), nullptr);

    transfers->mismatchedId = "pack-2";
    transfers->requestId = "ask-1";
    transfers->requested = pack("de", "en");
    inputs.message = test::bubbleFileMessage("pack-2", "old.pack", 10);
    // Another message arrives in the same bubble: the install card of pack-1 has to go, and the
    // mismatch takes its place.
    bubble.setInputs(inputs);
    EXPECT_EQ(bubble.packInstall(), nullptr);
    EXPECT_TRUE(bubble.packMismatch());

    inputs.message = test::bubbleTextMessage("ask-1", "Could you send me German?", false);
    bubble.setInputs(inputs);
    // The mismatch belonged to the previous message. The requested German pack is installed here,
    // so the request gets a card to send it.
    EXPECT_FALSE(bubble.packMismatch());
    auto* share = qobject_cast<TranslationTransferCardController*>(bubble.packShare());
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(share->buttonText(), u"Send (2.4 MiB)"_qs);
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

// The sheet over a mounted screen: a tapped language closes it with that
// source, switching automatic translation off closes it with "", and a
// dismissed sheet gives nothing.
TEST_F(TranslationViewsTest, TheConversationSheetOpensAsABottomSheetAndClosesWithItsRecord) {
    // The sheet opens over a screen, so the application root has to be loaded before the navigator
    // is used.
    loadRoot({360, 740});
    const auto open = [this](std::optional<std::string> automatic) {
        // The outer optional tells whether the sheet has closed and the inner one what it gave.
        // The value is shared because the coroutine fills it in after open has returned.
        auto result = std::make_shared<std::optional<std::optional<QVariantMap>>>();
        navigator().startScreen(
            [this, automatic, result]() -> QCoro::Task<void> {
                auto showing = showConversationTranslation(graph(), kConversation, automatic);
                *result = co_await showing;
            },
            "translation sheet test");
        settleScreen();
        return result;
    };
    auto chosen = open(std::nullopt);
    ASSERT_TRUE(shown(item(u"translation-source-fr"_qs)));
    tap(u"translation-source-fr"_qs);
    settleScreen();
    ASSERT_TRUE(chosen->has_value());
    EXPECT_EQ(chosen->value(), std::optional<QVariantMap>(QVariantMap{{u"source"_qs, u"fr"_qs}}));

    // Opened with a source already set, so the tap on the switch turns automatic translation off.
    auto switchedOff = open(std::string("fr"));
    tap(u"translationAlwaysInList"_qs);
    settleScreen();
    ASSERT_TRUE(switchedOff->has_value());
    EXPECT_EQ(switchedOff->value(), std::optional<QVariantMap>(QVariantMap{{u"source"_qs, QString()}}));

    auto dismissed = open(std::nullopt);
    ASSERT_TRUE(shown(item(u"translation-source-fr"_qs)));
    // Going back closes the sheet without a choice.
    navigator().handleBack();
    settleScreen();
    ASSERT_TRUE(dismissed->has_value());
    // The flow has ended, as the line above shows, and carries no record. This is how a caller
    // tells a dismissal from switching off, which gives a record with an empty source.
    EXPECT_FALSE(dismissed->value().has_value());
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

// The sheet as a bottom sheet over the application root (under Xvfb only,
// asserting nothing): phone width, desktop width, dark and right to left.
TEST_F(TranslationViewsTest, ScreenshotConversationTranslationPopup) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        bool rtl;
    };
    const Variant variants[] = {{"phone", {360, 740}, false, false},
                                {"desktop", {1280, 800}, false, false},
                                {"dark", {360, 740}, true, false},
                                {"rtl", {360, 740}, false, true}};
    for (const Variant& variant : variants) {
        // Direction and darkness are set before the root is loaded, so the whole screen is built
        // with them.
        QGuiApplication::setLayoutDirection(variant.rtl ? Qt::RightToLeft : Qt::LeftToRight);
        theme().setSystemDark(variant.dark);
        loadRoot(variant.size);
        // The sheet's record is of no use for a picture, so the coroutine just waits for the sheet
        // to close.
        navigator().startScreen(
            [this]() -> QCoro::Task<void> {
                auto showing = showConversationTranslation(graph(), kConversation, std::string("de"));
                co_await showing;
            },
            "translation sheet shot");
        settleFrames();
        window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + QStringLiteral("/translation_popup_") +
                                   QString::fromLatin1(variant.name) + QStringLiteral(".png"));
        // Closes the sheet so that its coroutine ends before the next variant loads a new root.
        navigator().handleBack();
        settleScreen();
    }
    // Both settings outlive the test, so the defaults are put back for the tests that follow.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    theme().setSystemDark(false);
}

}  // namespace
}  // namespace ulvox

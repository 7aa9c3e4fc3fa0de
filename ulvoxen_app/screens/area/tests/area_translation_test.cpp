// The public area's translation over a fake port and runtime: only others'
// own texts (no express code, no voice, not blank) get a slot and the
// menu's "Translate"; without a runtime none does; "Always translate" shows
// in the title bar, or as a tile without one, only with the preferences;
// the stored source applies unless the sheet changed it meanwhile, and
// every slot takes the page's source; a post that leaves takes its slot.
// Screenshots of the page with the runtime in the fixture's looks.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEvent>
#include <QPointer>
#include <QQuickItem>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/area_translation_slots.h"
#include "ulvoxen_app/screens/area/public_area_controller.h"
#include "ulvoxen_app/screens/area/tests/area_fakes.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/translation/translation_runtime.h"

namespace ulvox {
namespace {

// German into English: the interface's language is a target.
TranslationPack germanToEnglish() {
    // The pack and its three components share one data value, which is enough because no model is
    // loaded here.
    const TranslationData data(2'500'000, std::string(64, 'a'));
    return {{"de", "en"}, 1, data, {{TranslationComponent::model, 2'500'000, data},
                                    {TranslationComponent::shortlist, 0, data},
                                    {TranslationComponent::sourceVocabulary, 0, data}}};
}

// An engine that is there; nothing is translated in these tests.
class PresentRuntime final : public TranslationRuntime {
public:
    PresentRuntime() : TranslationRuntime(TranslationCatalogue(std::vector<TranslationPack>{germanToEnglish()}), nullptr) {}
    QCoro::Task<bool> isAvailable() override { co_return true; }
};

// Gate and value are both copied when the call is made. A test can therefore prepare the next
// answer without altering one that is still waiting, and completing its own copy of the gate
// releases this one.
template <typename T>
QCoro::Task<T> answerWith(SharedResult<void> gate, T value) {
    co_await gate;
    co_return value;
}

// The registry's side: a runtime or none, preferences or none, the stored
// source and the sheet, each answering when the test says.
class FakeTranslation final : public ConversationTranslationPort {
public:
    // The graph is not owned and must outlive this object, since each new slot is attached to it.
    explicit FakeTranslation(AppServices& graph) : m_graph(&graph) {}
    bool hasRuntime() const override { return runtime; }
    bool hasPreferences() const override { return preferences; }
    std::unique_ptr<MessageTranslationController> makeSlot() override {
        // Counted so that a test can tell a reused slot from one made again.
        ++made;
        auto slot = std::make_unique<MessageTranslationController>(
            lookupAppLocalizations(LocaleCode::parse(u"en")));
        MessageTranslationController::Options options;
        // English is the target of the one pack in the catalogue, so German posts have a
        // translation to offer.
        options.locale = LocaleCode::parse(u"en");
        slot->attach(*m_graph, std::move(options));
        return slot;
    }
    QCoro::Task<std::optional<std::string>> readSource() override { return answerWith(reading, stored); }
    // The two layers of the answer mean different things. An empty outer value is a dismissed
    // sheet that changes nothing; an outer value holding an empty one switches translation off; a
    // full one, such as fr, is the language chosen.
    QCoro::Task<std::optional<std::optional<std::string>>> changeSource(std::optional<std::string> present) override {
        // What the page passes in is its current source, and this record is how the tests observe
        // it.
        sheetsOpened.push_back(present);
        return answerWith(sheet, answer);
    }

    bool runtime = true;
    bool preferences = true;
    int made = 0;
    // Completed by default, so the stored source is read at once; a test puts an open one here
    // before the page loads to make the read late.
    SharedResult<void> reading = SharedResult<void>::completed();
    std::optional<std::string> stored;
    SharedResult<void> sheet = SharedResult<void>::completed();
    std::optional<std::optional<std::string>> answer;
    std::vector<std::optional<std::string>> sheetsOpened;

private:
    AppServices* m_graph;
};

class AreaTranslationTest : public test::ScreenFixture {
protected:
    // Call it once, before open. The stored values are written before the reload that reads them,
    // and the posts and ports are in place before any page is loaded.
    void start() {
        services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
        services.storedBirthDate() = "2000-01-01";
        run(services.preferences.reload());
        // Two posts qualify for translation, and each of the other four is ruled out for a single
        // reason, so a failure points to the rule that broke.
        area->add("plain", "alias-b", "Ben", "Wasser an der Schule");
        area->add("alert", "alias-b", "Ben", "Hochwasser an der Brücke").alert = true;
        area->add("own", "alias-me", "Me", "Bread at six");
        area->own.insert("own");
        // The text alone would qualify; the express code is what excludes it.
        area->add("express", "alias-c", "Cleo", "Need water").express = 3;
        area->add("voice", "alias-c", "Cleo", "clip").voice = AreaVoiceDescriptor::fromClip(Bytes(9000, 3));
        area->add("blank", "alias-c", "Cleo", "   ");
        graph().registerService<AreaScreensTransport>(area);
        graph().registerService<TranslationRuntime>(std::make_shared<PresentRuntime>());
        graph().registerService<ConversationTranslationPort>(translation);
        services.registerOn(graph(), timers);
        settle();
    }
    // Returns null when the page does not load or has no such controller, so callers assert on it
    // first. Ask again after each open, because the controller comes from the page just loaded.
    PublicAreaController* open(QSize size = {360, 640}, QVariantMap properties = {}) {
        QQuickItem* shown = load(moduleUrl("Area", "PublicAreaPage.qml"), size, properties);
        if (shown == nullptr) return nullptr;
        settleScreen();
        return qvariant_cast<PublicAreaController*>(shown->property("controller"));
    }
    // Looks the row up by id on each call, so the answer reflects the model as it is now and does
    // not depend on the order of posts.
    static QVariantMap row(PublicAreaController& page, const char* id) {
        return page.posts()->get(page.posts()->indexOf(QString::fromLatin1(id)));
    }
    static MessageTranslationController* slotOf(PublicAreaController& page, const char* id) {
        // A row without a slot yields null here, since casting a null object gives null.
        return qobject_cast<MessageTranslationController*>(
            row(page, id).value(QStringLiteral("translation")).value<QObject*>());
    }
    // Searches by key and not by position, because the entry's place in the menu is covered by the
    // rules' own tests.
    static bool offersTranslation(PublicAreaController& page, const char* id) {
        for (const QVariant& entry : row(page, id).value(QStringLiteral("menu")).toList()) {
            if (entry.toMap().value(QStringLiteral("key")).toString() == QLatin1String("translation")) return true;
        }
        return false;
    }

    std::shared_ptr<test::FakeAreaTransport> area = std::make_shared<test::FakeAreaTransport>();
    // graph() belongs to the base fixture, which is fully constructed before these members are
    // initialised.
    std::shared_ptr<FakeTranslation> translation = std::make_shared<FakeTranslation>(graph());
    test::FirstRunServices services;
};

TEST_F(AreaTranslationTest, OnlyOthersOwnTextsGetASlotAndTheMenusTranslate) {
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    for (const char* id : {"plain", "alert"}) {
        SCOPED_TRACE(id);
        ASSERT_NE(slotOf(*page, id), nullptr);
        EXPECT_TRUE(slotOf(*page, id)->canTranslate());
        EXPECT_TRUE(offersTranslation(*page, id));
    }
    // Alerts are translated only when asked.
    EXPECT_TRUE(slotOf(*page, "alert")->safety());
    EXPECT_FALSE(slotOf(*page, "plain")->safety());
    for (const char* id : {"own", "express", "voice", "blank"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(slotOf(*page, id), nullptr);
        EXPECT_FALSE(offersTranslation(*page, id));
    }
    // Six posts but two slots: none was made for an excluded post and then thrown away.
    EXPECT_EQ(translation->made, 2);

    // The slot keeps its state across reads; a post that leaves takes it.
    QPointer<MessageTranslationController> kept = slotOf(*page, "plain");
    page->refresh();
    // The same pointer and an unchanged count show that a refresh reuses the slot; a new one would
    // lose a translation already shown.
    EXPECT_EQ(slotOf(*page, "plain"), kept.data());
    EXPECT_EQ(translation->made, 2);
    // Taken out of the fake directly, so the page learns of it only through changeArea.
    std::erase_if(area->posts, [](const AreaPost& post) { return post.id == "plain"; });
    area->changeArea();
    settle();
    // Deferred deletions can still be queued after settling. Delivering them here lets the guarded
    // pointer turn null before it is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(kept, nullptr);
}

TEST_F(AreaTranslationTest, AHiddenOrChangedPostIsNoLongerTranslated) {
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    MessageTranslationController* slot = slotOf(*page, "plain");
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(slot->canTranslate());
    // The currency check the slot holds reads the transport as it is now.
    for (AreaPost& post : area->posts) {
        // No change is announced, so the slot can notice the edit only by comparing with the
        // transport when asked.
        if (post.id == "plain") post.text = "Edited";
    }
    EXPECT_FALSE(slot->canTranslate()) << "a result for the old text is dropped";
}

TEST_F(AreaTranslationTest, WithoutARuntimeNoCardTranslates) {
    // Set before the page loads, so its first read of the posts already finds no runtime.
    translation->runtime = false;
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(slotOf(*page, "plain"), nullptr);
    EXPECT_FALSE(offersTranslation(*page, "plain"));
    EXPECT_EQ(translation->made, 0);
    // The card falls back to its plain text item, and the translating one is absent.
    EXPECT_FALSE(shows(QStringLiteral("area-translation-plain")));
    EXPECT_TRUE(shows(QStringLiteral("area-text-plain")));
}

TEST_F(AreaTranslationTest, AlwaysTranslateShowsInTheTitleBarOrAsATileOnlyWithPreferences) {
    struct Case {
        const char* name;
        bool preferences;
        bool embedded;
        bool compact;
        bool bar;
        bool tile;
    };
    // Being embedded or compact moves the switch from the bar to a tile; without preferences it
    // appears in neither place.
    const Case cases[] = {
        {"page", true, false, false, true, false},
        {"embedded", true, true, false, false, true},
        {"compact", true, false, true, false, true},
        {"no preferences", false, false, false, false, false},
        {"no preferences, embedded", false, true, false, false, false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changed between pages: every row opens a new one, which has to ask the port again.
        translation->preferences = c.preferences;
        PublicAreaController* page = open({360, 640}, {{QStringLiteral("embedded"), c.embedded},
                                                       {QStringLiteral("compact"), c.compact}});
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(shows(QStringLiteral("area-always-translate")), c.bar);
        EXPECT_EQ(shows(QStringLiteral("area-always-translate-tile")), c.tile);
    }
}

TEST_F(AreaTranslationTest, TheStoredSourceAppliesUnlessTheSheetChangedItMeanwhile) {
    // The read answers after the sheet did: the sheet's choice stays.
    translation->reading = SharedResult<void>();
    // The stored source and the sheet's answer differ on purpose, so the next sheet reveals which
    // of them won.
    translation->stored = "de";
    translation->answer = std::optional<std::string>("fr");
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    tap(QStringLiteral("area-always-translate"));
    settle();
    ASSERT_EQ(translation->sheetsOpened.size(), 1U);
    // The read is still waiting, so the first sheet opens with no source.
    EXPECT_EQ(translation->sheetsOpened[0], std::nullopt);
    // Now the read delivers de, after the sheet has already set fr.
    translation->reading.complete();
    settle();
    // This sheet is opened to see the current source; it answers fr again, so the state stays the
    // same.
    page->changeTranslation();
    settle();
    ASSERT_EQ(translation->sheetsOpened.size(), 2U);
    EXPECT_EQ(translation->sheetsOpened[1], std::optional<std::string>("fr")) << "the late read was dropped";

    // Switched off from the sheet; dismissing it changes nothing.
    translation->answer = std::optional<std::string>();
    page->changeTranslation();
    settle();
    // This empties the outer value, a dismissal, whereas the assignment before it stored an empty
    // inner value, which switches off.
    translation->answer = std::nullopt;
    page->changeTranslation();
    settle();
    ASSERT_EQ(translation->sheetsOpened.size(), 4U);
    // The fourth sheet is offered no source because the third, which was still shown fr, switched
    // it off.
    EXPECT_EQ(translation->sheetsOpened[3], std::nullopt);
}

TEST_F(AreaTranslationTest, TheStoredSourceReachesEveryCard) {
    translation->stored = "de";
    start();
    PublicAreaController* page = open();
    ASSERT_NE(page, nullptr);
    ASSERT_NE(slotOf(*page, "plain"), nullptr);
    // The read completed while the page was opening, so the sheet is handed de instead of nothing.
    page->changeTranslation();
    settle();
    ASSERT_EQ(translation->sheetsOpened.size(), 1U);
    EXPECT_EQ(translation->sheetsOpened[0], std::optional<std::string>("de"));
}

TEST_F(AreaTranslationTest, Screenshots) {
    start();
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString name = QString::fromLatin1(look.name);
        open(look.size);
        saveScreenshot(QStringLiteral("area_translation_") + name);
        // Embedded, the page shows the switch as a tile, so both placements are pictured.
        open(look.size, {{QStringLiteral("embedded"), true}});
        saveScreenshot(QStringLiteral("area_translation_embedded_") + name);
    }
}

}  // namespace
}  // namespace ulvox

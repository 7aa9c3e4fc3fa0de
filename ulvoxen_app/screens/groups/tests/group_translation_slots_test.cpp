// The group conversation's translation on fake ports: the stored automatic
// source is read once and dropped when the user changed it meanwhile; the
// menu's sheet sets or keeps it and every row carries it; only others'
// plain texts get a slot, and a message that goes takes its slot along;
// the bubble's sheet reaches the slot of its message.
#include "ulvoxen_app/screens/groups/group_chat_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEvent>
#include <QPointer>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::chatMessage;

// The registry's side of the slots: a runtime or none, the preferences or
// none, the stored source and the sheet, each answering when the test says.
struct Translations {
    bool runtime = true;
    bool preferences = true;
    SharedResult<void> reading = SharedResult<void>::completed();
    std::optional<std::string> stored;
    SharedResult<void> sheet = SharedResult<void>::completed();
    std::optional<std::optional<std::string>> answer;
    std::vector<std::optional<std::string>> sheetsOpened;
    int made = 0;
    int availabilityAsked = 0;

    class Port final : public ConversationTranslationPort, public GroupTranslationAvailability {
    public:
        explicit Port(Translations& owner) : m_owner(owner) {}
        bool hasRuntime() const override { return m_owner.runtime; }
        bool hasPreferences() const override { return m_owner.preferences; }
        std::unique_ptr<MessageTranslationController> makeSlot() override {
            ++m_owner.made;
            return std::make_unique<MessageTranslationController>(test::englishTexts());
        }
        QCoro::Task<std::optional<std::string>> readSource() override {
            return test::answerWith(m_owner.reading, m_owner.stored);
        }
        QCoro::Task<std::optional<std::optional<std::string>>> changeSource(
            std::optional<std::string> present) override {
            m_owner.sheetsOpened.push_back(present);
            return test::answerWith(m_owner.sheet, m_owner.answer);
        }
        Check availability(std::shared_ptr<const PrivateGroup>, GroupEntryMap) override {
            ++m_owner.availabilityAsked;
            return [] { return true; };
        }

    private:
        Translations& m_owner;
    };

    GroupTranslationSlotPorts ports() {
        auto port = std::make_shared<Port>(*this);
        return GroupTranslationSlotPorts{port, port};
    }
};

class GroupTranslationSlotsTest : public test::ScreenFixture {
protected:
    test::GroupChatWorld world;
    Translations translations;
    std::unique_ptr<GroupChatController> controller;

    void open(bool withSheet = true) {
        GroupChatPorts ports = world.ports();
        translations.preferences = withSheet;
        ports.translations = translations.ports();
        controller = std::make_unique<GroupChatController>("g1", std::move(ports), test::englishTexts(), true);
        settle();
    }
    const GroupMessageRow* row(const std::string& id) const {
        const auto at = controller->messages().indexOf(QString::fromStdString(id));
        return at ? &controller->messages().rowAt(*at) : nullptr;
    }
    static bool offersTranslation(const QVariantList& menu) {
        for (const QVariant& entry : menu) {
            if (entry.toMap().value(QStringLiteral("value")).toString() == QLatin1String("translation")) return true;
        }
        return false;
    }
};

TEST_F(GroupTranslationSlotsTest, TheStoredSourceAppliesUnlessTheUserChangedItMeanwhile) {
    world.setMessages({chatMessage("a", "ben", "Bonjour")});
    translations.stored = "fr";
    open();
    EXPECT_EQ(controller->translations().source(), std::optional<std::string>("fr"));
    EXPECT_EQ(row("a")->translationSource, QStringLiteral("fr"));

    // Read again on the next screen, slowly; the user turns it off meanwhile.
    translations.reading = SharedResult<void>();
    translations.stored = "de";
    translations.answer = std::optional<std::string>();
    open();
    EXPECT_FALSE(controller->translations().source());
    controller->choose(QStringLiteral("translation"));
    settle();
    ASSERT_EQ(translations.sheetsOpened.size(), 1U);
    EXPECT_FALSE(translations.sheetsOpened[0]) << "the sheet opens with the present source";
    translations.reading.complete();
    settle();
    EXPECT_FALSE(controller->translations().source()) << "the read voided by the user's change";
    EXPECT_EQ(row("a")->translationSource, QString());
}

TEST_F(GroupTranslationSlotsTest, TheMenusSheetSetsOrKeepsTheSourceOfEveryRow) {
    world.setMessages({chatMessage("a", "ben", "Hola"), chatMessage("b", "ben", "Que tal")});
    open();
    ASSERT_TRUE(offersTranslation(controller->menu(false)));
    translations.sheet = SharedResult<void>();
    translations.answer = std::optional<std::string>("es");
    controller->choose(QStringLiteral("translation"));
    // A second change while the first sheet is open: only the last counts.
    controller->choose(QStringLiteral("translation"));
    translations.sheet.complete();
    settle();
    EXPECT_EQ(translations.sheetsOpened.size(), 2U);
    EXPECT_EQ(controller->translations().source(), std::optional<std::string>("es"));
    EXPECT_EQ(row("a")->translationSource, QStringLiteral("es"));
    EXPECT_EQ(row("b")->translationSource, QStringLiteral("es"));

    // Dismissed: nothing changes.
    translations.sheet = SharedResult<void>::completed();
    translations.answer.reset();
    controller->choose(QStringLiteral("translation"));
    settle();
    EXPECT_EQ(controller->translations().source(), std::optional<std::string>("es"));

    // Without the preferences the menu has no entry, and choosing it does nothing.
    open(false);
    EXPECT_FALSE(offersTranslation(controller->menu(false)));
    const std::size_t sheets = translations.sheetsOpened.size();
    controller->choose(QStringLiteral("translation"));
    settle();
    EXPECT_EQ(translations.sheetsOpened.size(), sheets);
    EXPECT_TRUE(world.opened.empty());
}

TEST_F(GroupTranslationSlotsTest, OnlyOthersPlainTextsGetASlotAndAGoneMessageTakesItsSlot) {
    Value::List options{Value("Hut"), Value("Lake")};
    const Value poll(ValueMap{{Value("options"), Value(options)}, {Value("multiple"), Value(false)}});
    world.setMessages({chatMessage("text", "ben", "Wie geht's?"), chatMessage("own", "me", "Gut"),
                       chatMessage("poll", "ben", "Wo?", {{Value("poll"), poll}}),
                       chatMessage("express", "ben", "Need water", {{Value("express"), Value(3)}}),
                       chatMessage("safe", "ben", "I\u2019m safe.", {{Value("safety"), Value(true)}}),
                       chatMessage("empty", "ben", "  ")});
    open();
    ASSERT_NE(row("text"), nullptr);
    EXPECT_TRUE(row("text")->bubble.translatable);
    EXPECT_NE(row("text")->translation, nullptr);
    for (const char* id : {"own", "poll", "express", "safe", "empty"}) {
        SCOPED_TRACE(id);
        ASSERT_NE(row(id), nullptr);
        EXPECT_EQ(row(id)->translation, nullptr);
        EXPECT_FALSE(row(id)->bubble.translatable);
    }
    EXPECT_EQ(translations.made, 1);
    EXPECT_EQ(translations.availabilityAsked, 1);
    // The slot keeps its state across refreshes.
    QPointer<QObject> slot = row("text")->translation;
    controller->refresh();
    EXPECT_EQ(row("text")->translation, slot);
    EXPECT_EQ(translations.made, 1);

    // The bubble's sheet reaches the slot of its message.
    std::vector<GroupBubbleMenuPorts> sheets;
    world.bubbleActions = [&](GroupBubblePresentation, GroupEntryMap, GroupBubbleMenuPorts own) {
        sheets.push_back(std::move(own));
    };
    controller->messageActions(QStringLiteral("text"));
    controller->messageActions(QStringLiteral("own"));
    ASSERT_EQ(sheets.size(), 2U);
    ASSERT_TRUE(sheets[0].canTranslate && sheets[0].chooseTranslationSource);
    // No runtime answered: nothing to translate yet.
    EXPECT_FALSE(sheets[0].canTranslate());
    EXPECT_FALSE(sheets[1].canTranslate);

    world.setMessages({chatMessage("own", "me", "Gut")});
    controller->refresh();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(slot, nullptr) << "the gone message's slot went with it";
    EXPECT_FALSE(sheets[0].canTranslate());

    // Without a runtime no text gets one.
    translations.runtime = false;
    world.setMessages({chatMessage("text", "ben", "Wie geht's?")});
    controller->refresh();
    EXPECT_FALSE(row("text")->translatable);
    EXPECT_EQ(row("text")->translation, nullptr);
}

}  // namespace
}  // namespace ulvox

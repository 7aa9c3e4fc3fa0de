// Screenshots of the group conversation page with every kind of message in
// its list (written under Xvfb only, asserting nothing): texts with a
// quote, a bold mention and reactions, an express message, an own post
// with its delivery state; an SOS with its location, update and delayed
// note, "I’m safe." and a meeting point; a poll. In each of the fixture's
// looks (phone and desktop width, dark, text scale 2, right to left with
// Arabic names). The attachment tile's own shots are the bubble's.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QMetaObject>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/groups/group_mention.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::chatMessage;
using test::kChatNow;

struct Names {
    std::string ben;
    std::string cleo;
};

ValueMap named(ValueMap message, const std::string& name) {
    message.set(Value("authorName"), Value(name));
    return message;
}

Value statuses(std::vector<std::pair<std::string, std::string>> of) {
    ValueMap map;
    for (auto& [member, status] : of) map.append(Value(member), Value(status));
    return Value(std::move(map));
}

// The sets shown one page at a time, oldest first.
std::vector<std::pair<QString, std::vector<ValueMap>>> sets(const Names& names, const std::string& mentionText) {
    const Value where(ValueMap{{Value("latitudeE7"), Value(488584000)},
                               {Value("longitudeE7"), Value(22945000)},
                               {Value("accuracyMeters"), Value(12)}});
    ValueMap update = named(chatMessage("sos-u1", "ben", "Can still walk slowly",
                                        {{Value("sosUpdate"), Value(ValueMap{{Value("ref"), Value("sos")},
                                                                             {Value("status"), Value("info")}})},
                                         {Value("read"), Value(true)}}),
                            names.ben);
    update.set(Value("time"), Value(kChatNow - 30000));
    Value::List options{Value("Hut"), Value("Lake")};
    const Value poll(ValueMap{{Value("options"), Value(options)}, {Value("multiple"), Value(false)}});
    return {
        {QStringLiteral("texts"),
         {named(chatMessage("a", "ben", "Who has the key to the hut?", {{Value("read"), Value(true)}}), names.ben),
          chatMessage("b", "me", "I do, see you at seven",
                      {{Value("replyTo"), Value("a")},
                       {Value("status"), statuses({{"ben", "read"}, {"cleo", "delivered"}, {"dan", "pending"}})}}),
          named(chatMessage("m", "cleo", mentionText, {{Value("read"), Value(true)}, {Value("mentions"), Value(Value::List{})}}),
                names.cleo),
          named(chatMessage("x", "ben", "Need water", {{Value("express"), Value(3)}, {Value("read"), Value(true)}}),
                names.ben)}},
        {QStringLiteral("alerts"),
         {named(chatMessage("sos", "ben", "Twisted ankle near the bridge\ngeo:48.8584000,2.2945000;u=12",
                            {{Value("sos"), Value(true)}, {Value("location"), where}, {Value("read"), Value(true)}}),
                names.ben),
          update,
          named(chatMessage("safe", "cleo", "I\u2019m safe.", {{Value("safety"), Value(true)}, {Value("read"), Value(true)}}),
                names.cleo),
          chatMessage("meet", "me", "At the old mill\ngeo:48.8584000,2.2945000;u=12",
                      {{Value("contentType"), Value("meeting")},
                       {Value("location"), where},
                       {Value("status"), statuses({{"ben", "read"}, {"cleo", "read"}})}})}},
        {QStringLiteral("poll"),
         {named(chatMessage("p", "ben", "Where do we camp tonight?", {{Value("poll"), poll}, {Value("read"), Value(true)}}),
                names.ben),
          chatMessage("r", "me", "The lake, if the wind drops",
                      {{Value("status"), statuses({{"ben", "failed"}, {"cleo", "read"}})}})}},
    };
}

class GroupChatScreenshotTest : public test::ScreenFixture {};

TEST_F(GroupChatScreenshotTest, ScreenshotEveryKindOnTheConversation) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const bool arabic = QString::fromLatin1(look.locale).startsWith(QStringLiteral("ar"));
        // A look whose catalogue is not built yet keeps the English texts;
        // its names and its direction still apply.
        AppLocalizations texts = test::englishTexts();
        try {
            texts = lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
        } catch (const std::exception&) {
        }
        const Names names = arabic ? Names{"\u0628\u0646", "\u0643\u0644\u064a\u0648"} : Names{"Ben", "Cleo"};
        const std::string label = "@" + names.ben;
        const std::string mentionText = "\U0001F44B " + label + " bring the stove \U0001F525";
        const QString shown = QString::fromStdString(mentionText);
        const qsizetype start = shown.indexOf(QString::fromStdString(label));
        const qsizetype end = start + QString::fromStdString(label).size();
        for (const auto& [name, messages] : sets(names, mentionText)) {
            test::GroupChatWorld world;
            world.group = test::chatGroup(1, {"me", "ben", "cleo"});
            world.setMessages(messages);
            world.reactions["a"] = {{"cleo", PrivateReactionChoice::thumbsUp}, {"me", PrivateReactionChoice::heart}};
            world.reactions["m"] = {{"ben", PrivateReactionChoice::laugh}};
            world.polls.emplace("p", GroupPollView{*GroupPoll::create({"Hut", "Lake"}, false), false,
                                                   {{"cleo", 1}, {"me", 2}}});
            GroupChatPorts ports = world.ports();
            ports.mentionsFor = [start, end](const std::string& id) {
                return id == "m" ? std::vector<GroupMention>{{start, end, "ben"}} : std::vector<GroupMention>{};
            };
            auto controller = std::make_unique<GroupChatController>("g1", std::move(ports), texts, true);
            load(moduleUrl("Groups", "GroupChatPage.qml"), look.size,
                 {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
            const QString shot = QStringLiteral("group_chat_kinds_") + name + u'_' + QString::fromLatin1(look.name);
            saveScreenshot(shot);
            // The oldest end too, where the list runs past the window.
            if (QQuickItem* list = item(QStringLiteral("groupMessages")); list && list->property("contentHeight").toReal() >
                                                                                     list->height()) {
                QMetaObject::invokeMethod(list, "positionViewAtEnd");
                saveScreenshot(shot + QStringLiteral("_oldest"));
            }
            // The page goes before its controller.
            showWindow({16, 16});
        }
    }
}

}  // namespace
}  // namespace ulvox

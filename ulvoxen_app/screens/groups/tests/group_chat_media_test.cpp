// The bubble sheet's stop of a transfer as the conversation binds it: the
// confirmation names the file and offers Cancel and Stop transfer; stopping
// calls the service's stop for the post and says "Transfer stopped", a
// failed stop says "Unable to open this file.", Cancel stops nothing.
#include "ulvoxen_app/screens/groups/group_chat_media.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>

#include "test_support/screens/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

QCoro::Task<void> stopAnswer(bool fails) {
    if (fails) throw StateError("Group media closed");
    co_return;
}

class GroupBubbleStopTest : public test::ScreenFixture {
protected:
    QUrl plainPage() {
        const QString path = m_folder.filePath(QStringLiteral("Plain.qml"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return {};
        file.write(R"(import QtQuick
import QtQuick.Controls
Page {
    objectName: "plainPage"
    Accessible.name: "Plain"
}
)");
        return QUrl::fromLocalFile(path);
    }
    QTemporaryDir m_folder;
};

TEST_F(GroupBubbleStopTest, TheSheetsStopConfirmsWithTheFileNameAndStops) {
    load(plainPage());
    ValueMap json =
        GroupAttachment(std::string(64, 'a'), std::string("image/jpeg"), "spring.jpg", false, 40000).toJson();
    const GroupEntryMap message = std::make_shared<const ValueMap>(
        test::chatMessage("p1", "ben", "spring.jpg", {{Value("attachment"), Value(std::move(json))}}));
    const std::shared_ptr<const PrivateGroup> group = test::chatGroup();
    GroupBubblePresentation bubble;
    bubble.id = QStringLiteral("p1");
    bubble.authorId = QStringLiteral("ben");

    struct Case {
        const char* name;
        const char* choice;
        bool fails;
        std::size_t stops;
        std::vector<QString> said;
    };
    const Case cases[] = {
        {"stopped", "alertAction-stop", false, 1, {QStringLiteral("Transfer stopped")}},
        {"the stop failed", "alertAction-stop", true, 1, {QStringLiteral("Unable to open this file.")}},
        {"cancelled", "alertAction-cancel", false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> stops;
        std::vector<QString> said;
        GroupBubbleMenuPorts menu;
        menu.shown = [] { return true; };
        menu.showMessage = [&said](QString text) { said.push_back(std::move(text)); };
        const bool fails = c.fails;
        bindGroupBubbleStop(
            menu,
            [&stops, fails](std::string groupId, std::string postId) {
                stops.emplace_back(std::move(groupId), std::move(postId));
                return stopAnswer(fails);
            },
            graph().read<AppUi>());
        ASSERT_TRUE(menu.confirmStop && menu.stopFile);
        const auto stopping =
            SharedResult<void>::fromTask(stopGroupBubbleFile(bubble, group, message, menu, test::englishTexts()));
        settleScreen();
        ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
        EXPECT_EQ(textOf(QStringLiteral("alertText")), QStringLiteral("spring.jpg"));
        EXPECT_TRUE(shows(QStringLiteral("alertAction-cancel")));
        tap(QString::fromLatin1(c.choice));
        settleScreen();
        ASSERT_TRUE(stopping.isFinished());
        EXPECT_FALSE(stopping.isFailed());
        ASSERT_EQ(stops.size(), c.stops);
        if (!stops.empty()) EXPECT_EQ(stops.front(), std::make_pair(std::string("g1"), std::string("p1")));
        EXPECT_EQ(said, c.said);
        EXPECT_FALSE(shows(QStringLiteral("alertDialog")));
    }

    // Without a group media service nothing is bound.
    GroupBubbleMenuPorts unbound;
    bindGroupBubbleStop(unbound, groupMediaStop(graph()), graph().read<AppUi>());
    EXPECT_FALSE(unbound.stopFile);
    EXPECT_FALSE(unbound.confirmStop);
}

}  // namespace
}  // namespace ulvox

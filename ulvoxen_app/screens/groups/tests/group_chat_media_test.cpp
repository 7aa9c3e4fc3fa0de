// The conversation's media binding: the attach entry's pick (the picker's
// one file with its size read from the file system, nothing for a
// cancelled or retired pick, a refusal for a pick that is no file, the
// page's window handed to the picker), and the bubble sheet's stop of a
// transfer: the confirmation names the file and offers Cancel and Stop
// transfer; stopping calls the service's stop for the post and says
// "Transfer stopped", a failed stop says "Unable to open this file.",
// Cancel stops nothing.
#include "ulvoxen_app/screens/groups/group_chat_media.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/tests/group_chat_test_world.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

// As this is a coroutine, the error does not leave the call itself: it is kept in the returned
// task and thrown where that task is awaited, like a stop that fails while it runs.
QCoro::Task<void> stopAnswer(bool fails) {
    if (fails) throw StateError("Group media closed");
    co_return;
}

// Answers pickFiles with whatever the test put in the answer, counts how often it was asked and
// remembers the window it was given. The image pick yields nothing.
class ScriptedPickers final : public ConversationPickers {
public:
    QCoro::Task<std::optional<PickedConversationFile>> pickImage(ConversationImageSource) override {
        co_return std::nullopt;
    }
    QCoro::Task<std::vector<PickedConversationFile>> pickFiles() override {
        ++asked;
        // A copy is handed out, so the scripted answer stays as set and a further ask would get
        // the same one.
        std::vector<PickedConversationFile> copy = answer;
        co_return copy;
    }
    bool usesSecureTransport(const std::string&) const override { return false; }
    void setWindow(QQmlEngine*, QQuickWindow* given) override { window = given; }

    std::vector<PickedConversationFile> answer;
    int asked = 0;
    QQuickWindow* window = nullptr;
};

class GroupBubbleStopTest : public test::ScreenFixture {
protected:
    // Writes a minimal page into the fixture's temporary folder and returns its local address, or
    // an empty one if the file cannot be opened. The file is closed when the function returns, so
    // its content is on disk before the caller loads it.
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
    // The folder and what was written into it last as long as the fixture and are removed with it.
    QTemporaryDir m_folder;
};

TEST_F(GroupBubbleStopTest, TheSheetsStopConfirmsWithTheFileNameAndStops) {
    load(plainPage());
    ValueMap json =
        GroupAttachment(std::string(64, 'a'), std::string("image/jpeg"), "spring.jpg", false, 40000).toJson();
    // The file's name is both the attachment's name and the message's text. The dialog is expected
    // to show it as its text.
    const GroupEntryMap message = std::make_shared<const ValueMap>(
        test::chatMessage("p1", "ben", "spring.jpg", {{Value("attachment"), Value(std::move(json))}}));
    const std::shared_ptr<const PrivateGroup> group = test::chatGroup();
    GroupBubblePresentation bubble;
    bubble.id = QStringLiteral("p1");
    bubble.authorId = QStringLiteral("ben");

    // The choice is the dialog button to tap, stops is the number of calls the service should get,
    // and said lists the expected messages in order.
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
        // The bubble counts as shown for the whole flow, so the outcome of a case depends on the
        // choice and on the stop alone.
        menu.shown = [] { return true; };
        menu.showMessage = [&said](QString text) { said.push_back(std::move(text)); };
        // Copied into a local so that the callback holds the value itself and no reference to the
        // case.
        const bool fails = c.fails;
        // Binding fills in both the question and the stop on the menu. The flow started below is
        // given nothing but that menu to reach them.
        bindGroupBubbleStop(
            menu,
            [&stops, fails](std::string groupId, std::string postId) {
                stops.emplace_back(std::move(groupId), std::move(postId));
                return stopAnswer(fails);
            },
            graph().read<AppUi>());
        ASSERT_TRUE(menu.confirmStop && menu.stopFile);
        // The flow is started and kept, not waited for: it cannot end before the dialog is
        // answered, and the answer is only tapped further down.
        const auto stopping =
            SharedResult<void>::fromTask(stopGroupBubbleFile(bubble, group, message, menu, test::englishTexts()));
        settleScreen();
        ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
        EXPECT_EQ(textOf(QStringLiteral("alertText")), QStringLiteral("spring.jpg"));
        EXPECT_TRUE(shows(QStringLiteral("alertAction-cancel")));
        tap(QString::fromLatin1(c.choice));
        settleScreen();
        ASSERT_TRUE(stopping.isFinished());
        // A stop that throws still ends the flow normally. The error turns into the message
        // checked below and does not reach the caller.
        EXPECT_FALSE(stopping.isFailed());
        ASSERT_EQ(stops.size(), c.stops);
        // The group id is the group's own and the post id is that of the message, in this order.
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

using GroupFilePickTest = GroupBubbleStopTest;

// The alias gives this test a suite name of its own over the same fixture. A pick has three
// outcomes here: a file, nothing, or a FormatError.
TEST_F(GroupFilePickTest, ThePickersFileWithItsSizeOrNothing) {
    QQuickItem* page = load(plainPage());
    ASSERT_NE(page, nullptr);
    // This has to run before the pickers are registered on the next lines, as it checks the graph
    // without them.
    EXPECT_THROW(run(pickGroupFile(graph(), {})), StateError) << "no pickers registered";
    auto pickers = std::make_shared<ScriptedPickers>();
    graph().registerService<ConversationPickers>(pickers);
    const QString photo = m_folder.filePath(QStringLiteral("IMG_0001.jpg"));
    {
        // The inner block closes the file, so all 1234 bytes are written out before the pick reads
        // the size.
        QFile file(photo);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1234, 'x'));
    }
    struct Case {
        const char* name;
        std::vector<PickedConversationFile> answer;
        bool picked;
        bool refused;
    };
    const Case cases[] = {
        {"a file", {{photo.toStdString(), "lower-spring.jpg"}}, true, false},
        {"cancelled", {}, false, false},
        {"a folder", {{m_folder.path().toStdString(), "photos"}}, false, true},
        {"gone since", {{m_folder.filePath(QStringLiteral("gone.jpg")).toStdString(), "gone.jpg"}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pickers->answer = c.answer;
        // Cleared for each case, so the window check cannot pass on a value left by the case
        // before.
        pickers->window = nullptr;
        if (c.refused) {
            EXPECT_THROW(run(pickGroupFile(graph(), [page] { return page; })), FormatError);
            continue;
        }
        const std::optional<GroupPickedFile> file = run(pickGroupFile(graph(), [page] { return page; }));
        // This holds for a cancelled pick too: the window is handed over whatever the answer turns
        // out to be.
        EXPECT_EQ(pickers->window, page->window()) << "the dialog opens over the conversation";
        ASSERT_EQ(file.has_value(), c.picked);
        if (!file) continue;
        EXPECT_EQ(file->path, photo);
        // The name is the one the picker reported, not the last part of the path, which is
        // IMG_0001.jpg.
        EXPECT_EQ(file->name, QStringLiteral("lower-spring.jpg"));
        EXPECT_EQ(file->size, 1234);
    }
    // Once file operations are retired nothing is picked, and the picker is
    // not asked.
    pickers->answer = {{photo.toStdString(), "lower-spring.jpg"}};
    // The scripted answer is a good file again, so an empty result below can only come from the
    // retirement and not from the answer.
    const int asked = pickers->asked;
    run(graph().retireFileOperations());
    EXPECT_FALSE(run(pickGroupFile(graph(), [page] { return page; })).has_value());
    EXPECT_EQ(pickers->asked, asked);
}

}  // namespace
}  // namespace ulvox

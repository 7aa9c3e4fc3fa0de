// The bubble's actions sheet, information dialog and stop of a transfer on
// fake ports: stopping offered only after the lookup says the transfer can
// stop (a failed lookup hides it), the stop's two outcomes, the SOS end only
// with its batch, nothing done for a bubble gone while its sheet was open or
// for an entry the sheet did not offer, and the dialog's lines.
#include "ulvoxen_app/screens/groups/group_bubble_menu.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/screens/groups/tests/group_bubble_test_records.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::bubbleEntry;
using test::bubbleGroup;
using test::englishTexts;
using test::statusMap;

// Runs the whole actions flow of a bubble against ports that record what they are asked to do. A
// test sets the fields of a MenuWorld, including the answer the sheet will close with, and run()
// builds the presentation and carries the flow through to its end. The flow's effects are then
// read from calls, messages and shownRoutes. Since the answer is set by hand, it can name an entry
// the sheet never offered, which is how several cases check that such an answer is ignored.
struct MenuWorld {
    bool shown = true;
    std::optional<GroupBubbleFile> file;
    bool lookupFails = false;
    bool stopFails = false;
    bool confirm = true;
    bool batch = false;
    QVariant answer;
    std::vector<QVariantMap> shownRoutes;
    std::vector<QString> messages;
    std::vector<std::string> calls;
    bool goneWhileShowing = false;

    // The closures hold a pointer to this world and read its fields when they are called, so the
    // world has to outlive the flow, and a field changed midway is seen by later calls.
    GroupBubbleMenuPorts ports() {
        GroupBubbleMenuPorts p;
        p.shown = [this] { return shown; };
        p.file = [this](std::string, std::string) -> QCoro::Task<std::optional<GroupBubbleFile>> {
            if (lookupFails) throw std::runtime_error("group closed");
            // With file left unset this is a lookup that succeeds but finds nothing, which is
            // different from the throw above.
            co_return file;
        };
        p.stopFile = [this](std::string, std::string id) -> QCoro::Task<void> {
            // Recorded before the possible throw, so a failed stop still leaves its attempt in
            // calls.
            calls.push_back("stop " + id);
            if (stopFails) throw std::runtime_error("not stoppable");
            co_return;
        };
        p.sosBatchKnown = [this](const std::string&) { return batch; };
        p.endSos = [this](std::string id) { calls.push_back("end " + id); };
        p.canTranslate = [] { return false; };
        p.copy = [this](QString text) { calls.push_back("copy " + text.toStdString()); };
        p.report = [this](PeerProfile author) { calls.push_back("report " + author.name); };
        p.block = [this](PeerProfile author) { calls.push_back("block " + author.name); };
        p.react = [this](PrivateReactionChoice choice) { calls.push_back("react " + std::to_string(static_cast<int>(choice))); };
        p.quote = [this] { calls.push_back("quote"); };
        p.show = [this](QUrl source, QVariantMap properties, bool sheet) -> QCoro::Task<std::optional<QVariant>> {
            // The address and the sheet flag are stored among the properties, so one map per route
            // is enough for the expectations.
            properties.insert(QStringLiteral("source"), source.toString());
            properties.insert(QStringLiteral("sheet"), sheet);
            shownRoutes.push_back(properties);
            // The bubble disappears only once its sheet is up, so a check of shown made before the
            // sheet cannot catch it; only one made afterwards does.
            if (goneWhileShowing) shown = false;
            // A sheet closes with the answer the test prepared, a dialog with an empty value.
            std::optional<QVariant> closed = sheet ? answer : QVariant();
            co_return closed;
        };
        p.confirmStop = [this](QString title, QString name, QString, QString) -> QCoro::Task<bool> {
            calls.push_back("confirm " + title.toStdString() + " " + name.toStdString());
            co_return confirm;
        };
        p.showMessage = [this](QString text) { messages.push_back(text); };
        return p;
    }

    QStringList offered() const {
        QStringList names;
        // The first route shown is the sheet. There has to be one, since front() on an empty
        // vector is undefined.
        for (const QVariant& row : shownRoutes.front().value(QStringLiteral("actions")).toList())
            names.push_back(row.toMap().value(QStringLiteral("name")).toString());
        return names;
    }
};

GroupBubbleInputs menuInputs(GroupEntryMap message, bool mine) {
    GroupBubbleInputs inputs;
    inputs.message = message;
    inputs.groupMessages = {message};
    inputs.mine = mine;
    inputs.text = QString::fromStdString(message->get("text").asText());
    // The shown name is "Ben" whoever wrote the message; two tests below depend on that.
    inputs.author = QStringLiteral("Ben");
    return inputs;
}

class GroupBubbleMenuTest : public test::AsyncTest {
protected:
    void run(MenuWorld& world, GroupEntryMap message, bool mine, bool react = false) {
        auto inputs = menuInputs(message, mine);
        // Set before the presentation is worked out, because that is computed from these inputs.
        inputs.canReact = react;
        const auto bubble = groupBubblePresentation(inputs, englishTexts());
        test::runTask(showGroupBubbleActions(bubble, group, message, world.ports(), englishTexts()));
    }
    std::shared_ptr<PrivateGroup> group = bubbleGroup();
    // Its text is empty, so the bubble is all attachment; the stop tests find it by the id
    // "photo".
    GroupEntryMap photo = bubbleEntry("photo", "ben", 0, "", {{"attachment", test::photoAttachment()}});
};

TEST_F(GroupBubbleMenuTest, StoppingFollowsTheLookupAndReportsBothOutcomes) {
    MenuWorld arriving;
    // With all three flags false the transfer counts as one that can be stopped.
    arriving.file = GroupBubbleFile{false, false, false};
    arriving.answer = QVariantMap{{QStringLiteral("action"), QStringLiteral("stopTransfer")}};
    run(arriving, photo, false);
    // The full list is compared, so the order of the entries is checked as well as their presence.
    EXPECT_EQ(arriving.offered(), (QStringList{QStringLiteral("stopTransfer"), QStringLiteral("copy"),
                                               QStringLiteral("info"), QStringLiteral("report"),
                                               QStringLiteral("block")}));
    // The confirmation comes before the stop and carries the file's name, not the message id.
    EXPECT_EQ(arriving.calls, (std::vector<std::string>{"confirm Stop transfer photo.png", "stop photo"}));
    EXPECT_EQ(arriving.messages, std::vector<QString>{QStringLiteral("Transfer stopped")});

    MenuWorld failing;
    failing.file = GroupBubbleFile{false, false, false};
    failing.stopFails = true;
    failing.answer = arriving.answer;
    run(failing, photo, false);
    EXPECT_EQ(failing.messages, std::vector<QString>{QStringLiteral("Unable to open this file.")});

    MenuWorld declined;
    declined.file = GroupBubbleFile{false, false, false};
    declined.confirm = false;
    declined.answer = arriving.answer;
    run(declined, photo, false);
    // The one call is the confirmation itself; a stop would have made it two.
    EXPECT_EQ(declined.calls.size(), 1U) << "only the confirmation";
    EXPECT_TRUE(declined.messages.empty());

    // The first round has a lookup that throws, the second one that returns no file. Both answer
    // "stopTransfer" although the sheet leaves it out.
    for (const bool fails : {true, false}) {
        MenuWorld unknown;
        unknown.lookupFails = fails;
        unknown.answer = arriving.answer;
        run(unknown, photo, false);
        EXPECT_FALSE(unknown.offered().contains(QStringLiteral("stopTransfer"))) << fails;
        EXPECT_TRUE(unknown.calls.empty()) << "an entry not offered does nothing";
    }
}

TEST_F(GroupBubbleMenuTest, TheSosEndOnlyWithItsBatchAndNothingForAGoneBubble) {
    const auto sos = bubbleEntry("s1", "olga", 0, "Help", {{"sos", Value(true)}});
    MenuWorld withBatch;
    withBatch.batch = true;
    withBatch.answer = QVariantMap{{QStringLiteral("action"), QStringLiteral("endSos")}};
    run(withBatch, sos, true);
    EXPECT_TRUE(withBatch.offered().contains(QStringLiteral("endSos")));
    EXPECT_EQ(withBatch.calls, std::vector<std::string>{"end s1"});

    // The batch flag keeps its default of false, and the answer still asks for the end, so empty
    // calls show that the request was dropped.
    MenuWorld without;
    without.answer = withBatch.answer;
    run(without, sos, true);
    EXPECT_FALSE(without.offered().contains(QStringLiteral("endSos")));
    EXPECT_TRUE(without.calls.empty());

    // Differs from the reacting world below only in the bubble going away, so the missing reaction
    // can have no other cause.
    MenuWorld gone;
    gone.goneWhileShowing = true;
    gone.answer = QVariantMap{{QStringLiteral("reaction"), 1}};
    run(gone, bubbleEntry("m1", "ben", 0, "Hi"), false, true);
    EXPECT_TRUE(gone.calls.empty());

    MenuWorld reacting;
    reacting.answer = QVariantMap{{QStringLiteral("reaction"), 1}};
    run(reacting, bubbleEntry("m1", "ben", 0, "Hi"), false, true);
    EXPECT_TRUE(reacting.shownRoutes.front().value(QStringLiteral("showPicker")).toBool());
    // The sheet answers with the number 1; it reaches the port as a PrivateReactionChoice and is
    // turned back into 1 for the record.
    EXPECT_EQ(reacting.calls, std::vector<std::string>{"react 1"});

    MenuWorld blocking;
    blocking.answer = QVariantMap{{QStringLiteral("action"), QStringLiteral("block")}};
    // The message is from "dan" while the inputs show "Ben", and the block gets the shown name.
    run(blocking, bubbleEntry("m1", "dan", 0, "Hi"), false);
    EXPECT_EQ(blocking.calls, std::vector<std::string>{"block Ben"}) << "a profile made of the shown name";
}

TEST_F(GroupBubbleMenuTest, TheInformationDialogFromTheSheet) {
    MenuWorld world;
    world.answer = QVariantMap{{QStringLiteral("action"), QStringLiteral("info")}};
    run(world, bubbleEntry("m1", "olga", 0, "Hi", {{"status", statusMap({{"ben", "read"}, {"chiara", "pending"}})}}),
        true);
    // The sheet comes first and the dialog second. The check guards the index below, which would
    // be out of range if no dialog had opened.
    ASSERT_EQ(world.shownRoutes.size(), 2U);
    const QVariantMap dialog = world.shownRoutes[1];
    EXPECT_EQ(dialog.value(QStringLiteral("source")).toString(), QString::fromLatin1(kGroupBubbleInfoUrl));
    EXPECT_EQ(dialog.value(QStringLiteral("title")).toString(), QStringLiteral("Message Info"));
    // The leading "Ben" is the author name set by menuInputs, even though the entry is from
    // "olga". The two lines after it pair each recipient in the status map with its state.
    EXPECT_EQ(dialog.value(QStringLiteral("lines")).toStringList(),
              (QStringList{QStringLiteral("Ben"), QStringLiteral("Ben · Read"), QStringLiteral("Chiara · Pending")}));
    EXPECT_EQ(dialog.value(QStringLiteral("closeText")).toString(), QStringLiteral("Close"));
}

}  // namespace
}  // namespace ulvox

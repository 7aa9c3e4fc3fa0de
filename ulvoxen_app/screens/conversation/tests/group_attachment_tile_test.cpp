// The group attachment tile: its status line and progress bar from the
// presentation, the revision that makes it ask again, and saving: one's own
// post never marked read, another member's only after the file was saved, a
// cancelled dialog marking nothing, a vanished file saying so.
#include "ulvoxen_app/screens/conversation/group_attachment_rules.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/conversation/group_attachment_tile_model.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace {

// Checks the status rules as plain function calls first, then drives a GroupAttachmentTileModel
// against scripted services. The fixture registers ScriptedMedia and FileStore before make()
// attaches a model to the graph, so a test sets media->answer, builds or bumps, and lets turn()
// run the coroutines before it looks at the tile. A tap leads through the store's read and the
// save callback to markRead; the lists saves, marked and messages show how far it got.
TEST(GroupAttachmentRulesTest, TheStatusLine) {
    using S = GroupAttachmentStatus;
    struct Row {
        const char* name;
        std::int64_t size;
        std::optional<GroupAttachmentPresentation> presentation;
        bool failed;
        S status;
        bool progress;
        double fraction;
    };
    // The fraction is bytes held over the post's size, so 500 of 1000 gives 0.5. Size 0 expects no
    // bar and a plain 0, so 0/0 must never reach it. A stopped transfer drops the bar although 400
    // bytes are held.
    const Row rows[] = {
        {"no answer yet", 1000, std::nullopt, false, S::waiting, true, 0},
        {"size 0 without a file", 0, GroupAttachmentPresentation{std::nullopt, 0, false}, false, S::waiting, false, 0},
        {"half held", 1000, GroupAttachmentPresentation{std::nullopt, 500, false}, false, S::waiting, true, 0.5},
        {"all held, not verified", 1000, GroupAttachmentPresentation{std::nullopt, 1000, false}, false, S::verifying, true, 1},
        {"complete", 1000, GroupAttachmentPresentation{"/files/a", 1000, false}, false, S::save, false, 0},
        {"stopped with bytes held", 1000, GroupAttachmentPresentation{std::nullopt, 400, true}, false, S::stopped, false, 0},
        {"the question failed", 1000, std::nullopt, true, S::unavailable, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto face = groupAttachmentFace(row.size, row.presentation, row.failed);
        EXPECT_EQ(face.status, row.status);
        EXPECT_EQ(face.showsProgress, row.progress);
        EXPECT_DOUBLE_EQ(face.progress, row.fraction);
    }
}

TEST(GroupAttachmentRulesTest, NoTalkiePlayerOnLinux) {
    EXPECT_FALSE(groupTileHasTalkiePlayer(true, true, true));
}

class ScriptedMedia final : public GroupMediaPresentations {
public:
    int presentationRevision() const override { return revision; }
    // Counts the question before it can throw, so failed ones show in asked too. The answer is
    // copied and stays in place for later questions.
    QCoro::Task<std::optional<GroupMediaPresentation>> presentation(std::string, std::string) override {
        ++asked;
        if (fail) throw StateError("group closed");
        std::optional<GroupMediaPresentation> copy = answer;
        co_return copy;
    }
    QCoro::Task<void> markRead(std::string, std::string post, std::function<bool()> current) override {
        EXPECT_TRUE(current());
        marked.push_back(post);
        co_return;
    }
    // The number rises before the signal, so a slot that reads presentationRevision() sees the new
    // one. Setting answer alone tells the tile nothing.
    void bump() {
        ++revision;
        Q_EMIT presentationRevisionChanged();
    }
    int revision = 0;
    int asked = 0;
    bool fail = false;
    std::optional<GroupMediaPresentation> answer;
    std::vector<std::string> marked;
};

// Serves a single path with ten bytes. That is why the save records end in 10 although the post
// says 1000.
class FileStore final : public test::UnusedAttachmentStore {
public:
    QCoro::Task<Bytes> read(std::string path) override {
        if (path != "/files/a.pdf") throw StateError("No such stored file: " + path);
        co_return Bytes(10, 3);
    }
};

class GroupAttachmentTileTest : public test::ScreenFixture {
protected:
    GroupAttachmentTileTest() {
        graph().registerService<GroupMediaPresentations>(media);
        graph().registerService<AttachmentStore>(std::make_shared<FileStore>());
    }
    // May be called repeatedly in one test: the new model replaces the old one, while media and
    // the recorded lists carry over.
    void make(bool mine) {
        tile = std::make_unique<GroupAttachmentTileModel>();
        // The call is recorded before the gate, so saves counts saves begun, not finished. After
        // the gate the coroutine still reaches saveAnswer through the captured this, so the stored
        // callback must live until it ends.
        tile->attach(graph(), [this](Bytes bytes, std::string name, std::string title,
                                     std::function<bool()> current) -> QCoro::Task<bool> {
            EXPECT_TRUE(current());
            saves.push_back(name + " " + title + " " + std::to_string(bytes.size()));
            if (saveGate) co_await *saveGate;
            co_return saveAnswer;
        });
        tile->setPost("g1", "p1", {"a.pdf", std::string(64, 'a'), 1000, false, false}, mine);
        turn();
    }
    // processEvents() does not wait for new events; the repeats give work queued by an earlier
    // pass its chance to run.
    void turn() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    std::shared_ptr<ScriptedMedia> media = std::make_shared<ScriptedMedia>();
    std::unique_ptr<GroupAttachmentTileModel> tile;
    std::vector<std::string> saves;
    bool saveAnswer = true;
    std::optional<SharedResult<void>> saveGate;
};

TEST_F(GroupAttachmentTileTest, FollowsTheRevision) {
    media->answer = GroupMediaPresentation{std::nullopt, 250, false};
    make(false);
    EXPECT_EQ(tile->statusText(), QStringLiteral("Waiting for file"));
    EXPECT_DOUBLE_EQ(tile->progress(), 0.25);
    EXPECT_EQ(tile->sizeText(), QStringLiteral("1,000 B"));
    EXPECT_FALSE(tile->canSave());
    // Changed without a bump, so asked must stay at 1 until the revision moves.
    media->answer = GroupMediaPresentation{"/files/a.pdf", 1000, false};
    turn();
    EXPECT_EQ(media->asked, 1) << "asked again only for a new revision";
    media->bump();
    turn();
    EXPECT_EQ(media->asked, 2);
    EXPECT_EQ(tile->statusText(), QStringLiteral("Save File"));
    EXPECT_TRUE(tile->canSave());
    media->fail = true;
    media->bump();
    turn();
    EXPECT_EQ(tile->statusText(), QStringLiteral("Unable to open this file."));
    EXPECT_FALSE(tile->showsProgress());
}

struct SaveRow {
    const char* name;
    bool mine;
    bool saved;
    std::vector<std::string> marked;
    std::string message;
};

TEST_F(GroupAttachmentTileTest, SavingAndTheReadMark) {
    load(moduleUrl("Conversation", "StatusIndicator.qml"), {200, 200});
    const SaveRow rows[] = {
        {"another member's post", false, true, {"p1"}, "Success|File saved"},
        {"one's own post", true, true, {}, "Success|File saved"},
        {"a cancelled dialog", false, false, {}, ""},
    };
    for (const SaveRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share these lists, so leftovers from one row would fail the next.
        media->marked.clear();
        messages.clear();
        saves.clear();
        saveAnswer = row.saved;
        media->answer = GroupMediaPresentation{"/files/a.pdf", 1000, false};
        make(row.mine);
        tile->tap();
        turn();
        // Holds for the cancelled row too: the callback is reached, and its false answer is what
        // stops the mark and the message.
        EXPECT_EQ(saves, std::vector<std::string>{"a.pdf Save File 10"});
        EXPECT_EQ(media->marked, row.marked);
        EXPECT_EQ(messages.empty() ? std::string() : messages.back(), row.message);
        EXPECT_FALSE(tile->saving());
    }
}

TEST_F(GroupAttachmentTileTest, OneSaveAtATime) {
    load(moduleUrl("Conversation", "StatusIndicator.qml"), {200, 200});
    media->answer = GroupMediaPresentation{"/files/a.pdf", 1000, false};
    saveGate = SharedResult<void>();
    make(false);
    tile->tap();
    turn();
    EXPECT_TRUE(tile->saving());
    EXPECT_FALSE(tile->canSave());
    // Tapped while the first save is parked at the gate. Since saves is counted after the gate
    // opens, a tap that was queued rather than dropped would show as a second entry.
    tile->tap();
    turn();
    saveGate->complete();
    turn();
    EXPECT_EQ(saves.size(), 1u);
    EXPECT_FALSE(tile->saving());
}

TEST_F(GroupAttachmentTileTest, AVanishedFileSaysSoAndMarksNothing) {
    load(moduleUrl("Conversation", "StatusIndicator.qml"), {200, 200});
    media->answer = GroupMediaPresentation{"/files/a.pdf", 1000, false};
    make(false);
    // No bump follows, so the tap itself has to ask for the presentation again. Using the path
    // from make() would read a.pdf successfully and leave an entry in saves.
    media->answer = GroupMediaPresentation{"/files/gone.pdf", 1000, false};
    tile->tap();
    turn();
    EXPECT_TRUE(saves.empty());
    EXPECT_TRUE(media->marked.empty());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "|Unable to open this file.");
}

}  // namespace
}  // namespace ulvox

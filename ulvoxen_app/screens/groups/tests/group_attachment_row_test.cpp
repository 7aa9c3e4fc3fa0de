// The attachment row of a group post: its state word from the media
// service's presentation (progress, complete, stopped, failed), and the
// picture of a complete image file: decoded once per path, never for a file
// that is not a picture or not complete, and gone with the file.
#include "ulvoxen_app/screens/groups/group_attachment_row.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"

namespace ulvox {
namespace {

// Drives one attachment row through the states of its media and checks the state word and the
// preview that come out. HeldMedia plays the media service: a test replaces its answer through
// change(), the revision signal makes the row's tile ask again, and turn() runs the event loop
// until the row has caught up. The fixture passes the row its own picture function, so decoded
// lists the paths that were really asked for. The service has to be registered before make()
// attaches a tile, and the expectations have to come after turn().
class HeldMedia final : public GroupMediaPresentations {
public:
    int presentationRevision() const override { return revision; }
    // As a coroutine it delivers the StateError to whoever awaits the task, not at the call
    // itself. The failure flag is looked at before the answer, so an answer left over from an
    // earlier case does not matter while fail is set.
    QCoro::Task<std::optional<GroupMediaPresentation>> presentation(std::string, std::string) override {
        if (fail) throw StateError("Group media closed");
        std::optional<GroupMediaPresentation> copy = answer;
        co_return copy;
    }
    QCoro::Task<void> markRead(std::string, std::string, std::function<bool()>) override { co_return; }
    // The answer and the revision are in place before the signal goes out, so a listener that asks
    // at once already gets the new presentation.
    void change(std::optional<GroupMediaPresentation> next) {
        answer = std::move(next);
        ++revision;
        Q_EMIT presentationRevisionChanged();
    }
    int revision = 0;
    bool fail = false;
    std::optional<GroupMediaPresentation> answer;
};

// The size of 12000 is what the held byte counts in the tests are measured against: 6000 is half
// of it, 12000 all of it.
GroupAttachment descriptor(const std::string& name, std::optional<std::string> mime) {
    return GroupAttachment(std::string(64, 'a'), std::move(mime), name, false, 12000);
}

class GroupAttachmentRowTest : public test::ScreenFixture {
protected:
    // The member initialisers have run before this body, so media already exists when it is
    // registered.
    GroupAttachmentRowTest() { graph().registerService<GroupMediaPresentations>(media); }

    void make(const GroupAttachment& attachment) {
        auto tile = std::make_unique<GroupAttachmentTileModel>();
        tile->attach(graph(), GroupAttachmentTileModel::Saver());
        row = std::make_unique<GroupAttachmentRowModel>(std::move(tile),
                                                        [this](std::string path) { return picture(std::move(path)); });
        // Always a post of someone's in group "g1"; the last argument stays false in all the tests
        // here.
        row->setPost("g1", "p1", attachment, false);
        turn();
    }
    QCoro::Task<QImage> picture(std::string path) {
        // Noted before the throw below, so a decode that fails is counted too.
        decoded.push_back(path);
        if (path == "/files/broken.jpg") throw FormatError("Attachment too large for a preview");
        co_return QImage(40, 30, QImage::Format_RGB32);
    }
    void turn() {
        // One pass may queue work for the next, such as a coroutine resumed by a finished task,
        // hence several passes in place of one.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    std::shared_ptr<HeldMedia> media = std::make_shared<HeldMedia>();
    std::unique_ptr<GroupAttachmentRowModel> row;
    std::vector<std::string> decoded;
};

TEST_F(GroupAttachmentRowTest, TheStateFollowsThePresentation) {
    struct Case {
        const char* name;
        std::optional<GroupMediaPresentation> presentation;
        bool fail;
        const char* state;
    };
    // The cases run in this order on one row, so each also checks the change from the case before.
    // Holding all 12000 bytes without a path is still "progress"; the path is what makes it
    // "complete".
    const Case cases[] = {
        {"nothing known yet", std::nullopt, false, "progress"},
        {"half held", GroupMediaPresentation{std::nullopt, 6000, false}, false, "progress"},
        {"all held, being checked", GroupMediaPresentation{std::nullopt, 12000, false}, false, "progress"},
        {"complete", GroupMediaPresentation{"/files/a.jpg", 12000, false}, false, "complete"},
        {"stopped", GroupMediaPresentation{std::nullopt, 6144, true}, false, "stopped"},
        {"the question failed", std::nullopt, true, "failed"},
    };
    make(descriptor("a.pdf", "application/pdf"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before change(), because the signal sent there is what leads to the next question.
        media->fail = c.fail;
        media->change(c.presentation);
        turn();
        EXPECT_EQ(row->state(), QString::fromLatin1(c.state));
        EXPECT_FALSE(row->hasPreview()) << "not a picture";
    }
    // This covers the "complete" case as well: a PDF with a path is not handed to the picture
    // function.
    EXPECT_TRUE(decoded.empty());
}

TEST_F(GroupAttachmentRowTest, ACompletePictureShowsItsPreviewOncePerPath) {
    make(descriptor("spring.jpg", "image/jpeg"));
    media->change(GroupMediaPresentation{std::nullopt, 6144, false});
    turn();
    EXPECT_FALSE(row->hasPreview()) << "still arriving";
    EXPECT_TRUE(decoded.empty());

    media->change(GroupMediaPresentation{"/files/spring.jpg", 12000, false});
    turn();
    EXPECT_EQ(row->state(), QStringLiteral("complete"));
    ASSERT_TRUE(row->hasPreview());
    // The fake picture is 40 wide and 30 high, and 30 / 40 = 0.75, so the aspect is height divided
    // by width.
    EXPECT_DOUBLE_EQ(row->previewAspect(), 0.75);
    EXPECT_EQ(row->previewLabel(), QStringLiteral("spring.jpg"));
    // A read mark raises the revision: the same file is not decoded again.
    media->change(GroupMediaPresentation{"/files/spring.jpg", 12000, false, true});
    turn();
    // Two revisions have carried this path by now, yet it is listed once.
    EXPECT_EQ(decoded, std::vector<std::string>{"/files/spring.jpg"});
    EXPECT_TRUE(row->hasPreview());

    // The file goes (an erasure): so does its picture.
    media->change(GroupMediaPresentation{std::nullopt, 0, true});
    turn();
    EXPECT_FALSE(row->hasPreview());
    EXPECT_EQ(row->state(), QStringLiteral("stopped"));
}

TEST_F(GroupAttachmentRowTest, WhatIsAPictureAndAPreviewThatFails) {
    struct Case {
        const char* name;
        std::optional<std::string> mime;
        bool picture;
    };
    // A MIME type that is present decides over the name, so "a.jpg" sent as
    // application/octet-stream is no picture. Without one the file name decides: "a.png" is a
    // picture, "notes.txt" is not.
    const Case cases[] = {
        {"a.jpg", "image/jpeg", true},
        {"a.png", std::nullopt, true},
        {"a.jpg", "application/octet-stream", false},
        {"notes.txt", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groupAttachmentIsPicture(descriptor(c.name, c.mime)), c.picture);
    }
    make(descriptor("broken.jpg", "image/jpeg"));
    media->change(GroupMediaPresentation{"/files/broken.jpg", 12000, false});
    turn();
    // The decode was tried once and not repeated after its error.
    EXPECT_EQ(decoded.size(), 1U);
    EXPECT_FALSE(row->hasPreview());
    EXPECT_EQ(row->state(), QStringLiteral("complete")) << "the tile stands without its picture";
}

}  // namespace
}  // namespace ulvox

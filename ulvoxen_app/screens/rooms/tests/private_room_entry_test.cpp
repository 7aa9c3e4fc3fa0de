// The private room entry on an in-memory room service: the preview and its
// loss on any edit, links read from pictures that qrencode drew, the
// cancelled picker, the single action of a double press, and creation.
#include "ulvoxen_app/screens/rooms/private_room_entry_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QEventLoop>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "test_support/async_test.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/transport_service/testing/memory_private_room_service.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {
namespace {

using test::MemoryPrivateRoomService;

// The tests compare with three of these values: the link that is typed or drawn, the name the
// preview shows, and the id that ends up in the joined and replaced lists.
const PrivateRoomInvitation kGarden{"ulvoxen:room/garden-1", "Garden", "garden-1", 1, "ana-key"};

// What the entry asked of its ports, plus the one answer a test chooses: `picked`, where none
// stands for a cancelled picker.
struct EntryLog {
    std::optional<QString> picked;
    int picks = 0;
    int haptics = 0;
    std::vector<std::string> replacedWith;
    std::vector<std::shared_ptr<QrDecodeJob>> scans;
};

// The ports refer to the log, so it has to outlive the controller. The capture port keeps its
// default, a check that is true each time, so no test here depends on a lost gesture.
PrivateRoomScreenPorts entryPorts(EntryLog& log) {
    PrivateRoomScreenPorts ports;
    ports.haptic = [&log] { ++log.haptics; };
    ports.nickname = [] { return std::string("Ana"); };
    // Camera and gallery give the same answer; the source is not recorded.
    ports.pickPicture = [&log](RoomPictureSource) -> QCoro::Task<std::optional<QString>> {
        ++log.picks;
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        co_return std::optional<QString>(log.picked);
    };
    // Runs the real decoder, and keeps the job so that finishScan can wait for its result.
    ports.scan = [&log](QString path) {
        auto job = scanQrImage(std::move(path));
        log.scans.push_back(job);
        return job;
    };
    ports.replaceWithRoom = [&log](std::string id) -> QCoro::Task<void> {
        log.replacedWith.push_back(id);
        co_return;
    };
    return ports;
}

// Each test starts with the garden invitation already known to the service. The controllers are
// locals of the tests, so they go before the log and the service they use.
class PrivateRoomEntryTest : public test::AsyncTest {
public:
    PrivateRoomEntryTest() { service->addInvitation(kGarden); }

    std::unique_ptr<PrivateRoomEntryController> open(bool join) {
        return std::make_unique<PrivateRoomEntryController>(service, join, entryPorts(log), test::englishTexts());
    }

    // A QR picture of the text drawn by Debian's qrencode.
    QString picture(const QString& text) {
        // The counter gives each picture its own file, code-1.png and then code-2.png, so a later
        // picture does not overwrite an earlier one within a test.
        const QString path = folder.filePath(QStringLiteral("code-%1.png").arg(++pictures));
        QProcess qrencode;
        qrencode.start(QStringLiteral("qrencode"),
                       {QStringLiteral("-o"), path, QStringLiteral("-s"), QStringLiteral("6"), text});
        // Also false when the program cannot be started, hence the hint about the tool in the
        // message.
        EXPECT_TRUE(qrencode.waitForFinished(30'000)) << "qrencode (Debian's qrencode) is needed";
        EXPECT_EQ(qrencode.exitCode(), 0);
        return path;
    }

    // The scan runs on a worker: turns the loop until the entry is idle.
    void finishScan(PrivateRoomEntryController& entry) {
        // Waiting takes two stages: first for the results of the logged jobs, then for the entry
        // to take them up, which needs further turns of the loop. The second stage ends after 200
        // turns, so an entry that stays busy fails the expectation below instead of looping on.
        for (const auto& job : log.scans) (void)run(test::awaitResult(job->result()));
        for (int turn = 0; turn < 200 && entry.busy(); ++turn) {
            settle();
            QEventLoop loop;
            loop.processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        EXPECT_FALSE(entry.busy());
    }

    std::shared_ptr<MemoryPrivateRoomService> service = std::make_shared<MemoryPrivateRoomService>("account-a");
    EntryLog log;
    QTemporaryDir folder;
    int pictures = 0;
};

// The button has two steps in the join form: the first press looks the link up, the second joins.
TEST_F(PrivateRoomEntryTest, APreviewRelabelsTheButtonAndAnyEditDropsIt) {
    auto entry = open(true);
    EXPECT_EQ(entry->title(), QStringLiteral("Join a room"));
    EXPECT_EQ(entry->fieldLabel(), QStringLiteral("Invitation link"));
    EXPECT_FALSE(entry->buttonEnabled()) << "nothing typed";
    // The spaces around the link are deliberate: the garden's own link has none, and the lookup
    // still finds it.
    entry->edit(QStringLiteral("  ulvoxen:room/garden-1 "));
    EXPECT_EQ(entry->buttonLabel(), QStringLiteral("View room"));
    EXPECT_TRUE(entry->showsPickers());
    entry->press();
    settle();
    EXPECT_EQ(entry->previewName(), QStringLiteral("Garden"));
    EXPECT_EQ(entry->buttonLabel(), QStringLiteral("Join"));
    EXPECT_FALSE(entry->showsPickers());
    // One more character is enough to lose the preview, so a join cannot follow for a text that
    // was not looked up.
    entry->edit(QStringLiteral("  ulvoxen:room/garden-1 x"));
    EXPECT_EQ(entry->previewName(), QString());
    EXPECT_EQ(entry->buttonLabel(), QStringLiteral("View room"));
}

TEST_F(PrivateRoomEntryTest, ALinkThatIsNoRoomLinkShowsTheInvalidLinkUntilTheNextEdit) {
    auto entry = open(true);
    // Two ways to be wrong: the first is no room link at all, the second has the form of one but
    // names an invitation the service does not hold. Both count as an invalid link and not as a
    // failure.
    for (const char* link : {"https://example.org/room", "ulvoxen:room/unknown"}) {
        SCOPED_TRACE(link);
        entry->edit(QString::fromLatin1(link));
        entry->press();
        settle();
        EXPECT_TRUE(entry->linkInvalid());
        EXPECT_EQ(entry->fieldError(), QStringLiteral("This link is invalid. Ask for a new invitation."));
        EXPECT_FALSE(entry->failed());
    }
    // A lone "u" is no link either, yet the error goes: a text is judged at the press, not while
    // typing.
    entry->edit(QStringLiteral("u"));
    EXPECT_EQ(entry->fieldError(), QString());
}

TEST_F(PrivateRoomEntryTest, AJoinedRoomReplacesTheEntryAndAJoinRefusalShowsTheGenericError) {
    auto entry = open(true);
    entry->edit(QString::fromStdString(kGarden.link));
    entry->press();
    settle();
    // The second press joins. Both presses together give a single click, as the count below shows.
    entry->press();
    settle();
    EXPECT_EQ(service->joined, std::vector<std::string>{"garden-1"});
    EXPECT_EQ(log.replacedWith, std::vector<std::string>{"garden-1"});
    EXPECT_EQ(log.haptics, 1);

    // The room is kept under another invitation now.
    service->addInvitation(PrivateRoomInvitation{"ulvoxen:room/garden-1b", "Garden", "garden-1", 1, "ana-key"});
    // A new link to the same room, garden-1. The preview still works, but the service refuses the
    // join, and the list of replaced screens stays at the one entry from before.
    auto again = open(true);
    again->edit(QStringLiteral("ulvoxen:room/garden-1b"));
    again->press();
    settle();
    again->press();
    settle();
    EXPECT_TRUE(again->failed());
    EXPECT_EQ(log.replacedWith.size(), 1u);
}

TEST_F(PrivateRoomEntryTest, APictureOfARoomLinkPreviewsAndOtherPicturesGiveTheInvalidLink) {
    struct Case {
        const char* name;
        // Built when the row runs, because drawing needs the fixture's folder and counter.
        std::function<QString(PrivateRoomEntryTest&)> picture;
        bool previews;
    };
    const std::vector<Case> cases = {
        {"a room link", [](PrivateRoomEntryTest& t) { return t.picture(QString::fromStdString(kGarden.link)); }, true},
        {"other text", [](PrivateRoomEntryTest& t) { return t.picture(QStringLiteral("https://example.org")); }, false},
        {"no code at all",
         [](PrivateRoomEntryTest& t) {
             // A plain white image saves and loads normally, so this row tests a picture without a
             // code, not an unreadable file.
             const QString path = t.folder.filePath(QStringLiteral("blank.png"));
             QImage blank(200, 200, QImage::Format_RGB32);
             blank.fill(Qt::white);
             EXPECT_TRUE(blank.save(path));
             return path;
         },
         false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Without this, finishScan would wait again for the jobs of earlier rows.
        log.scans.clear();
        auto entry = open(true);
        PrivateRoomEntryTest& self = *this;
        // Set before the scan starts, since the port copies the value when it is asked.
        log.picked = row.picture(self);
        entry->scanGallery();
        // Busy at once, before the loop has turned.
        EXPECT_TRUE(entry->busy());
        finishScan(*entry);
        EXPECT_FALSE(entry->scanning());
        // Each row ends in one of two states, a preview or the invalid link, and in neither case
        // as a general failure.
        EXPECT_EQ(entry->preview().has_value(), row.previews);
        EXPECT_EQ(entry->linkInvalid(), !row.previews);
        EXPECT_FALSE(entry->failed());
        // The link read from the picture lands in the text field, as if it had been typed.
        if (row.previews) EXPECT_EQ(entry->text(), QString::fromStdString(kGarden.link));
    }
}

TEST_F(PrivateRoomEntryTest, ACancelledPickerIsSilent) {
    auto entry = open(true);
    // An unfinished link, so that a cancel which wrongly judged or cleared the text would show up
    // below.
    entry->edit(QStringLiteral("ulvoxen:room/"));
    log.picked.reset();
    entry->scanCamera();
    settle();
    EXPECT_EQ(log.picks, 1);
    EXPECT_FALSE(entry->busy());
    EXPECT_FALSE(entry->linkInvalid());
    EXPECT_FALSE(entry->failed());
    EXPECT_EQ(entry->text(), QStringLiteral("ulvoxen:room/"));
}

TEST_F(PrivateRoomEntryTest, ADoublePressRunsOneActionAndDisablesEverything) {
    auto entry = open(true);
    entry->edit(QString::fromStdString(kGarden.link));
    // The gate holds the service's lookup open until complete() is called, which leaves time for a
    // second press and a scan while the first is running.
    service->openGate = SharedResult<void>();
    entry->press();
    entry->press();
    entry->scanGallery();
    EXPECT_TRUE(entry->busy());
    EXPECT_FALSE(entry->buttonEnabled());
    EXPECT_FALSE(entry->showsPickers());
    service->openGate->complete();
    settle();
    // One lookup and no pick: the later actions were dropped, not queued until the first ended.
    EXPECT_EQ(service->opens, 1);
    EXPECT_EQ(log.picks, 0);
    EXPECT_FALSE(entry->busy());
}

TEST_F(PrivateRoomEntryTest, CreationTakesTheNameAsTheServiceNormalisesIt) {
    auto entry = open(false);
    EXPECT_EQ(entry->title(), QStringLiteral("New room"));
    EXPECT_EQ(entry->fieldLabel(), QStringLiteral("Room name"));
    EXPECT_EQ(entry->maximumLength(), 80);
    EXPECT_FALSE(entry->showsPickers());
    entry->edit(QStringLiteral("   "));
    EXPECT_FALSE(entry->buttonEnabled()) << "a name of spaces";
    entry->edit(QStringLiteral("  Night watch  "));
    // The name is valid at this point, so availability alone decides the button.
    service->setAvailable(false);
    EXPECT_FALSE(entry->buttonEnabled()) << "rooms unavailable";
    service->setAvailable(true);
    EXPECT_EQ(entry->buttonLabel(), QStringLiteral("New room"));
    entry->press();
    settle();
    EXPECT_EQ(service->created, std::vector<std::string>{"Night watch"});
    // An assertion rather than an expectation, because the next line reads the first element.
    ASSERT_EQ(log.replacedWith.size(), 1u);
    // The service chose the id, so the room is found through the id the entry passed on.
    EXPECT_EQ(service->table.at(log.replacedWith.front()).record.invitation.roomName, "Night watch");
}

// --- the page

class PrivateRoomEntryPageTest : public test::ScreenFixture {
protected:
    // Shared with the controller, which the page reaches through its `controller` property; both
    // have to be there before the page is loaded.
    std::shared_ptr<MemoryPrivateRoomService> service = std::make_shared<MemoryPrivateRoomService>("account-a");
    EntryLog log;
    // Destroyed after the fixture dropped the window.
    std::unique_ptr<PrivateRoomEntryController> entry;
};

TEST_F(PrivateRoomEntryPageTest, TypingALinkAndReviewingShowsTheRoomName) {
    service->addInvitation(kGarden);
    entry = std::make_unique<PrivateRoomEntryController>(service, true, entryPorts(log), test::englishTexts());
    load(moduleUrl("Rooms", "PrivateRoomEntryPage.qml"), {420, 800},
         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(entry.get())}});
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("privateRoomCamera")));
    EXPECT_TRUE(shows(QStringLiteral("privateRoomGallery")));
    // Goes through the page's field instead of calling edit(), so the binding from the field to
    // the controller is tested too.
    typeInto(QStringLiteral("privateRoomEntryField"), QString::fromStdString(kGarden.link));
    settleScreen();
    tap(QStringLiteral("privateRoomEntrySubmit"));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("privateRoomPreviewName")), QStringLiteral("Garden"));
    EXPECT_EQ(textOf(QStringLiteral("privateRoomEntrySubmit")), QStringLiteral("Join"));
    // With a preview on show the picture buttons are gone, as the controller test expects of
    // showsPickers.
    EXPECT_FALSE(shows(QStringLiteral("privateRoomCamera")));
}

}  // namespace
}  // namespace ulvox

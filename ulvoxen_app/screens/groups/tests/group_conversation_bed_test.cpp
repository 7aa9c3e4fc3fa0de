// The group conversation on three whole devices of the transport bed,
// members over loopback LAN, each conversation's controller bound to its own
// device's transport and engine, B's page on the offscreen window: B asks a
// question; A quotes it, mentions B, attaches a photo from the composer and
// posts a poll; B's page shows the quote and the mention in bold, B's photo
// arrives whole and B votes; once B and C read, A's post says "2/2 · Read"
// and A's poll card counts B's vote; B's reaction shows on A.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_mentions.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/group_reactions.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/media/ports/group_media_presentations.h"
#include "ulvoxen_app/screens/conversation/group_attachment_tile_model.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/testing/bed/group_media_devices.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using Check = GroupChatPorts::Check;

// Null until the device has the group, which the tests use as the sign that an invitation has
// arrived. The shared pointer keeps the found group alive even if the device's state moves on to a
// newer one.
std::shared_ptr<const PrivateGroup> groupOf(transport::TransportService& service, const std::string& groupId) {
    for (const GroupRecord& group : service.groupState().groups()) {
        if (group && group->id() == groupId) return group;
    }
    return nullptr;
}

// This and the helpers below are free coroutines so that their arguments live in the coroutine's
// own frame. A lambda's captures live in the lambda object instead, and would be gone if that
// object were destroyed while the call is suspended.
QCoro::Task<std::string> postOn(transport::TransportService* service, GroupPostRequest request) {
    auto posting = service->groupEntries().postGroup(std::move(request));
    co_return co_await posting;
}

QCoro::Task<void> readOn(transport::TransportService* service, std::string groupId, Check guard) {
    auto reading = service->groupEntries().readGroup(std::move(groupId), std::move(guard));
    co_await reading;
}

QCoro::Task<void> reactOn(transport::TransportService* service, std::string groupId, std::string messageId,
                          std::optional<PrivateReactionChoice> choice, Check current, std::int64_t epoch) {
    auto reacting = service->groupEngine().react(std::move(groupId), std::move(messageId), choice,
                                                 std::move(current), epoch);
    co_await reacting;
}

// Votes under the epoch that the device's group has at this moment, and with a guard that always
// holds. A missing group or message throws inside the coroutine, so the caller meets the error
// when it awaits the vote.
QCoro::Task<void> voteOn(transport::TransportService* service, std::string groupId, GroupEntryMap message,
                         std::size_t option) {
    const auto group = groupOf(*service, groupId);
    if (!group || !message) throw StateError("Poll unavailable");
    const std::string messageId = groupText(*message, "id");
    auto voting = service->groupEngine().polls().vote(std::move(groupId), messageId, [] { return true; },
                                                      group->epoch(), option);
    co_await voting;
}

// The picked file posted as the composer's attachment: the post through
// the engine with the file's descriptor, then its bytes handed to the
// device's media files, from which the transfer sends its blocks.
QCoro::Task<void> postPhotoOn(transport::TransportService* service, GroupMediaDevice* media, std::string groupId,
                              GroupPickedFile file, Check current) {
    // The whole file is read into memory before anything is posted, because the descriptor needs
    // the hash and the size of all its bytes.
    QFile opened(file.path);
    if (!opened.open(QIODevice::ReadOnly)) throw StateError("Picked file unreadable");
    const QByteArray read = opened.readAll();
    const Bytes bytes(read.begin(), read.end());
    GroupPostRequest request;
    request.groupId = groupId;
    // As the group media service posts a file: its name is the text.
    request.text = file.name.toStdString();
    request.canAdmit = std::move(current);
    // The receiver's tile later takes the name, hash and size from this descriptor. For the test's
    // photo the size is 20000; the type is always "image/png" here, whatever file is picked.
    request.attachment = GroupAttachment(hexEncode(crypto::sha256(bytes)), std::string("image/png"),
                                         file.name.toStdString(), false, static_cast<std::int64_t>(bytes.size()));
    // The transport's own post carries no attachment: a file goes the way
    // the group media service's source posts it, through the engine.
    auto posting = service->groupEngine().post(std::move(request));
    const std::string postId = co_await posting;
    // The key needs the post's id, which exists only once the engine has answered. The bytes go in
    // before the kick, so that the transfer finds them when it looks for something to send.
    media->files->sentFiles[groupId + "|" + postId] = bytes;
    media->transfer->kick();
}

// A member's received photo as its tile asks for it: the bed's devices keep
// their media files in memory, so a complete copy has no path on disk; it
// is named after the post.
class BedPhotos final : public GroupMediaPresentations {
public:
    // The device is borrowed and must outlive this object, which sits in the graph as a shared
    // service.
    explicit BedPhotos(GroupMediaDevice* media) : m_media(media) {}
    int presentationRevision() const override { return m_revision; }
    // The number rises before the signal, so a listener that reads the revision in its slot
    // already sees the new one. Nothing here watches the files: the test calls this once the copy
    // has changed.
    void bump() {
        ++m_revision;
        Q_EMIT presentationRevisionChanged();
    }
    // Always gives an answer, even for a post it knows nothing of: 0 bytes held and no path. The
    // path appears only when the copy is complete, which lets a tile tell a partial copy from a
    // whole one.
    QCoro::Task<std::optional<GroupMediaPresentation>> presentation(std::string groupId, std::string postId) override {
        const std::string key = groupId + "|" + postId;
        std::optional<GroupMediaPresentation> held;
        GroupMediaPresentation shown;
        const auto chunks = m_media->files->receivedChunks.find(key);
        if (chunks != m_media->files->receivedChunks.end()) {
            // Adds up the chunks received so far, wherever in the file they belong; for the test's
            // photo the sum reaches 20000 when all are there.
            for (const auto& [offset, chunk] : chunks->second) shown.bytesHeld += static_cast<std::int64_t>(chunk.size());
        }
        if (m_media->files->complete.contains(key)) shown.filePath = "memory:" + key;
        held = shown;
        co_return held;
    }
    QCoro::Task<void> markRead(std::string, std::string, std::function<bool()>) override { co_return; }

private:
    GroupMediaDevice* m_media;
    int m_revision = 0;
};

// What one device's conversation reads and changes, bound to its transport
// as the graph binds it; the device's screen is always shown and current.
GroupChatPorts bedPorts(transport::TransportService& service, GroupMediaDevice& media, const std::string& groupId,
                        std::optional<GroupPickedFile>* picked) {
    // The references become pointers so that the lambdas can copy them. The transport, the media
    // device and `picked` must therefore outlive the controller that gets these ports. Ports not
    // set below, such as leave or confirm, stay as GroupChatPorts makes them, so a test that uses
    // one has to set it here first.
    transport::TransportService* bound = &service;
    GroupMediaDevice* files = &media;
    GroupChatPorts ports;
    ports.read = [bound, groupId] {
        GroupChatSnapshot snapshot;
        // Looked up again on each read, since the device puts a new group in place of the old one
        // as posts and members arrive.
        snapshot.group = groupOf(*bound, groupId);
        snapshot.groupsReady = bound->groupState().groupsReady();
        snapshot.canCommunicate = true;
        snapshot.localId = bound->groupEntries().localGroupMemberId();
        // The time comes from the engine's own clock, so the screen and the engine judge a post's
        // age and expiry by the same time.
        snapshot.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             bound->groupEngine().inputs().now().time_since_epoch())
                             .count();
        snapshot.mediaStarted = true;
        // Both questions need a group. Before the device has one, the two fields keep the
        // snapshot's own defaults.
        if (snapshot.group) {
            snapshot.permitted = bound->groupEntries().groupPermitted(*snapshot.group);
            snapshot.canCreatePoll = bound->groupEngine().polls().canCreatePoll(groupId);
        }
        return snapshot;
    };
    ports.filters.shows = [](const ValueMap&) { return true; };
    ports.filters.blacklisted = [](const std::string&) { return false; };
    ports.reactionsFor = [bound, groupId](const std::string& id) {
        return bound->groupEngine().reactions().reactionsFor(groupId, id);
    };
    ports.reactionPending = [bound, groupId](const std::string& id) {
        return bound->groupEngine().reactions().reactionPending(groupId, id);
    };
    ports.canReactTo = [bound, groupId](const std::string& id) {
        return bound->groupEngine().reactions().canReactTo(groupId, id);
    };
    ports.mentionsFor = [bound, groupId](const std::string& id) {
        return bound->groupEngine().mentions().mentionsFor(groupId, id);
    };
    ports.mentionableMembers = [bound, groupId] { return bound->groupEngine().mentions().mentionableMembers(groupId); };
    // Hands on the engine's own check, so whether a chosen mention still holds is decided by the
    // real group and not by the test.
    ports.captureMentionSelection = [bound, groupId](const std::string& commitment) -> std::optional<Check> {
        return bound->groupEngine().mentions().captureMentionSelection(groupId, commitment);
    };
    ports.verified = [](const PeerProfile&) { return false; };
    ports.post = [bound](GroupPostRequest request) { return postOn(bound, std::move(request)); };
    ports.readGroup = [bound, groupId](Check guard) { return readOn(bound, groupId, std::move(guard)); };
    ports.react = [bound, groupId](std::string id, std::optional<PrivateReactionChoice> choice, Check current,
                                   std::int64_t epoch) {
        return reactOn(bound, groupId, std::move(id), choice, std::move(current), epoch);
    };
    // Reads the fixture's file when the picker opens, not when the controller is made, so a test
    // can fill `picked` long after opening the conversation. An empty one acts as a picker closed
    // without a choice.
    ports.pickFile = [picked]() -> QCoro::Task<std::optional<GroupPickedFile>> {
        const std::optional<GroupPickedFile> file = *picked;
        co_return file;
    };
    ports.postFile = [bound, files, groupId](GroupPickedFile file, Check current) {
        return postPhotoOn(bound, files, groupId, std::move(file), std::move(current));
    };
    ports.pollFor = [bound, groupId](const std::string& id) { return bound->groupEngine().polls().pollFor(groupId, id); };
    ports.vote = [bound, groupId](GroupEntryMap message, std::size_t option) {
        return voteOn(bound, groupId, std::move(message), option);
    };
    // The guards always hold, because no screen is hidden in this test. Each opened conversation
    // therefore counts as seen and can mark its posts read, including the two without a page.
    ports.captureVisible = [] { return Check([] { return true; }); };
    ports.contentVisible = [] { return true; };
    ports.routeCurrent = [] { return true; };
    ports.setGroupView = [](bool) {};
    ports.clearGroupView = [] {};
    // The screen's error reports are turned into test failures. They are recorded without stopping
    // the test, so a later wait may fail as well; the first message is the one to look at.
    ports.showError = [] { ADD_FAILURE() << "the conversation showed an error"; };
    ports.message = [](QString title, QString text) {
        ADD_FAILURE() << "the conversation said " << title.toStdString() << ": " << text.toStdString();
    };
    ports.attachmentProblem = [](QString text) { ADD_FAILURE() << "attachment problem: " << text.toStdString(); };
    ports.reactionFailed = [] { ADD_FAILURE() << "the reaction failed"; };
    return ports;
}

// Holds three devices that meet only over the loopback LAN, and the controllers opened on them. A
// test calls formGroup() first and then open() for each device it needs. Device 0, "A", creates
// the group, and the other two accept it.
class GroupConversationBedTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        giveConnectionRegistries(bed);
        bed.addDevices(names);
        // Takes each pair once, (A,B), (A,C) and (B,C), out of range before any device starts, so
        // that no connection can form that way first.
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) bed.setInRange(names[a], names[b], false);
        }
        for (const std::string& name : names) {
            bed.start(bed.device(name));
            roads.attach(bed.device(name));
        }
    }
    void TearDown() override {
        // B's page goes before the controllers it shows.
        showWindow({16, 16});
        // The controllers' ports point into the transports, so they go before the bed shuts its
        // devices down.
        controllers.clear();
        bed.shutdownAll();
        test::ScreenFixture::TearDown();
    }

    transport::TransportService& transport(std::size_t index) { return bed.device(names[index]).transport(); }
    PrivateGroupEngine& engine(std::size_t index) { return transport(index).groupEngine(); }
    std::string id(std::size_t index) { return bed.device(names[index]).identity().id(); }

    // The ASSERT macros return from this function only, not from the test that calls it, so the
    // caller has to check HasFatalFailure() before it uses the group.
    void formGroup() {
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                // A needs a secure connection with both others, seen as ready from each end, since
                // A sends the invitations. B and C need not have found each other yet.
                for (std::size_t i = 1; i < names.size(); ++i) {
                    if (!transport(0).isSecureReady(id(i)) || !transport(i).isSecureReady(id(0))) return false;
                }
                return transport(0).groupState().groupsReady();
            },
            120s));
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : engine(0).inputs().groupContacts()) {
            // Picks out exactly B and C. The count is asserted next, because a group made with one
            // member fewer would only show up much later, as a read count that never reaches 2/2.
            if (contact.id == id(1) || contact.id == id(2)) members.push_back(contact);
        }
        ASSERT_EQ(members.size(), 2U);
        groupId = bed.run(engine(0).create("Hikers", members))->id();
        // A device can decide only on a group it has heard of, so each one is waited for before it
        // accepts.
        for (std::size_t i = 1; i < names.size(); ++i) {
            ASSERT_TRUE(bed.advanceUntil([&] { return groupOf(transport(i), groupId) != nullptr; }, 120s));
            bed.run(engine(i).decide(groupId, true));
        }
        // Each device must see all three as joined, not just A: B posts and votes too, and works
        // from its own copy of the group.
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const auto group = groupOf(transport(i), groupId);
                    if (!group || group->joined.size() != names.size()) return false;
                }
                return true;
            },
            120s));
    }

    // Each device's conversation, refreshed on every change of its groups.
    GroupChatController& open(std::size_t index) {
        // All controllers share the one `picked` file, so it goes to whichever conversation
        // attaches next.
        auto controller = std::make_unique<GroupChatController>(
            groupId, bedPorts(transport(index), roads.device(names[index]), groupId, &picked), test::englishTexts(),
            true);
        // With the controller as the receiving object, Qt drops the connection when the controller
        // is destroyed, and a late change of the groups cannot reach it.
        QObject::connect(&transport(index).groupState(), &transport::TransportGroups::groupsChanged, controller.get(),
                         &GroupChatController::refresh);
        // The vector holds pointers, so the references returned earlier stay good when another
        // open() makes it grow.
        controllers.push_back(std::move(controller));
        return *controllers.back();
    }

    // The row of the first message on that screen whose text is `text`.
    static const GroupMessageRow* rowWithText(const GroupChatController& screen, const QString& text) {
        // The result points into the model's own rows and is null when no text matches. The
        // waiting conditions in the test look the row up anew on each try, since a refresh may
        // change the rows in between.
        const GroupMessagesModel& model = screen.messages();
        for (int i = 0; i < model.rowCount(); ++i) {
            if (model.rowAt(i).text == text) return &model.rowAt(i);
        }
        return nullptr;
    }
    // Finds a post by its kind, for a photo whose text the test does not rely on. With several of
    // that kind, the first in the model's order wins.
    static const GroupMessageRow* rowWithBody(const GroupChatController& screen, GroupBubbleBody body) {
        const GroupMessagesModel& model = screen.messages();
        for (int i = 0; i < model.rowCount(); ++i) {
            if (model.rowAt(i).bubble.body == body) return &model.rowAt(i);
        }
        return nullptr;
    }

    // Text for failure messages: what each row shows and which keys its record has. Values are
    // left out except the whole numbers inside an attachment, so a missing key or a wrong size can
    // be seen without printing whole posts.
    static std::string rowsOf(const GroupChatController& screen) {
        std::string out;
        const GroupMessagesModel& model = screen.messages();
        for (int i = 0; i < model.rowCount(); ++i) {
            const GroupMessageRow& row = model.rowAt(i);
            out += "[" + row.text.toStdString() + " body " + std::to_string(static_cast<int>(row.bubble.body)) +
                   " poll " + std::to_string(row.hasPoll) + "/" + std::to_string(row.poll != nullptr);
            for (const auto& entry : *row.record) {
                out += " " + (entry.first.text() ? *entry.first.text() : std::string("?"));
                if (entry.first == Value("attachment") && entry.second.map()) {
                    for (const auto& inner : *entry.second.map()) {
                        out += " <" + (inner.first.text() ? *inner.first.text() : std::string("?")) + ":" +
                               (inner.second.integer() ? std::to_string(*inner.second.integer()) : std::string("-")) + ">";
                    }
                }
            }
            out += "] ";
        }
        return out;
    }
    // Searches depth first and returns the first match below `root`; the root's own name is not
    // compared. It follows childItems(), the visual tree, because an item's QObject parent can be
    // another one than the item it is drawn in.
    static QQuickItem* partOf(QQuickItem* root, const QString& name) {
        if (root == nullptr) return nullptr;
        for (QQuickItem* child : root->childItems()) {
            if (child->objectName() == name) return child;
            if (QQuickItem* found = partOf(child, name)) return found;
        }
        return nullptr;
    }

    // Members are destroyed in reverse order, so the controllers declared below go before the
    // devices they point into, even when a test ends without the usual teardown.
    TransportTestbed bed;
    GroupMediaRoads roads;
    std::vector<std::string> names{"A", "B", "C"};
    std::string groupId;
    std::optional<GroupPickedFile> picked;
    std::vector<std::unique_ptr<GroupChatController>> controllers;
    QTemporaryDir folder;
};

TEST_F(GroupConversationBedTest, AQuotedMentionAPhotoAndAPollReachTheMembersAndTheirAnswersComeBack) {
    formGroup();
    // Without the group the steps below would work on null pointers.
    if (HasFatalFailure()) return;
    GroupChatController& a = open(0);
    GroupChatController& b = open(1);
    // C posts nothing and has no page, but its conversation must be open: A's "2/2" needs C's read
    // as well as B's.
    GroupChatController& c = open(2);
    ASSERT_TRUE(a.sendingAllowed() && b.sendingAllowed() && c.sendingAllowed());

    // B's tile asks B's media files.
    auto photos = std::make_shared<BedPhotos>(&roads.device(names[1]));
    // Both services are registered before the page loads, so that they are in the graph when the
    // page's attachment tile looks for them.
    graph().registerService<GroupMediaPresentations>(photos);
    graph().registerService<AttachmentStore>(std::make_shared<test::UnusedAttachmentStore>());
    load(moduleUrl("Groups", "GroupChatPage.qml"), {420, 900},
         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&b)}});

    // B asks; A sees the question and quotes it.
    const QString question = QStringLiteral("Who has the map?");
    b.composer()->setText(question);
    b.send();
    // The row alone is not enough: it may appear before it can be quoted, and chooseQuote needs
    // both.
    ASSERT_TRUE(bed.advanceUntil([&] { return rowWithText(a, question) && rowWithText(a, question)->quotable; }, 60s))
        << "A never got B's question";
    a.chooseQuote(rowWithText(a, question)->id);
    ASSERT_TRUE(a.hasQuote());

    // A mentions B, chosen from the suggestions, and posts.
    const auto group = groupOf(transport(0), groupId);
    // `ben` points into the group held by the line above, so that pointer has to be kept for as
    // long as the profile is used.
    const PeerProfile* ben = group->member(id(1));
    ASSERT_NE(ben, nullptr);
    const QString name = QString::fromStdString(ben->name);
    // An "@" and the first letter of the name are enough to open the suggestions.
    a.composer()->setText(QStringLiteral("@") + name.left(1));
    ASSERT_TRUE(a.showsSuggestions());
    // A suggestion is named by the member's commitment in this group, the same key under which the
    // engine lists those who can be mentioned, and not by the name, which two members could share.
    a.suggestions()->choose(QString::fromStdString(PrivateGroup::memberCommitment(groupId, *ben)));
    const QString mentionText = QStringLiteral("@") + name + QStringLiteral(" I have it \U0001F5FA");
    // The choice has already turned the text into "@" and the full name with a space after it, so
    // only the rest is added. The check below would fail if the space were missing or doubled.
    a.composer()->setText(a.composer()->text() + QStringLiteral("I have it \U0001F5FA"));
    ASSERT_EQ(a.composer()->text(), mentionText);
    a.send();
    // Waits for the row and for the end of sending, because the quote is checked next and is
    // dropped only by a finished post.
    ASSERT_TRUE(bed.advanceUntil([&] { return rowWithText(a, mentionText) != nullptr && !a.sending(); }, 60s))
        << "A's post was never stored";
    EXPECT_FALSE(a.hasQuote());

    // A attaches a photo from the composer.
    const Bytes photo = [] {
        Bytes bytes(20'000);
        // Gives 0, 37, 74 and so on: byte 5 is 185 + 1 = 186, and byte 7 is 259 + 1 = 260, cut to
        // 4. Without the i / 5 part the bytes would repeat every 256; with it they repeat every
        // 640, so more mix-ups of chunks show in the final comparison.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 37 + i / 5) & 0xff);
        return bytes;
    }();
    {
        // The block closes the file before it is picked: QFile buffers its writes, and a reader
        // might otherwise find fewer than 20000 bytes.
        QFile file(folder.filePath(QStringLiteral("summit.png")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reinterpret_cast<const char*>(photo.data()), static_cast<qint64>(photo.size()));
    }
    picked = GroupPickedFile{folder.filePath(QStringLiteral("summit.png")), QStringLiteral("summit.png"),
                             static_cast<std::int64_t>(photo.size())};
    a.attach();
    // Only the end of attaching is awaited here. A failure would reach one of the ports that
    // report errors and fail the test there; whether the photo arrives is checked on B's side.
    ASSERT_TRUE(bed.advanceUntil([&] { return !a.attaching(); }, 60s)) << "the attachment never ended";

    // A posts a poll once it may make one, as its menu offers the poll only
    // then: A learns that a member takes polls from a post or a receipt of
    // that member's own, which crosses the loopback LAN in its own time.
    const QString pollQuestion = QStringLiteral("Where do we camp?");
    ASSERT_TRUE(bed.advanceUntil([&] { return engine(0).polls().canCreatePoll(groupId); }, 60s))
        << "A never learned that every member takes polls";
    {
        // The poll goes straight to the transport, not through the controller, so the test fills
        // in the group and its current epoch itself.
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = pollQuestion.toStdString();
        request.expectedEpoch = groupOf(transport(0), groupId)->epoch();
        request.poll = *GroupPoll::create({"Hut", "Lake"}, false);
        // Wrapping the task in a shared result lets the test go on driving the bed and ask whether
        // the post has ended. Reading its value afterwards brings out an error that the post ended
        // with.
        auto posting = SharedResult<std::string>::fromTask(transport(0).groupEntries().postGroup(std::move(request)));
        ASSERT_TRUE(bed.pumpUntil([&posting] { return posting.isFinished(); }, 60s));
        ASSERT_NO_THROW(posting.value());
    }

    // B's page: the quote, the mention in bold, the photo whole, the poll.
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            const GroupMessageRow* pollRow = rowWithText(b, pollQuestion);
            // The poll's row must have its card as well, since the row can be there before the
            // card is.
            return rowWithText(b, mentionText) && rowWithBody(b, GroupBubbleBody::attachment) && pollRow &&
                   pollRow->poll;
        },
        60s))
        << "B never got A's posts: " << rowsOf(b);
    // The model has the rows now, but the page still has to create and lay out its items before
    // they can be found by name.
    settleScreen();
    const GroupMessageRow* mention = rowWithText(b, mentionText);
    // Each message's item carries the row's id in its object name, so the parts looked up below
    // belong to this post and not to another one.
    QQuickItem* shown = item(QStringLiteral("group-message-") + mention->id);
    ASSERT_NE(shown, nullptr);
    QQuickItem* text = partOf(shown, QStringLiteral("group-bubble-text"));
    ASSERT_NE(text, nullptr);
    // The text item holds the mention's run as its own bold span.
    EXPECT_TRUE(text->property("text").toString().contains(QStringLiteral("font-weight:600;\">@") + name +
                                                          QStringLiteral("</span> I have it")))
        << text->property("text").toString().toStdString();
    QQuickItem* quoted = partOf(shown, QStringLiteral("quoted-message-text"));
    ASSERT_NE(quoted, nullptr);
    EXPECT_EQ(quoted->property("text").toString(), question);

    const GroupMessageRow* photoRow = rowWithBody(b, GroupBubbleBody::attachment);
    const std::string photoId = photoRow->id.toStdString();
    const std::string photoKey = groupId + "|" + photoId;
    // The attachment's row comes with the post, while the bytes follow separately in blocks, so
    // the row being there says nothing about the copy.
    ASSERT_TRUE(bed.advanceUntil([&] { return roads.device(names[1]).files->complete.contains(photoKey); }, 60s))
        << "B's copy never completed";
    // A tile model of the test's own, apart from the page, so that its state can be read directly.
    // Its callback declines to save, and the test only checks that saving is offered.
    GroupAttachmentTileModel tile;
    tile.attach(graph(), [](Bytes, std::string, std::string, std::function<bool()>) -> QCoro::Task<bool> {
        co_return false;
    });
    const Value& descriptor = photoRow->record->get("attachment");
    const GroupAttachment attachment = GroupAttachment::fromJson(descriptor.asMap());
    tile.setPost(groupId, photoId, {attachment.fileName(), attachment.fileHash(), attachment.fileSize(), false, false},
                 false);
    // Tells the tile to ask again. The answer now carries a path, as the copy is complete, and
    // that is what lets the tile offer to save.
    photos->bump();
    ASSERT_TRUE(bed.pumpUntil([&] { return tile.face().status == GroupAttachmentStatus::save; }, 10s));
    EXPECT_EQ(tile.fileName(), QStringLiteral("summit.png"));
    Bytes copy;
    // The chunks are joined in the order the container gives them, which has to be by offset for
    // the copy to equal the photo.
    for (const auto& [offset, chunk] : roads.device(names[1]).files->receivedChunks.at(photoKey)) {
        copy.insert(copy.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(copy, photo);

    // B votes from its card and reacts to A's post.
    const std::string pollId = rowWithText(b, pollQuestion)->id.toStdString();
    // Options count from 0, so 1 is "Lake". The vote is stored as a bit, 1 << 1 = 2, the value
    // that A's side is checked for below.
    b.voteInPoll(rowWithText(b, pollQuestion)->id, 1);
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            const auto view = engine(1).polls().pollFor(groupId, pollId);
            // Also waits until the mention can take a reaction, since the next steps react to that
            // post.
            return view && view->votes.contains(id(1)) && rowWithText(b, mentionText)->reactable;
        },
        30s))
        << "B's vote was never stored";
    // B's tap may come while its read mark of A's posts still commits: the
    // reaction waits for it.
    const std::string postId = rowWithText(b, mentionText)->id.toStdString();
    ASSERT_TRUE(bed.advanceUntil([&] { return engine(1).reactions().canReactTo(groupId, postId); }, 30s));
    b.react(rowWithText(b, mentionText)->id, static_cast<int>(PrivateReactionChoice::heart));

    // Once B and C read, A's post says so, A's card counts B's vote, and
    // B's heart shows under A's post.
    const auto aShows = [&] {
        // The rows are looked up on each try, and either may be missing for a moment, so null
        // counts as not yet and the wait goes on.
        const GroupMessageRow* post = rowWithText(a, mentionText);
        const GroupMessageRow* pollRow = rowWithText(a, pollQuestion);
        if (!post || !pollRow || !pollRow->poll) return false;
        const auto view = engine(0).polls().pollFor(groupId, pollRow->id.toStdString());
        if (!view || !view->votes.contains(id(1)) || view->votes.at(id(1)) != 2) return false;
        // The count covers the two members besides A, so "2/2" needs both to have read. The list
        // must hold exactly one heart: a second reaction, or the same one shown twice, would keep
        // the wait from ending.
        return post->bubble.statusText == QStringLiteral("2/2 \u00b7 Read") &&
               post->reactions == QVariantList{static_cast<int>(PrivateReactionChoice::heart)};
    };
    ASSERT_TRUE(bed.advanceUntil(aShows, 120s))
        << "A's post says " << rowWithText(a, mentionText)->bubble.statusText.toStdString();
    const GroupMessageRow* aPoll = rowWithText(a, pollQuestion);
    // The row holds its card as a plain object; the cast gives null if it is of another type,
    // which the next line checks before the card is used.
    auto* card = qobject_cast<GroupPollCardModel*>(aPoll->poll.data());
    ASSERT_NE(card, nullptr);
    // B chose the second option (bit 2): one vote there, none on the first.
    const QVariantList choices = card->choices();
    ASSERT_EQ(choices.size(), 2);
    EXPECT_EQ(choices[0].toMap().value(QStringLiteral("count")).toInt(), 0);
    EXPECT_EQ(choices[1].toMap().value(QStringLiteral("count")).toInt(), 1);
    // C must have at least four rows as well: the question, the quoted mention, the photo and the
    // poll. This shows that the posts reached the member who took no active part.
    EXPECT_TRUE(c.messages().rowCount() >= 4);
    // Asked last, so that it covers what the page did during the whole run, through the vote and
    // the reaction as well.
    expectNoBindingFaults();
}

}  // namespace
}  // namespace ulvox

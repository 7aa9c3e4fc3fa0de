// The messages controller over a real repository and encrypted history:
// keyset paging and the placement of messages that arrive or change between
// pages, late pages of a conversation left behind, retention on open, the
// life of a sent text and a reply in the list, the notices of failed
// attachments, marking read only while the user can see it, exports in
// memory and streamed, and silence after close.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/settings/settings_controller.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/files/export/export_saver.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/transport_service/ports/private_message_stream.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/storage/testing/history_rows_test_support.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kOther;
using test::kPeer;
using ControllerLog = std::vector<std::string>;

// Copies the message and sets the status alone, so the copy still has the uniqueId of its
// original. The service uses it to turn a pending draft into a sent message, and tests use it to
// publish a status change of a stored row.
Message controllerWithStatus(const Message& message, MessageStatus status) {
    MessageChanges changes;
    changes.status = status;
    return message.copyWith(changes);
}

// Fills in the preferences and leaves the other ports at their defaults. The ports keep the
// address of the store, so the store must outlive the settings controller built from them. The
// fixture ensures this by declaring m_preferences before m_settings, since members are destroyed
// in reverse order.
SettingsControllerPorts controllerSettingsPorts(PreferencesStore& preferences) {
    SettingsControllerPorts ports;
    ports.preferences = &preferences;
    return ports;
}

class ControllerProfile final : public LocalProfileSource {
public:
    // The same id that storeConversation and arrive give as sender or addressee, so that the
    // repository can tell sent rows from received ones.
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

class ControllerDigest final : public WebCryptoEncryptionService {
public:
    std::string generateMessageHash(const std::string& text) const override { return "digest of " + text; }
};

// Stored attachments of a chosen size, all zero bytes; logs how they are read.
class ControllerFiles final : public test::UnusedAttachmentStore {
public:
    explicit ControllerFiles(std::shared_ptr<ControllerLog> log) : m_log(std::move(log)) {}
    // Each export case sets this. Both length and the whole read follow it, so the file has the
    // size that its message claims.
    std::int64_t size = 0;

    // Makes up the range that is asked for: `end` is exclusive, so read(0, 64) yields 64 zero
    // bytes. It does not know the size of the file, so it is the caller who must stop at the
    // length.
    class ZeroReader final : public AttachmentReader {
    public:
        QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override { co_return Bytes(static_cast<std::size_t>(end - start)); }
        QCoro::Task<void> close() override { co_return; }
    };

    QCoro::Task<Bytes> read(std::string) override {
        // The two log entries, here and in openReader, are how the export test learns which way
        // the controller took.
        m_log->push_back("read whole");
        co_return Bytes(static_cast<std::size_t>(size));
    }
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string) override {
        m_log->push_back("read streamed");
        co_return std::make_shared<ZeroReader>();
    }
    QCoro::Task<std::int64_t> length(std::string) override { co_return size; }
    QCoro::Task<void> remove(std::string) override { co_return; }

private:
    std::shared_ptr<ControllerLog> m_log;
};

// The message service as the controller sees it: a text is stored through
// the repository (unless `answer` says otherwise) once `gate` completes; a
// file fails with `fileFailure`.
class ControllerMessages final : public MessageService {
public:
    // `stored` saves the draft and returns it, `nothing` returns an empty optional as a refusal,
    // and `failure` throws a StateError. The controller has to turn both of the last two into a
    // plain false.
    enum class Answer { stored, nothing, failure };

    ControllerMessages(std::shared_ptr<ControllerLog> log, AppServices& services) : m_log(std::move(log)), m_services(services) {}

    Answer answer = Answer::stored;
    // Holds a send open while a test looks at the list. Copies share one completion: the test
    // keeps its own copy and completes that one. With no gate set, a send runs straight through.
    std::optional<SharedResult<void>> gate;
    // Null means that the file is accepted. A set exception is thrown again for every file until a
    // test replaces it.
    std::exception_ptr fileFailure;
    PrivateMessageStream incoming;
    PrivateMessageStream updated;

    // Runs the erasure at once, with no file transfers to hold back. The task is kept in a local
    // variable so that it lives until the wait for it has ended.
    QCoro::Task<void> duringFileHistoryErasure(ErasureBody body) override {
        auto running = body();
        co_await running;
    }
    QCoro::Task<std::optional<Message>> sendMessage(std::string text, std::string, std::string,
                                                    PrivateTextSend options) override {
        // Logged before the gate, so an empty log proves that the controller refused a text
        // without calling the service.
        m_log->push_back("send " + text);
        if (gate) {
            // The copy belongs to the coroutine, so the wait does not depend on the member staying
            // set while the send is suspended.
            const SharedResult<void> waiting = *gate;
            co_await waiting;
        }
        // Comes after the gate, so that even a failing send first leaves its row pending long
        // enough to be checked.
        if (answer == Answer::failure) throw StateError("Messaging is closed");
        std::optional<Message> result;
        if (answer == Answer::nothing) co_return result;
        // Needs a draft in the options, which is dereferenced without a check. Saving the draft
        // itself keeps its uniqueId, by which the stored message can be matched to the row already
        // listed.
        Message stored = controllerWithStatus(*options.draft, MessageStatus::sent);
        auto saving = m_services.read<MessageRepository>()->saveMessage(stored);
        // The row id exists only after the save and is put into the answer, because messages of
        // equal time are ordered by it.
        stored.id = co_await saving;
        result = stored;
        co_return result;
    }
    QCoro::Task<void> sendPortableFile(std::shared_ptr<const AttachmentSource> source, std::string, std::string,
                                       PortableFileSend) override {
        // Logs the name of the source, which shows under which name a picked file goes out, and
        // does so before the failure is thrown.
        m_log->push_back("send file " + source->name());
        if (fileFailure) std::rethrow_exception(fileFailure);
        co_return;
    }
    // Returns the member by reference, so that what a test publishes on `incoming` reaches the
    // subscribers of this very stream. The same holds for `updated`.
    PrivateMessageStream& incomingMessages() override { return incoming; }
    PrivateMessageStream& updatedMessages() override { return updated; }

private:
    std::shared_ptr<ControllerLog> m_log;
    AppServices& m_services;
};

class ControllerAcks final : public AckService {
public:
    explicit ControllerAcks(std::shared_ptr<ControllerLog> log) : m_log(std::move(log)) {}
    QCoro::Task<void> sendReadAck(Message message) override {
        // Acks share the log with the notifications, so a test can check both their order and that
        // none was sent.
        m_log->push_back("ack " + message.uniqueId);
        co_return;
    }

private:
    std::shared_ptr<ControllerLog> m_log;
};

class ControllerNotifier final : public PrivateMessageNotifier {
public:
    explicit ControllerNotifier(std::shared_ptr<ControllerLog> log) : m_log(std::move(log)) {}
    void foregroundMessage(const std::string& uniqueId, bool) override { m_log->push_back("foreground " + uniqueId); }
    QCoro::Task<void> syncPrivateSos(Message message) override {
        m_log->push_back("sos " + message.uniqueId);
        co_return;
    }
    void showFileTransferNotification(const std::string& sender, const std::string& fileName) override {
        m_log->push_back("notify file " + sender + " " + fileName);
    }
    // Logs the sender and the text; the remaining arguments are dropped and therefore not covered
    // by these tests.
    void showChatReceivedNotification(const std::string& sender, const std::string& text, const std::string&,
                                      const std::string&, std::optional<std::int64_t>, const std::string&,
                                      bool) override {
        m_log->push_back("notify " + sender + ": " + text);
    }

private:
    std::shared_ptr<ControllerLog> m_log;
};

class ControllerNotices final : public ConversationNotices {
public:
    explicit ControllerNotices(std::shared_ptr<ControllerLog> log) : m_log(std::move(log)) {}
    void attachmentProblem(const QString& text) override { m_log->push_back("problem: " + text.toStdString()); }
    void imagePreparationProblem() override { m_log->push_back("image preparation"); }
    void attachmentLimit(std::int64_t bytes) override { m_log->push_back("limit " + std::to_string(bytes)); }
    QCoro::Task<bool> confirmOriginalVideo() override {
        // Would show up as an extra entry in a test that compares the whole log, so an unexpected
        // question does not pass unnoticed.
        m_log->push_back("confirm video");
        co_return true;
    }

private:
    std::shared_ptr<ControllerLog> m_log;
};

class ControllerPickers final : public ConversationPickers {
public:
    // What the user is taken to have picked. Left empty, it stands for a cancelled dialog in both
    // pickers.
    std::vector<PickedConversationFile> files;
    QCoro::Task<std::optional<PickedConversationFile>> pickImage(ConversationImageSource) override {
        std::optional<PickedConversationFile> image;
        // An image dialog gives one file at most, so just the first is handed over, however many
        // are set.
        if (!files.empty()) image = files.front();
        co_return image;
    }
    QCoro::Task<std::vector<PickedConversationFile>> pickFiles() override {
        // Hands back every file that is set, even several, which lets a test bring about the error
        // for more than one file.
        std::vector<PickedConversationFile> picked = files;
        co_return picked;
    }
    bool usesSecureTransport(const std::string&) const override { return true; }
};

class ControllerUi final : public AppUi {
public:
    // Bound to the same process-wide life-cycle object that the fixture sets and that the
    // controller uses by default, so both see one state.
    explicit ControllerUi(std::shared_ptr<ControllerLog> log) : AppUi(&AppLifecycleBinding::instance()), m_log(std::move(log)) {}
    bool hasContext() const override { return true; }
    void message(const std::string& title, const std::string& text, std::optional<std::uint32_t>,
                 std::optional<std::uint32_t>) override {
        // Joins title and text, which is why the tests expect entries such as "Success: File
        // saved".
        m_log->push_back(title + ": " + text);
    }

private:
    std::shared_ptr<ControllerLog> m_log;
};

// A file whose length is what it claims; counts its reads.
class ControllerSource final : public AttachmentSource {
public:
    ControllerSource(std::string name, std::int64_t size) : m_name(std::move(name)), m_size(size) {}
    // Mutable because the reading methods are const. Asking for the length is not counted, so a
    // test can tell a size check from an actual read.
    mutable int reads = 0;
    std::string name() const override { return m_name; }
    // Reports the claimed size without holding any bytes, so a source of two billion bytes costs
    // no memory as long as nobody reads it.
    QCoro::Task<std::int64_t> length() const override { co_return m_size; }
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) const override {
        ++reads;
        co_return Bytes(static_cast<std::size_t>(end - start), 'a');
    }
    QCoro::Task<Bytes> readAsBytes() const override {
        ++reads;
        co_return Bytes(static_cast<std::size_t>(m_size), 'a');
    }

private:
    std::string m_name;
    std::int64_t m_size;
};

class ControllerDialog final : public SaveFileDialog {
public:
    explicit ControllerDialog(std::string path) : m_path(std::move(path)) {}
    QCoro::Task<std::optional<std::string>> chooseSavePath(std::string, std::string) override {
        // Answers with the fixed target whatever name is suggested, so the dialog is never
        // cancelled in these tests.
        std::optional<std::string> chosen = m_path;
        co_return chosen;
    }

private:
    std::string m_path;
};

class MessagesControllerTest : public test::StorageTest {
protected:
    void SetUp() override {
        // Set before the controller is built, because the object is process-wide and an earlier
        // test may have left it in another state.
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        m_database = std::make_shared<DatabaseService>(encryptedHistoryOptions(databasePath(), test::historyKey()),
                                                       m_clock.function());
        // The history must be open before the tests store rows or the repository reads them.
        test::runTask(m_database->open());
        m_services.registerService<DatabaseService>(m_database);
        m_services.registerService<ErrorHandlerService>(std::make_shared<ErrorHandlerService>(m_services));
        m_services.registerService<LocalProfileSource>(std::make_shared<ControllerProfile>());
        m_services.registerService<WebCryptoEncryptionService>(std::make_shared<ControllerDigest>());
        m_services.registerService<AttachmentStore>(m_files);
        m_repository = m_services.registerService<MessageRepository>(std::make_shared<MessageRepository>(m_services));
        m_services.registerService<MessageService>(m_messages);
        m_services.registerService<AckService>(std::make_shared<ControllerAcks>(m_log));
        m_services.registerService<PrivateMessageNotifier>(std::make_shared<ControllerNotifier>(m_log));
        m_services.registerService<ConversationNotices>(std::make_shared<ControllerNotices>(m_log));
        m_services.registerService<AppUi>(m_ui);
        m_services.registerService<ConversationPickers>(m_pickers);
        m_services.registerService<SettingsController>(m_settings);
        // Waits until the settings have loaded, so that the retention policy is known before a
        // test opens a conversation.
        test::runTask(test::awaitResult(m_settings->ready()));
        // Registered after everything it may look up. The fixture keeps its own reference as well,
        // so the object outlives the closing of the registry and can still be called afterwards.
        m_controller = m_services.registerService<MessagesController>(std::make_shared<MessagesController>(m_services));
    }

    void TearDown() override {
        // The services are closed while the database is still open, since the controller and the
        // repository may have work on it that has to end first. The test of closing has already
        // called this once, so a second call must do no harm.
        test::runTask(test::awaitResult(m_services.reset()));
        test::runTask(m_database->closeAndWait());
        // Puts the process-wide state back, so that a test which paused the application does not
        // affect the next one.
        AppLifecycleBinding::instance().reset();
        test::StorageTest::TearDown();
    }

    MessagesController& controller() { return *m_controller; }
    SqlDatabase& db() { return m_database->database(); }

    // `count` messages with the peer, one every ten seconds, alternately
    // received and sent: "m0" is the oldest.
    void storeConversation(int count, const std::string& peer = kPeer, const std::string& prefix = "m") {
        for (int i = 0; i < count; ++i) {
            test::HistoryRow row;
            row.uniqueId = prefix + std::to_string(i);
            // Even numbers are received and odd ones sent: m0 comes from the peer at 0 s, m1 goes
            // to the peer at 10 s, and of 45 messages the last, m44, is a received one at 440 s.
            row.sent = i % 2 == 1;
            row.fromDeviceId = row.sent ? kMe : peer;
            row.toDeviceId = row.sent ? peer : kMe;
            row.second = i * 10;
            // Already read, so that opening the conversation finds nothing to mark and no ack
            // enters the log.
            row.read = true;
            test::storeHistoryRow(db(), row);
        }
    }

    // A received message of that second, stored, then published as new.
    Message arrive(const std::string& uniqueId, std::int64_t second, bool read = false) {
        Message message;
        message.fromDeviceId = kPeer;
        message.toDeviceId = kMe;
        message.fromDisplayName = "Peer";
        message.toDisplayName = "Me";
        message.message = "text of " + uniqueId;
        message.uniqueId = uniqueId;
        message.isRead = read;
        message.status = MessageStatus::delivered;
        // Puts the message on the same time line as the rows of storeConversation, so that second
        // 305 falls between m30 at 300 s and m31 at 310 s.
        message.dateTime = MessageTime(std::chrono::seconds(1'704'067'200 + second));
        // Stored before it is published, and published with its row id. Without the id, the
        // controller could not place a message whose time equals that of a listed row.
        message.id = test::runTask(m_repository->saveMessage(message));
        m_messages->incoming.publish(message);
        return message;
    }

    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        for (const auto& message : controller().messages().rows()) ids.push_back(message.uniqueId);
        return ids;
    }

    // The stored ids newest first, as a full reading of the conversation lists them.
    std::vector<std::string> storedNewestFirst() {
        // Sorts by time and then by row id, both descending, the same order that the paging
        // follows. It does not filter by peer, so it can be compared with the list just when a
        // single conversation is stored.
        auto statement = db().prepare(
            "SELECT uniqueId FROM messages WHERE conversationId IS NULL ORDER BY dateTime DESC, id DESC");
        std::vector<std::string> ids;
        while (statement.step()) ids.push_back(statement.text(0));
        return ids;
    }

    bool storedRead(const std::string& uniqueId) {
        auto statement = db().prepare("SELECT isRead FROM messages WHERE uniqueId = :id");
        statement.bindNamed(":id", uniqueId);
        // The message must be stored already: the result of the step is not checked before the
        // column is read.
        statement.step();
        return statement.integer(0) == 1;
    }

    // Waits until the controller's own background work has ended.
    void settle() {
        // Runs the event loop, because the background work goes on only while events are
        // delivered. The count is first looked at on a timer tick, so at least one round of events
        // passes even if nothing is pending.
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (controller().pendingWork() == 0) loop.quit();
        });
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [&] {
            // Work that hangs fails the test after ten seconds instead of blocking the whole run.
            // The failure is not fatal, so the checks after it still run.
            ADD_FAILURE() << "background work did not end";
            loop.quit();
        });
        poll.start(1);
        safety.start(10000);
        loop.exec();
    }

    // Declared before the doubles, as their initialisers below copy this pointer and members are
    // initialised in the order of declaration. For the same reason m_services stands before
    // m_messages, which takes a reference to it.
    std::shared_ptr<ControllerLog> m_log = std::make_shared<ControllerLog>();
    std::shared_ptr<DatabaseService> m_database;
    AppServices m_services;
    std::shared_ptr<ControllerFiles> m_files = std::make_shared<ControllerFiles>(m_log);
    std::shared_ptr<ControllerMessages> m_messages = std::make_shared<ControllerMessages>(m_log, m_services);
    std::shared_ptr<ControllerUi> m_ui = std::make_shared<ControllerUi>(m_log);
    std::shared_ptr<ControllerPickers> m_pickers = std::make_shared<ControllerPickers>();
    // With unlimited retention, opening a conversation deletes nothing. The retention test saves
    // its own policy over this one.
    test::MemoryPreferencesStore m_preferences{{{SettingsController::kRetentionKey, std::string("unlimited")}}};
    std::shared_ptr<SettingsController> m_settings =
        std::make_shared<SettingsController>(controllerSettingsPorts(m_preferences));
    std::shared_ptr<MessageRepository> m_repository;
    std::shared_ptr<MessagesController> m_controller;
};

// 45 messages make pages of 20, 20 and 5. The rest of the test follows the list, the flag for more
// pages and the signals of the model through these three steps.
TEST_F(MessagesControllerTest, PagesOfTwentyUntilTheConversationEnds) {
    storeConversation(45);
    // The spies are attached before the conversation is opened, so that the reset and the insert
    // of the first page are counted too.
    QSignalSpy inserts(&controller().messages(), &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(&controller().messages(), &QAbstractItemModel::modelReset);

    test::runTask(controller().openChatWith(kPeer));
    EXPECT_EQ(controller().messages().size(), 20u);
    EXPECT_EQ(listed().front(), "m44");
    EXPECT_TRUE(controller().hasMoreMessages());
    test::runTask(controller().loadMoreMessages());
    EXPECT_EQ(controller().messages().size(), 40u);
    EXPECT_TRUE(controller().hasMoreMessages());
    test::runTask(controller().loadMoreMessages());
    EXPECT_EQ(controller().messages().size(), 45u);
    // The last page brought 5 rows instead of 20, which tells that the conversation has ended.
    EXPECT_FALSE(controller().hasMoreMessages());
    EXPECT_EQ(listed(), storedNewestFirst());
    // One reset for the open, one insert per page.
    EXPECT_EQ(resets.count(), 1);
    // The page of the opening arrives as an insert after the reset, which together with the two
    // later pages makes three.
    EXPECT_EQ(inserts.count(), 3);
    // Nothing more to load.
    test::runTask(controller().loadMoreMessages());
    // With no more messages to expect, a further call ends without touching the list.
    EXPECT_EQ(inserts.count(), 3);
}

// Covers each place a late message can take relative to the first page, m44 down to m25. At 305 s,
// the 14 rows from 440 to 310 s are newer, so it gets row 14. At 300 s it ties with m30, but its
// higher row id puts it in front, again at row 14.
TEST_F(MessagesControllerTest, MessagesArrivingBetweenPagesAreListedOnceInTimeOrder) {
    // Rows at 0, 10, ..., 440 s; the first page lists 250 to 440 s.
    const struct {
        const char* name;
        std::int64_t second;
        // Where it is listed right after arriving; none: not yet.
        std::optional<std::size_t> row;
    } cases[] = {
        {"the newest", 445, 0},
        {"inside the listed rows", 305, 14},
        {"equal in time to a listed row, stored later", 300, 14},
        {"older than every listed row", 245, std::nullopt},
        {"older than the whole conversation", -5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database and one controller, so each starts from fresh rows and
        // opens the conversation again.
        db().execute("DELETE FROM messages");
        storeConversation(45);
        test::runTask(controller().openChatWith(kPeer));
        ASSERT_EQ(controller().messages().size(), 20u);

        // Arrives as already read, so that marking it does not mix with its placement.
        arrive("late", c.second, true);
        const auto ids = listed();
        const auto at = std::find(ids.begin(), ids.end(), "late");
        // A message that is not listed becomes nullopt, the same value by which a case says that
        // it must wait for its page.
        EXPECT_EQ(at == ids.end() ? std::nullopt : std::optional<std::size_t>(at - ids.begin()), c.row);

        // 46 messages need three pages. At 245 s the late message comes first in the second page,
        // ahead of m24; at -5 s it is the very last row of the third.
        test::runTask(controller().loadMoreMessages());
        test::runTask(controller().loadMoreMessages());
        test::runTask(controller().loadMoreMessages());
        EXPECT_FALSE(controller().hasMoreMessages());
        // Comparing the whole lists catches a missing row, a doubled one and a wrong order alike.
        EXPECT_EQ(listed(), storedNewestFirst());
    }
}

// m3 lies at 30 s, far below the first page, which ends with m25 at 250 s. Listing it on its
// update would leave a gap above it, and its page would then bring it a second time.
TEST_F(MessagesControllerTest, AnUpdateOfAMessageNotYetPagedWaitsForItsPage) {
    storeConversation(45);
    test::runTask(controller().openChatWith(kPeer));
    auto old = test::runTask(m_repository->getMessageByUniqueId("m3"));
    ASSERT_TRUE(old);
    m_messages->updated.publish(controllerWithStatus(*old, MessageStatus::read));
    // The update is dropped for now. The second further page, m4 to m0, brings the message in its
    // proper place.
    EXPECT_EQ(controller().messages().indexOf("m3"), std::nullopt);
    test::runTask(controller().loadMoreMessages());
    test::runTask(controller().loadMoreMessages());
    EXPECT_EQ(listed(), storedNewestFirst());
}

TEST_F(MessagesControllerTest, ALatePageOfTheConversationLeftIsDropped) {
    storeConversation(5, kPeer, "a");
    storeConversation(3, kOther, "b");
    // Collects every row that was ever inserted. The final list alone would not show rows of the
    // first conversation that were listed for a moment and then cleared.
    std::set<std::string> everInserted;
    QObject::connect(&controller().messages(), &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) {
                         for (int row = first; row <= last; ++row) {
                             everInserted.insert(controller().messages().at(static_cast<std::size_t>(row)).uniqueId);
                         }
                     });
    // The history busy with a job, as behind a write: the first page then
    // comes from the worker after the second conversation was opened (an
    // idle history answers a page at once, which is never late).
    test::runTask([](MessagesController& messages, DatabaseService& database) -> QCoro::Task<void> {
        auto busy = database.run([](SqlDatabase&) {});
        // A QCoro task starts running when it is called, so both openings are under way before the
        // first wait, the second having already replaced the conversation of the first.
        auto first = messages.openChatWith(kPeer);
        auto second = messages.openChatWith(kOther);
        co_await busy;
        co_await first;
        co_await second;
    }(controller(), *m_database));
    EXPECT_EQ(listed(), (std::vector<std::string>{"b2", "b1", "b0"}));
    // No row of "a" was inserted even briefly, since the generation had changed by the time its
    // page came.
    EXPECT_EQ(everInserted, (std::set<std::string>{"b2", "b1", "b0"}));
}

TEST_F(MessagesControllerTest, RetentionKeepsTheNewestOnOpenUnderTheHistoryGuards) {
    // Replaces the unlimited policy of the fixture. Of the 50 messages, the newest 30 stay, m49
    // down to m20.
    test::runTask(m_settings->saveMessageRetentionPolicy("30"));
    storeConversation(50);
    std::vector<std::string> guarded;
    const auto unregister = m_repository->historyGuards().registerGuard(
        [&guarded](MessageHistoryScope scope, MessageHistoryContinuation next) -> QCoro::Task<void> {
            // Records the scope before letting the deletion go on. A guard has to run `next` and
            // wait for it, otherwise the trimming it surrounds would not take place.
            guarded.push_back(scope.firstDeviceId.value_or("-") + "/" + scope.secondDeviceId.value_or("-"));
            auto running = next();
            co_await running;
        });
    test::runTask(controller().openChatWith(kPeer));
    const auto kept = storedNewestFirst();
    ASSERT_EQ(kept.size(), 30u);
    EXPECT_EQ(kept.back(), "m20");
    EXPECT_EQ(guarded.size(), 1u);
    // The list shows the first page of the 30 messages that are left, not all of them.
    EXPECT_EQ(controller().messages().size(), 20u);
}

TEST_F(MessagesControllerTest, ASentTextIsListedPendingThenStoredOrFailed) {
    const struct {
        const char* name;
        ControllerMessages::Answer answer;
        MessageStatus listed;
        bool accepted;
    } cases[] = {
        {"stored", ControllerMessages::Answer::stored, MessageStatus::sent, true},
        {"refused", ControllerMessages::Answer::nothing, MessageStatus::failed, false},
        {"the service failed", ControllerMessages::Answer::failure, MessageStatus::failed, false},
    };
    storeConversation(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening again empties the list of the row that the case before left behind, so each case
        // starts with the three stored messages.
        test::runTask(controller().openChatWith(kPeer));
        m_messages->answer = c.answer;
        SharedResult<void> gate;
        m_messages->gate = gate;
        QSignalSpy events(&controller(), &MessagesController::events);
        QSignalSpy changes(&controller().messages(), &QAbstractItemModel::dataChanged);
        QSignalSpy removals(&controller().messages(), &QAbstractItemModel::rowsRemoved);

        // Starts the send and lets it run up to the gate. The row must be listed by then, without
        // any turn of the event loop.
        auto sending = SharedResult<bool>::fromTask(controller().onSendMessage("hello", kPeer, "Peer"));
        ASSERT_EQ(controller().messages().size(), 4u);
        EXPECT_EQ(controller().messages().at(0).status, MessageStatus::pending);
        EXPECT_EQ(events.count(), 1);
        gate.complete();
        // Refusal and exception both end in false: the failure of the service must not reach the
        // caller of onSendMessage.
        EXPECT_EQ(test::runTask(test::awaitResult(sending)), c.accepted);

        ASSERT_EQ(controller().messages().size(), 4u);
        EXPECT_EQ(controller().messages().at(0).status, c.listed);
        EXPECT_EQ(*controller().messages().at(0).message, "hello");
        // The row changed in place.
        EXPECT_EQ(changes.count(), 1);
        EXPECT_EQ(removals.count(), 0);
        m_messages->gate.reset();
        // Removes what this case stored, so that the next opening finds three messages again.
        db().execute("DELETE FROM messages WHERE message = 'hello'");
    }
}

// A reply is stricter than a plain text. It needs its conversation open and an admission check
// that agrees, it is not listed while pending, and it leaves no failed row behind.
TEST_F(MessagesControllerTest, ReplyRules) {
    storeConversation(2);
    test::runTask(controller().openChatWith(kPeer));
    const auto admit = [] { return true; };

    // Another conversation is open: refused before anything is sent.
    EXPECT_FALSE(test::runTask(controller().onSendMessage("re", kOther, "Other", {.canAdmit = admit, .replyTo = "m1"})));
    // Not admitted.
    EXPECT_FALSE(test::runTask(
        controller().onSendMessage("re", kPeer, "Peer", {.canAdmit = [] { return false; }, .replyTo = "m1"})));
    // For a reply, a missing check counts as a refusal, not as consent.
    EXPECT_FALSE(test::runTask(controller().onSendMessage("re", kPeer, "Peer", {.replyTo = "m1"})));
    // All three refusals came before the message service was called, which would have logged the
    // text.
    EXPECT_TRUE(m_log->empty());

    // Shown only once stored.
    SharedResult<void> gate;
    m_messages->gate = gate;
    auto replying =
        SharedResult<bool>::fromTask(controller().onSendMessage("re", kPeer, "Peer", {.canAdmit = admit, .replyTo = "m1"}));
    // The reply waits at the gate, and the list still has just the two stored messages.
    EXPECT_EQ(controller().messages().size(), 2u);
    gate.complete();
    EXPECT_TRUE(test::runTask(test::awaitResult(replying)));
    EXPECT_EQ(controller().messages().size(), 3u);
    EXPECT_EQ(*controller().messages().at(0).replyTo, "m1");

    // A failed reply leaves nothing.
    m_messages->gate.reset();
    m_messages->answer = ControllerMessages::Answer::nothing;
    EXPECT_FALSE(test::runTask(controller().onSendMessage("re", kPeer, "Peer", {.canAdmit = admit, .replyTo = "m1"})));
    // A plain text that is refused would stay listed as failed; here the count remains at three.
    EXPECT_EQ(controller().messages().size(), 3u);
}

// The text goes to the peer, and the other conversation is opened while the send waits. When the
// send fails, its failed row belongs to a conversation no longer on screen and must not appear
// among b1 and b0.
TEST_F(MessagesControllerTest, AFailedSendOfAConversationLeftListsNothingInTheOneOpen) {
    storeConversation(2, kOther, "b");
    m_messages->answer = ControllerMessages::Answer::nothing;
    SharedResult<void> gate;
    m_messages->gate = gate;
    auto sending = SharedResult<bool>::fromTask(controller().onSendMessage("hello", kPeer, "Peer"));
    test::runTask(controller().openChatWith(kOther));
    gate.complete();
    EXPECT_FALSE(test::runTask(test::awaitResult(sending)));
    EXPECT_EQ(listed(), (std::vector<std::string>{"b1", "b0"}));
}

// Each kind of failure leads to exactly one notice, except erased history, which stays silent. The
// measured case needs 52,430,336 bytes, 1,536 more than 50 MiB, and is shown as 50 MiB. The fast
// route case passes on the first number of its exception.
TEST_F(MessagesControllerTest, EachAttachmentFailureShowsItsNotice) {
    const struct {
        const char* name;
        std::exception_ptr failure;
        const char* notice;
    } cases[] = {
        {"video preparation", std::make_exception_ptr(VideoPreparationException()),
         "problem: This video cannot be prepared without location metadata. Choose a supported MP4, MOV or 3GP "
         "video."},
        {"peer unavailable", std::make_exception_ptr(FilePeerUnavailable()),
         "problem: This contact is currently out of reach. Try again when they are nearby."},
        {"large file unsupported", std::make_exception_ptr(LargeFileUnsupportedException()),
         "problem: Files over 32 MiB require an up-to-date installed app on both devices and an accepted "
         "conversation. The web client supports up to 32 MiB."},
        {"history erased", std::make_exception_ptr(FileHistoryErasedException()), nullptr},
        {"no space", std::make_exception_ptr(AttachmentSpaceException()),
         "problem: Not enough free storage. Free some space and try again."},
        {"no space, measured", std::make_exception_ptr(AttachmentSpaceException(52'430'336, 0)),
         "problem: Not enough free storage: 50 MiB needed, 0 B free. Free some space and try again."},
        {"fast route required", std::make_exception_ptr(FastRouteRequiredException(50'000'000, 33'554'432)),
         "limit 50000000"},
        {"image preparation", std::make_exception_ptr(ImagePreparationException()), "image preparation"},
        {"anything else", std::make_exception_ptr(StateError("Messaging is closed")),
         "Error: Connection failed. Please try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_log->clear();
        m_messages->fileFailure = c.failure;
        test::runTask(controller().sendPortableAttachment(std::make_shared<ControllerSource>("notes.txt", 100), kPeer,
                                                          "Peer"));
        std::vector<std::string> expected{"send file notes.txt"};
        if (c.notice) expected.emplace_back(c.notice);
        // The whole log is compared, so a second notice for the same failure would be found as
        // well.
        EXPECT_EQ(*m_log, expected);
        // The flag must be cleared after a failure too, otherwise the screen would go on showing a
        // send in progress.
        EXPECT_FALSE(controller().isSending());
    }

    // Above the device limit nothing is read and nothing sent.
    m_log->clear();
    // One byte above kLargestAttachment, the smallest size that must be refused.
    const auto huge = std::make_shared<ControllerSource>("huge.bin", 2'000'000'001);
    test::runTask(controller().sendPortableAttachment(huge, kPeer, "Peer"));
    EXPECT_EQ(huge->reads, 0);
    // The single entry is the notice, so the message service was not asked to send the file.
    ASSERT_EQ(m_log->size(), 1u);
    // Searching backwards from position 0 matches at the start of the text alone, so this checks
    // the beginning of the notice and leaves the limit written after it open.
    EXPECT_EQ(m_log->front().rfind("Error: The file size limit on this device is ", 0), 0u) << m_log->front();
}

TEST_F(MessagesControllerTest, PickedFilesAreSentUnderTheirPickedName) {
    const auto path = (m_folder.path() / "cache-4711.tmp").string();
    // The temporary stream is closed at the end of this statement, so the contents are on disk
    // before the file is sent.
    std::ofstream(path) << "contents";

    // Nothing has been picked yet. The call must end quietly, and the log below, with just two
    // entries, shows that it sent nothing.
    test::runTask(controller().pickAndSendFile(kPeer, "Peer"));
    m_pickers->files = {{path, "report.pdf"}};
    test::runTask(controller().pickAndSendFile(kPeer, "Peer"));
    // An image keeps the name of its path.
    test::runTask(controller().pickAndSendImage(ConversationImageSource::gallery, kPeer, "Peer"));
    EXPECT_EQ(*m_log, (std::vector<std::string>{"send file report.pdf", "send file cache-4711.tmp"}));

    m_pickers->files.push_back({path, "second.pdf"});
    // Several files are an error, not a reason to send the first. The unchanged log confirms that
    // none of them went out.
    test::expectTaskError<StateError>(controller().pickAndSendFile(kPeer, "Peer"), "One file expected");
    EXPECT_EQ(m_log->size(), 2u);
}

// Marking read takes both a visible conversation and a resumed application. The test withholds the
// second first, then restores it and expects the messages that piled up to be marked without
// opening the conversation again.
TEST_F(MessagesControllerTest, NothingIsMarkedReadInTheBackgroundAndTheOpenConversationOnResume) {
    storeConversation(2);
    AppLifecycleBinding::instance().setState(AppLifecycleState::paused);
    arrive("unread", 100);
    // Drops the notification of the first arrival, which came before the conversation was opened
    // and is not what is checked here.
    m_log->clear();
    controller().setChatVisible(true);
    test::runTask(controller().openChatWith(kPeer));
    arrive("also unread", 110);
    settle();
    EXPECT_FALSE(storedRead("unread"));
    EXPECT_FALSE(storedRead("also unread"));
    // The message raises a notification although its conversation is open, because the user cannot
    // see it in the background. No ack stands beside it.
    EXPECT_EQ(*m_log, (std::vector<std::string>{"notify Peer: text of also unread"}));

    m_log->clear();
    AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
    settle();
    EXPECT_TRUE(storedRead("unread"));
    EXPECT_TRUE(storedRead("also unread"));
    // The listed row has to follow the stored one, not just the database.
    EXPECT_TRUE(controller().messages().at(0).isRead);
    // Acks go out newest first. The two messages of storeConversation were read from the start and
    // get none.
    EXPECT_EQ(*m_log, (std::vector<std::string>{"ack also unread", "ack unread"}));
}

TEST_F(MessagesControllerTest, AFileArrivingWhileWatchedIsMarkedReadOnceItsFileIsThere) {
    controller().setChatVisible(true);
    test::runTask(controller().openChatWith(kPeer));
    test::HistoryRow row;
    // Stored without a file path, as a file message whose contents have not arrived yet.
    row.uniqueId = "file";
    row.fromDeviceId = kPeer;
    row.toDeviceId = kMe;
    row.sent = false;
    row.messageType = "file";
    row.second = 10;
    test::storeHistoryRow(db(), row);
    auto stored = *test::runTask(m_repository->getMessageByUniqueId("file"));
    m_messages->incoming.publish(stored);
    settle();
    // The conversation is visible and the application resumed, so the missing file is the one
    // thing that holds the mark back.
    EXPECT_FALSE(storedRead("file"));

    test::runTask(m_repository->updateMessageWithFile("file", "/attachments/file"));
    // The stored message is read again so that the update carries the new path; publishing it is
    // what makes the controller try once more to mark it.
    m_messages->updated.publish(*test::runTask(m_repository->getMessageByUniqueId("file")));
    settle();
    EXPECT_TRUE(storedRead("file"));
}

TEST_F(MessagesControllerTest, ExportsUpTo32MiBFromMemoryAndLargerOnesStreamed) {
    const std::filesystem::path attachments = m_folder.path() / "attachments";
    const std::filesystem::path exports = m_folder.path() / "exports";
    std::filesystem::create_directories(attachments);
    std::filesystem::create_directories(exports);
    const struct {
        std::int64_t size;
        const char* read;
    } cases[] = {{33'554'432, "read whole"}, {33'554'433, "read streamed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        m_log->clear();
        // Set to the same value as the fileSize of the message below, so that the store and the
        // message agree.
        m_files->size = c.size;
        Message message;
        message.uniqueId = "file";
        message.messageType = MessageType::file;
        message.fileName = "big.bin";
        message.fileSize = c.size;
        // No file is created at this path, as the bytes come from the store double. The target in
        // the other directory is really written.
        message.filePath = (attachments / "big.bin").string();
        const auto target = exports / ("export-" + std::to_string(c.size));
        test::runTask(controller().saveFileToPublicDirectory(
            message, std::make_shared<ControllerDialog>(target.string()), [] { return true; }));
        EXPECT_EQ(*m_log, (std::vector<std::string>{c.read, "Success: File saved"}));
        // For the larger file, this proves that the streamed pieces add up to the full length,
        // including the last single byte beyond 32 MiB.
        EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(target)), c.size);
    }
}

TEST_F(MessagesControllerTest, NothingHappensAfterClose) {
    storeConversation(25);
    controller().setChatVisible(true);
    test::runTask(controller().openChatWith(kPeer));
    // Taken as a copy, because closing empties the list and the messages are needed afterwards.
    auto rows = controller().messages().rows();
    // A page still on its way when the controller closes.
    auto late = SharedResult<void>::fromTask(controller().loadMoreMessages());
    // Closes the controller through the registry. The object itself lives on in m_controller, so
    // its model can still be watched.
    test::runTask(test::awaitResult(m_services.reset()));
    // Attached after the close, so that the clearing of the list is not mixed up with changes that
    // come too late.
    QSignalSpy inserts(&controller().messages(), &QAbstractItemModel::rowsInserted);
    QSignalSpy changes(&controller().messages(), &QAbstractItemModel::dataChanged);
    m_log->clear();

    // Built from a real row, then given a new id and the direction of a received message, so that
    // an open controller would list it.
    Message incoming = rows.front();
    incoming.uniqueId = "after close";
    incoming.fromDeviceId = kPeer;
    incoming.toDeviceId = kMe;
    m_messages->incoming.publish(incoming);
    m_messages->updated.publish(controllerWithStatus(rows.front(), MessageStatus::read));
    // The page asked for before the close must still come to an end, without an error and without
    // adding its five rows.
    test::runTask(test::awaitResult(late));
    EXPECT_EQ(inserts.count(), 0);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(controller().messages().size(), 0u);
    EXPECT_TRUE(m_log->empty()) << m_log->front();
    // A call made after the close is answered with false instead of starting a recording.
    EXPECT_FALSE(test::runTask(controller().startVoiceMessageRecording()));
}

}  // namespace
}  // namespace ulvox

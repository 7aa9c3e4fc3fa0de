// The message repository over an encrypted history: the order in which the
// history guards and the feature holds wrap each erasure (with each optional
// service present or absent), what each storage failure reports and whether
// it passes on, a conversation's files all deleted whatever its length,
// failed file deletions that never stop an erasure, when erasing everything
// counts as incomplete, retention under the history guards, and the
// filtering, admission and announcement rules around the writes.
#include <gtest/gtest.h>

#include <QObject>
#include <QProperty>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/history_rows_test_support.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/transport_service/ports/private_message_stream.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/transport_service/ports/transport_core_ports.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/ports/history_erasure_ports.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kOther;
using test::kPeer;

using RepositoryLog = std::vector<std::string>;

// A missing value is logged as "-", so an argument left out and one passed by mistake give
// different entries: "sos contact=- message=m1".
std::string repositoryOptional(const std::optional<std::string>& value) { return value.value_or("-"); }

// Makes kMe the local device. The repository needs this to tell which of a conversation's two
// devices is the contact.
class RepositoryProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

// Replaces only the digest, with a readable text that shows which input was hashed. No key pair is
// set up, since nothing here encrypts.
class RepositoryDigest final : public WebCryptoEncryptionService {
public:
    std::string generateMessageHash(const std::string& text) const override { return "digest of " + text; }
};

// Attachments as a set of paths; the paths in `failing` refuse deletion.
class RepositoryFiles final : public test::UnusedAttachmentStore {
public:
    std::set<std::string> files;
    std::set<std::string> failing;

    QCoro::Task<void> remove(std::string path) override {
        // Thrown before the path is taken out, so a refused file is still in the set when the test
        // looks. Removing a path that is not there is no error.
        if (failing.count(path) != 0) throw FileSystemError("Cannot delete", path, 5);
        files.erase(path);
        co_return;
    }
};

// The holds write what they were asked for on entry and "leave" on exit.
QCoro::Task<void> repositoryHold(std::shared_ptr<RepositoryLog> log, std::string entry,
                                 std::function<QCoro::Task<void>()> body) {
    // The entry is written before the body starts and the "leave" line after it has ended, so
    // nested holds appear in the log like brackets. The leave line keeps the first word only:
    // "arrival message=m1 peer=-" becomes "leave arrival". "files" has no blank, so the search
    // finds nothing and the whole word is kept. A body that throws leaves no such line.
    log->push_back(entry);
    // The body is a parameter held by value in this coroutine, so the callable and what it
    // captured live until the awaited task is done.
    auto running = body();
    co_await running;
    log->push_back("leave " + entry.substr(0, entry.find(' ')));
}

// Stamps are returned as asked for and publishing is always allowed; only the hold around an
// erasure leaves a trace in the log.
class RepositoryNotifications final : public NotificationActionService {
public:
    NotificationStamp capture(NotificationScope scope, const std::string& target,
                              const std::string& reference) override {
        return {scope, target, reference};
    }
    bool mayPublish(const NotificationStamp&) const override { return true; }
    explicit RepositoryNotifications(std::shared_ptr<RepositoryLog> log) : m_log(std::move(log)) {}
    QCoro::Task<void> duringHistoryErasure(ErasureBody operation, std::optional<std::string> reference,
                                           std::optional<NotificationScope> scope,
                                           std::optional<std::string> target) override {
        // Three outcomes: no scope, the contact scope, or "other". The last appears in no expected
        // log, so an erasure under a wrong scope shows up as a difference.
        const std::string scopeText = !scope ? "-" : scope == NotificationScope::contact ? "contact" : "other";
        return repositoryHold(m_log,
                              "notifications reference=" + repositoryOptional(reference) + " scope=" + scopeText +
                                  " target=" + repositoryOptional(target),
                              std::move(operation));
    }

private:
    std::shared_ptr<RepositoryLog> m_log;
};

// Logs contact and message separately. An erasure of one message fills in the second, one of a
// conversation the first, and one of everything neither.
class RepositorySos final : public SosSenderService {
public:
    explicit RepositorySos(std::shared_ptr<RepositoryLog> log) : m_log(std::move(log)) {}
    QCoro::Task<void> duringHistoryErasure(ErasureBody body, std::optional<std::string> contactId,
                                           std::optional<std::string> messageId) override {
        return repositoryHold(
            m_log, "sos contact=" + repositoryOptional(contactId) + " message=" + repositoryOptional(messageId),
            std::move(body));
    }

private:
    std::shared_ptr<RepositoryLog> m_log;
};

// The arrival side of one erasure, as the arrival runtime hands it over:
// the deletion tells it once its transaction committed.
class RepositoryArrivalErasure final : public HistoryErasureParticipant {
public:
    explicit RepositoryArrivalErasure(std::shared_ptr<RepositoryLog> log) : m_log(std::move(log)) {}
    // Adds nothing to the transaction of the deletion; this fake is only interested in whether the
    // commit is announced.
    void apply(SqlTransaction&) const override {}
    // Counts the first call alone, so "committed" is logged at most once for an erasure however
    // often it is told.
    void didCommit() override {
        if (m_committed) return;
        m_committed = true;
        m_log->push_back("committed");
    }
    // Turns a deletion that returned normally without announcing its commit into an error.
    void requireCommitted() const {
        if (!m_committed) throw StateError("History erasure did not commit");
    }

private:
    std::shared_ptr<RepositoryLog> m_log;
    bool m_committed = false;
};

// Hands the deletion an arrival erasure and requires that it committed, as
// the arrival runtime does.
class RepositoryArrivals final : public ArrivalRuntime {
public:
    explicit RepositoryArrivals(std::shared_ptr<RepositoryLog> log) : m_log(std::move(log)) {}
    QCoro::Task<void> eraseHistory(ErasureBody body, std::optional<std::string> messageId,
                                   std::optional<std::string> peerId) override {
        // One participant for each erasure, shared between the body, which receives it in its
        // context, and the check at the end. A participant kept across erasures would still be
        // marked as committed from the last one.
        auto transaction = std::make_shared<RepositoryArrivalErasure>(m_log);
        // Adapts the body, which expects a context, to the plain callable the hold runs. Body and
        // participant are captured by value, so both outlast this statement.
        auto inner = [body = std::move(body), transaction]() -> QCoro::Task<void> {
            return body(HistoryErasureContext{transaction});
        };
        auto running = repositoryHold(
            m_log, "arrival message=" + repositoryOptional(messageId) + " peer=" + repositoryOptional(peerId), inner);
        co_await running;
        // Checked only after the hold has ended. A missing commit therefore still logs "leave
        // arrival" and then reaches the repository as a StateError.
        transaction->requireCommitted();
    }
    bool hasActiveHistory(const std::optional<std::string>&) const override { return false; }

private:
    std::shared_ptr<RepositoryLog> m_log;
};

// Only the file hold matters here. In the expected logs it appears when everything is erased, not
// for one message or one conversation.
class RepositoryMessages final : public MessageService {
public:
    explicit RepositoryMessages(std::shared_ptr<RepositoryLog> log) : m_log(std::move(log)) {}
    QCoro::Task<void> duringFileHistoryErasure(ErasureBody body) override {
        return repositoryHold(m_log, "files", std::move(body));
    }
    // The repository never sends.
    QCoro::Task<std::optional<Message>> sendMessage(std::string, std::string, std::string, PrivateTextSend) override {
        co_return std::nullopt;
    }
    QCoro::Task<void> sendPortableFile(std::shared_ptr<const AttachmentSource>, std::string, std::string,
                                       PortableFileSend) override {
        co_return;
    }
    // Both streams are the same object, which is enough because nothing in these tests sends
    // through it.
    PrivateMessageStream& incomingMessages() override { return m_stream; }
    PrivateMessageStream& updatedMessages() override { return m_stream; }

private:
    std::shared_ptr<RepositoryLog> m_log;
    PrivateMessageStream m_stream;
};

class RepositorySafetyStatus final : public SafetyStatusService {
public:
    explicit RepositorySafetyStatus(std::shared_ptr<RepositoryLog> log) : m_log(std::move(log)) {}
    // A single step rather than a hold: it has one log line and no "leave".
    QCoro::Task<void> clearPending() override {
        m_log->push_back("safety status cleared");
        co_return;
    }

private:
    std::shared_ptr<RepositoryLog> m_log;
};

class RepositoryTransport final : public TransportService {
public:
    explicit RepositoryTransport(std::shared_ptr<RepositoryLog> log) : m_log(std::move(log)) {}
    // Read when the erasure runs, so a test can change it at any time before. False makes the
    // erasure skip the groups and report itself incomplete.
    bool groupsAvailable = true;

    // The repository never starts or shuts the transport down.
    QCoro::Task<void> start() override { co_return; }
    QCoro::Task<void> shutdown() override { co_return; }
    QCoro::Task<void> shutdownForProfileMigration() override { co_return; }
    QCoro::Task<void> settleIdentityStorage() override { co_return; }
    // The outermost hold: the expected logs enter it before the history guard and leave it last.
    // The area and group clearings below are single steps inside it.
    QCoro::Task<void> duringPrivateRoomHistoryErasure(ErasureBody body) override {
        return repositoryHold(m_log, "private-rooms", std::move(body));
    }
    QCoro::Task<void> clearAreaHistory() override {
        m_log->push_back("area cleared");
        co_return;
    }
    bool groupsReady() const override { return groupsAvailable; }
    QCoro::Task<void> clearGroupHistory() override {
        m_log->push_back("groups cleared");
        co_return;
    }

private:
    std::shared_ptr<RepositoryLog> m_log;
};

// The real policy, never loaded: each test sets its lists itself.
struct RepositoryPolicyPreferences {
    test::MemoryPreferencesStore store;
};

// The preferences are a base class and not a member for the sake of construction order. Bases are
// built in the order they are listed, so the store exists before the policy service receives it; a
// member would be built only after both bases.
class RepositoryPolicy final : private RepositoryPolicyPreferences, public CommunityPolicyService {
public:
    RepositoryPolicy() : CommunityPolicyService(store, nullptr) {}
    // Skips the initialisation of the real service, so nothing replaces the lists a test has set.
    void onInit() override {}
};

// The optional services of an erasure.
enum RepositoryService : unsigned {
    // Each service has a bit of its own, so a case combines them with "|": SOS and arrivals are 2
    // | 4 = 6.
    kNotifications = 1,
    kSos = 2,
    kArrivals = 4,
    kTransport = 8,
    kMessages = 16,
    kSafetyStatus = 32,
    // The sum of all six bits, 1 + 2 + 4 + 8 + 16 + 32. A further service needs the next free bit
    // and a new sum here.
    kEveryService = 63,
};

// The direction follows from the sender: a message from kMe is marked as sent, any other as
// received. The text repeats the id, "text of s1" for "s1", and the time is fixed, so results do
// not depend on the clock.
Message repositoryText(const std::string& uniqueId, const std::string& from, const std::string& to) {
    Message message;
    message.sent = from == kMe;
    message.fromDeviceId = from;
    message.toDeviceId = to;
    message.fromDisplayName = "From";
    message.toDisplayName = "To";
    message.message = "text of " + uniqueId;
    message.uniqueId = uniqueId;
    message.dateTime = MessageTime(std::chrono::microseconds(1'714'566'645'000'000));
    return message;
}

// Drops the result, so that erasing everything has the same task type as the other erasures. An
// exception still passes through the await.
QCoro::Task<void> repositoryDiscard(QCoro::Task<bool> task) { co_await task; }

// One service graph around a repository, over a history file of its own.
struct RepositoryGraph {
    // Sets up what a repository cannot do without; the optional services are left to
    // registerServices. The repository comes last, after the services it may look up. Files, log
    // and transport are ready beforehand through their member initialisers.
    explicit RepositoryGraph(std::shared_ptr<DatabaseService> opened) : database(std::move(opened)) {
        services.registerService<DatabaseService>(database);
        errors = std::make_shared<ErrorHandlerService>(services);
        services.registerService<ErrorHandlerService>(errors);
        services.registerService<LocalProfileSource>(std::make_shared<RepositoryProfile>());
        services.registerService<WebCryptoEncryptionService>(std::make_shared<RepositoryDigest>());
        services.registerService<AttachmentStore>(files);
        repository = std::make_shared<MessageRepository>(services);
        services.registerService<MessageRepository>(repository);
        // The announcement goes into the same log as the holds, which makes its place among them
        // testable. The log is captured as a shared pointer, so a late signal still has somewhere
        // to write.
        QObject::connect(repository.get(), &MessageRepository::changes, [log = log] { log->push_back("changes"); });
    }

    // The services go first, as the repository may still be using the history; only then is the
    // database closed. The graph holds a pointer of its own to it, so it outlives the reset.
    void close() {
        test::runTask(test::awaitResult(services.reset()));
        test::runTask(database->closeAndWait());
    }

    AppServices services;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<ErrorHandlerService> errors;
    std::shared_ptr<RepositoryFiles> files = std::make_shared<RepositoryFiles>();
    std::shared_ptr<RepositoryLog> log = std::make_shared<RepositoryLog>();
    // Declared after the log because its initialiser uses it, and members are built in the order
    // of declaration. It exists in every graph, but the repository sees it only once it is
    // registered.
    std::shared_ptr<RepositoryTransport> transport = std::make_shared<RepositoryTransport>(log);
    std::shared_ptr<MessageRepository> repository;
};

class MessageRepositoryTest : public test::StorageTest {
protected:
    void SetUp() override { freshGraph(); }

    void TearDown() override {
        // The graph closes its history before the base class tears down its part.
        m_graph->close();
        m_graph.reset();
        test::StorageTest::TearDown();
    }

    // A new graph over a new, empty history: one per case of a table.
    void freshGraph() {
        // Closes the previous graph before the next is built, so one history is open at a time.
        // The first call uses the default path and later ones "history-1.db", "history-2.db" and
        // so on. SetUp has already made the first call, so the first case of a table runs on
        // "history-1.db".
        if (m_graph) m_graph->close();
        const std::string path =
            m_historyFiles == 0 ? databasePath()
                                : (m_folder.path() / ("history-" + std::to_string(m_historyFiles) + ".db")).string();
        ++m_historyFiles;
        auto database =
            std::make_shared<DatabaseService>(encryptedHistoryOptions(path, test::historyKey()), m_clock.function());
        test::runTask(database->open());
        m_graph = std::make_unique<RepositoryGraph>(std::move(database));
    }

    MessageRepository& repository() { return *m_graph->repository; }
    RepositoryLog& log() { return *m_graph->log; }
    RepositoryFiles& files() { return *m_graph->files; }
    SqlDatabase& db() { return m_graph->database->database(); }

    // Registers the services whose bits are set, all writing to the one log of the current graph.
    // It can run once for a graph, and has to come after freshGraph, which throws earlier
    // registrations away with the old graph.
    void registerServices(unsigned present) {
        auto& services = m_graph->services;
        const auto& shared = m_graph->log;
        if (present & kNotifications) {
            services.registerService<NotificationActionService>(std::make_shared<RepositoryNotifications>(shared));
        }
        if (present & kSos) services.registerService<SosSenderService>(std::make_shared<RepositorySos>(shared));
        if (present & kArrivals) services.registerService<ArrivalRuntime>(std::make_shared<RepositoryArrivals>(shared));
        if (present & kTransport) services.registerService<TransportService>(m_graph->transport);
        if (present & kMessages) services.registerService<MessageService>(std::make_shared<RepositoryMessages>(shared));
        if (present & kSafetyStatus) {
            services.registerService<SafetyStatusService>(std::make_shared<RepositorySafetyStatus>(shared));
        }
    }

    // Logs the scope of every erasure the history guards run.
    void guardErasures() {
        // Writes only the parts of the scope that are set: "guard all" for everything, "guard
        // device-me/device-peer" for a conversation, and " message=m1" added for one message.
        // Calling next runs the rest of the erasure, so everything the erasure does between the
        // two lines happened under the guard.
        repository().historyGuards().registerGuard(
            [log = m_graph->log](MessageHistoryScope scope, MessageHistoryContinuation next) -> QCoro::Task<void> {
                std::string entry = "guard";
                if (scope.allPrivate) entry += " all";
                if (scope.firstDeviceId) {
                    entry += " " + *scope.firstDeviceId + "/" + repositoryOptional(scope.secondDeviceId);
                }
                if (scope.messageId) entry += " message=" + *scope.messageId;
                log->push_back(entry);
                auto running = next();
                co_await running;
                log->push_back("leave guard");
            });
    }

    // A text row from one device to the other, `second` seconds into 2024.
    std::int64_t store(const std::string& uniqueId, const std::string& from, const std::string& to, std::int64_t second,
                       std::optional<std::string> filePath = std::nullopt) {
        // Writes the row straight into the table, past the repository, so preparing a history runs
        // no guard and logs no "changes". Giving a path also makes the row a file message.
        test::HistoryRow row;
        row.uniqueId = uniqueId;
        row.fromDeviceId = from;
        row.toDeviceId = to;
        row.second = second;
        row.sent = from == kMe;
        if (filePath) row.messageType = "file";
        row.filePath = std::move(filePath);
        return test::storeHistoryRow(db(), row);
    }

    // A file message between the two devices, its file among the attachments.
    void storeFile(const std::string& uniqueId, const std::string& from, const std::string& to, std::int64_t second) {
        // The path follows from the id, "/attachments/a" for "a", which is how the tests name the
        // file they expect to stay or to go.
        const std::string path = "/attachments/" + uniqueId;
        store(uniqueId, from, to, second, path);
        files().files.insert(path);
    }

    // The default condition "1" holds for each row and so counts the whole table. The text becomes
    // part of the statement as it is, so it has to be a complete SQL condition.
    std::int64_t count(const std::string& where = "1") {
        auto statement = db().prepare("SELECT count(*) FROM messages WHERE " + where);
        statement.step();
        return statement.integer(0);
    }

    // The reported errors as "<category>/<severity>: <message> <context>".
    std::vector<std::string> reports() const {
        // An error without context ends after its message, as in "system/low: Failed to delete
        // file: /attachments/a"; otherwise the context follows after a blank. The list covers
        // everything reported since the graph was made, oldest first.
        std::vector<std::string> lines;
        for (const auto& error : m_graph->errors->errors()) {
            lines.push_back(std::string(errorCategoryName(error.category())) + "/" +
                            errorSeverityName(error.severity()) + ": " + error.message() +
                            (error.context() ? std::string(" ").append(contextText(*error.context())) : ""));
        }
        return lines;
    }

    std::unique_ptr<RepositoryGraph> m_graph;
    // How many histories the current test has opened so far; it keeps their file names apart.
    int m_historyFiles = 0;
};

// --- The order of the holds -----------------------------------------------

enum class RepositoryErasure { message, conversationFromLocal, conversationFromPeer, all };

// The expected entries are the complete log of the erasure. A hold that is missing, added or moved
// therefore fails the case.
struct RepositoryHoldOrderCase {
    const char* name;
    RepositoryErasure erasure;
    unsigned present;
    RepositoryLog expected;
};

TEST_F(MessageRepositoryTest, HoldsWrapEachErasureInTheirOrderWhenRegistered) {
    // The holds nest in a fixed order: private rooms, guard, notifications, SOS, arrivals, files.
    // They are left in reverse, and a service that is not registered just drops out. "committed"
    // comes from the arrival side, so cases without arrivals lack it. "changes" follows the commit
    // but precedes every "leave": listeners hear of the deletion while the holds are still in
    // place. The guard names the devices in the order of the call, while the holds name the
    // contact whichever side comes first.
    const std::vector<RepositoryHoldOrderCase> cases = {
        {"one message, every service",
         RepositoryErasure::message,
         kEveryService,
         {"guard device-me/device-peer message=m1", "notifications reference=m1 scope=- target=-",
          "sos contact=- message=m1", "arrival message=m1 peer=-", "committed", "changes", "leave arrival", "leave sos",
          "leave notifications", "leave guard"}},
        {"one message, no service",
         RepositoryErasure::message,
         0,
         {"guard device-me/device-peer message=m1", "changes", "leave guard"}},
        {"one message, only arrivals",
         RepositoryErasure::message,
         kArrivals,
         {"guard device-me/device-peer message=m1", "arrival message=m1 peer=-", "committed", "changes",
          "leave arrival", "leave guard"}},
        {"conversation from the local side",
         RepositoryErasure::conversationFromLocal,
         kEveryService,
         {"guard device-me/device-peer", "notifications reference=- scope=contact target=device-peer",
          "sos contact=device-peer message=-", "arrival message=- peer=device-peer", "committed", "changes",
          "leave arrival", "leave sos", "leave notifications", "leave guard"}},
        {"conversation from the peer's side holds the same contact",
         RepositoryErasure::conversationFromPeer,
         kEveryService,
         {"guard device-peer/device-me", "notifications reference=- scope=contact target=device-peer",
          "sos contact=device-peer message=-", "arrival message=- peer=device-peer", "committed", "changes",
          "leave arrival", "leave sos", "leave notifications", "leave guard"}},
        {"conversation without notifications",
         RepositoryErasure::conversationFromLocal,
         kSos | kArrivals,
         {"guard device-me/device-peer", "sos contact=device-peer message=-", "arrival message=- peer=device-peer",
          "committed", "changes", "leave arrival", "leave sos", "leave guard"}},
        {"all history, every service",
         RepositoryErasure::all,
         kEveryService,
         {"private-rooms", "guard all", "notifications reference=- scope=- target=-", "sos contact=- message=-",
          "arrival message=- peer=-", "files", "safety status cleared", "groups cleared", "area cleared", "committed",
          "changes", "leave files", "leave arrival", "leave sos", "leave notifications", "leave guard",
          "leave private-rooms"}},
        {"all history, no service", RepositoryErasure::all, 0, {"guard all", "changes", "leave guard"}},
        {"all history without transport and SOS",
         RepositoryErasure::all,
         kNotifications | kArrivals | kMessages,
         {"guard all", "notifications reference=- scope=- target=-", "arrival message=- peer=-", "files", "committed",
          "changes", "leave files", "leave arrival", "leave notifications", "leave guard"}},
        {"all history with only transport and safety status",
         RepositoryErasure::all,
         kTransport | kSafetyStatus,
         {"private-rooms", "guard all", "safety status cleared", "groups cleared", "area cleared", "changes",
          "leave guard", "leave private-rooms"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh graph per case: services register once.
        freshGraph();
        registerServices(testCase.present);
        guardErasures();
        // One text row without a file, so the count of 0 below shows that the erasure really
        // deleted something.
        store("m1", kMe, kPeer, 1);
        switch (testCase.erasure) {
            case RepositoryErasure::message: test::runTask(repository().deleteMessage("m1")); break;
            case RepositoryErasure::conversationFromLocal:
                test::runTask(repository().deleteConversation(kMe, kPeer));
                break;
            case RepositoryErasure::conversationFromPeer:
                test::runTask(repository().deleteConversation(kPeer, kMe));
                break;
            // Nothing here can make the erasure incomplete: there are no files, and where the
            // transport is registered its groups are ready.
            case RepositoryErasure::all: EXPECT_TRUE(test::runTask(repository().deleteAllMessages())); break;
        }
        EXPECT_EQ(log(), testCase.expected);
        EXPECT_EQ(count(), 0);
        EXPECT_EQ(reports(), std::vector<std::string>{});
    }
}

TEST_F(MessageRepositoryTest, DeletingAnUnknownMessageStillRunsTheGuardsTheDeleteAndAnnounces) {
    // Arrivals alone are registered, so the log also shows whether the deletion committed.
    registerServices(kArrivals);
    guardErasures();
    store("kept", kMe, kPeer, 1);
    test::runTask(repository().deleteMessage("missing"));
    // No row means no devices to name, so the guard entry holds just the message id. A deletion
    // that matches nothing still commits and announces, and the other row stays.
    EXPECT_EQ(log(), (RepositoryLog{"guard message=missing", "arrival message=missing peer=-", "committed", "changes",
                                    "leave arrival", "leave guard"}));
    EXPECT_EQ(count(), 1);
}

TEST_F(MessageRepositoryTest, TheMessageScopeNamesTheStoredMessagesDevices) {
    // Empty until the guard runs, so an erasure that skipped the guards fails the comparison
    // below.
    std::optional<MessageHistoryScope> seen;
    repository().historyGuards().registerGuard(
        [&seen](MessageHistoryScope scope, MessageHistoryContinuation next) -> QCoro::Task<void> {
            seen = scope;
            auto running = next();
            co_await running;
        });
    // Stored from the peer to this device. The scope has to give them in that same order, sender
    // first, although the call passed nothing but the id.
    store("m1", kPeer, kMe, 1);
    test::runTask(repository().deleteMessage("m1"));
    EXPECT_EQ(seen, MessageHistoryScope::message("m1", kPeer, kMe));
}

// --- Files -----------------------------------------------------------------

TEST_F(MessageRepositoryTest, AConversationOfFifteenHundredFileMessagesLeavesNoFileBehind) {
    // Both directions, the oldest rows first: a read of the newest page only
    // would leave the oldest files. One transaction keeps the set-up quick.
    SqlTransaction transaction(db());
    // Rows with an even index are ours and those with an odd one the peer's, 750 each way. The
    // index is also the second, which makes "file-0" the oldest.
    for (int index = 0; index < 1500; ++index) {
        const bool mine = index % 2 == 0;
        storeFile("file-" + std::to_string(index), mine ? kMe : kPeer, mine ? kPeer : kMe, index);
    }
    // A file of another conversation, newer than all the rest. It has to survive, so the test also
    // fails if the deletion takes too much.
    storeFile("elsewhere", kMe, kOther, 2000);
    // Ends the transaction of the set-up before the erasure starts its own on the same history.
    transaction.commit();
    test::runTask(repository().deleteConversation(kMe, kPeer));
    // Comparing the whole set finds any file left behind, not just the first or the last.
    EXPECT_EQ(files().files, std::set<std::string>{"/attachments/elsewhere"});
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(reports(), std::vector<std::string>{});
}

// A file message saved while an erasure that covers it runs: its row and
// its file go together or stay together, whichever comes first.
TEST_F(MessageRepositoryTest, AFileMessageSavedDuringAnErasureNeverLeavesItsFileBehind) {
    struct Case {
        const char* name;
        bool everything;
    };
    const Case cases[] = {{"the conversation", false}, {"all messages", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshGraph();
        storeFile("early", kMe, kPeer, 1);
        // A file message carries no text, so the text is cleared. Its file is put in place before
        // the save, as it would be for a file that has already arrived.
        Message late = repositoryText("late", kPeer, kMe);
        late.messageType = MessageType::file;
        late.message.reset();
        late.fileName = "late.bin";
        late.filePath = "/attachments/late";
        files().files.insert(*late.filePath);

        // Both start before either waits: the storage worker takes the
        // erasure's first job, then the save.
        auto erasing = SharedResult<void>::fromTask(c.everything ? repositoryDiscard(repository().deleteAllMessages())
                                                                 : repository().deleteConversation(kMe, kPeer));
        auto saving = SharedResult<std::optional<std::int64_t>>::fromTask(repository().saveMessage(late));
        // Both tasks are running already, so the order of these two waits does not decide which
        // one reaches the history first.
        test::runTask(test::awaitResult(erasing));
        test::runTask(test::awaitResult(saving));

        // The early message was there before the erasure began, so its file has to go whichever
        // way the race ends.
        EXPECT_FALSE(files().files.contains("/attachments/early"));
        // Either outcome is accepted as long as the two agree: row and file both there, or both
        // gone. A file without a row would be left for good, and a row without a file would point
        // to nothing.
        EXPECT_EQ(files().files.contains("/attachments/late"), count("uniqueId = 'late'") == 1);
    }
}

// "left" is the full set of files afterwards, including those the erasure does not cover.
// "complete" is looked at only when everything is erased, as the other erasures return nothing.
struct RepositoryFailedFileCase {
    const char* name;
    RepositoryErasure erasure;
    std::set<std::string> failing;
    std::vector<std::string> reported;
    std::set<std::string> left;
    bool complete;
};

TEST_F(MessageRepositoryTest, AFailedFileDeletionIsReportedAndTheErasureGoesOn) {
    // Three files: "a" and "b" belong to the conversation with the peer, "c" to another one. For
    // the conversation "a" refuses, "b" goes and "c" is not touched, so "a" and "c" are left.
    // Erasing everything reports a refusal without naming the path, once for each file, and
    // carries on: with "a" and "c" refusing, "b" is still deleted.
    const std::vector<RepositoryFailedFileCase> cases = {
        {"one message",
         RepositoryErasure::message,
         {"/attachments/a"},
         {"system/low: Failed to delete file: /attachments/a"},
         {"/attachments/a", "/attachments/b", "/attachments/c"},
         true},
        {"a conversation",
         RepositoryErasure::conversationFromLocal,
         {"/attachments/a"},
         {"system/low: Failed to delete file: /attachments/a"},
         {"/attachments/a", "/attachments/c"},
         true},
        {"all history",
         RepositoryErasure::all,
         {"/attachments/a"},
         {"system/low: Failed to delete an owned attachment"},
         {"/attachments/a"},
         false},
        {"all history, two failures",
         RepositoryErasure::all,
         {"/attachments/a", "/attachments/c"},
         {"system/low: Failed to delete an owned attachment", "system/low: Failed to delete an owned attachment"},
         {"/attachments/a", "/attachments/c"},
         false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        freshGraph();
        storeFile("a", kMe, kPeer, 1);
        storeFile("b", kPeer, kMe, 2);
        storeFile("c", kMe, kOther, 3);
        files().failing = testCase.failing;
        switch (testCase.erasure) {
            case RepositoryErasure::message: test::runTask(repository().deleteMessage("a")); break;
            case RepositoryErasure::conversationFromLocal:
            // No case uses this value; it shares the branch so that the switch names every
            // erasure.
            case RepositoryErasure::conversationFromPeer:
                test::runTask(repository().deleteConversation(kMe, kPeer));
                break;
            case RepositoryErasure::all:
                EXPECT_EQ(test::runTask(repository().deleteAllMessages()), testCase.complete);
                break;
        }
        // The severity is low and nothing is thrown: the calls above return normally although a
        // file stayed.
        EXPECT_EQ(reports(), testCase.reported);
        EXPECT_EQ(files().files, testCase.left);
        auto gone = db().prepare("SELECT count(*) FROM messages WHERE uniqueId = 'a'");
        gone.step();
        EXPECT_EQ(gone.integer(0), 0) << "the row goes even when its file stays";
    }
}

struct RepositoryIncompleteCase {
    const char* name;
    bool transport;
    bool groupsAvailable;
    bool failingFile;
    bool complete;
};

TEST_F(MessageRepositoryTest, ErasingEverythingIsIncompleteWithoutGroupsOrWithAFileLeft) {
    // Complete means that no file refused and that the groups were either cleared or have no
    // transport at all. Without a transport the second flag has no effect, as the first row shows:
    // no transport, groups not available, complete. With a transport the same flag makes the
    // erasure incomplete.
    const std::vector<RepositoryIncompleteCase> cases = {
        {"no transport", false, false, false, true},
        {"groups available", true, true, false, true},
        {"groups unavailable", true, false, false, false},
        {"a file left", false, false, true, false},
        {"groups available, a file left", true, true, true, false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        freshGraph();
        // Set on the transport object itself, so it makes no difference that the transport is
        // registered only afterwards, or not at all.
        m_graph->transport->groupsAvailable = testCase.groupsAvailable;
        if (testCase.transport) registerServices(kTransport);
        storeFile("a", kMe, kPeer, 1);
        if (testCase.failingFile) files().failing = {"/attachments/a"};
        EXPECT_EQ(test::runTask(repository().deleteAllMessages()), testCase.complete);
        // An incomplete erasure has still deleted each row; the result speaks of what is left
        // outside the table.
        EXPECT_EQ(count(), 0);
        // Groups that are not ready are not asked to clear, so the missing log line and the
        // incomplete result belong together.
        const bool cleared = std::find(log().begin(), log().end(), "groups cleared") != log().end();
        EXPECT_EQ(cleared, testCase.transport && testCase.groupsAvailable);
    }
}

// --- Retention ---------------------------------------------------------------

TEST_F(MessageRepositoryTest, RetentionTrimsInsideTheGuardsOfItsConversation) {
    // Registered so that a hold taken by mistake would show in the log; retention is expected to
    // use none of them.
    registerServices(kNotifications | kSos | kArrivals);
    // Senders alternate, so the limit has to count both directions as one conversation. The index
    // is the second, which makes "r4" the newest.
    for (int index = 0; index < 5; ++index) {
        store(test::numbered("r", index), index % 2 ? kPeer : kMe, index % 2 ? kMe : kPeer, index);
    }
    store("other", kMe, kOther, 0);
    std::vector<std::int64_t> rowsSeen;
    std::optional<MessageHistoryScope> scopeSeen;
    repository().historyGuards().registerGuard(
        [this, &rowsSeen, &scopeSeen](MessageHistoryScope scope, MessageHistoryContinuation next) -> QCoro::Task<void> {
            scopeSeen = scope;
            // Counted before and after the rest of the work. Six rows come in, five of this
            // conversation and one other; keeping 2 deletes "r0", "r1" and "r2" and leaves 3. That
            // the first count is still 6 shows that the trimming waits for the guard.
            rowsSeen.push_back(count());
            auto running = next();
            co_await running;
            rowsSeen.push_back(count());
        });
    test::runTask(repository().enforceMessageRetentionPolicy(kMe, kPeer, 2));
    EXPECT_EQ(scopeSeen, MessageHistoryScope::privateConversation(kMe, kPeer));
    EXPECT_EQ(rowsSeen, (std::vector<std::int64_t>{6, 3}));
    // Retention holds no feature: only the guards ran, and it announced.
    EXPECT_EQ(log(), RepositoryLog{"changes"});
    // Sorting by id in the inner query fixes the order of the joined text. The row of the other
    // conversation is older than all but "r0" and still stays, because the limit applies to one
    // conversation.
    auto newest = db().prepare("SELECT group_concat(uniqueId) FROM (SELECT uniqueId FROM messages ORDER BY uniqueId)");
    newest.step();
    EXPECT_EQ(newest.text(0), "other,r3,r4");
}

TEST_F(MessageRepositoryTest, RetentionWithNothingToDeleteCallsNoGuard) {
    registerServices(kEveryService);
    guardErasures();
    for (int index = 0; index < 3; ++index) {
        store(test::numbered("r", index), kMe, kPeer, index);
    }
    // Exactly as many rows as allowed, one fewer and far fewer. The first value is the boundary:
    // with 3 rows and a limit of 3 there is nothing to trim, so neither a guard nor an
    // announcement follows.
    for (const std::int64_t keep : {3, 4, 100}) {
        test::runTask(repository().enforceMessageRetentionPolicy(kMe, kPeer, keep));
    }
    EXPECT_EQ(log(), RepositoryLog{});
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(reports(), std::vector<std::string>{});
}

// --- Reported failures -------------------------------------------------------

struct RepositoryReportedFailureCase {
    const char* name;
    std::function<QCoro::Task<void>(MessageRepository&)> call;
    // Whether the failure reaches the caller.
    bool passesOn;
    // More than one line where a call reports a failed step of its own before it fails as a whole.
    std::vector<std::string> reported;
};

TEST_F(MessageRepositoryTest, EveryReportedFailureCarriesItsTextOperationAndContext) {
    const std::string closed = "Database service is closed";
    // Changing a status, attaching a file and the three deletions pass their failure on; saving,
    // reading, retention and the device record report it and return normally. Deleting one message
    // reports twice: looking up the stored message fails and is swallowed, then the deletion
    // itself fails and is thrown. The save names just the type of its cause, "(StateError)", where
    // the others carry its text.
    const std::vector<RepositoryReportedFailureCase> cases = {
        {"save",
         [](MessageRepository& r) -> QCoro::Task<void> {
             // Waiting for the result in a coroutine and dropping it gives the call the same type
             // as those that return nothing.
             auto saving = r.saveMessage(repositoryText("u1", kMe, kPeer));
             co_await saving;
         },
         false,
         {"database/high: Database Error: Failed to save message: DatabaseException: Failed to insert message "
          "(StateError) {operation: insertMessage, messageId: u1}"}},
        {"status",
         [](MessageRepository& r) { return r.updateMessageStatus("u1", MessageStatus::delivered); },
         true,
         {"database/high: Database Error: Failed to update message status: DatabaseException: Failed to update "
          "message by unique ID: " +
          closed +
          " {operation: updateMessageStatus, uniqueId: u1, newStatus: "
          "MessageStatus.delivered}"}},
        {"file",
         [](MessageRepository& r) { return r.updateMessageWithFile("u1", "/attachments/u1"); },
         true,
         {"database/high: Database Error: Failed to update message with file: DatabaseException: Failed to update "
          "message with file: " +
          closed +
          " {operation: updateMessageWithFile, uniqueId: u1, filePath: "
          "/attachments/u1}"}},
        {"by id",
         [](MessageRepository& r) -> QCoro::Task<void> {
             auto reading = r.getMessageByUniqueId("u1");
             co_await reading;
         },
         false,
         {"database/high: Database Error: Failed to get message by unique ID: DatabaseException: Failed to get "
          "message by unique ID: " +
          closed + " {operation: getMessageByUniqueId, uniqueId: u1}"}},
        {"chat",
         [](MessageRepository& r) -> QCoro::Task<void> {
             auto reading = r.getMessagesForChat(kMe, kPeer, 0);
             co_await reading;
         },
         false,
         {"database/high: Database Error: Failed to get messages for chat: " + closed +
          " {operation: getMessagesForChat, deviceId1: device-me, deviceId2: "
          "device-peer}"}},
        {"partners",
         [](MessageRepository& r) -> QCoro::Task<void> {
             auto reading = r.getConversationPartners(kMe);
             co_await reading;
         },
         false,
         {"database/high: Database Error: Failed to get conversation partners: DatabaseException: Failed to get "
          "conversation partners: " +
          closed + " {operation: getConversationPartners, currentUserId: device-me}"}},
        {"history",
         [](MessageRepository& r) -> QCoro::Task<void> {
             auto checking = r.hasConversationHistory(kPeer);
             co_await checking;
         },
         false,
         {"database/high: Database Error: Failed to check conversation history: " + closed +
          " {operation: hasConversationHistory, partnerId: device-peer}"}},
        {"statistics",
         [](MessageRepository& r) -> QCoro::Task<void> {
             auto reading = r.getMessageStatistics(kMe);
             co_await reading;
         },
         false,
         {"database/high: Database Error: Failed to get message statistics: " + closed +
          " {operation: getMessageStatistics}"}},
        {"retention",
         [](MessageRepository& r) { return r.enforceMessageRetentionPolicy(kMe, kPeer, 2); },
         false,
         {"database/high: Database Error: Failed to enforce message retention policy: DatabaseException: Failed to "
          "enforce message retention policy: " +
          closed + " {operation: enforceMessageRetentionPolicy}"}},
        {"device",
         [](MessageRepository& r) {
             Device peer;
             peer.id = kPeer;
             peer.username = "Peer";
             return r.upsertDeviceInfo(peer);
         },
         false,
         {"database/high: Database Error: Failed to upsert device info: DatabaseException: Failed to upsert device "
          "info: " +
          closed + " {operation: upsertDeviceInfo, deviceId: device-peer}"}},
        {"delete message",
         [](MessageRepository& r) { return r.deleteMessage("u1"); },
         true,
         {"database/high: Database Error: Failed to get message by unique ID: DatabaseException: Failed to get "
          "message by unique ID: " +
              closed + " {operation: getMessageByUniqueId, uniqueId: u1}",
          "database/high: Database Error: Failed to delete message: DatabaseException: Failed to delete message: " +
              closed + " {operation: deleteMessage, uniqueId: u1}"}},
        {"delete conversation",
         [](MessageRepository& r) { return r.deleteConversation(kMe, kPeer); },
         true,
         {"database/high: Database Error: Failed to delete conversation: " + closed +
          " {operation: deleteConversation, deviceId1: device-me, deviceId2: device-peer}"}},
        {"delete all",
         [](MessageRepository& r) { return repositoryDiscard(r.deleteAllMessages()); },
         true,
         {"database/high: Database Error: Failed to delete all messages: " + closed +
          " {operation: deleteAllMessages}"}},
    };
    // Closes the database alone and leaves the repository open. The calls therefore get through to
    // the storage and fail there, unlike after onClose, when the repository itself stays quiet.
    m_graph->database->close();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // All cases share this graph and its list of errors, so only the lines added since this
        // point belong to the current case.
        const std::size_t before = m_graph->errors->errors().size();
        bool failed = false;
        try {
            test::runTask(testCase.call(repository()));
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_EQ(failed, testCase.passesOn);
        const auto lines = reports();
        // Stops when nothing new was reported. After that the slice below starts inside the list.
        ASSERT_GT(lines.size(), before);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  testCase.reported);
    }
}

TEST_F(MessageRepositoryTest, APassedOnFailureReachesTheCallerAsItWas) {
    m_graph->database->close();
    // The caller gets the storage exception with its own text. The prefix "Database Error:" and
    // the operation appear only in the report, so code that catches by type keeps working.
    test::expectTaskError<DatabaseException>(repository().deleteMessage("u1"),
                                             "DatabaseException: Failed to delete message: Database service is closed");
}

// --- Saving, admission and announcements -------------------------------------

TEST_F(MessageRepositoryTest, SavingStoresTheDigestOfTheTextAndAnnounces) {
    // The returned number is the id of the new row, which the query below confirms.
    const auto rowId = test::runTask(repository().saveMessage(repositoryText("s1", kMe, kPeer)));
    ASSERT_TRUE(rowId.has_value());
    auto stored = db().prepare("SELECT id, messageHash FROM messages WHERE uniqueId = 's1'");
    ASSERT_TRUE(stored.step());
    EXPECT_EQ(stored.integer(0), *rowId);
    // The text is "text of s1" and the fake digest puts "digest of " in front, so the stored hash
    // is that of the message text and of nothing else.
    EXPECT_EQ(stored.text(1), "digest of text of s1");
    EXPECT_EQ(log(), RepositoryLog{"changes"});
}

TEST_F(MessageRepositoryTest, ADeferredSaveWithoutAnAdmissionCheckIsRefusedUnreported) {
    // Carries work to run with the commit, but is passed with an empty admission check, so nothing
    // could confirm that the message may still be stored. The save throws before it writes, and a
    // cancelled admission counts as an answer and not as a storage error: no row, no report, no
    // announcement.
    DeferredApplicationAdmission deferred{.uniqueId = "s1", .file = false, .commit = [](SqlTransaction&) {}, .afterCommit = {}};
    test::expectTaskError<MessageAdmissionCancelled>(
        repository().saveMessage(repositoryText("s1", kMe, kPeer), AdmissionCheck{}, deferred),
        "MessageAdmissionCancelled");
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{});
    EXPECT_EQ(log(), RepositoryLog{});
}

TEST_F(MessageRepositoryTest, AReactionOfACallerNoLongerCurrentIsWrittenButNotAnnounced) {
    // A reaction is written to an existing row, so the message is saved first and its row id is
    // copied into the object that is passed on.
    const auto rowId = test::runTask(repository().saveMessage(repositoryText("q1", kMe, kPeer)));
    ASSERT_TRUE(rowId.has_value());
    auto message = repositoryText("q1", kMe, kPeer);
    message.id = rowId;
    std::vector<PrivateReactionChange> announced;
    QObject::connect(m_graph->repository.get(), &MessageRepository::reactionChanges,
                     [&announced](const PrivateReactionChange& change) { announced.push_back(change); });
    // The check reads this variable by reference, so changing it here changes the answer for the
    // next write.
    bool current = false;
    test::runTask(repository().writePrivateReaction(
        message, kMe, kPeer, {"q1", 1, PrivateReactionChoice::heart}, [&] { return current; }, false));
    // The check governs the announcement alone. The count below shows that the reaction has
    // reached the row nevertheless.
    EXPECT_TRUE(announced.empty());
    EXPECT_EQ(count("uniqueId = 'q1' AND privateReactions IS NOT NULL"), 1) << "written all the same";
    current = true;
    test::runTask(repository().writePrivateReaction(
        message, kMe, kPeer, {"q1", 2, PrivateReactionChoice::thanks}, [&] { return current; }, false));
    // Only the second write is announced, and it carries the resulting choices and not a history:
    // the peer has one entry, in which thanks has replaced the heart.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].account, kMe);
    EXPECT_EQ(announced[0].peer, kPeer);
    EXPECT_EQ(announced[0].reference, "q1");
    EXPECT_EQ(announced[0].choices, (PrivateReactionChoices{{kPeer, PrivateReactionChoice::thanks}}));
}

TEST_F(MessageRepositoryTest, NothingIsAnnouncedOnceClosed) {
    std::vector<RetainedContactHistory> retained;
    QObject::connect(m_graph->repository.get(), &MessageRepository::retainedContactHistory,
                     [&retained](const RetainedContactHistory& record) { retained.push_back(record); });
    // The check answers true, so the contact is announced as this pair of devices.
    test::runTask(repository().retainUnsentContactHistory(kMe, kPeer, [] { return true; }));
    EXPECT_EQ(retained, (std::vector<RetainedContactHistory>{{kMe, kPeer}}));
    test::runTask(repository().onClose());
    // The same call with the same answer as before, now after onClose. The count stays at 1, and
    // the missing reports show that being closed is not treated as a failure.
    test::runTask(repository().retainUnsentContactHistory(kMe, kPeer, [] { return true; }));
    EXPECT_EQ(retained.size(), 1u);
    EXPECT_EQ(test::runTask(repository().getConversationPartners(kMe)).size(), 0u);
    EXPECT_EQ(reports(), std::vector<std::string>{});
    // Once closed, nothing may be shown, even though no blacklist or policy is registered that
    // could object.
    EXPECT_FALSE(repository().showsPrivateMessage(repositoryText("x", kPeer, kMe), kPeer));
}

// --- What may be shown -------------------------------------------------------

struct RepositoryShownCase {
    // "uniqueId" is what the hidden list of the policy is compared with, and "from" is what the
    // blacklist and the muted authors are compared with.
    const char* name;
    bool blacklist;
    bool policy;
    std::string uniqueId;
    std::string from;
    bool shown;
};

TEST_F(MessageRepositoryTest, ShownMessagesFollowTheBlacklistAndThePolicyWhenRegistered) {
    // Without the services everything is shown, so a missing service never hides anything. The
    // hidden id appears with two senders: from this device the message stays visible, from the
    // peer it does not. The last row has both services present and neither objecting.
    const std::vector<RepositoryShownCase> cases = {
        {"nothing registered", false, false, "hidden", kPeer, true},
        {"blocked sender", true, false, "plain", kOther, false},
        {"hidden, but this device wrote it", false, true, "hidden", kMe, true},
        {"hidden by the policy", false, true, "hidden", kPeer, false},
        {"muted author", false, true, "plain", kOther, false},
        {"allowed by both", true, true, "plain", kPeer, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        freshGraph();
        if (testCase.blacklist) {
            // Its list is set directly, without loading anything. The graph is new for each case,
            // so no block carries over.
            auto blacklist = std::make_shared<BlacklistService>(m_graph->services);
            blacklist->blockedIds = std::vector<std::string>{kOther};
            m_graph->services.registerService<BlacklistService>(blacklist);
        }
        if (testCase.policy) {
            auto policy = std::make_shared<RepositoryPolicy>();
            // Both lists are filled in each policy case, and the sender and id of the case decide
            // which one applies: "hidden" from the peer meets the first, "plain" from the other
            // device the second.
            policy->hiddenContent = std::vector<std::string>{"hidden"};
            policy->mutedAuthors = std::vector<std::string>{kOther};
            m_graph->services.registerService<CommunityPolicyService>(policy);
        }
        EXPECT_EQ(
            repository().showsPrivateMessage(repositoryText(testCase.uniqueId, testCase.from, kMe), testCase.from),
            testCase.shown);
    }
}

TEST_F(MessageRepositoryTest, PartnersLeaveOutWhatThePolicyHides) {
    // One message from each contact, so hiding a single message or author can empty a whole
    // conversation.
    store("from-peer", kPeer, kMe, 1);
    store("from-other", kOther, kMe, 2);
    // Keeps the order in which the repository returns the partners, which the comparisons below
    // include.
    auto partners = [&] {
        std::vector<std::string> ids;
        for (const auto& summary : test::runTask(repository().getConversationPartners(kMe))) {
            ids.push_back(summary.deviceId);
        }
        return ids;
    };
    // The contact with the newest message comes first: second 2 before second 1.
    EXPECT_EQ(partners(), (std::vector<std::string>{kOther, kPeer}));
    auto policy = std::make_shared<RepositoryPolicy>();
    policy->mutedAuthors = std::vector<std::string>{kOther};
    // Registered after the repository has already answered once. The next call follows the policy,
    // so the repository does not hold on to its first finding that there was none.
    m_graph->services.registerService<CommunityPolicyService>(policy);
    EXPECT_EQ(partners(), std::vector<std::string>{kPeer});
    // The list changes on the registered policy and counts from the next call. The peer's only
    // message is now hidden, and a contact without a visible message is no partner, so the list
    // ends up empty.
    policy->hiddenContent = std::vector<std::string>{"from-peer"};
    EXPECT_EQ(partners(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ulvox

// Read marks pressed on desktop notifications: 100 presses waiting with the
// shell, taken, checked and carried out by the action service and its
// executor over an encrypted history, against the bound of the same 100
// messages marked read with one direct history call each. The presses'
// own cost is the shell round trips, the checks and the message read the
// executor does before each mark.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_async/cancellation.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"
#include "ulvoxen_app/safety/notification_actions/notification_action_executor.h"
#include "ulvoxen_app/safety/notification_actions/notification_action_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

// A named namespace: the jobs become members of coroutine frames defined in
// a header, which wants types with linkage.
namespace ulvox::notification_read_presses_bench {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The two token letters in readPress() stay within A to Z only up to 676 presses (26 times 26).
constexpr int kPresses = 100;
constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr const char* kPeer = "9a8b7c6d5e4f30211203f4e5d6c7b8a9";
constexpr const char* kOwner = "owner-public-id";
constexpr const char* kFingerprint = "peer-fingerprint";
// A fixed instant that the whole bench counts from: presses are stamped one second later and the
// clock given to the service stands at five seconds later, so a press is four seconds old however
// long the run takes.
const ProtocolTime kIssued{milliseconds(1'700'000'000'000)};

// The one link between the three sides: the stored rows, the presses and the direct marks must all
// name a message by this id.
std::string uniqueIdOf(int index) { return "received-" + std::to_string(index); }

Message receivedMessage(int index) {
    Message message;
    message.fromDeviceId = kPeer;
    message.toDeviceId = kMe;
    message.fromDisplayName = "Ben";
    message.toDisplayName = "Ana";
    message.uniqueId = uniqueIdOf(index);
    message.dateTime = MessageTime(seconds(1'700'000'000 + index));
    message.message = "Message number " + std::to_string(index) + ": on my way, meet at the north gate.";
    message.status = MessageStatus::delivered;
    message.isDelivered = true;
    return message;
}

// Inserts all messages under one transaction, so the set-up pays for one commit instead of 100.
// The context is copied into the job and shared by each row.
struct InsertJob {
    MessageInsertContext context;
    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int index = 0; index < kPresses; ++index) MessageRows::insertInJob(database, receivedMessage(index), context);
        transaction.commit();
    }
};

// Every run starts from the same unread messages.
struct UnreadJob {
    void operator()(SqlDatabase& database) const {
        // There is no WHERE clause: the table holds only this bench's messages. Read flag, status
        // and read time go back together, so a row never looks half read.
        database.prepare("UPDATE messages SET isRead = 0, status = 'delivered', readAt = NULL").run();
    }
};

// The executor's view of the conversations, over the history alone.
class HistoryConversations final : public notification_actions::ActionConversations {
public:
    explicit HistoryConversations(DatabaseService& database) : m_database(database), m_history(database) {}
    std::string localDeviceId() const override { return kMe; }
    std::string userName() const override { return "Ana"; }
    // Must equal the fingerprint that readPress() puts in its context. With the fixed answers
    // around it, each check is asked and passed, so a press goes on to the read and the mark.
    std::optional<std::string> contactFingerprint(const std::string&) const override { return kFingerprint; }
    bool blacklisted(const std::string&) const override { return false; }
    bool hasConversationConsent(const std::string&) const override { return true; }
    bool showsPrivateMessage(const Message&) const override { return true; }
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override {
        // The temporary MessageRows lives until the awaited read has finished, because the whole
        // co_await is one full expression.
        co_return co_await MessageRows(m_database).readMessageByUniqueId(std::move(uniqueId), true);
    }
    QCoro::Task<void> markRead(std::string uniqueId, AdmissionCheck exposure) override {
        // The same history call as the bound makes, with a list of one id, but here the executor's
        // exposure check goes along with it.
        co_await m_history.markPrivateMessagesRead({std::move(uniqueId)}, std::move(exposure));
    }
    // Acknowledgements and new notifications do nothing here, so their cost stays out of the
    // figure.
    QCoro::Task<void> sendReadAck(Message) override { co_return; }
    QCoro::Task<void> queueNotification(Message, AdmissionCheck, ProtocolTime) override { co_return; }

private:
    DatabaseService& m_database;
    MessageHistory m_history;
};

NotificationCommand readPress(int index) {
    // Owner, peer and fingerprint repeat what the executor's inputs and HistoryConversations
    // report, and the id names a stored message.
    NotificationActionContext context(NotificationScope::contact, kOwner, kPeer, uniqueIdOf(index), kIssued, 0,
                                      std::string(kFingerprint));
    std::string token = "Tok_en-0123456789abcde";
    // Two letters make each token distinct, as base-26 digits: index 99 gives 99 / 26 = 3 and 99 %
    // 26 = 21, so the token ends in DV. Equal tokens would overwrite each other in the shell's
    // map.
    token += static_cast<char>('A' + index / 26);
    token += static_cast<char>('A' + index % 26);
    return NotificationCommand(token, NotificationActionKind::read, "", std::move(context), kIssued + seconds(1));
}

// Members are destroyed in reverse order, so the folder goes last, after the database whose file
// it holds, and the timers outlive the service that points to them. The channel handler captures
// this, so a Bed must stay at one address.
struct Bed {
    bench::TempFolder folder;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<MessageHistory> history;
    PlatformChannels channels;
    std::shared_ptr<PlatformNotificationActionBridge> bridge;
    SystemTimerFactory timers;
    std::shared_ptr<notification_actions::NotificationActionService> service;
    // The shell's journal: token to press, until completed or deferred.
    std::map<std::string, Value> shell;
    // Counts only presses reported as complete. A deferred one leaves the shell too, but not this
    // count, so the final check still notices it.
    int completed = 0;

    Bed() {
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
        bench::runOnLoop(database->open());
        MessageInsertContext context;
        context.createdAt = database->messageCreationTimestamp();
        bench::runOnLoop(database->run(InsertJob{context}));
        history = std::make_unique<MessageHistory>(*database);
        channels.setNativeHandler(kNotificationActionsChannel,
                                  [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                      if (method == "pending") {
                                          // Hands over all waiting presses without removing them;
                                          // they leave the map only when the service reports back
                                          // by token.
                                          ValueList list;
                                          for (const auto& [token, press] : shell) list.push_back(press);
                                          co_return Value(std::move(list));
                                      }
                                      if (method == "complete" || method == "deferred") {
                                          if (method == "complete") ++completed;
                                          // Erasing a token that is no longer there does nothing,
                                          // but the argument must hold text, since it is
                                          // dereferenced unchecked.
                                          shell.erase(*arguments["token"].text());
                                      }
                                      co_return Value();
                                  });
        bridge = std::make_shared<PlatformNotificationActionBridge>(channels);
        const auto now = [] { return kIssued + seconds(5); };
        notification_actions::NotificationActionExecutor::Inputs executorInputs;
        executorInputs.conversations = std::make_shared<HistoryConversations>(*database);
        executorInputs.mayCommunicate = [] { return true; };
        executorInputs.owner = [] { return std::optional<std::string>(kOwner); };
        executorInputs.now = now;
        notification_actions::NotificationActionService::Inputs inputs;
        inputs.mayCommunicate = [] { return true; };
        inputs.bridge = bridge;
        inputs.feedback = [](NotificationActionOutcome) { return std::string("Saved on this device"); };
        inputs.executor = std::make_shared<notification_actions::NotificationActionExecutor>(std::move(executorInputs));
        inputs.now = now;
        // A reported failure ends the process, so a broken run cannot pass as a fast one.
        inputs.failure = [](const std::exception&) { std::abort(); };
        inputs.owner = [] { return std::optional<std::string>(kOwner); };
        inputs.timers = &timers;
        service = std::make_shared<notification_actions::NotificationActionService>(std::move(inputs));
        service->onInit();
        // Drains once while the shell is still empty, so that start-up work is finished before the
        // first measured run.
        bench::runOnLoop(service->drain().wait(CancellationToken()));
    }
    // The service is closed while the bridge, channels and database are all still alive, as
    // members are destroyed only after this body.
    ~Bed() { bench::runOnLoop(service->onClose()); }

    // Both sides start from unread rows, but only the service's side gets presses; before a bound
    // run the shell is left empty. Clearing first drops anything a previous run left behind.
    void reset(bool withPresses) {
        bench::runOnLoop(database->run(UnreadJob{}));
        shell.clear();
        if (withPresses) {
            for (int index = 0; index < kPresses; ++index) {
                const auto press = readPress(index);
                shell[press.token()] = press.toJson();
            }
        }
    }
};

// The slot is a function of its own so that main() can empty it without building a Bed that was
// never needed.
std::unique_ptr<Bed>& bedSlot() {
    static std::unique_ptr<Bed> instance;
    return instance;
}

Bed& bed() {
    auto& slot = bedSlot();
    // The library may call the benchmark function several times while it settles the iteration
    // count; the bed is built once and kept between those calls.
    if (!slot) slot = std::make_unique<Bed>();
    return *slot;
}

void BM_ReadPressesAgainstDirectMarks(benchmark::State& state) {
    auto& b = bed();
    b.completed = 0;
    // Counts the service's runs in this call, to match the completed count zeroed above: 3 runs
    // must have completed 300 presses.
    std::int64_t runs = 0;
    bench::runAgainstBoundWithSetup(
        state, [&](bool isOurs) { b.reset(isOurs); },
        [&] {
            bench::runOnLoop(b.service->drain().wait(CancellationToken()));
            ++runs;
        },
        [&] {
            for (int index = 0; index < kPresses; ++index) {
                // Each mark is awaited before the next starts, so the bound is 100 separate
                // history calls and not one batch.
                bench::runOnLoop(b.history->markPrivateMessagesRead({uniqueIdOf(index)}));
            }
        });
    // Every press was carried out and reported, none left with the shell.
    if (b.completed != runs * kPresses || !b.shell.empty()) state.SkipWithError("presses not all completed");
    state.counters["presses"] = kPresses;
}
BENCHMARK(BM_ReadPressesAgainstDirectMarks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::notification_read_presses_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    // Emptying the slot runs the Bed destructor, which itself drives the event loop to close the
    // service.
    return ulvox::bench::runBenchmarks(argc, argv,
                                       [] { ulvox::notification_read_presses_bench::bedSlot().reset(); });
}

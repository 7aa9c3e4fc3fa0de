// Deferred texts reach the message service with their admission, whose
// commit step records the consumed prekey inside the very transaction that
// stores the message: both land or neither does. A deferred text that came
// before has its admission recorded again and its receipts repeated, and a
// repeated delivery the inbox recognises sends the receipts again.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <atomic>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/service/private_messaging_binding.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kTextPeer;

constexpr const char* kDeferredTestProofs = "deferred_test_proofs";

// The inbox's side as a fake: it opens a "packet" that is the JSON text of
// the application map, and admits it with a proof written by the commit
// step inside the message's transaction (never replacing one) and read back
// by the after-commit step. A packet whose proof exists is a repeat.
class ProofInbox {
public:
    explicit ProofInbox(std::shared_ptr<DatabaseService> database) : m_database(std::move(database)) {}

    // What the commit step does besides writing the proof.
    std::function<void()> duringCommit;
    bool failCommit = false;
    // The unique id the admission names; the text's own when empty.
    std::string admittedId;
    int finished = 0;

    QCoro::Task<void> receiveText(std::string packet, transport::DeferredPrekeyInbox::TextAcceptor accept,
                                  transport::DeferredPrekeyInbox::Repeater repeat) {
        ValueMap map = parseJson(packet).asMap();
        const std::string uniqueId = map.get("payload").map()->get("uniqueId").asText();
        auto reading = FeatureStore(*m_database).read(kDeferredTestProofs, uniqueId);
        if (co_await std::move(reading)) {
            auto repeating = repeat(uniqueId);
            co_await std::move(repeating);
            co_return;
        }
        const std::string proof = "{\"uid\":\"" + uniqueId + "\"}";
        DeferredApplicationAdmission admission;
        admission.uniqueId = admittedId.empty() ? uniqueId : admittedId;
        admission.commit = [this, uniqueId, proof](SqlTransaction& transaction) {
            if (duringCommit) duringCommit();
            if (failCommit) throw StateError("Proof not written");
            transaction.database()
                .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 0)")
                .bindAll(kDeferredTestProofs, uniqueId, proof)
                .run();
        };
        auto committed = std::make_shared<bool>(false);
        admission.afterCommit = [this, uniqueId, proof, committed]() -> QCoro::Task<void> {
            auto rereading = FeatureStore(*m_database).read(kDeferredTestProofs, uniqueId);
            if (co_await std::move(rereading) != proof) throw StateError("Deferred admission was not committed");
            *committed = true;
            ++finished;
        };
        auto accepting = accept(std::move(map), std::move(admission));
        co_await std::move(accepting);
        if (!*committed) throw StateError("Deferred admission was not committed");
    }

private:
    std::shared_ptr<DatabaseService> m_database;
};

class DeferredTextAdmissionTest : public test::PrivateTextTest {
protected:
    void SetUp() override {
        test::PrivateTextTest::SetUp();
        start();
        inbox = std::make_unique<ProofInbox>(database);
    }

    std::string packet(const std::string& uniqueId, const std::string& from = kTextPeer) {
        Message message;
        message.uniqueId = uniqueId;
        message.sent = true;
        message.fromDeviceId = from;
        message.toDeviceId = kMe;
        message.message = "while you were away";
        message.dateTime = wallClock;
        return toJsonText(Value(ValueMap{{Value("type"), Value("chat")}, {Value("payload"), message.toJson()}}));
    }
    // Delivered as the transport hands a deferred packet on: the inbox's
    // acceptor and repeater are the message service's deferred side.
    QCoro::Task<void> deliver(std::string text) {
        const transport::DeferredCheck check = allowed;
        transport::DeferredPrekeyInbox::TextAcceptor accept = [this, check](ValueMap map,
                                                                            DeferredApplicationAdmission admission) {
            return messages.onReceiveApplication(kTextPeer, std::move(map), check, std::move(admission));
        };
        transport::DeferredPrekeyInbox::Repeater repeat = [this, check](std::string uniqueId) {
            return messages.repeatDeferredTextReceipt(kTextPeer, std::move(uniqueId), check);
        };
        return inbox->receiveText(std::move(text), std::move(accept), std::move(repeat));
    }
    bool proofOf(const std::string& uniqueId) {
        return test::runTask(FeatureStore(*database).read(kDeferredTestProofs, uniqueId)).has_value();
    }

public:
    std::unique_ptr<ProofInbox> inbox;
    std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(true);
    transport::DeferredCheck allowed = [current = current] { return current->load(); };
    MessageServiceDeferredMessages messages{[this] { return service; }};
};

TEST_F(DeferredTextAdmissionTest, TheTextAndItsProofLandTogetherOrNotAtAll) {
    test::runTask(deliver(packet("d-ok")));
    EXPECT_TRUE(stored("d-ok").has_value());
    EXPECT_TRUE(proofOf("d-ok"));
    EXPECT_EQ(inbox->finished, 1);
    EXPECT_EQ(receipts, std::vector<std::string>{"delivered d-ok"});
    EXPECT_EQ(incoming, std::vector<std::string>{"d-ok"});

    struct Case {
        std::string name;
        std::function<void(DeferredTextAdmissionTest&)> arrange;
    };
    const std::vector<Case> refused = {
        // Asked again after the commit step, inside the transaction.
        {"the contact is withdrawn while the message is written",
         [](auto& t) { t.inbox->duringCommit = [current = t.current] { *current = false; }; }},
        {"the commit step fails", [](auto& t) { t.inbox->failCommit = true; }},
        {"the admission names another text", [](auto& t) { t.inbox->admittedId = "d-other"; }},
        {"no admission check", [](auto& t) { t.allowed = nullptr; }},
    };
    for (const auto& each : refused) {
        SCOPED_TRACE(each.name);
        inbox = std::make_unique<ProofInbox>(database);
        *current = true;
        allowed = [current = current] { return current->load(); };
        each.arrange(*this);
        const std::string uniqueId = "d-" + std::to_string(&each - refused.data());
        EXPECT_ANY_THROW(test::runTask(deliver(packet(uniqueId))));
        EXPECT_FALSE(stored(uniqueId).has_value());
        EXPECT_FALSE(proofOf(uniqueId));
        EXPECT_EQ(inbox->finished, 0);
    }
    EXPECT_EQ(receipts.size(), 1u);
    EXPECT_EQ(incoming.size(), 1u);
}

TEST_F(DeferredTextAdmissionTest, ATextThatCameBeforeRecordsItsAdmissionAndRepeatsItsReceipts) {
    // First over a session, then the same text deferred.
    const Value map = parseJson(packet("d-twice"));
    test::runTask(service->onReceiveApplication(kTextPeer, map));
    test::runTask(deliver(packet("d-twice")));
    EXPECT_TRUE(proofOf("d-twice"));
    EXPECT_EQ(inbox->finished, 1);
    EXPECT_EQ(receipts, (std::vector<std::string>{"delivered d-twice", "delivered d-twice"}));
    EXPECT_EQ(incoming, std::vector<std::string>{"d-twice"});

    // Seen by the inbox: a repeat, whose receipts go again, the read one
    // too once the text is read.
    test::runTask(repository->markPrivateMessagesRead({"d-twice"}));
    receipts.clear();
    test::runTask(deliver(packet("d-twice")));
    EXPECT_EQ(receipts, (std::vector<std::string>{"delivered d-twice", "read d-twice"}));
    EXPECT_EQ(inbox->finished, 1);
    EXPECT_EQ(incoming.size(), 1u);
}

TEST_F(DeferredTextAdmissionTest, ARepeatedReceiptGoesOnlyForTheSendersStoredTextWhileAllowed) {
    test::runTask(service->onReceiveApplication(kTextPeer, parseJson(packet("r-known"))));
    test::runTask(service->onReceiveApplication("someone-else", parseJson(packet("r-foreign", "someone-else"))));
    receipts.clear();
    const auto repeat = [&](const std::string& uniqueId) {
        test::runTask(messages.repeatDeferredTextReceipt(kTextPeer, uniqueId, allowed));
    };
    repeat("r-known");
    repeat("r-unknown");
    repeat("r-foreign");
    EXPECT_EQ(receipts, std::vector<std::string>{"delivered r-known"});

    *current = false;
    EXPECT_THROW(repeat("r-known"), MessageAdmissionCancelled);
    allowed = nullptr;
    EXPECT_THROW(repeat("r-known"), MessageAdmissionCancelled);
    EXPECT_EQ(receipts.size(), 1u);

    allowed = [] { return true; };
    test::runTask(service->onClose());
    test::expectError<StateError>([&] { repeat("r-known"); }, "Messaging is closed");
}

}  // namespace
}  // namespace ulvox

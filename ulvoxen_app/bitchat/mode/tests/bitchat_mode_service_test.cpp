/*
 * Drives BitchatModeService against an in-memory record store and checks what it reads, saves,
 * refuses and reports. The fixture's plain fields stand in for the owner's state and the screen;
 * the service sees them through lambdas, so a test can change an answer while an operation is
 * suspended. A test typically loads a service, holds a commit or sets a failure switch, starts a
 * save, changes something, releases the hold and then compares the record text. Saves resolve to a
 * bool that tells whether the mode is on afterwards, not whether the save worked; failures arrive
 * as exceptions. A held commit has to be completed before the test ends, because the fixture
 * closes its services on destruction and closing waits for queued saves.
 */
#include "ulvoxen_app/bitchat/mode/bitchat_mode_service.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat {
namespace {

using test::awaitResult;
using test::expectTaskError;
using test::runTask;

// Sixty-four lowercase hex digits, the form the service accepts as an owner. A string of 63
// digits, capitals or a letter such as 'g' is refused by the constructor.
const std::string kOwner(64, 'c');
// The owner is part of the namespace, so a record filed under another owner would not be found
// here.
const std::string kNameSpace = "bitchat_mode_v1:" + kOwner;
constexpr const char* kDiskError = "disk I/O error";

// Builds the exact text the service is expected to write; the tests compare whole strings, so key
// order and the absence of spaces matter. The arguments are pasted in as raw JSON: "false" gives a
// boolean, while a quoted "true" gives a string, which serves as a malformed record. nicknamePart
// has to bring its own leading comma.
std::string recordText(const char* enabled, const char* informationSeen, const std::string& nicknamePart = {}) {
    return R"({"version":1,"owner":")" + kOwner + R"(","enabled":)" + enabled + R"(,"informationSeen":)" +
           informationSeen + nicknamePart + "}";
}

// The feature records in memory, with the commit semantics of the feature
// store (the guard asked before and after the write, the write undone when
// the second answer is false) and switches for the failures of a disk.
class MemoryModeStore {
public:
    // The hooks capture this, so the store has to outlive the services that hold them.
    BitchatModeStore operations() {
        BitchatModeStore hooks;
        hooks.read = [this](std::string nameSpace, std::string id) -> QCoro::Task<std::optional<std::string>> {
            // Counted before the hold and before a failure, so a read that fails still counts as
            // one.
            ++reads;
            if (heldReads) {
                // The local copy shares its state with the test's handle and stays valid when the
                // test resets heldReads while this read is suspended.
                const SharedResult<void> held = *heldReads;
                co_await held;
            }
            // Looked at after the hold, so a test can decide that a read fails once it is already
            // under way.
            if (failReads) throw StateError("Database unavailable");
            const auto found = records.find({nameSpace, id});
            std::optional<std::string> text;
            if (found != records.end()) text = found->second;
            co_return text;
        };
        // The order of the steps sets what each switch can simulate: first question, hold, failure
        // before the write, write, second question, failure after the write. The deletes are
        // ignored.
        hooks.commitGuarded = [this](std::string nameSpace, FeatureUpserts upserts, FeatureDeletes,
                                     AdmissionCheck canCommit) -> QCoro::Task<void> {
            // Counted before the first question, so a refused commit counts too; landed is the
            // list to look at for writes that stayed.
            ++commits;
            if (!admits(canCommit)) throw FeatureAdmissionCancelled();
            // Held inside the transaction, between the two questions.
            if (heldCommits) {
                const SharedResult<void> held = *heldCommits;
                co_await held;
            }
            if (failBeforeWrite) throw StateError(kDiskError);
            // A copy of the whole map is the undo log: putting it back removes new records and
            // restores overwritten ones alike.
            const auto before = records;
            for (const auto& [id, text] : upserts) records[{nameSpace, id}] = text;
            if (!admits(canCommit)) {
                records = before;
                throw FeatureAdmissionCancelled();
            }
            // Reached only when the second answer was true, so a withdrawn write leaves no entry.
            // A write reported as failed by failAfterWrite does leave one.
            for (const auto& upsert : upserts) landed.push_back(upsert.second);
            // The write landed, yet the disk reports a failure.
            if (failAfterWrite) {
                // Switched only now, so that the initial load succeeds and just the read-back
                // after this commit can fail.
                failReads = failReadBack;
                throw StateError(kDiskError);
            }
        };
        return hooks;
    }

    // Looks under kOwner's namespace only; nullopt means no record exists, which differs from a
    // record with default values.
    std::optional<std::string> stored() const {
        const auto found = records.find({kNameSpace, kBitchatModeRecordId});
        if (found == records.end()) return std::nullopt;
        return found->second;
    }

    std::map<std::pair<std::string, std::string>, std::string> records;
    // Record texts in the order they were written and kept, which shows both the sequence of saves
    // and the absence of withdrawn ones.
    std::vector<std::string> landed;
    int reads = 0;
    int commits = 0;
    bool failReads = false;
    bool failBeforeWrite = false;
    bool failAfterWrite = false;
    bool failReadBack = false;
    // While set, an operation waits for this result. Once completed it no longer holds anything
    // up, so a test may leave it in place for later saves.
    std::optional<SharedResult<void>> heldReads;
    std::optional<SharedResult<void>> heldCommits;
};

class BitchatModeServiceTest : public test::AsyncTest {
public:
    // Runs while store and the flags still exist, which the hooks need. Services that a test has
    // already closed or retired are closed here again.
    ~BitchatModeServiceTest() override {
        for (const auto& made : m_made) runTask(made->onClose());
    }

    // Returns the service without waiting for its record, so a test can look at the state before
    // ready(). When the constructor throws, nothing is added to m_made.
    std::shared_ptr<BitchatModeService> make(const std::string& owner = kOwner) {
        BitchatModeOwner hooks;
        // The lambdas read the fixture's fields at the moment they are asked, not when the service
        // is made; tests rely on this to change an answer in the middle of a commit.
        hooks.isCurrent = [this] { return current; };
        hooks.eligible = [this] { return eligible; };
        hooks.policyGeneration = [this] { return policy; };
        auto made = std::make_shared<BitchatModeService>(std::move(hooks), owner, services, store.operations());
        m_made.push_back(made);
        return made;
    }
    std::shared_ptr<BitchatModeService> loaded() {
        auto made = make();
        runTask(awaitResult(made->ready()));
        return made;
    }
    // Makes a new gesture on each call. A gesture can be spent on one save only, so tests that
    // save repeatedly ask for a new one each time. Whether the screen is shown is looked up when
    // the gesture is asked.
    std::shared_ptr<SocialProfileAction> action() {
        return std::make_shared<SocialProfileAction>([this] { return screenShown; });
    }
    // Gives the value of a save that succeeded: true when the mode is on afterwards.
    // EXPECT_FALSE(saved(...)) therefore expects a successful save with the mode off, as after
    // setEnabled(false) or a nickname saved while off; a failed save throws instead.
    bool saved(const SharedResult<bool>& result) { return runTask(awaitResult(result)); }
    template <typename E>
    void expectFailure(const SharedResult<bool>& result, const std::string& message) {
        expectTaskError<E>(awaitResult(result), message);
    }

    AppServices services;
    MemoryModeStore store;
    bool current = true;
    bool eligible = true;
    std::uint64_t policy = 1;
    bool screenShown = true;

private:
    // Holds every service that make() returned, so the destructor can close those whose test has
    // already dropped its own pointer.
    std::vector<std::shared_ptr<BitchatModeService>> m_made;
};

TEST_F(BitchatModeServiceTest, ReadsTheStoredRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        // The expected choice, or the format error of the read.
        bool enabled;
        bool informationPending;
        std::optional<std::string> nickname;
        // A null pointer marks a record that can be read; otherwise this is the exact message
        // expected with FormatError.
        const char* error;
    };
    // A missing record is a valid state that means on with the information pending, whereas an
    // unreadable one reads as off with nothing pending. The last row is 65537 spaces, which is not
    // JSON either; that it reports the size and not the format shows that the length is checked
    // before the text is parsed.
    const Case cases[] = {
        {"nothing stored: on, information pending", std::nullopt, true, true, std::nullopt, nullptr},
        {"stored off", recordText("false", "true"), false, false, std::nullopt, nullptr},
        {"stored on, information seen", recordText("true", "true"), true, false, std::nullopt, nullptr},
        {"a stored nickname", recordText("true", "false", R"(,"nickname":"Mira")"), true, true, "Mira", nullptr},
        {"a null nickname", recordText("true", "false", R"(,"nickname":null)"), true, true, std::nullopt, nullptr},
        {"version 2",
         R"({"version":2,"owner":")" + kOwner + R"(","enabled":true,"informationSeen":false})", false, false,
         std::nullopt, "Unavailable local Bitchat choice"},
        {"another owner",
         R"({"version":1,"owner":")" + std::string(64, 'd') + R"(","enabled":true,"informationSeen":false})", false,
         false, std::nullopt, "Unavailable local Bitchat choice"},
        {"a string enabled", recordText(R"("true")", "false"), false, false, std::nullopt,
         "Unavailable local Bitchat choice"},
        {"a nickname of 26 bytes", recordText("true", "false", R"(,"nickname":")" + std::string(26, 'n') + "\""),
         false, false, std::nullopt, "Unavailable local Bitchat choice"},
        {"not JSON", std::string("{"), false, false, std::nullopt, "Unavailable local Bitchat choice"},
        {"65537 characters", std::string(65537, ' '), false, false, std::nullopt, "Oversized local Bitchat choice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so the record of the previous case has to go; otherwise the
        // "nothing stored" row would depend on its place in the table.
        store.records.clear();
        if (c.stored) store.records[{kNameSpace, kBitchatModeRecordId}] = *c.stored;
        // A new service for each case, since one that has loaded keeps its choice.
        const auto mode = make();
        EXPECT_FALSE(mode->known());
        if (c.error) {
            expectTaskError<FormatError>(awaitResult(mode->ready()), c.error);
            EXPECT_FALSE(mode->known());
            ASSERT_TRUE(mode->lastError());
        } else {
            runTask(awaitResult(mode->ready()));
            EXPECT_TRUE(mode->known());
            EXPECT_FALSE(mode->lastError());
        }
        EXPECT_EQ(mode->enabled(), c.enabled);
        EXPECT_EQ(mode->informationPending(), c.informationPending);
        EXPECT_EQ(mode->nickname(), c.nickname);
    }
}

TEST_F(BitchatModeServiceTest, RefusesAnOwnerThatIsNotAMeshIdentityId) {
    // In turn: empty, one digit short, capitals, and a letter outside the hex digits.
    for (const std::string& owner : {std::string(), std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
        test::expectError<ArgumentError>([&] { make(owner); }, "Invalid Bitchat choice owner");
    }
}

TEST_F(BitchatModeServiceTest, AReadIsSharedAndRetriedOnlyWhenNothingIsOwned) {
    const auto mode = make();
    SharedResult<void> held;
    store.heldReads = held;
    const auto first = mode->ready();
    EXPECT_TRUE(mode->ready().sameAs(first));
    expectTaskError<StateError>(awaitResult(mode->retryRead()), "A Bitchat choice is still owned");
    // Set while the read is suspended; the store looks at the switch only after the hold, so this
    // same read fails.
    store.failReads = true;
    held.complete();
    store.heldReads.reset();
    expectTaskError<StateError>(awaitResult(first), "Database unavailable");
    // Two calls of ready() led to a single read, so the second one joined the first.
    EXPECT_EQ(store.reads, 1);
    EXPECT_FALSE(mode->known());
    // A failed read is not remembered: the retry reads again.
    store.failReads = false;
    runTask(awaitResult(mode->retryRead()));
    EXPECT_EQ(store.reads, 2);
    EXPECT_TRUE(mode->enabled());

    // A pending change owns the choice as well.
    SharedResult<void> commits;
    store.heldCommits = commits;
    const auto saving = mode->setEnabled(false, action());
    // retryRead() is refused here although no read is running: a save in progress is enough, since
    // a reread could otherwise replace the choice under it.
    expectTaskError<StateError>(awaitResult(mode->retryRead()), "A Bitchat choice is still owned");
    commits.complete();
    EXPECT_FALSE(saved(saving));
}

TEST_F(BitchatModeServiceTest, DisablingMarksTheInformationSeenAndEnablingKeepsIt) {
    const auto mode = loaded();
    EXPECT_TRUE(mode->informationPending());
    EXPECT_FALSE(saved(mode->setEnabled(false, action())));
    // Turning the mode off also answers the information card, so informationSeen goes from false
    // to true in the same write.
    EXPECT_EQ(store.stored(), recordText("false", "true"));
    EXPECT_TRUE(saved(mode->setEnabled(true, action())));
    EXPECT_EQ(store.stored(), recordText("true", "true"));
    EXPECT_FALSE(mode->informationPending());

    // Clearing the store does not reach a service that has loaded, so a second one is needed to
    // start from the defaults.
    store.records.clear();
    const auto fresh = loaded();
    EXPECT_TRUE(saved(fresh->setEnabled(true, action())));
    // Enabling leaves informationSeen as it was, here false; only the acknowledgement below turns
    // it to true.
    EXPECT_EQ(store.stored(), recordText("true", "false"));
    EXPECT_TRUE(saved(fresh->acknowledgeInformation(action())));
    EXPECT_EQ(store.stored(), recordText("true", "true"));
    EXPECT_TRUE(saved(fresh->setNickname("Mira", action())));
    // Each save writes the whole record, so the nickname has to arrive together with the flags
    // saved earlier.
    EXPECT_EQ(store.stored(), recordText("true", "true", R"(,"nickname":"Mira")"));
    EXPECT_EQ(fresh->nickname(), "Mira");
}

TEST_F(BitchatModeServiceTest, APendingAccessChangeDisablesAndEndsEveryEarlierCapture) {
    const auto mode = loaded();
    const auto before = mode->captureEnabled();
    ASSERT_TRUE(before());
    SharedResult<void> commits;
    store.heldCommits = commits;
    // The mode is on already and the new value is the same, yet the change still closes access
    // until its commit has ended.
    const auto saving = mode->setEnabled(true, action());
    EXPECT_FALSE(mode->enabled());
    EXPECT_FALSE(before());
    // A capture taken during the change starts out closed.
    EXPECT_FALSE(mode->captureEnabled()());
    // heldCommits stays set, but a completed hold lets the saves further down pass straight
    // through.
    commits.complete();
    EXPECT_TRUE(saved(saving));
    EXPECT_TRUE(mode->enabled());
    // Latched: the earlier capture stays false after the save.
    EXPECT_FALSE(before());
    EXPECT_TRUE(mode->captureEnabled()());

    // The acknowledgement grants nothing and leaves the captures alone.
    const auto kept = mode->captureEnabled();
    EXPECT_TRUE(saved(mode->acknowledgeInformation(action())));
    EXPECT_TRUE(kept());

    // A capture not asked while an access change ran ends all the same.
    EXPECT_TRUE(saved(mode->setNickname("Ada", action())));
    EXPECT_FALSE(kept());
}

TEST_F(BitchatModeServiceTest, CapturesEndWithThePolicyTheAccountOrARead) {
    struct Case {
        const char* name;
        std::function<void(BitchatModeServiceTest&, BitchatModeService&)> change;
    };
    const Case cases[] = {
        {"a policy change", [](BitchatModeServiceTest& t, BitchatModeService&) { ++t.policy; }},
        {"ineligible", [](BitchatModeServiceTest& t, BitchatModeService&) { t.eligible = false; }},
        {"another account", [](BitchatModeServiceTest& t, BitchatModeService&) { t.current = false; }},
        {"a reread",
         [](BitchatModeServiceTest&, BitchatModeService& mode) { runTask(awaitResult(mode.retryRead())); }},
        {"retired", [](BitchatModeServiceTest&, BitchatModeService& mode) { mode.retire(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // current and eligible are put back for each case because the cases switch them off.
        // policy may stay raised, as the next service is made under the new number.
        current = true;
        eligible = true;
        const auto mode = loaded();
        const auto capture = mode->captureEnabled();
        ASSERT_TRUE(capture());
        c.change(*this, *mode);
        EXPECT_FALSE(capture());
        // Whatever was changed back, a capture never opens again.
        eligible = true;
        EXPECT_FALSE(capture());
    }
    // An account that changed retires the service for good.
    current = false;
    const auto gone = make();
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(gone->ready()), "FeatureAdmissionCancelled");
    current = true;
    EXPECT_TRUE(gone->retired());
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(gone->ready()), "FeatureAdmissionCancelled");
}

TEST_F(BitchatModeServiceTest, SavesRunOneAfterAnotherAndTheLatestChoiceWins) {
    const auto mode = loaded();
    SharedResult<void> commits;
    store.heldCommits = commits;
    // The first save stops inside the store between its two questions; the next two are queued
    // behind it, each replacing the choice before it.
    const auto first = mode->setNickname("Ada", action());
    const auto second = mode->setNickname("Bea", action());
    const auto third = mode->setEnabled(false, action());
    // The second commit waits for the first to end.
    EXPECT_EQ(store.commits, 1);
    commits.complete();
    store.heldCommits.reset();
    // Replaced while it committed: the first is withdrawn, and so is the
    // second, replaced before its turn; the third lands.
    expectFailure<FeatureAdmissionCancelled>(first, "FeatureAdmissionCancelled");
    expectFailure<FeatureAdmissionCancelled>(second, "FeatureAdmissionCancelled");
    EXPECT_FALSE(saved(third));
    // One landed text with no nickname: the first write was undone at the second question, the
    // second never landed, and neither name leaked into the third save.
    EXPECT_EQ(store.landed, (std::vector<std::string>{recordText("false", "true")}));

    // A failed save does not hold up the next one.
    store.failBeforeWrite = true;
    // Leaves "Cid" as a failed choice; the save of "Dee" replaces it and does not build on it.
    expectFailure<StateError>(mode->setNickname("Cid", action()), kDiskError);
    store.failBeforeWrite = false;
    EXPECT_FALSE(saved(mode->setNickname("Dee", action())));
    EXPECT_EQ(store.stored(), recordText("false", "true", R"(,"nickname":"Dee")"));
    EXPECT_EQ(mode->nickname(), "Dee");
}

TEST_F(BitchatModeServiceTest, AFailedCommitThatReadsBackTheTextCounts) {
    struct Case {
        const char* name;
        bool before;
        bool readBackFails;
        bool saves;
    };
    // After a failed commit the service reads the record again and goes by what it finds. In the
    // first row the text is there, so the save counts despite the error. In the second the
    // read-back fails, and in the third there is no record; both report the disk error of the
    // commit, not that of the read-back.
    const Case cases[] = {
        {"written, then reported failed", false, false, true},
        {"written, the read-back fails too", false, true, false},
        {"not written", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.records.clear();
        store.failReads = false;
        const auto mode = loaded();
        store.failBeforeWrite = c.before;
        // Exactly one of the two switches is on in each case, so the failure comes either before
        // or after the write.
        store.failAfterWrite = !c.before;
        store.failReadBack = c.readBackFails;
        const auto saving = mode->setEnabled(false, action());
        if (c.saves) {
            EXPECT_FALSE(saved(saving));
            EXPECT_FALSE(mode->pendingChoice());
            EXPECT_FALSE(mode->lastError());
            EXPECT_FALSE(mode->choice().enabled);
        } else {
            expectFailure<StateError>(saving, kDiskError);
            // The failed choice stays pending with its error and reads as
            // disabled until the next save replaces it.
            ASSERT_TRUE(mode->pendingChoice());
            EXPECT_FALSE(mode->pendingChoice()->enabled);
            ASSERT_TRUE(mode->lastError());
            // choice() still gives the last confirmed value, here the default of on, while
            // enabled() also takes the failed pending choice into account and says off.
            EXPECT_TRUE(mode->choice().enabled);
            EXPECT_FALSE(mode->enabled());
        }
        // The switches are cleared so that the load of the next case does not inherit a failure.
        store.failBeforeWrite = false;
        store.failAfterWrite = false;
        store.failReads = false;
    }
}

TEST_F(BitchatModeServiceTest, RefusesSavesItMayNotMake) {
    const auto mode = loaded();
    // One gesture saves once.
    const auto once = action();
    EXPECT_FALSE(saved(mode->setEnabled(false, once)));
    expectFailure<FeatureAdmissionCancelled>(mode->setEnabled(true, once), "FeatureAdmissionCancelled");
    // A screen that went away.
    screenShown = false;
    expectFailure<FeatureAdmissionCancelled>(mode->setEnabled(true, action()), "FeatureAdmissionCancelled");
    screenShown = true;
    expectFailure<FeatureAdmissionCancelled>(mode->setEnabled(true, nullptr), "FeatureAdmissionCancelled");
    // The information card belongs to an enabled mode.
    expectFailure<FeatureAdmissionCancelled>(mode->acknowledgeInformation(action()), "FeatureAdmissionCancelled");
    // The control character makes the name invalid. The escape ends after 07 because 'r' is not a
    // hex digit.
    expectFailure<FormatError>(mode->setNickname("Mi\x07ra", action()), "Invalid Bitchat nickname");
    expectFailure<FormatError>(mode->setNickname(std::string(26, 'n'), action()), "Invalid Bitchat nickname");
    expectFailure<FormatError>(mode->setNickname("", action()), "Invalid Bitchat nickname");
    // Not eligible: no nickname even while the mode is off, no enabling;
    // turning it off stays possible.
    eligible = false;
    expectFailure<FeatureAdmissionCancelled>(mode->setNickname("Mira", action()), "FeatureAdmissionCancelled");
    expectFailure<FeatureAdmissionCancelled>(mode->setEnabled(true, action()), "FeatureAdmissionCancelled");
    EXPECT_FALSE(saved(mode->setEnabled(false, action())));
    // Only the two saves that turned the mode off were written; the refusals in between left no
    // record.
    EXPECT_EQ(store.landed.size(), 2u);

    // Nothing before the record is known.
    eligible = true;
    // ready() is not awaited, so this service does not know its record, and even turning the mode
    // off is refused.
    const auto unknown = make();
    expectFailure<FeatureAdmissionCancelled>(unknown->setEnabled(false, action()), "FeatureAdmissionCancelled");
}

TEST_F(BitchatModeServiceTest, ASaveWhosePolicyChangesDuringTheCommitIsWithdrawn) {
    // One service serves all the cases, so each save also has to replace the failed choice left
    // pending by the one before.
    const auto mode = loaded();
    struct Case {
        const char* name;
        std::function<void(BitchatModeServiceTest&)> change;
    };
    const Case cases[] = {
        {"a policy change", [](BitchatModeServiceTest& t) { ++t.policy; }},
        {"ineligible", [](BitchatModeServiceTest& t) { t.eligible = false; }},
        {"the screen went away", [](BitchatModeServiceTest& t) { t.screenShown = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedResult<void> commits;
        store.heldCommits = commits;
        const auto saving = mode->setNickname("Mira", action());
        // Changed while the commit is held between its two questions: the first was answered with
        // true, the second now gets false, and the store puts the old map back.
        c.change(*this);
        commits.complete();
        expectFailure<FeatureAdmissionCancelled>(saving, "FeatureAdmissionCancelled");
        EXPECT_FALSE(store.stored());
        EXPECT_TRUE(mode->pendingChoice());
        // The policy number is not put back, because the next save starts from the current one;
        // the two flags would make it fail from the outset.
        eligible = true;
        screenShown = true;
    }
    // Turning the mode off needs no eligibility: it lands whatever changed.
    SharedResult<void> commits;
    store.heldCommits = commits;
    const auto disabling = mode->setEnabled(false, action());
    ++policy;
    eligible = false;
    commits.complete();
    EXPECT_FALSE(saved(disabling));
    // None of the withdrawn "Mira" saves shows up in the record that lands.
    EXPECT_EQ(store.stored(), recordText("false", "true"));
}

TEST_F(BitchatModeServiceTest, ClosingWaitsForTheQueuedSaves) {
    const auto mode = loaded();
    SharedResult<void> commits;
    store.heldCommits = commits;
    const auto saving = mode->setEnabled(false, action());
    // Wrapped as a shared result so that the closing starts and can be polled while the save is
    // still held; running it to its end here would wait for a commit that has yet to be released.
    auto closing = SharedResult<void>::fromTask(mode->onClose());
    // Retired before the wait is over, so new work is refused while the queued save may still
    // finish.
    EXPECT_TRUE(mode->retired());
    EXPECT_FALSE(closing.isFinished());
    commits.complete();
    runTask(awaitResult(closing));
    EXPECT_TRUE(mode->isClosed());
    // A disabling save needs no account: it was let through.
    EXPECT_FALSE(saved(saving));
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(mode->ready()), "FeatureAdmissionCancelled");
}

}  // namespace
}  // namespace ulvox::bitchat

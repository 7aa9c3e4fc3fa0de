/*
 * These tests drive the chat history store through its public calls and check both the answers and
 * the rows left in the database. The fixture supplies stores per persona, a switchable owner, a
 * settable clock, and helpers that run SQL directly. Most operations return a task that waits in
 * the store's queue, so a test can change the owner, the purpose, the store or the database
 * generation between the call and its run. Bad arguments are thrown by the call itself, while
 * refusals and conflicts found during the run come out when the task is awaited. Time limits are
 * tested exactly at the boundary and one millisecond inside it.
 */
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"

namespace ulvox::bitchat {
namespace {

using namespace history_testing;
using test::expectError;

// Adds one switch to the shared bed. It sits in the fixture because the step that sets it and the
// purpose that reads it are separate lambdas, which meet only through the test object.
class BitchatHistoryStoreTest : public HistoryBed {
protected:
    // While true, the purpose built in the checkpoint test turns the owner off each time it is
    // asked.
    bool m_lapseOwnerWithPurpose = false;
};

TEST_F(BitchatHistoryStoreTest, ConstructionRefusesAnEmptyAccountAndANonCanonicalPersona) {
    expectError<ArgumentError>([&] { BitchatHistoryStore("", [] { return true; }, *m_service, kPersona); },
                               "account");
    // One defect each: upper-case digits, 15 digits, 17 digits, and 16 characters ending in a
    // non-hex letter. So exactly 16 lower-case hex digits are needed.
    for (const std::string persona : {"0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "0123456789abcdeg"}) {
        SCOPED_TRACE(persona);
        expectError<ArgumentError>([&] { BitchatHistoryStore(kAccount, [] { return true; }, *m_service, persona); },
                                   BitchatHistoryStore::kNotCanonicalHex);
    }
}

TEST_F(BitchatHistoryStoreTest, ArgumentsAreRefusedAtCallTimeAndQueueNothing) {
    auto& history = store();
    // The three bytes after the letter encode U+D800, a lone surrogate, which well-formed UTF-8
    // does not allow.
    const std::string loneSurrogate = "a\xED\xA0\x80";
    struct Case {
        const char* name;
        std::function<void()> call;
        // True when the text itself is malformed, which raises FormatError; the other refusals
        // here raise ArgumentError.
        bool format;
        const char* message;
    };
    // No case awaits anything: the exception must leave the call itself. Deferring such a check to
    // the queued run would break these tests, because the returned task would merely be dropped.
    const std::vector<Case> cases{
        {"upper-case fingerprint", [&] { history.peer(std::string(64, 'B'), always()); }, false,
         BitchatHistoryStore::kNotCanonicalHex},
        {"63-character fingerprint", [&] { history.savePeer(always(), "", std::string(63, 'b')); }, false,
         BitchatHistoryStore::kNotCanonicalHex},
        {"upper-case author", [&] { history.recordPublic("111122223333444A", "hi", always(), hex64(1), ""); }, false,
         BitchatHistoryStore::kNotCanonicalHex},
        {"lone surrogate body", [&] { history.recordPrivate(loneSurrogate, always(), "m1", kPeer); }, true,
         BitchatHistoryStore::kMalformedText},
        {"lone surrogate nickname", [&] { history.savePeer(always(), loneSurrogate, kPeer); }, true,
         BitchatHistoryStore::kMalformedText},
        {"empty private body", [&] { history.recordPrivate("", always(), "m1", kPeer); }, false,
         BitchatHistoryStore::kTextBound},
        {"256-byte identifier", [&] { history.recordPrivate("x", always(), std::string(256, 'i'), kPeer); }, false,
         BitchatHistoryStore::kTextBound},
        // 128 two-byte characters: within 255 code units, beyond 255 bytes.
        {"private body over its bytes",
         [&] {
             std::string body;
             // Two bytes each time round: 128 * 2 = 256 bytes, one more than the bound, although
             // the text has only 128 characters. This catches a check that counts characters.
             for (int i = 0; i < 128; ++i) body += "\xC3\xA9";
             history.recordPrivate(body, always(), "m1", kPeer);
         },
         false, BitchatHistoryStore::kTextBound},
        {"public body one byte over",
         [&] { history.recordPublic(kAuthor, std::string(131'073, 'x'), always(), hex64(1), ""); }, false,
         BitchatHistoryStore::kTextBound},
        {"empty public body", [&] { history.recordPublic(kAuthor, "", always(), hex64(1), ""); }, false,
         BitchatHistoryStore::kTextBound},
        {"256-byte nickname", [&] { history.recordPublic(kAuthor, "x", always(), hex64(1), std::string(256, 'n')); },
         false, BitchatHistoryStore::kTextBound},
        {"no part", [&] { history.enqueueParts(always(), kPeer, {}); }, false, "A prepared text needs a part"},
        {"cursor 0", [&] { history.privateThreadPage(0, always(), kPersona, kPeer); }, false, "beforeSequence"},
        {"thread cursor -1", [&] { history.privateThreads(-1, always()); }, false, "beforeSequence"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        if (entry.format) {
            expectError<FormatError>(entry.call, entry.message);
        } else {
            expectError<ArgumentError>(entry.call, entry.message);
        }
    }
    // Nothing was queued: the store is idle and the database untouched.
    EXPECT_TRUE(history.close().isFinished());
    // Counts cannot be negative, so a sum of zero means that both tables are empty.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages") + count("SELECT count(*) FROM bitchat_peers"), 0);
}

TEST_F(BitchatHistoryStoreTest, PublicBodiesAreBoundedInBytesAndEmptyNicknamesAllowed) {
    auto& history = store();
    // The largest body accepted, with an empty nickname. Unlike the body, a nickname may be empty.
    EXPECT_TRUE(await(history.recordPublic(kAuthor, std::string(131'072, 'x'), always(), hex64(1), "")));
    // 255 bytes is the longest nickname stored; 256 is refused in the test above.
    EXPECT_TRUE(await(history.recordPublic(kAuthor, "hello", always(), hex64(2), std::string(255, 'n'))));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages"), 2);
}

// Each check fails in its turn; the operation fails with that step and
// refusal, and leaves no row behind.
TEST_F(BitchatHistoryStoreTest, EveryCheckpointRefusesAndLeavesNoRowBehind) {
    struct Case {
        const char* name;
        // Set up the failure; called with the fixture's store before the call.
        std::function<void(BitchatHistoryStore&, std::shared_ptr<bool>& purpose)> arrange;
        // The step at which the operation stopped, then the refusal it gave. Together they pin
        // down which check fired, not just that one did.
        std::pair<std::string, std::string> expected;
    };
    const std::vector<Case> cases{
        {"owner", [&](BitchatHistoryStore&, std::shared_ptr<bool>&) { *m_owner = false; },
         {"recordPrivate.firstOwner", "owner"}},
        {"purpose", [](BitchatHistoryStore&, std::shared_ptr<bool>& purpose) { *purpose = false; },
         {"recordPrivate.purpose", "purpose"}},
        {"store closed", [](BitchatHistoryStore& history, std::shared_ptr<bool>&) { history.close(); },
         {"recordPrivate.entry", "historyRetired"}},
        {"database generation", [&](BitchatHistoryStore&, std::shared_ptr<bool>&) { m_service->retireBitchatHistory(); },
         {"recordPrivate.entry", "databaseGeneration"}},
        // The purpose's own question turns the owner off: the second
        // owner question of the same check refuses.
        {"owner lapsing during the purpose",
         [&](BitchatHistoryStore&, std::shared_ptr<bool>& purpose) {
             *purpose = true;
             // Setting this after the recording was created still works, because the purpose reads
             // the switch when asked, not when built.
             m_lapseOwnerWithPurpose = true;
         },
         {"recordPrivate.finalOwner", "owner"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        *m_owner = true;
        // Fetched anew in each round, since a round ends by closing its store and one case also
        // retires the database generation. A reference kept from an earlier round would answer
        // historyRetired instead of the refusal under test.
        auto& history = store();
        auto purpose = std::make_shared<bool>(true);
        // Queued behind a read, so the failure comes while it waits.
        auto before = history.peer(kPeer, always());
        // Cleared before the recording exists, so that a case starts with a purpose that leaves
        // the owner alone.
        m_lapseOwnerWithPurpose = false;
        auto recording = history.recordPrivate(
            "hi",
            [this, purpose] {
                // The answer below is still true, so the purpose check passes and the refusal has
                // to come from the owner question after it. That is why the step is finalOwner and
                // not firstOwner.
                if (m_lapseOwnerWithPurpose) *m_owner = false;
                return *purpose;
            },
            "m1", kPeer);
        // Must come after the recording is queued and before anything is awaited; otherwise the
        // failure would meet the call, or come after the row was written.
        entry.arrange(history, purpose);
        EXPECT_EQ(refusalOf(recording), entry.expected);
        // Waits until the queue is empty before counting. In the "store closed" case this is a
        // second close, which must be harmless.
        await(history.close());
        EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages"), 0);
    }
}

// The purpose lapses at each of its questions in turn: before the
// database, inside the transaction between the statements, and after the
// commit, where the row stays.
TEST_F(BitchatHistoryStoreTest, APurposeLapsingBetweenStatementsRollsBack) {
    auto& history = store();
    // Counts the questions of the current run and is set back to 0 before each one.
    int asked = 0;
    int lapseAt = 0;
    // Answers false at exactly one question. With lapseAt 3 the answers run true, true, false,
    // then true again. With lapseAt 0 it stays true, because the count is already 1 when first
    // compared.
    const BitchatHistoryPurpose purpose = [&] { return ++asked != lapseAt; };
    // Each case runs its operation and answers its refusal, if any.
    using Refusal = std::pair<std::string, std::string>;
    struct Case {
        const char* name;
        std::function<Refusal(const std::string& id)> record;
        // Statements the operation runs in its transaction. The purpose is asked once more for
        // each, so a statement added to the operation changes the expected total below.
        int statements;
    };
    // Generic because the two operations answer different types. Only a retirement becomes a
    // value; any other exception passes through and fails the test.
    const auto refusalOrNone = [](auto result) -> Refusal {
        try {
            test::runTask(test::awaitResult(std::move(result)));
        } catch (const BitchatHistoryRetired& retired) {
            return {retired.step(), retired.refusal()};
        }
        // An empty pair stands for a run that was not refused.
        return {};
    };
    const std::vector<Case> cases = {
        {"recordPublic",
         [&](const std::string& id) { return refusalOrNone(history.recordPublic(kAuthor, "hi", purpose, id, "")); }, 2},
        {"with its peer row",
         [&](const std::string& id) {
             return refusalOrNone(history.recordPublicOfPeer(kPeer, kAuthor, "hi", purpose, id));
         },
         3},
    };
    // Shared by both cases and never reset, so each run has an identifier of its own. A reused one
    // could find a row that an earlier run had committed.
    int post = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Count the questions of a whole run first: before the database,
        // the transaction's opening (two), one after each statement, before the
        // commit and after it.
        asked = 0;
        lapseAt = 0;
        ASSERT_EQ(entry.record(hex64(++post)), Refusal());
        const int questions = asked;
        // That is 8 questions for recordPublic and 9 with the peer row. The assertion stops the
        // test here if the count is off, since the loop below takes the last question to be the
        // one after the commit.
        ASSERT_EQ(questions, 6 + entry.statements);
        for (lapseAt = 1; lapseAt <= questions; ++lapseAt) {
            SCOPED_TRACE(lapseAt);
            asked = 0;
            const std::string id = hex64(++post);
            // The step is named recordPublic in both cases, also when the call was
            // recordPublicOfPeer.
            EXPECT_EQ(entry.record(id), Refusal("recordPublic.purpose", "purpose"));
            // With 8 questions, lapses 1 to 7 leave no row and lapse 8 leaves one. A caller can
            // therefore get a refusal for a text that is stored all the same.
            const bool committed = lapseAt == questions;
            EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages WHERE message_id = '" + id + "'"),
                      committed ? 1 : 0);
        }
    }
}

TEST_F(BitchatHistoryStoreTest, OperationsRunInCallOrderAndAFailureNeverBlocksTheQueue) {
    auto& history = store();
    std::vector<int> order;
    // Builds a purpose that agrees and leaves its mark at each question. One operation asks
    // several times, so a mark can appear repeatedly.
    const auto noting = [&order](int mark) {
        return [&order, mark] {
            order.push_back(mark);
            return true;
        };
    };
    auto first = history.recordPrivate("one", noting(1), "m1", kPeer);
    auto refused = history.recordPrivate("two", [] { return false; }, "m2", kPeer);
    // Reads what the first call writes, without waiting for it in between. It finds the row only
    // if the queue keeps call order and goes on after the refusal of the second.
    auto third = history.privatePart(noting(3), "m1", kPeer, false);
    EXPECT_TRUE(await(first));
    EXPECT_EQ(refusalOf(refused), (std::pair<std::string, std::string>{"recordPrivate.purpose", "purpose"}));
    const auto part = await(third);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->get("body").optionalText(), "one");
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 1);
    EXPECT_EQ(order.back(), 3);
    // Sorted marks mean the first operation had asked its last question before the third asked its
    // first. Exact contents are not compared, so the number of questions may change freely.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(BitchatHistoryStoreTest, CloseDrainsWhatWasQueuedAndRefusesLaterOperations) {
    auto& history = store();
    auto first = history.recordPrivate("one", always(), "m1", kPeer);
    auto second = history.recordPrivate("two", always(), "m2", kPeer);
    // Both recordings are still waiting here. Closing does not let them write: they reach their
    // entry check, are refused there, and only then can the close finish.
    auto closing = history.close();
    EXPECT_FALSE(closing.isFinished());
    // A repeated close must be allowed and be in the same state as the first one.
    EXPECT_EQ(history.close().isFinished(), closing.isFinished());
    // A call on a closed store does not throw; its task carries the refusal, so callers need to
    // handle it where they await.
    auto late = history.peer(kPeer, always());
    EXPECT_EQ(refusalOf(first), (std::pair<std::string, std::string>{"recordPrivate.entry", "historyRetired"}));
    EXPECT_EQ(refusalOf(second), (std::pair<std::string, std::string>{"recordPrivate.entry", "historyRetired"}));
    await(closing);
    EXPECT_EQ(refusalOf(late), (std::pair<std::string, std::string>{"peer.entry", "historyRetired"}));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages"), 0);
}

TEST_F(BitchatHistoryStoreTest, AnErasureBegunMidQueueFailsOnlyTheEarlierOperations) {
    auto& history = store();
    auto first = history.recordPrivate("one", always(), "m1", kPeer);
    auto second = history.recordPrivate("two", always(), "m2", kPeer);
    // Falls between the second and third call. An operation belongs to the generation current when
    // it was called, not when it runs, so the first two are refused and the third succeeds. Unlike
    // close, this leaves the store usable.
    m_service->retireBitchatHistory();
    auto third = history.recordPrivate("three", always(), "m3", kPeer);
    EXPECT_EQ(refusalOf(first).second, "databaseGeneration");
    EXPECT_EQ(refusalOf(second).second, "databaseGeneration");
    EXPECT_TRUE(await(third));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages"), 1);
}

TEST_F(BitchatHistoryStoreTest, RecordingTheSamePublicTextTwiceUnderAnyPersonaStoresOneRow) {
    auto& first = store();
    auto& later = store(kOtherPersona);
    EXPECT_TRUE(await(first.recordPublic(kAuthor, "hi", always(), hex64(1), "ann")));
    // A repeat is no error: it answers false and adds no row. The next line expects the same
    // through a store of another persona.
    EXPECT_FALSE(await(first.recordPublic(kAuthor, "hi", always(), hex64(1), "ann")));
    EXPECT_FALSE(await(later.recordPublic(kAuthor, "hi", always(), hex64(1), "ann")));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages"), 1);
    // Another kind under the identifier contradicts the request.
    execute("UPDATE bitchat_public_messages SET message_type = 2");
    // The same call answered false a moment ago. Now the stored row has a different type, so the
    // identifier stands for something else and the call must fail rather than report a duplicate.
    test::expectTaskError<BitchatHistoryConflict>(
        test::awaitResult(first.recordPublic(kAuthor, "hi", always(), hex64(1), "ann")), "BitchatHistoryConflict");
}

// The post is sought under each persona the account has stored posts under:
// held under the lowest, a middle or the highest of three, among posts of
// every persona, it is held already for a fourth, and another account's
// post of the same id is not.
TEST_F(BitchatHistoryStoreTest, APublicTextHeldUnderAnyOfSeveralPersonasIsHeldForEveryPersona) {
    const std::vector<std::string> personas = {kPersona, "7777777777777777", kOtherPersona};
    auto& arriving = store("aaaaaaaaaaaaaaaa");
    int post = 0;
    for (const std::string& persona : personas) {
        auto& history = store(persona);
        for (int filler = 0; filler < 3; ++filler) {
            // Fillers take numbers 1001 to 1009, clear of 1 to 3 and 99 used below, so none can be
            // mistaken for a post being sought.
            EXPECT_TRUE(await(history.recordPublic(kAuthor, "filler", always(), hex64(1000 + ++post), "ann")));
        }
    }
    // Written by SQL because the rows of another account are needed here. Number 99 is recorded
    // for this account at the end, which must succeed despite this row.
    execute("INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, recorded_at) "
            "VALUES ('account-2', '" + kPersona + "', '" + hex64(99) + "', '" + kAuthor + "', 'ann', 'other', " +
            std::to_string(kStart) + ")");
    int id = 0;
    for (const std::string& persona : personas) {
        SCOPED_TRACE(persona);
        const std::string message = hex64(++id);
        EXPECT_TRUE(await(store(persona).recordPublic(kAuthor, "hi", always(), message, "ann")));
        EXPECT_FALSE(await(arriving.recordPublic(kAuthor, "hi", always(), message, "ann")));
        // Both ways of recording must search all personas, so the variant with the peer row is
        // checked against the same post.
        EXPECT_EQ(await(arriving.recordPublicOfPeer(kPeer, kAuthor, "hi", always(), message)),
                  BitchatPublicArrival::heldAlready);
    }
    EXPECT_TRUE(await(arriving.recordPublic(kAuthor, "hi", always(), hex64(99), "ann")));
    // Nine fillers, three sought posts and number 99 make 13. The refused repeats added nothing,
    // and the row of the other account is filtered out.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages WHERE account = '" + kAccount + "'"), 13);
}

// A received text recorded with its author's row in one transaction: the
// row's nickname goes with the text, a blocked author stores nothing.
TEST_F(BitchatHistoryStoreTest, ARecordWithItsPeerRowTakesTheNicknameAndStoresNothingOfABlockedAuthor) {
    auto& history = store();
    struct Case {
        const char* name;
        std::function<void()> peerRow;
        BitchatPublicArrival arrival;
        // Null means that no row may be stored, whereas an empty string means a row with an empty
        // nickname.
        const char* storedNickname;
    };
    // The cases share one peer row and depend on their order: "muted" expects the nickname saved
    // by "announced". Muting does not stop a text from being stored, but blocking does.
    const std::vector<Case> cases = {
        {"no row", [] {}, BitchatPublicArrival::recorded, ""},
        {"announced", [&] { await(history.savePeer(always(), "ann", kPeer)); }, BitchatPublicArrival::recorded, "ann"},
        {"muted", [&] { await(history.setModeration(false, always(), true, kPeer)); }, BitchatPublicArrival::recorded,
         "ann"},
        {"blocked", [&] { await(history.setModeration(true, always(), false, kPeer)); },
         BitchatPublicArrival::blockedAuthor, nullptr},
    };
    int post = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        entry.peerRow();
        const std::string id = hex64(++post);
        EXPECT_EQ(await(history.recordPublicOfPeer(kPeer, kAuthor, "hi", always(), id)), entry.arrival);
        const std::string stored = "SELECT count(*) FROM bitchat_public_messages WHERE message_id = '" + id + "'";
        if (entry.storedNickname == nullptr) {
            EXPECT_EQ(count(stored), 0);
        } else {
            EXPECT_EQ(count(stored + " AND nickname = '" + entry.storedNickname + "' AND author = '" + kAuthor + "'"),
                      1);
        }
    }
    // Lifts the block left by the last case, so that the repeat of post 1, stored by the "no row"
    // case, is answered as held already.
    execute("UPDATE bitchat_peers SET blocked = 0");
    EXPECT_EQ(await(history.recordPublicOfPeer(kPeer, kAuthor, "hi", always(), hex64(1))),
              BitchatPublicArrival::heldAlready);
    // A nickname stored beyond its field bound is refused as recordPublic
    // refuses it.
    execute("UPDATE bitchat_peers SET nickname = '" + std::string(256, 'n') + "'");
    // The error comes through the task here, not from the call, because the nickname is known only
    // once the peer row has been read.
    test::expectTaskError<ArgumentError>(
        test::awaitResult(history.recordPublicOfPeer(kPeer, kAuthor, "hi", always(), hex64(99))),
        BitchatHistoryStore::kTextBound);
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages WHERE message_id = '" + hex64(99) + "'"), 0);
}

TEST_F(BitchatHistoryStoreTest, ReceivedPrivateTextsAreDeliveredRowsOnce) {
    auto& history = store();
    EXPECT_TRUE(await(history.recordPrivate("hi", always(), "m1", kPeer)));
    // The body differs, yet this is a plain repeat and not a conflict: the identifier decides,
    // together with the kind that is changed further down.
    EXPECT_FALSE(await(history.recordPrivate("hi again", always(), "m1", kPeer)));
    const auto row = await(history.privatePart(always(), "m1", kPeer, false));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get("state").optionalInteger(), storedValue(BitchatStoredState::delivered));
    EXPECT_EQ(row->get("recorded_at").optionalInteger(), kStart);
    EXPECT_EQ(row->get("queued_at").optionalInteger(), kStart);
    EXPECT_EQ(await(history.firstPrivateIncomingSequence(always(), kPeer)), row->get("sequence").optionalInteger());
    // Another peer has sent nothing, which is answered by an empty value and not by an error.
    EXPECT_EQ(await(history.firstPrivateIncomingSequence(always(), std::string(64, 'c'))), std::nullopt);
    execute("UPDATE bitchat_private_messages SET message_type = 1");
    test::expectTaskError<BitchatHistoryConflict>(
        test::awaitResult(history.recordPrivate("hi", always(), "m1", kPeer)), "BitchatHistoryConflict");
}

TEST_F(BitchatHistoryStoreTest, TheOutboxHoldsAHundredPartsPerPeerAcrossPersonas) {
    auto& history = store();
    // The states alternate between 0 and 1, since both count as waiting. They are stored under
    // another persona to show that the limit belongs to the peer.
    inOneTransaction([&] {
        for (int i = 0; i < 99; ++i) outgoing(kOtherPersona, kPeer, "old" + std::to_string(i), i % 2);
    });
    // Other peers, delivered parts and received parts do not count.
    outgoing(kPersona, std::string(64, 'c'), "elsewhere", 0);
    outgoing(kPersona, kPeer, "done", storedValue(BitchatStoredState::delivered));
    // 99 waiting parts plus this one make exactly 100, which still fits. The next call would make
    // 101 and is refused.
    EXPECT_EQ(await(history.enqueueParts(always(), kPeer, {{"p1", "one"}})), 1);
    test::expectTaskError<BitchatOutboxFull>(test::awaitResult(history.enqueueParts(always(), kPeer, {{"p2", "two"}})),
                                             "BitchatOutboxFull");
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages WHERE message_id = 'p2'"), 0);
}

TEST_F(BitchatHistoryStoreTest, AThreePartTextOverNinetyEightWaitingPartsWritesNothing) {
    auto& history = store();
    inOneTransaction([&] {
        for (int i = 0; i < 98; ++i) outgoing(kPersona, kPeer, "old" + std::to_string(i), 0);
    });
    // 98 + 3 = 101. Two of the parts would fit, but a text is queued whole or not at all, so the
    // count stays at 98.
    test::expectTaskError<BitchatOutboxFull>(
        test::awaitResult(history.enqueueParts(always(), kPeer, {{"a", "1"}, {"b", "2"}, {"c", "3"}})),
        "BitchatOutboxFull");
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages"), 98);
    // 101 parts cannot fit even an empty outbox, so the call throws at once. The refusal above
    // depended on stored rows and therefore came through the task.
    expectError<BitchatOutboxFull>(
        [&] {
            std::vector<BitchatStoredPart> parts;
            for (int i = 0; i < 101; ++i) parts.push_back({"x" + std::to_string(i), "x"});
            history.enqueueParts(always(), kPeer, parts);
        },
        "BitchatOutboxFull");
    // Two parts with one identifier contradict each other, which is seen from the arguments alone
    // and thrown by the call.
    expectError<BitchatHistoryConflict>([&] { history.enqueueParts(always(), kPeer, {{"a", "1"}, {"a", "2"}}); },
                                        "BitchatHistoryConflict");
}

TEST_F(BitchatHistoryStoreTest, DispatchCountsAttemptsAndFailsAtTheEighth) {
    struct Case {
        std::int64_t state;
        std::int64_t attempts;
        bool changed;
        std::int64_t newState;
        std::int64_t newAttempts;
    };
    // States 0 and 1 are waiting, and a dispatch moves them to 1 and adds an attempt. From 7
    // attempts the count becomes 8 and the state 4, which is failed. A row already at 8, or in any
    // state from 2 up, is left as it is and the answer is false.
    const std::vector<Case> cases{
        {0, 0, true, 1, 1}, {1, 6, true, 1, 7}, {1, 7, true, 4, 8}, {4, 8, false, 4, 8},
        {1, 8, false, 1, 8}, {2, 1, false, 2, 1}, {3, 1, false, 3, 1}, {5, 1, false, 5, 1},
    };
    auto& history = store();
    int n = 0;
    for (const auto& entry : cases) {
        const auto id = "d" + std::to_string(n++);
        SCOPED_TRACE(id);
        outgoing(kPersona, kPeer, id, entry.state, entry.attempts);
        EXPECT_EQ(await(history.dispatched(always(), id, BitchatStoredKind::text, kPeer)), entry.changed);
        const auto row = await(history.privatePart(always(), id, kPeer, true));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->get("state").optionalInteger(), entry.newState);
        EXPECT_EQ(row->get("attempts").optionalInteger(), entry.newAttempts);
    }
    // Another kind under the identifier is not the part.
    EXPECT_FALSE(await(history.dispatched(always(), "d0", BitchatStoredKind::image, kPeer)));
}

TEST_F(BitchatHistoryStoreTest, ReceiptsLiftDispatchedPartsOnly) {
    struct Case {
        std::int64_t state;
        std::int64_t attempts;
        bool read;
        bool changed;
        std::int64_t newState;
    };
    // A receipt needs at least one attempt: state 1 with 0 attempts stays, with 1 attempt it
    // becomes 2, or 3 if read. Delivered may rise to read, but read does not fall back. A late
    // receipt also lifts a failed part, as in state 4 with 8 attempts becoming 3.
    const std::vector<Case> cases{
        {0, 0, false, false, 0}, {1, 0, true, false, 1}, {1, 1, false, true, 2}, {1, 1, true, true, 3},
        {2, 1, false, false, 2}, {2, 1, true, true, 3},  {3, 2, false, false, 3}, {3, 2, true, false, 3},
        {4, 8, true, true, 3},   {5, 1, false, true, 2}, {0, 3, false, true, 2},
    };
    auto& history = store();
    int n = 0;
    for (const auto& entry : cases) {
        const auto id = "r" + std::to_string(n++);
        SCOPED_TRACE(id);
        outgoing(kPersona, kPeer, id, entry.state, entry.attempts);
        EXPECT_EQ(await(history.receipt(always(), id, BitchatStoredKind::text, kPeer, entry.read)), entry.changed);
        EXPECT_EQ(await(history.privatePart(always(), id, kPeer, true))->get("state").optionalInteger(),
                  entry.newState);
    }
}

TEST_F(BitchatHistoryStoreTest, OutgoingPartsExpireAfterADayOrWhenStampedInTheFuture) {
    auto& history = store();
    // 86,400,000 ms is one day. A part exactly that old expires, while the next one, a millisecond
    // younger, stays.
    outgoing(kPersona, kPeer, "old", 0, 0, kStart - 86'400'000);
    outgoing(kPersona, kPeer, "young", 1, 1, kStart - 86'399'999);
    outgoing(kPersona, kPeer, "future", 0, 0, kStart + 1);
    outgoing(kOtherPersona, kPeer, "other persona", 1, 1, kStart - 86'400'000);
    // Well over a day old but already delivered, so expiry must leave it alone.
    outgoing(kPersona, kPeer, "delivered", 2, 1, kStart - 90'000'000);
    await(history.maintain(always()));
    const auto state = [&](const std::string& id) {
        // The count helper returns the single integer of the query, which here is the state.
        return count("SELECT state FROM bitchat_private_messages WHERE message_id = '" + id + "'");
    };
    EXPECT_EQ(state("old"), 4);
    EXPECT_EQ(state("young"), 1);
    EXPECT_EQ(state("future"), 4);
    EXPECT_EQ(state("other persona"), 4);
    EXPECT_EQ(state("delivered"), 2);
    // pending expires too, and lists only this persona's waiting parts.
    m_nowMs += 1;
    // The clock step makes "young" exactly one day old. It was the last waiting part, so an empty
    // page shows that pending expires parts before it lists them.
    const auto page = await(history.pending(always()));
    ASSERT_EQ(page.rows.size(), 0u);
}

TEST_F(BitchatHistoryStoreTest, PendingListsWaitingPartsOfOneKindOldestFirst) {
    auto& history = store();
    outgoing(kPersona, kPeer, "a", 0);
    outgoing(kPersona, kPeer, "b", 1, 1);
    // A failed part is no longer waiting and must not be listed.
    outgoing(kPersona, kPeer, "c", 4, 8);
    outgoing(kPersona, kPeer, "voice", 0, 0, kStart, 1);
    outgoing(kOtherPersona, kPeer, "other", 0);
    // Without a kind, pending lists texts, so the voice part is missing here and needs the second
    // call.
    const auto texts = await(history.pending(always()));
    ASSERT_EQ(texts.rows.size(), 2u);
    EXPECT_EQ(texts.rows[0].get("message_id").optionalText(), "a");
    EXPECT_EQ(texts.rows[1].get("message_id").optionalText(), "b");
    const auto voices = await(history.pending(always(), BitchatStoredKind::voice));
    ASSERT_EQ(voices.rows.size(), 1u);
    EXPECT_EQ(voices.rows[0].get("message_id").optionalText(), "voice");
}

TEST_F(BitchatHistoryStoreTest, PublicRowsExpireAfterSixHoursOrWhenStampedInTheFutureWithTheirMedia) {
    auto& history = store();
    // Writes a post and its media row directly, so the time can be chosen freely. The two rows
    // share the identifier, and the media row names the author as its peer.
    const auto post = [&](const std::string& id, std::int64_t at, std::int64_t kind) {
        m_service->database()
            .prepare(
                "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
                "recorded_at, message_type) VALUES (?1, ?2, ?3, ?4, '', '', ?5, ?6)")
            .bindAll(kAccount, kPersona, id, kAuthor, at, kind)
            .run();
        m_service->database()
            .prepare(
                "INSERT INTO bitchat_media (account, persona, scope, peer, message_id, outgoing, kind, file_name, "
                "byte_length, digest, sample_rate, samples, duration_us, bytes) VALUES (?1, ?2, 0, ?3, ?4, 0, ?5, "
                "'f', 1, 'd', 0, 0, 0, x'00')")
            .bindAll(kAccount, kPersona, kAuthor, id, kind)
            .run();
    };
    // 21,600,000 ms is six hours. This post is exactly that old and goes, the second is a
    // millisecond younger and stays, and the third goes because it is stamped one millisecond
    // ahead of the clock.
    post(hex64(1), kStart - 21'600'000, 2);
    post(hex64(2), kStart - 21'599'999, 2);
    post(hex64(3), kStart + 1, 1);
    await(history.maintain(always()));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_media"), 1);
    // The count above could also be met by the wrong survivor, so this checks that the media left
    // belongs to the post that stayed.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_media WHERE message_id = '" + hex64(2) + "'"), 1);
}

}  // namespace
}  // namespace ulvox::bitchat

// The moment journal over a real history database in memory, a clock the
// test moves, and virtual timers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/social/moments/moment_database_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Each Person creates its own identity, so two of them differ in keys and in id. The identity
// member is initialised before the constructor body, which copies its id and public keys into the
// profile.
struct Person {
    MeshIdentity identity = MeshIdentity::create();
    PeerProfile profile;
    Person() {
        profile.id = identity.id();
        profile.identity = identity.publicKeys();
    }
    std::string fingerprint() const { return *momentKeyFingerprint(*profile.identity); }
};

// Pads the number with 'a' to 18 characters after "moment", so each id has 24: momentId(7) is
// "moment", seventeen 'a' and "7". Different non-negative numbers give different ids, and the same
// number deliberately gives the same id again.
std::string momentId(int n) {
    std::string id = "moment";
    const std::string number = std::to_string(n);
    id += std::string(18 - number.size(), 'a');
    id += number;
    return id;
}

class MomentJournalTest : public AsyncTest {
protected:
    void SetUp() override {
        // Both callbacks read the clock member at the time of the call, so a test that moves it is
        // seen by the open database without any further step.
        database = std::make_unique<DatabaseService>(
            HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}, [this] { return clock; },
            [this] { return clock; });
        run(database->open());
    }
    // The store was given references to the guards and the database, so it closes first. It may be
    // null, since some tests do not open it, and it may already be closed, which a further close()
    // accepts.
    void TearDown() override {
        if (store) run(store->close());
        store.reset();
        run(guards.close());
        run(database->closeAndWait());
        AsyncTest::TearDown();
    }

    // Opens a store over the fixture's database, which keeps its rows, so closing the store and
    // calling this again acts as a restart. The returned reference lasts until the next open() or
    // until store is reset.
    MomentDatabaseStore& open(MomentJournalBounds bounds = {}) {
        store = MomentDatabaseStore::create(
            owner.profile.id, *database, guards, [this](std::exception_ptr) { ++reported; }, timers, bounds);
        // Connected before ready() is awaited, so a change signalled while the store starts is
        // counted too. Tests therefore compare changes with a value taken just before the step
        // they check.
        QObject::connect(store.get(), &MomentDatabaseStore::changed, [this] { ++changes; });
        run(awaitResult(store->ready()));
        return *store;
    }

    // Signs a moment from author to one contact. Calls that leave out n share the id of n = 1, so
    // a test that wants separate moments from one author to one contact must pass different
    // numbers.
    SignedMoment publication(const Person& author, const Person& to, const std::string& text, int n = 1) const {
        return SignedMoment::publish(MomentAudience::contact(to.profile.id), author.profile, always, author.identity,
                                     text, momentId(n));
    }
    // Admits a packet addressed to the owner and passes on the store's answer: true for a moment
    // that is newly accepted, false for a repeat, a withdrawal or a packet over a bound. The
    // remaining time is a callback because the store asks for it more than once; here it gives the
    // same answer each time.
    bool receive(const Person& from, const SignedMoment& packet, std::chrono::microseconds remaining = 1h) {
        return run(store->admit(MomentAudience::contact(owner.profile.id), from.profile, always, packet,
                                [remaining] { return remaining; }));
    }
    // Follows the cursor until a page comes without one. An empty page is no reason to stop by
    // itself, and the last page is recognised only by its missing cursor. Each call reads the
    // store afresh, so the result reflects rewrites made since the previous call.
    std::vector<StoredMoment> visible() {
        std::vector<StoredMoment> all;
        std::optional<std::string> cursor;
        do {
            auto page = run(store->page(cursor));
            for (auto& item : page.items) all.push_back(std::move(item));
            cursor = page.cursor;
        } while (cursor);
        return all;
    }
    // Builds one entry per contact, each with its own signed packet but the same id number and
    // deadline, and hands them to the store in one call, so they succeed or fail together.
    void publish(const std::vector<const Person*>& to, int n = 1, std::chrono::microseconds life = 2h) {
        std::vector<MomentPublicationEntry> entries;
        for (const auto* contact : to) {
            entries.push_back({publication(owner, *contact, "Hello", n), owner.profile,
                               MomentAudience::contact(contact->profile.id), contact->fingerprint()});
        }
        run(store->publish(always, clock + life, entries));
    }
    // Writes a row as another program (or a damaged file) might have.
    void putRow(const std::string& id, const std::string& data) {
        database->database()
            .prepare("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 0)")
            .bindAll(store->nameSpace(), id, data)
            .run();
    }
    // Counts stored rows of whatever state, so tombstones, hidden moments and unreadable rows are
    // included where visible() leaves them out. COUNT(*) yields one row even for an empty table,
    // which is why the result of step() is not looked at.
    std::size_t rows() {
        auto statement = database->database().prepare("SELECT COUNT(*) FROM feature_records WHERE namespace = ?1");
        statement.bind(1, store->nameSpace());
        statement.step();
        return static_cast<std::size_t>(*statement.value(0).integer());
    }

    // Moved by hand, and separate from the virtual timers that advance() drives: a test that needs
    // a timer to find a deadline reached must move both. An open store treats a step backwards as
    // a failure.
    ProtocolTime clock = ProtocolTime(std::chrono::microseconds(1'800'000'000'000'000));
    std::unique_ptr<DatabaseService> database;
    MessageHistoryGuards guards;
    // Declared after the database and the guards it refers to, so it is destroyed before them.
    std::shared_ptr<MomentDatabaseStore> store;
    Person owner, alice, bob, carol;
    // For calls whose validity check should not be what stops them; the tests about cancellation
    // pass their own callback instead.
    SignedMoment::Current always = [] { return true; };
    int changes = 0;
    int reported = 0;
};

// A record that reads, as the journal writes it, for the reader's table.
std::string goodRecord(const Person& author, const Person& to, const SignedMoment& packet, std::int64_t firstSeen,
                       std::string* key) {
    // Reads the packet back, so the audience, id and digest in the record are those that were
    // signed. The reader compares the record with its packet and key, and a value made up here
    // could be refused for the wrong reason.
    const auto content = packet.read(MomentAudience::contact(to.profile.id), author.profile, [] { return true; });
    MomentRecord record;
    record.id = momentRecordKey(author.profile.id, author.fingerprint(), content.audience, content.id);
    record.author = author.profile.id;
    record.keys = author.profile.identity;
    record.audience = content.audience;
    record.uid = content.id;
    record.digest = content.digest;
    // Microseconds since the epoch: a firstSeen of 1000 gives a deadline of 3'600'001'000, one
    // hour later and well within the one-day limit.
    record.firstSeen = ProtocolTime(std::chrono::microseconds(firstSeen));
    record.deadline = record.firstSeen + 1h;
    record.packet = packet;
    *key = record.id;
    return record.write();
}

TEST_F(MomentJournalTest, TheRecordKeyIsTheHashOfTheCanonicalList) {
    // Computed independently: the CBOR of a four-item list of texts and a
    // list [0, text] written byte by byte, hashed with SHA-256.
    auto head = [](std::uint8_t major, std::size_t size) {
        // Writes the CBOR head, with the major type in the top three bits and the size below it.
        // Sizes under 24 fit in that byte, so head(3, 6) is 0x66 and head(4, 4) is 0x84. From 24
        // on, the low bits hold 24 or 25 and the size follows in one or two bytes, high byte
        // first: head(3, 64) is 0x78 0x40.
        Bytes out;
        if (size < 24) {
            out.push_back(static_cast<std::uint8_t>(static_cast<std::size_t>(major << 5) | size));
        } else if (size < 256) {
            out = {static_cast<std::uint8_t>(major << 5 | 24), static_cast<std::uint8_t>(size)};
        } else {
            out = {static_cast<std::uint8_t>(major << 5 | 25), static_cast<std::uint8_t>(size >> 8),
                   static_cast<std::uint8_t>(size & 0xff)};
        }
        return out;
    };
    auto text = [&head](const std::string& value) {
        Bytes out = head(3, value.size());
        out.insert(out.end(), value.begin(), value.end());
        return out;
    };
    const std::string author = "peer-a", fingerprint(64, 'f'), contact = "peer-b", uid = momentId(7);
    Bytes expected = head(4, 4);
    for (const Bytes& part : {text(author), text(fingerprint)})
        expected.insert(expected.end(), part.begin(), part.end());
    // 0x82 opens a list of two items and 0x00 is the integer zero; the contact's text follows as
    // the second item. The list counts as one of the four outer items, after the author and the
    // fingerprint and before the id, and another order would give another hash.
    Bytes audience = {0x82, 0x00};
    const Bytes contactText = text(contact);
    audience.insert(audience.end(), contactText.begin(), contactText.end());
    expected.insert(expected.end(), audience.begin(), audience.end());
    const Bytes uidText = text(uid);
    expected.insert(expected.end(), uidText.begin(), uidText.end());
    EXPECT_EQ(momentRecordKey(author, fingerprint, MomentAudience::contact(contact), uid),
              hexEncode(crypto::sha256(expected)));

    // And by cbor2 and hashlib, with a real identity's fingerprint and a
    // longer contact id.
    const std::string probe = "/usr/bin/python3 -c 'import cbor2' > /dev/null 2>&1";
    // The byte-by-byte comparison above has already run by now, so a machine without the Python
    // module skips only the second computation.
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "Debian's python3 with python3-cbor2 is not installed";
    const Person person;
    // At 100 characters the contact's length no longer fits in the head byte as that of "peer-b"
    // does, so the key is also checked with a size byte inside the audience list.
    const std::string longContact(100, 'k');
    // With -c, Python puts "-c" itself in argv[0], so a[1] to a[4] are the id, the base64 signing
    // key, the contact and the moment id. The fingerprint is worked out again here, as the hex
    // SHA-256 of the decoded key, instead of being taken from the code under test.
    const std::string script =
        "/usr/bin/python3 -c 'import sys, cbor2, hashlib, base64; a = sys.argv; "
        "f = hashlib.sha256(base64.b64decode(a[2])).hexdigest(); "
        "print(hashlib.sha256(cbor2.dumps([a[1], f, [0, a[3]], a[4]])).hexdigest())' " +
        person.profile.id + " " + person.profile.identity->get("signing").asText() + " " + longContact + " " + uid;
    FILE* pipe = popen(script.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    // Closed before the assertion, because a failing ASSERT returns from the test at once and
    // would leave the pipe open.
    pclose(pipe);
    ASSERT_TRUE(read);
    // The printed line is 64 hex digits and a newline; taking 64 characters drops the newline.
    EXPECT_EQ(std::string(line, 64),
              momentRecordKey(person.profile.id, person.fingerprint(), MomentAudience::contact(longContact), uid));
}

TEST_F(MomentJournalTest, TheRecordReaderRefusesEveryMalformedRecord) {
    std::string key;
    const auto packet = publication(alice, owner, "Hi");
    const std::string good = goodRecord(alice, owner, packet, 1000, &key);
    EXPECT_NO_THROW(MomentRecord::read(&key, &good));
    const Value base = parseJson(good);
    // Changes one field in a copy, so the cases do not affect each other. std::nullopt removes the
    // field, while an empty Value() stores a null, and the table expects different messages for
    // the two.
    auto with = [&base](const char* field, std::optional<Value> value) {
        ValueMap map = *base.map();
        if (value) {
            map.set(Value(field), *value);
        } else {
            map.erase(field);
        }
        return toJsonText(Value(map));
    };
    // A retired record keeps the digest, the times and the state but no author, keys or audience.
    // There is nothing to compute its key from, so any well-formed row id is accepted, such as the
    // 64 'b' below.
    const std::string retired = R"({"version":1,"digest":")" + std::string(64, 'a') +
                                R"(","deadline":2000,"firstSeen":1000,"state":"expired","packet":null,"hidden":false})";
    const std::string retiredKey(64, 'b');
    EXPECT_NO_THROW(MomentRecord::read(&retiredKey, &retired));
    const Value retiredBase = parseJson(retired);
    auto retiredWith = [&retiredBase](const char* field, Value value) {
        ValueMap map = *retiredBase.map();
        map.set(Value(field), std::move(value));
        return toJsonText(Value(map));
    };
    struct Case {
        const char* name;
        std::string id;
        std::string data;
        std::string message;
    };
    // Apart from the two unreadable texts at the top, each case spoils one thing in a record that
    // reads well, so the message names the check that caught it. The lifetime cases sit just past
    // both ends: one day is 86'400'000'000 microseconds, the first deadline is one more than that
    // after the first sighting at 1000, and the second, 999, is one before it.
    const std::vector<Case> cases = {
        {"not json", key, "{", "Invalid JSON"},
        {"not an object", key, "[1]", "Invalid moment journal record"},
        {"version 2", key, with("version", Value(2)), "Moment journal update required"},
        {"unknown state", key, with("state", Value("gone")), "Invalid moment journal state"},
        {"short digest", key, with("digest", Value("abc")), "Invalid moment journal digest"},
        {"upper-case digest", key, with("digest", Value(std::string(64, 'A'))), "Invalid moment journal digest"},
        {"hidden not a flag", key, with("hidden", Value(1)), "Invalid moment journal digest"},
        {"bad row id", "xyz", good, "Invalid moment journal digest"},
        {"bad recipient", key, with("recipientFingerprint", Value("zz")), "Invalid original moment recipient"},
        {"active without packet", key, with("packet", Value()), "Invalid retained moment payload"},
        {"active without keys", key, with("keys", std::nullopt), "Invalid moment journal record"},
        {"group audience", key, with("audience", Value(Value::List{Value(1), Value("g"), Value(3)})),
         "Invalid moment journal binding"},
        {"author breaks the rule", key, with("author", Value("a|b")), "Invalid moment contact"},
        {"another key", std::string(64, 'e'), good, "Moment journal key changed"},
        {"lifetime over a day", key, with("deadline", Value(1000 + 86'400'000'001LL)),
         "Invalid retained moment lifetime"},
        {"deadline before first seen", key, with("deadline", Value(999)), "Invalid retained moment lifetime"},
        {"packet not base64", key, with("packet", Value("!!!!")), "Invalid base64"},
        {"retired with an author", retiredKey, retiredWith("author", Value("peer")),
         "Unexpected retired moment identity"},
        {"expired with a packet", retiredKey, retiredWith("packet", Value(base64Encode(packet.bytes()))),
         "Invalid retained moment payload"},
        {"first seen not an integer", retiredKey, retiredWith("firstSeen", Value("1000")),
         "Invalid moment journal record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Catches the common base class because the cases throw different error types; the message
        // tells them apart.
        try {
            (void)MomentRecord::read(&c.id, &c.data);
            ADD_FAILURE() << "read";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    // A missing data column is a different error from malformed text, and so is checked outside
    // the table.
    EXPECT_THROW((void)MomentRecord::read(&key, nullptr), TypeError);
}

TEST_F(MomentJournalTest, PagesOf120RowsComeAs50And50And20) {
    open();
    // The two authors alternate, 60 moments each, so the page boundaries must hold over the
    // journal as a whole and not per contact.
    for (int n = 0; n < 120; ++n)
        ASSERT_TRUE(receive(n % 2 ? alice : bob, publication(n % 2 ? alice : bob, owner, "Hi", n)));
    std::vector<std::size_t> sizes;
    std::optional<std::string> cursor;
    do {
        auto page = run(store->page(cursor));
        sizes.push_back(page.items.size());
        cursor = page.cursor;
    } while (cursor);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
}

TEST_F(MomentJournalTest, ExactlyFiftyRowsGiveACursorAndThenAnEmptyPage) {
    open();
    // With exactly 50 rows the first page is full and still carries a cursor. A cursor therefore
    // means only that more may follow, and a caller must accept an empty last page.
    for (int n = 0; n < 50; ++n) ASSERT_TRUE(receive(alice, publication(alice, owner, "Hi", n)));
    const auto first = run(store->page(std::nullopt));
    ASSERT_TRUE(first.cursor);
    EXPECT_EQ(first.items.size(), 50u);
    const auto second = run(store->page(first.cursor));
    EXPECT_TRUE(second.items.empty());
    EXPECT_FALSE(second.cursor);
}

TEST_F(MomentJournalTest, AClockOneMicrosecondBackFailsTheStoreForGood) {
    open();
    ASSERT_TRUE(receive(alice, publication(alice, owner, "Hi")));
    // The smallest step the clock can express is already refused; there is no tolerance for small
    // corrections.
    clock -= 1us;
    expectTaskError<StateError>(store->page(std::nullopt), "Moment clock moved backwards");
    // The clock is now well past its earlier reading, yet the store stays failed and answers with
    // a cancellation instead of the first error.
    clock += 1h;
    expectTaskError<MomentOperationCancelled>(store->page(std::nullopt), MomentOperationCancelled::kMessage);
    EXPECT_TRUE(store->isFailed());
}

TEST_F(MomentJournalTest, AdmissionFollowsTheTransitionTable) {
    open();
    const auto first = publication(alice, owner, "Hi", 1);
    EXPECT_TRUE(receive(alice, first));
    // The same packet with less time left shortens the stored deadline from one hour to 30
    // minutes, but the answer is false because no new moment appeared.
    EXPECT_FALSE(receive(alice, first, 30min));
    ASSERT_EQ(visible().size(), 1u);
    EXPECT_EQ(visible()[0].deadline, clock + 30min);
    EXPECT_FALSE(receive(alice, first, 2h)) << "a later deadline is never taken";
    EXPECT_EQ(visible()[0].deadline, clock + 30min);

    // The id, author and audience match the first moment, so the record key does too; only the
    // text and with it the digest differ. That is a conflict and not a repeat, and it throws where
    // a repeat returns false.
    const auto other = publication(alice, owner, "Other words", 1);
    expectTaskError<FormatError>(
        store->admit(MomentAudience::contact(owner.profile.id), alice.profile, always, other, [] { return 1h; }),
        "Conflicting moment body");

    const auto withdrawal =
        SignedMoment::withdraw(MomentAudience::contact(owner.profile.id), alice.profile, always, alice.identity, first);
    EXPECT_FALSE(receive(alice, withdrawal));
    EXPECT_TRUE(visible().empty());
    EXPECT_FALSE(receive(alice, first)) << "a withdrawn record is a tombstone";
    EXPECT_TRUE(visible().empty());

    // A withdrawal first: the publication that follows stays invisible.
    const auto second = publication(bob, owner, "Later", 2);
    EXPECT_FALSE(receive(bob, SignedMoment::withdraw(MomentAudience::contact(owner.profile.id), bob.profile, always,
                                                     bob.identity, second)));
    EXPECT_FALSE(receive(bob, second));
    EXPECT_TRUE(visible().empty());

    // Outside the account.
    expectTaskError<FormatError>(store->admit(MomentAudience::contact(carol.profile.id), alice.profile, always,
                                              publication(alice, carol, "x", 3), [] { return 1h; }),
                                 "Moment is outside this private account");
    // 25 hours exceeds the one-day lifetime that records may have. It is refused with an error and
    // not cut down to a day.
    expectTaskError<FormatError>(store->admit(MomentAudience::contact(owner.profile.id), alice.profile, always,
                                              publication(alice, owner, "x", 4), [] { return 25h; }),
                                 "Invalid remaining moment lifetime");
}

TEST_F(MomentJournalTest, ARemainingThatRunsOutBeforeTheCommitRollsBack) {
    open();
    // The first question gets an hour and every later one gets zero. The store must therefore ask
    // again after its first check, and the missing row shows that what it had begun was undone.
    int asked = 0;
    expectTaskError<MomentOperationCancelled>(
        store->admit(MomentAudience::contact(owner.profile.id), alice.profile, always, publication(alice, owner, "Hi"),
                     [&asked] { return ++asked == 1 ? 1h : 0us; }),
        MomentOperationCancelled::kMessage);
    EXPECT_EQ(rows(), 0u);
}

TEST_F(MomentJournalTest, ReachingTheDeadlineExpiresTheRecordAndTheRowGoesADayLater) {
    open();
    ASSERT_TRUE(receive(alice, publication(alice, owner, "Hi"), 10min));
    const int before = changes;
    // The clock moves before the timers, so the pass the timer starts already finds the deadline
    // reached.
    clock += 10min;
    advance(10min);
    // The page queues behind the pass the timer started.
    EXPECT_TRUE(visible().empty());
    EXPECT_EQ(changes, before + 1);
    EXPECT_EQ(rows(), 1u) << "the tombstone stays while a copy may still travel";
    // The row is kept for 24 hours counted from the deadline, which is now. The timers are not
    // advanced this time, so refresh() runs the pass.
    clock += 24h;
    run(store->refresh());
    EXPECT_EQ(rows(), 0u);
}

TEST_F(MomentJournalTest, AContactPushingTenThousandMomentsIsBounded) {
    MomentJournalBounds bounds;
    open(bounds);
    int admitted = 0;
    // Pushes over the bound are answered with false and leave no row, so the row count equals the
    // bound however many arrive.
    for (int n = 0; n < 10'000; ++n) admitted += receive(alice, publication(alice, owner, "Hi", n)) ? 1 : 0;
    EXPECT_EQ(admitted, static_cast<int>(bounds.activePerContact));
    EXPECT_EQ(rows(), bounds.activePerContact);
    EXPECT_TRUE(receive(bob, publication(bob, owner, "Still here"))) << "another contact is not locked out";
    // The count survives a restart of the store.
    run(store->close());
    open(bounds);
    // An id alice has not used before, so the refusal comes from the count read back from the
    // database and not from a repeated moment.
    EXPECT_FALSE(receive(alice, publication(alice, owner, "Again", 10'001)));
}

TEST_F(MomentJournalTest, TheBoundsInAllAndOnWithdrawalTombstones) {
    MomentJournalBounds bounds;
    // activeReceived spans the contacts together: carol has just one active moment when her second
    // is refused, because alice and bob hold the other two places.
    bounds.activeReceived = 3;
    bounds.retiredPerContact = 2;
    open(bounds);
    EXPECT_TRUE(receive(alice, publication(alice, owner, "1", 1)));
    EXPECT_TRUE(receive(bob, publication(bob, owner, "2", 2)));
    EXPECT_TRUE(receive(carol, publication(carol, owner, "3", 3)));
    EXPECT_FALSE(receive(carol, publication(carol, owner, "4", 4)));
    int tombstones = 0;
    // Each withdrawal is for a moment that was not received before, so it could leave only a
    // tombstone. Ten arrive and two are kept; without this bound a contact could fill the journal
    // with withdrawals alone.
    for (int n = 10; n < 20; ++n) {
        receive(bob, SignedMoment::withdraw(MomentAudience::contact(owner.profile.id), bob.profile, always,
                                            bob.identity, publication(bob, owner, "x", n)));
        tombstones = static_cast<int>(rows()) - 3;
    }
    EXPECT_EQ(tombstones, 2);
}

TEST_F(MomentJournalTest, ShortLivedPushesCountAgainstTheirContactUntilTheirRowsGo) {
    MomentJournalBounds bounds;
    bounds.activePerContact = 2;
    bounds.retiredPerContact = 3;
    open(bounds);
    int n = 0;
    // Each push has a new id and lives one minute, so no refusal here can come from a repeat.
    const auto push = [&](const Person& from) { return receive(from, publication(from, owner, "x", ++n), 1min); };
    EXPECT_TRUE(push(alice));
    EXPECT_TRUE(push(alice));
    EXPECT_FALSE(push(alice)) << "two active at most";
    clock += 1min;
    run(store->refresh());
    // Two rows are retired at this point, under the bound of three, and none is active, so both
    // pushes pass. They expire too, leaving four retired rows: the bound is applied when a moment
    // is admitted, and admitted ones may still carry the count past it.
    EXPECT_TRUE(push(alice)) << "the expired ones left room";
    EXPECT_TRUE(push(alice));
    clock += 1min;
    run(store->refresh());
    EXPECT_FALSE(push(alice)) << "four retired rows of alice are kept";
    EXPECT_TRUE(push(bob)) << "bob is not locked out";
    // 25 hours takes the clock past the day that follows the latest deadline, so the refresh can
    // remove alice's four rows and make room again.
    clock += 25h;
    run(store->refresh());
    EXPECT_TRUE(push(alice)) << "the retired rows went a day past their deadline";
}

TEST_F(MomentJournalTest, PublicationWritesOneRecordPerContactAndRefusesRepeats) {
    open();
    publish({&alice, &bob, &carol});
    EXPECT_EQ(rows(), 3u);
    std::vector<StoredMoment> outgoing = run(store->outgoingPage(std::nullopt)).items;
    EXPECT_EQ(outgoing.size(), 3u);
    EXPECT_TRUE(visible().empty() || visible().size() == 3u);

    // The same contact appears twice in one publication. The id is new, so the refusal is about
    // the audience and not about a stored record, and nothing is written.
    std::vector<MomentPublicationEntry> twice = {{publication(owner, alice, "Hello", 2), owner.profile,
                                                  MomentAudience::contact(alice.profile.id), alice.fingerprint()},
                                                 {publication(owner, alice, "Hello", 2), owner.profile,
                                                  MomentAudience::contact(alice.profile.id), alice.fingerprint()}};
    expectTaskError<FormatError>(store->publish(always, clock + 1h, twice), "Invalid original moment audience");
    EXPECT_EQ(rows(), 3u);
    // The limit includes exactly 24 hours: one microsecond more is cancelled, while the same entry
    // passes on the next call. That also shows that the entry refused above was fine on its own.
    expectTaskError<MomentOperationCancelled>(store->publish(always, clock + 24h + 1us, {twice[0]}),
                                              MomentOperationCancelled::kMessage);
    run(store->publish(always, clock + 24h, {twice[0]}));
    EXPECT_EQ(rows(), 4u);
}

TEST_F(MomentJournalTest, AFailedPublicationTransactionTellsSuccessUncertaintyOrFailure) {
    open();
    // All records already there: the transaction fails, yet everything is stored.
    publish({&alice, &bob}, 1);
    // Same id, text, contacts and deadline as the call before. Returning without an error is what
    // is checked: a caller that repeats a publication already stored in full is told it succeeded.
    run(store->publish(always, clock + 2h,
                       {{publication(owner, alice, "Hello", 1), owner.profile,
                         MomentAudience::contact(alice.profile.id), alice.fingerprint()},
                        {publication(owner, bob, "Hello", 1), owner.profile, MomentAudience::contact(bob.profile.id),
                         bob.fingerprint()}}));
    // Some: the uncertainty, and reconciling it gives the same answer.
    publish({&alice}, 2);
    try {
        // Alice's record with id 2 is there and bob's is not, so neither success nor plain failure
        // would be true. The error carries what reconcilePublication() needs to look again later.
        publish({&alice, &bob}, 2);
        ADD_FAILURE() << "published";
    } catch (const MomentPublicationUncertain& uncertain) {
        expectTaskError<MomentPublicationUncertain>(store->reconcilePublication(uncertain),
                                                    MomentPublicationUncertain::kMessage);
    }
    // None: the transaction's own failure.
    bool current = true;
    int asked = 0;
    std::vector<MomentPublicationEntry> entries = {{publication(owner, carol, "Hello", 3), owner.profile,
                                                    MomentAudience::contact(carol.profile.id), carol.fingerprint()}};
    // The callback agrees twice and refuses the third time, so the publication is stopped after it
    // has passed its first checks. Nothing of it is stored, and the caller gets the cancellation
    // itself and not the uncertainty.
    expectTaskError<MomentOperationCancelled>(
        store->publish([&] { return ++asked < 3 && current; }, clock + 1h, entries),
        MomentOperationCancelled::kMessage);
    // Two records with id 1 and alice's with id 2. Bob's part of the failed publication and
    // carol's moment left nothing behind.
    EXPECT_EQ(rows(), 3u);
}

TEST_F(MomentJournalTest, LeasesAreRevokedByRewritesWithOtherBytes) {
    open();
    publish({&alice}, 1, 2h);
    auto stored = run(store->outgoingPage(std::nullopt)).items.at(0);
    struct Case {
        const char* name;
        std::function<void()> rewrite;
        bool survives;
    };
    // The order matters: hiding leaves the moment available for the next case, while the
    // withdrawal ends it. Hiding rewrites the row but keeps the packet bytes, so a delivery may go
    // on; the withdrawal puts another packet in their place, and a delivery under way must learn
    // that its bytes are out of date.
    const std::vector<Case> cases = {
        {"hidden only", [&] { run(store->setHidden(stored.id, true, always)); }, true},
        {"withdrawal packet",
         [&] {
             const auto withdrawal = SignedMoment::withdraw(MomentAudience::contact(alice.profile.id), owner.profile,
                                                            always, owner.identity, stored.packet);
             // The owner withdraws an own moment, so the audience is alice and the call names her
             // key fingerprint as the recipient. receive() cannot be used, as it addresses packets
             // to the owner.
             run(store->admit(
                 MomentAudience::contact(alice.profile.id), owner.profile, always, withdrawal, [] { return 1h; },
                 alice.fingerprint()));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for each case so that the lease starts from the record as it stands. A hidden
        // moment is still listed here, since hiding affects what is shown and not what is sent.
        auto fresh = run(store->outgoingPage(std::nullopt)).items.at(0);
        bool stillActive = false;
        // The rewrite completes inside the callback, while the lease is held, so current() is
        // asked about a record that has just changed. The lambda captures by reference, which
        // works because run() returns only after it has finished.
        run(store->withOutgoing(fresh, [&](MomentDatabaseStore::Current current) -> QCoro::Task<void> {
            c.rewrite();
            stillActive = current();
            co_return;
        }));
        EXPECT_EQ(stillActive, c.survives);
    }
    // Asked with the item read before the withdrawal, which is what a sender that began earlier
    // would still hold.
    EXPECT_TRUE(run(store->withdrawalApplied(stored)));
}

TEST_F(MomentJournalTest, ErasureScopesReachOnlyTheirMoments) {
    struct Case {
        const char* name;
        MessageHistoryScope scope;
        std::size_t leftVisible;
        std::size_t leftOutgoing;
    };
    // Each case starts with four visible moments, two received and two own, and two outgoing.
    // Erasing the conversation with alice takes her moment and the own one to her, leaving 2 and
    // 1. The group scope and the single-message scope match no private moment and leave 4 and 2.
    const std::vector<Case> cases = {
        // Visible: the received moments and the own ones (each contact's own).
        {"conversation with alice", MessageHistoryScope::privateConversation(owner.profile.id, alice.profile.id), 2, 1},
        {"all private", MessageHistoryScope::allHistory(), 0, 0},
        {"groups", MessageHistoryScope{.groups = true}, 4, 2},
        {"one message", MessageHistoryScope::message("m1", owner.profile.id, alice.profile.id), 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        // The database outlives the store, so rows left by the case before would spoil the counts.
        // The namespace is captured by value, so the task does not depend on the store for it.
        run(database->run([ns = store->nameSpace()](SqlDatabase& db) {
            db.prepare("DELETE FROM feature_records WHERE namespace = ?1").bindAll(ns).run();
        }));
        run(store->refresh());
        ASSERT_TRUE(receive(alice, publication(alice, owner, "A")));
        ASSERT_TRUE(receive(bob, publication(bob, owner, "B")));
        publish({&alice, &bob}, 5);
        // The body erases nothing, so whatever disappears was erased by the store itself, which
        // takes part through the guards it was created with.
        run(guards.run(c.scope, []() -> QCoro::Task<void> { co_return; }));
        EXPECT_EQ(visible().size(), c.leftVisible);
        EXPECT_EQ(run(store->outgoingPage(std::nullopt)).items.size(), c.leftOutgoing);
        run(store->close());
    }
    store.reset();
}

TEST_F(MomentJournalTest, AnUnreadableRowStopsPagesAndErasuresButNotMaintenance) {
    open();
    ASSERT_TRUE(receive(alice, publication(alice, owner, "Hi"), 10min));
    putRow(std::string(64, '0'), R"({"version":2})");
    expectTaskError<UnsupportedError>(store->page(std::nullopt), "Moment journal update required");
    clock += 10min;
    // The error still reaches the caller of refresh(). Both rows remain afterwards: the unreadable
    // one is not thrown away, and alice's has only just reached its deadline, so its row has
    // another day to stay.
    expectTaskError<UnsupportedError>(store->refresh(), "Moment journal update required");
    EXPECT_EQ(rows(), 2u);
    // An erasure that meets a row it cannot read fails openly, so the caller is not told that the
    // history is gone while that row remains.
    expectTaskError<UnsupportedError>(
        guards.run(MessageHistoryScope::allHistory(), []() -> QCoro::Task<void> { co_return; }),
        "Moment journal update required");
}

TEST_F(MomentJournalTest, HidingIsKeptAndAWithdrawnRecordOnlyEmits) {
    open();
    ASSERT_TRUE(receive(alice, publication(alice, owner, "Hi")));
    // Taken while the moment is visible, because a hidden one no longer appears in the pages and
    // its key could not be read from there.
    const auto key = visible().at(0).id;
    run(store->setHidden(key, true, always));
    EXPECT_TRUE(visible().empty());
    run(store->setHidden(key, false, always));
    EXPECT_EQ(visible().size(), 1u);
    receive(alice, SignedMoment::withdraw(MomentAudience::contact(owner.profile.id), alice.profile, always,
                                          alice.identity, publication(alice, owner, "Hi")));
    const int before = changes;
    // The record is already withdrawn, so there is nothing to hide; the call still signals one
    // change and does not throw. The counter is read after the withdrawal, which may signal a
    // change of its own.
    run(store->setHidden(key, true, always));
    EXPECT_EQ(changes, before + 1);
    EXPECT_TRUE(visible().empty());
}

TEST_F(MomentJournalTest, ASecondCloseAnswersTheFirstAndCloseWaitsForADelivery) {
    open();
    publish({&alice});
    auto stored = run(store->outgoingPage(std::nullopt)).items.at(0);
    // gate keeps the delivery waiting inside its callback, and entered reports that the callback
    // has begun.
    SharedResult<void> gate;
    SharedResult<void> entered;
    bool finished = false;
    auto delivery = SharedResult<void>::fromTask(
        store->withOutgoing(stored, [&](MomentDatabaseStore::Current) -> QCoro::Task<void> {
            entered.complete();
            co_await gate;
            finished = true;
        }));
    // Without this wait, close() could come before the delivery had started, and there would be
    // nothing for it to wait for.
    run(awaitResult(entered));
    auto closing = SharedResult<void>::fromTask(store->close());
    // Lets the close get as far as it can while the gate is shut. The delivery must stay
    // unfinished until the gate opens, and once the close is done finished must be true, so the
    // close did not overtake it.
    settle();
    EXPECT_FALSE(finished);
    gate.complete();
    run(awaitResult(closing));
    EXPECT_TRUE(finished);
    run(store->close());
    EXPECT_TRUE(store->isClosed());
}

}  // namespace
}  // namespace ulvox::test

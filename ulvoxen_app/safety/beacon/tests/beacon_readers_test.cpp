// The beacon record's readers and the exit code's rules: what a stored
// record must look like (each refusal with its exact message), the codes
// that may be chosen, the digests against the reference implementation, and
// the delays after wrong tries on a fake boot clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/beacon/beacon_record.h"
#include "ulvoxen_app/safety/beacon/tests/beacon_fixtures.h"

namespace ulvox::test {
namespace {

using safety::BeaconClockReading;
using safety::BeaconExitAttempts;
using safety::BeaconExitCode;
using safety::BeaconRecord;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Filler bytes of the right lengths, 16 for the salt and 32 for the digest. Reading a record
// checks the form of the code and not whether the digest belongs to any digits. The constants
// below are built from these two, so they have to stay after them.
const std::string kSalt16 = base64Encode(Bytes(16, 7));
const std::string kDigest32 = base64Encode(Bytes(32, 9));
const std::string kCodeJson = "[1,\"" + kSalt16 + "\",\"" + kDigest32 + "\"]";
// The three numbers are the count of wrong tries, the boot and the time of the next permitted try
// in milliseconds.
const std::string kAttempts = "[0,0,0]";

// Comes from the real writer, so a part that a case leaves alone is known to be readable.
std::string configurationText() { return toJsonText(safety::beaconConfigurationToJson(*beaconConfiguration())); }

// Builds a valid record in which a case can replace one part. The defaults are the valid parts, so
// the message that comes back belongs to the part that was replaced.
std::string record(const std::string& configuration = configurationText(), const std::string& code = kCodeJson,
                   const std::string& attempts = kAttempts) {
    return recordText(kOwner, kRecordId, configuration, code, attempts);
}

// Makes contacts with different peers and one shared fingerprint. The configured owner is not
// among them, so the expected message for 1001 contacts also shows that the length of the list is
// judged before the owner is looked for.
std::string contactsText(int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i) out += ",";
        out += "[\"peer-" + std::to_string(i) + "\",\"" + fingerprintOf('a') + "\"]";
    }
    return out + "]";
}

// A stored contact is a pair with the peer first and its fingerprint second.
const std::string kOwnerPair = "[\"owner-peer\",\"" + fingerprintOf('a') + "\"]";

struct Refusal {
    const char* name;
    std::string text;
    const char* message;
};

TEST(BeaconReadersTest, RefusesEveryMalformedRecordWithTheMessageOfThePartThatFailed) {
    // A wrong shape gets the message of its part, such as kInvalidSavedContact. A configuration
    // with the right shape but unfit contents gets BeaconConfiguration::kInvalid. Two cases edit
    // the finished text: "seven elements" drops the closing bracket and appends ",0]", and
    // "version as text" cuts the leading "[1" and puts the quoted number there.
    const std::vector<Refusal> cases = {
        {"not JSON", "[1,", "Invalid JSON"},
        {"an object", "{}", safety::kInvalidSavedRecord},
        {"five elements", "[1,\"profile-owner\",\"" + std::string(kRecordId) + "\"," + configurationText() + "," + kCodeJson + "]",
         safety::kInvalidSavedRecord},
        {"seven elements", record().substr(0, record().size() - 1) + ",0]", safety::kInvalidSavedRecord},
        {"version 2", recordText(kOwner, kRecordId, configurationText(), kCodeJson, kAttempts, 2), safety::kInvalidSavedRecord},
        {"version as text", "[\"1\"" + record().substr(2), safety::kInvalidSavedRecord},
        {"another owner", recordText("someone-else", kRecordId, configurationText(), kCodeJson, kAttempts),
         safety::kInvalidSavedRecord},
        {"owner not a text", "[1,7,\"" + std::string(kRecordId) + "\"," + configurationText() + "," + kCodeJson + "," + kAttempts + "]",
         safety::kInvalidSavedRecord},
        {"null configuration", record("null"), safety::kInvalidSavedRecord},
        {"null code", record(configurationText(), "null"), safety::kInvalidSavedRecord},
        {"null attempts", record(configurationText(), kCodeJson, "null"), safety::kInvalidSavedRecord},
        {"short id", recordText(kOwner, "short", configurationText(), kCodeJson, kAttempts), "Invalid inventory ID"},
        {"id with a dot", recordText(kOwner, "AAAAAAAAAAAAAAAAAAAAAAA.", configurationText(), kCodeJson, kAttempts),
         "Invalid inventory ID"},
        {"configuration of two", record("[\"Name\"," + kOwnerPair + "]"), safety::kInvalidSavedConfiguration},
        {"configuration name a number", record("[7," + kOwnerPair + ",[" + kOwnerPair + "]]"),
         safety::kInvalidSavedConfiguration},
        {"configuration owner null", record("[\"Name\",null,[" + kOwnerPair + "]]"), safety::kInvalidSavedConfiguration},
        {"contacts not a list", record("[\"Name\"," + kOwnerPair + ",{}]"), safety::kInvalidSavedConfiguration},
        {"1001 contacts", record("[\"Name\"," + kOwnerPair + "," + contactsText(1001) + "]"),
         safety::kInvalidSavedConfiguration},
        {"owner of one element", record("[\"Name\",[\"owner-peer\"],[" + kOwnerPair + "]]"), safety::kInvalidSavedContact},
        {"contact of one element", record("[\"Name\"," + kOwnerPair + ",[" + kOwnerPair + ",[\"x\"]]]"),
         safety::kInvalidSavedContact},
        {"contact of numbers", record("[\"Name\"," + kOwnerPair + ",[[1,2]]]"), safety::kInvalidSavedContact},
        {"owner not among contacts", record("[\"Name\"," + kOwnerPair + ",[[\"other\",\"" + fingerprintOf('b') + "\"]]]"),
         BeaconConfiguration::kInvalid},
        {"two contacts of one peer",
         record("[\"Name\"," + kOwnerPair + ",[" + kOwnerPair + ",[\"owner-peer\",\"" + fingerprintOf('b') + "\"]]]"),
         BeaconConfiguration::kInvalid},
        {"upper-case fingerprint",
         record("[\"Name\",[\"p\",\"" + std::string(64, 'A') + "\"],[[\"p\",\"" + std::string(64, 'A') + "\"]]]"),
         BeaconConfiguration::kInvalid},
        {"empty name", record("[\"\"," + kOwnerPair + ",[" + kOwnerPair + "]]"), BeaconConfiguration::kInvalid},
        {"name of 41 code units", record("[\"" + std::string(41, 'n') + "\"," + kOwnerPair + ",[" + kOwnerPair + "]]"),
         BeaconConfiguration::kInvalid},
        {"peer with a control character", record("[\"Name\",[\"p\\u0001\",\"" + fingerprintOf('a') + "\"],[[\"p\\u0001\",\"" +
                                                 fingerprintOf('a') + "\"]]]"),
         BeaconConfiguration::kInvalid},
        {"code of two", record(configurationText(), "[1,\"" + kSalt16 + "\"]"), safety::kInvalidSavedOwnerCode},
        {"code version 2", record(configurationText(), "[2,\"" + kSalt16 + "\",\"" + kDigest32 + "\"]"),
         safety::kInvalidSavedOwnerCode},
        {"salt of 15 bytes",
         record(configurationText(), "[1,\"" + base64Encode(Bytes(15, 7)) + "\",\"" + kDigest32 + "\"]"),
         safety::kInvalidSavedOwnerCode},
        {"digest of 31 bytes",
         record(configurationText(), "[1,\"" + kSalt16 + "\",\"" + base64Encode(Bytes(31, 9)) + "\"]"),
         safety::kInvalidSavedOwnerCode},
        {"salt not base64", record(configurationText(), "[1,\"!!!!\",\"" + kDigest32 + "\"]"), "Invalid base64"},
        {"salt a number", record(configurationText(), "[1,5,\"" + kDigest32 + "\"]"), safety::kInvalidSavedOwnerCode},
        {"ten failures", record(configurationText(), kCodeJson, "[10,0,0]"), safety::kInvalidSavedAttempts},
        {"negative failures", record(configurationText(), kCodeJson, "[-1,0,0]"), safety::kInvalidSavedAttempts},
        {"negative boot", record(configurationText(), kCodeJson, "[1,-1,0]"), safety::kInvalidSavedAttempts},
        {"negative retry", record(configurationText(), kCodeJson, "[1,0,-5]"), safety::kInvalidSavedAttempts},
        {"attempts of two", record(configurationText(), kCodeJson, "[1,0]"), safety::kInvalidSavedAttempts},
        {"attempts with a fraction", record(configurationText(), kCodeJson, "[1.5,0,0]"), safety::kInvalidSavedAttempts},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        // The reader is told which owner to expect, which is what refuses the record of
        // "someone-else" although it is well formed.
        expectError<FormatError>([&] { BeaconRecord::decode(refusal.text, kOwner); }, refusal.message);
    }
}

TEST(BeaconReadersTest, ARecordReadsBackAsItWasWritten) {
    const auto configuration = beaconConfiguration();
    // A made-up salt and digest will do, because reading and writing do not derive anything.
    const BeaconExitCode code(Bytes(16, 3), SecretBytes(Bytes(32, 4)));
    // Seven wrong tries, boot 12, and the next try at 900'000 ms on that boot's clock.
    const BeaconRecord written(kOwner, kRecordId, configuration, code, BeaconExitAttempts(7, 12, 900'000));
    const std::string text = written.encode();
    const BeaconRecord read = BeaconRecord::decode(text, kOwner);
    // Comparing the texts covers all that is stored in one step. The checks after it say which
    // part differs when this one fails.
    EXPECT_EQ(read.encode(), text);
    EXPECT_EQ(read.id(), kRecordId);
    EXPECT_EQ(read.configuration()->contacts(), configuration->contacts());
    EXPECT_EQ(read.configuration()->owner(), configuration->owner());
    EXPECT_EQ(read.configuration()->name(), configuration->name());
    EXPECT_EQ(read.attempts(), BeaconExitAttempts(7, 12, 900'000));
    EXPECT_EQ(read.code().salt(), Bytes(16, 3));
    // The stored form puts the peer before the fingerprint, and the code as
    // [1, salt, digest] in standard base64.
    const Value stored = parseJson(text);
    // Within the record, index 3 is the configuration, 4 the code and 5 the attempts. These checks
    // fix the positions, which a round trip alone would not: a writer and a reader changed
    // together would still agree, but records already stored would no longer be read.
    EXPECT_EQ(stored.asList()[3].asList()[1].asList()[0].asText(), "owner-peer");
    EXPECT_EQ(stored.asList()[4].asList()[1].asText(), base64Encode(Bytes(16, 3)));
    EXPECT_EQ(toJsonText(stored.asList()[5]), "[7,12,900000]");
}

TEST(BeaconReadersTest, TheChoiceRulesOfTheExitCode) {
    // A choice needs six ASCII digits that are not all equal and do not step by one the same way
    // throughout. 123457 passes because its last step is two. 890123 and 210987 pass because 9 and
    // 0 are not neighbours, so the run breaks there.
    const struct {
        const char* code;
        bool allowed;
    } cases[] = {
        {"482915", true},  {"111111", false}, {"112111", true},  {"121212", true},  {"012345", false},
        {"123456", false}, {"456789", false}, {"987654", false}, {"543210", false}, {"123457", true},
        {"789012", true},  {"890123", true},  {"210987", true},  {"12345", false},  {"1234567", false},
        {"", false},       {"12a456", false}, {"12 456", false}, {"-12345", false},
        // An Arabic-Indic digit is no ASCII digit, even with six characters.
        {"12345\xd9\xa6", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.code);
        EXPECT_EQ(BeaconExitCode::mayChoose(entry.code), entry.allowed);
    }
    // The format asks for six digits and nothing more, so 111111 is well formed even though it may
    // not be chosen.
    EXPECT_TRUE(BeaconExitCode::validFormat("111111"));
    EXPECT_FALSE(BeaconExitCode::validFormat("11111"));
}

// Deriving a digest is a task that ends on a worker, so these tests need the event loop of
// AsyncTest. The plain tests above do without it.
class BeaconExitCodeTest : public AsyncTest {};

TEST_F(BeaconExitCodeTest, DigestsEqualThoseOfTheReferenceImplementation) {
    for (const ReferenceDigest& reference : kReferenceDigests) {
        SCOPED_TRACE(reference.code);
        const std::string saltText(reference.salt);
        // The reference salt is used as the characters of its text and is not decoded from
        // hexadecimal or base64.
        const Bytes salt(saltText.begin(), saltText.end());
        const BeaconExitCode code = run(BeaconExitCode::createWithSalt(reference.code, salt));
        EXPECT_EQ(hexEncode(code.digest()), reference.digestHex);
        EXPECT_TRUE(run(code.matches(reference.code)));
    }
}

// The same against the reference tool itself, under a salt drawn now.
TEST_F(BeaconExitCodeTest, ADigestUnderAFreshSaltEqualsTheReferenceTool) {
    // The search gives an empty path when the tool is not installed, and the test then fails with
    // a hint and does not skip silently.
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("argon2"));
    ASSERT_FALSE(tool.isEmpty()) << "argon2 (scripts/install-deps.sh) is needed for this test";
    const BeaconExitCode code = run(BeaconExitCode::create("305817"));
    // The tool takes its salt as text: a hexadecimal salt of 16 characters
    // is the same bytes given both ways.
    const std::string saltText = hexEncode(code.salt()).substr(0, 16);
    // The fresh salt is raw bytes, which may include a zero and cannot be passed as a program
    // argument. The code is therefore derived again under the text form, whose 16 characters count
    // as 16 salt bytes.
    const BeaconExitCode again = run(BeaconExitCode::createWithSalt("305817", Bytes(saltText.begin(), saltText.end())));
    QProcess process;
    // Argon2id with two passes, 19456 KiB of memory, one lane and a digest of 32 bytes, printed as
    // bare hexadecimal. These have to equal the parameters of BeaconExitCode, so a change there
    // needs the same change here, and digests already stored would stop matching.
    process.start(tool, {QString::fromStdString(saltText), QStringLiteral("-id"), QStringLiteral("-t"), QStringLiteral("2"),
                         QStringLiteral("-k"), QStringLiteral("19456"), QStringLiteral("-p"), QStringLiteral("1"),
                         QStringLiteral("-l"), QStringLiteral("32"), QStringLiteral("-r")});
    ASSERT_TRUE(process.waitForStarted());
    // Written without a line break, which the tool would take as part of the password.
    process.write("305817");
    // The tool reads its password up to the end of input. With the channel left open it would go
    // on waiting, and waitForFinished would time out.
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished());
    // The tool ends its output with a line break, which is trimmed before the comparison.
    EXPECT_EQ(process.readAllStandardOutput().trimmed().toStdString(), hexEncode(again.digest()));
}

TEST_F(BeaconExitCodeTest, CreateDrawsAFreshSaltAndMatchesOnlyItsOwnCode) {
    const BeaconExitCode first = run(BeaconExitCode::create("482915"));
    const BeaconExitCode second = run(BeaconExitCode::create("482915"));
    // Sixteen bytes is also what the reader of a stored code demands, so a salt of another length
    // would give a record that cannot be read back.
    EXPECT_EQ(first.salt().size(), 16u);
    EXPECT_NE(first.salt(), second.salt());
    // The digits are the same, so the digests differ through the salt alone, and equal codes
    // cannot be recognised by comparing records.
    EXPECT_NE(hexEncode(first.digest()), hexEncode(second.digest()));
    EXPECT_TRUE(run(first.matches("482915")));
    EXPECT_FALSE(run(first.matches("482916")));
    // A wrong form answers false without a derivation.
    EXPECT_FALSE(run(first.matches("48291")));
    EXPECT_FALSE(run(first.matches("48291x")));
    // The stored form holds no trace of the digits.
    EXPECT_EQ(toJsonText(first.toJson()).find("482915"), std::string::npos);
}

TEST_F(BeaconExitCodeTest, ACodeThatMayNotBeChosenIsRefused) {
    // One code that runs upwards and one of equal digits: create applies the rules of mayChoose
    // and throws, so no code object comes into being for them.
    expectTaskError<FormatError>(BeaconExitCode::create("123456"), safety::kInvalidOwnerCode);
    expectTaskError<FormatError>(BeaconExitCode::create("777777"), safety::kInvalidOwnerCode);
}

TEST_F(BeaconExitCodeTest, TheEventLoopKeepsTurningWhileADerivationRuns) {
    // Made before the ticker starts, so the turns counted below belong to the comparison alone.
    const BeaconExitCode code = run(BeaconExitCode::createWithSalt("482915", Bytes(16, 1)));
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&turns] { ++turns; });
    // A timer with an interval of zero fires whenever the event loop comes round, so each count
    // stands for a turn of the loop.
    ticker.start(0);
    bool done = false;
    // The lambda has a name because its coroutine goes on using the captured references after it
    // is suspended. A temporary lambda would be gone by then.
    auto comparing = [&]() -> QCoro::Task<bool> {
        const bool same = co_await code.matches("482915");
        done = true;
        co_return same;
    };
    auto task = comparing();
    // The derivation is on a worker: the comparison has not ended yet.
    EXPECT_FALSE(done);
    EXPECT_TRUE(runTask(std::move(task)));
    // Had the derivation blocked this thread, the ticker could not have fired before the task
    // ended.
    EXPECT_GT(turns, 0);
}

TEST(BeaconAttemptsTest, DelaysFollowTheCountOfWrongTriesOnTheBootClock) {
    // Each try is made the moment the previous delay ran out.
    const struct {
        // The first four tries cost nothing, and from the fifth the wait grows. Nine stands twice
        // because the count stops there: a tenth try waits 3600 seconds again, and a stored count
        // of ten is refused by the reader.
        int failures;
        std::int64_t delaySeconds;
    } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 60}, {6, 300}, {7, 900}, {8, 900}, {9, 3600}, {9, 3600}};
    BeaconExitAttempts attempts;
    // Boot 3, one second after its start. The fifth try is made at 1'000 ms and waits until
    // 61'000, and the sixth is made then and waits until 361'000.
    BeaconClockReading clock{3, 1'000};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.failures);
        // The try is counted before any code is compared. reserve gives back a new value and
        // leaves the old one as it was, so the result has to be kept.
        attempts = attempts.reserve(clock);
        EXPECT_EQ(attempts.failures(), entry.failures);
        EXPECT_EQ(attempts.remaining(clock), milliseconds(seconds(entry.delaySeconds)));
        if (entry.delaySeconds > 0) {
            // One millisecond before the end the try is still refused.
            clock.elapsedMs += entry.delaySeconds * 1000 - 1;
            EXPECT_EQ(attempts.remaining(clock), milliseconds(1));
            // The refused try throws and is not counted, as the next round shows by expecting a
            // count just one higher, or still nine.
            expectError<StateError>([&] { attempts.reserve(clock); }, safety::kRetryDelayed);
            clock.elapsedMs += 1;
        }
        // The end of the delay is itself permitted: at exactly that millisecond nothing remains
        // and the next round may reserve.
        EXPECT_EQ(attempts.remaining(clock), milliseconds(0));
    }
}

TEST(BeaconAttemptsTest, ANewBootStartsAPendingDelayAgainInFull) {
    // Five wrong tries on boot 3 with the next one permitted at 61'000 ms, as after a fifth try
    // made at 1'000.
    const BeaconExitAttempts five(5, 3, 61'000);
    // On the same boot, nothing changes.
    bool changed = true;
    // At 50'000 ms the delay still has 11 seconds to run and is kept as it is. The flag is true
    // beforehand, so the call has to write false itself.
    EXPECT_EQ(five.restore({3, 50'000}, &changed), five);
    EXPECT_FALSE(changed);
    // Another boot: the whole delay, from the reading on.
    EXPECT_EQ(five.remaining({4, 10}), milliseconds(seconds(60)));
    // The stored time belongs to the clock of boot 3 and says nothing on boot 4. The delay is
    // therefore set anew from the reading, 10 + 60'000 = 60'010, so a restart cannot shorten it.
    const BeaconExitAttempts restored = five.restore({4, 10}, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(restored, BeaconExitAttempts(5, 4, 60'010));
    // The restored delay runs on the new clock: 60'010 - 30'010 leaves 30'000 ms.
    EXPECT_EQ(restored.remaining({4, 30'010}), milliseconds(30'000));
    // Without a delay a new boot changes nothing.
    const BeaconExitAttempts four(4, 3, 0);
    // Four tries carry no delay, so the old boot number can stay and changed is false, which tells
    // the caller that there is nothing new to store.
    EXPECT_EQ(four.restore({9, 0}, &changed), four);
    EXPECT_FALSE(changed);
    // A clock that went back within one boot cannot lengthen the wait.
    EXPECT_EQ(five.remaining({3, 0}), milliseconds(seconds(60)));
}

TEST(BeaconAttemptsTest, ABadClockReadingIsRefused) {
    const BeaconExitAttempts attempts;
    // A negative boot, a negative time and a time so large that adding a delay would overflow 64
    // bits.
    for (const BeaconClockReading reading : {BeaconClockReading{-1, 0}, BeaconClockReading{0, -1},
                                             BeaconClockReading{0, std::numeric_limits<std::int64_t>::max()}}) {
        // The attempts are fresh and have no delay pending, and still each of the three calls
        // refuses the reading. The clock is checked first, not just when a delay has to be worked
        // out.
        expectError<FormatError>([&] { attempts.remaining(reading); }, safety::kClockUnavailable);
        expectError<FormatError>([&] { attempts.reserve(reading); }, safety::kClockUnavailable);
        expectError<FormatError>([&] { attempts.restore(reading); }, safety::kClockUnavailable);
    }
}

}  // namespace
}  // namespace ulvox::test

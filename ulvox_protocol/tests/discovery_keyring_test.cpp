/*
 * Drives a keyring of rotating key pairs through rotation, retirement, storing and restoring, with
 * a clock that moves only when a test advances it. A rotation retires the current pair, which goes
 * on receiving for a limited time, and puts a new one in its place. Storing splits the ring into a
 * map and a separate list of key texts, which restore joins again. A restored ring has no current
 * pair until it is rotated.
 */
#include "ulvox_protocol/discovery_keyring.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Time stands still between calls to advance, so tests can stop exactly on a limit and then step
// one microsecond past it. The clock function shares ownership of the time, so a keyring sees each
// advance.
class DiscoveryKeyringTest : public ::testing::Test {
protected:
    ProtocolClockFunction clock() {
        return [time = m_time] { return *time; };
    }
    void advance(std::chrono::microseconds step) { *m_time += step; }
    ProtocolTime now() const { return *m_time; }

    static std::string aliasOf(const DiscoveryKeyring::Key& key) { return key ? key->id() : std::string(); }

    // Builds an entry with the secret text inside it, the form that restore takes without a
    // separate key list. The dates are plain Values so that tests can pass null, numbers or
    // unreadable text.
    static ValueMap storedEntry(const MeshIdentity& key, Value created, Value retired) {
        return ValueMap{{"key", key.exportSecret()}, {"created", std::move(created)}, {"retired", std::move(retired)}};
    }

    std::shared_ptr<ProtocolTime> m_time =
        std::make_shared<ProtocolTime>(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1});
};

TEST_F(DiscoveryKeyringTest, StartsEmptyAndTheFirstRotationMakesACurrentPair) {
    DiscoveryKeyring keyring(clock());
    EXPECT_EQ(keyring.current(), nullptr);
    EXPECT_EQ(keyring.generation(), 0);
    EXPECT_TRUE(keyring.snapshot().empty());

    // No force is needed here: without a current pair, an ordinary rotation goes ahead at once.
    EXPECT_TRUE(keyring.rotate());
    ASSERT_NE(keyring.current(), nullptr);
    EXPECT_EQ(keyring.generation(), 1);
    const std::string alias = aliasOf(keyring.current());
    EXPECT_EQ(alias.size(), 64u);
    EXPECT_TRUE(keyring.owns(alias));
    EXPECT_EQ(keyring.recipient(alias), keyring.current());
    const auto snapshot = keyring.snapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].created, now());
    EXPECT_FALSE(snapshot[0].retired.has_value());
}

TEST_F(DiscoveryKeyringTest, RotatesEveryFifteenMinutesUnlessForced) {
    DiscoveryKeyring keyring(clock());
    ASSERT_TRUE(keyring.rotate(true));
    const auto first = keyring.current();

    advance(3s);
    EXPECT_TRUE(keyring.rotate(true));
    EXPECT_EQ(keyring.generation(), 2);
    const auto second = keyring.current();
    EXPECT_NE(second, first);

    // The age counts from the current pair's creation. The first pair was made 902 seconds ago,
    // but the second is 899 seconds old, one short of fifteen minutes, so nothing changes and the
    // callback isn't run.
    advance(899s);
    bool notified = false;
    EXPECT_FALSE(keyring.rotate(false, [&] { notified = true; }));
    EXPECT_FALSE(notified);
    EXPECT_EQ(keyring.current(), second);
    EXPECT_EQ(keyring.generation(), 2);
    EXPECT_EQ(keyring.snapshot().size(), 2u);

    // The second pair is now exactly 900 seconds old, which is enough. The snapshot runs from
    // oldest to newest, with the current pair last.
    advance(1s);
    EXPECT_TRUE(keyring.rotate(false, [&] { notified = true; }));
    EXPECT_TRUE(notified);
    EXPECT_EQ(keyring.generation(), 3);
    const auto snapshot = keyring.snapshot();
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(snapshot[1].key, second);
    EXPECT_EQ(snapshot[1].retired, now());
    EXPECT_EQ(snapshot[2].key, keyring.current());
}

TEST_F(DiscoveryKeyringTest, AFailedNotificationFailsTheCallButKeepsTheNewPair) {
    DiscoveryKeyring keyring(clock());
    ASSERT_TRUE(keyring.rotate(true));
    const auto before = keyring.current();
    // The callback runs once the new pair is in place, so its exception reaches the caller without
    // undoing the rotation. A caller that catches it must not assume the old pair is still
    // current.
    test::expectError<StateError>([&] { keyring.rotate(true, [] { throw StateError("write failed"); }); },
                                  "write failed");
    EXPECT_NE(keyring.current(), before);
    EXPECT_EQ(keyring.generation(), 2);
    // The next rotation is unaffected.
    EXPECT_TRUE(keyring.rotate(true));
    EXPECT_EQ(keyring.generation(), 3);
}

TEST_F(DiscoveryKeyringTest, ANotificationSeesTheCompletedRotation) {
    DiscoveryKeyring keyring(clock());
    std::int64_t seenGeneration = 0;
    bool nestedRotated = true;
    // The callback calls back into the keyring, so rotate can't hold a non-recursive lock while it
    // runs. The nested rotation finds a pair of age zero and declines; nestedRotated starts as
    // true so that only this call can make it false.
    ASSERT_TRUE(keyring.rotate(true, [&] {
        seenGeneration = keyring.generation();
        nestedRotated = keyring.rotate(false);
    }));
    EXPECT_EQ(seenGeneration, 1);
    EXPECT_FALSE(nestedRotated);
}

TEST_F(DiscoveryKeyringTest, KeepsAtMostAHundredPairsDroppingTheOldest) {
    DiscoveryKeyring keyring(clock());
    std::vector<std::string> aliases;
    // Forced rotations one second apart keep the oldest pair far from its time limit, so only the
    // limit on the count can drop it.
    for (int n = 0; n < 100; ++n) {
        ASSERT_TRUE(keyring.rotate(true));
        aliases.push_back(aliasOf(keyring.current()));
        advance(1s);
    }
    EXPECT_EQ(keyring.snapshot().size(), 100u);
    EXPECT_TRUE(keyring.owns(aliases.front()));

    // The hundred includes the current pair, so the 101st rotation pushes out exactly one. The
    // generation counts rotations, not pairs held, and goes on to 101.
    ASSERT_TRUE(keyring.rotate(true));
    const auto snapshot = keyring.snapshot();
    ASSERT_EQ(snapshot.size(), 100u);
    EXPECT_FALSE(keyring.owns(aliases[0]));
    EXPECT_EQ(keyring.recipient(aliases[0]), nullptr);
    EXPECT_TRUE(keyring.owns(aliases[1]));
    EXPECT_EQ(aliasOf(snapshot.front().key), aliases[1]);
    EXPECT_EQ(snapshot.back().key, keyring.current());
    EXPECT_EQ(keyring.generation(), 101);
}

TEST_F(DiscoveryKeyringTest, RetiredPairsReceiveForADayAndNinetySeconds) {
    DiscoveryKeyring keyring(clock());
    ASSERT_TRUE(keyring.rotate(true));
    const std::string old = aliasOf(keyring.current());
    advance(10s);
    ASSERT_TRUE(keyring.rotate(true));

    // 86490 seconds are a day of 86400 plus 90. The old pair was retired at second 10, so it is
    // now exactly at the limit, which still counts as receiving.
    advance(86490s);
    EXPECT_NE(keyring.recipient(old), nullptr);
    advance(1us);
    EXPECT_EQ(keyring.recipient(old), nullptr);
    EXPECT_TRUE(keyring.owns(old));  // not dropped until the next rotation
    EXPECT_EQ(keyring.recipient(aliasOf(keyring.current())), keyring.current());

    // The current pair is far older than fifteen minutes, so this rotates without force and clears
    // out the expired pair. The pair just retired and the new one remain.
    ASSERT_TRUE(keyring.rotate(false));
    EXPECT_FALSE(keyring.owns(old));
    EXPECT_EQ(keyring.snapshot().size(), 2u);
    EXPECT_EQ(keyring.recipient(std::string(64, 'a')), nullptr);
}

TEST_F(DiscoveryKeyringTest, RecentlyRetiredListsTheLastNinetySecondsNewestFirst) {
    DiscoveryKeyring keyring(clock());
    std::vector<DiscoveryKeyring::Key> made;
    for (int n = 0; n < 4; ++n) {
        ASSERT_TRUE(keyring.rotate(true));
        made.push_back(keyring.current());
        advance(30s);
    }
    // Retired at 30, 60 and 90 seconds; now is 120.
    EXPECT_EQ(keyring.recentlyRetired(), (std::vector<DiscoveryKeyring::Key>{made[2], made[1], made[0]}));
    // The first pair, retired at 30, was exactly ninety seconds back and still listed; one
    // microsecond more drops it. The pair made at 90 is current and appears in neither list.
    advance(1us);
    EXPECT_EQ(keyring.recentlyRetired(), (std::vector<DiscoveryKeyring::Key>{made[2], made[1]}));
}

TEST_F(DiscoveryKeyringTest, RestoreKeepsTheWrittenCurrentPairAsARecipientAndContinuesTheGeneration) {
    DiscoveryKeyring written(clock());
    ASSERT_TRUE(written.rotate(true));
    advance(900s);
    ASSERT_TRUE(written.rotate(false));
    const std::string retired = aliasOf(written.snapshot()[0].key);
    const std::string wasCurrent = aliasOf(written.current());
    const ValueMap stored = written.stored();
    EXPECT_TRUE(stored.get("keys").asList()[1].asMap().get("retired").isNull());

    advance(3600s);
    const ProtocolTime restoredAt = now();
    DiscoveryKeyring restored = DiscoveryKeyring::restore(stored, written.storedKeys(), clock());
    // The written current pair comes back as a retired one, so the owner has to rotate before it
    // has a pair to hand out.
    EXPECT_EQ(restored.current(), nullptr);
    EXPECT_EQ(restored.generation(), 2);
    const auto snapshot = restored.snapshot();
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(aliasOf(snapshot[0].key), retired);
    EXPECT_EQ(snapshot[0].created, written.snapshot()[0].created);
    EXPECT_EQ(snapshot[0].retired, written.snapshot()[0].retired);
    EXPECT_EQ(aliasOf(snapshot[1].key), wasCurrent);
    // It was stored without a retirement date, so the moment of the restore becomes that date and
    // its receiving time starts there.
    EXPECT_EQ(snapshot[1].retired, restoredAt);
    EXPECT_EQ(snapshot[1].key->publicKeys(), written.current()->publicKeys());

    // The forced rotation at start makes a new pair; the written one still
    // receives for a day and ninety seconds from the restore.
    ASSERT_TRUE(restored.rotate(true));
    EXPECT_EQ(restored.generation(), 3);
    // The pair that was already retired keeps its own date, 3600 seconds before the restore. It is
    // now 90090 seconds past retirement and no longer receives, while the other is exactly at
    // 86490.
    advance(86490s);
    EXPECT_NE(restored.recipient(wasCurrent), nullptr);
    EXPECT_EQ(restored.recipient(retired), nullptr);
    advance(1us);
    EXPECT_EQ(restored.recipient(wasCurrent), nullptr);
}

TEST_F(DiscoveryKeyringTest, RestoreSkipsWhatItCannotDateAndWhatRetiredTooLongAgo) {
    const MeshIdentity kept = MeshIdentity::create();
    const MeshIdentity undated = MeshIdentity::create();
    const MeshIdentity expired = MeshIdentity::create();
    const MeshIdentity lastDay = MeshIdentity::create();
    const MeshIdentity unreadableRetirement = MeshIdentity::create();
    const std::string created = isoTimeText(now() - 48h);
    // A generation that isn't a number falls back to 0. An unreadable creation date drops the
    // entry, but an unreadable retirement counts as retired now and keeps it. Retired exactly
    // 86490 seconds ago is still kept; one microsecond longer is not. The creation 48 hours back
    // doesn't matter for this.
    const ValueMap stored{
        {"generation", "seven"},
        {"keys",
         ValueList{
             storedEntry(kept, created, isoTimeText(now() - 10min)),
             storedEntry(undated, "sometime", Value()),
             storedEntry(undated, 12, Value()),
             storedEntry(expired, created, isoTimeText(now() - 86490s - 1us)),
             storedEntry(lastDay, created, isoTimeText(now() - 86490s)),
             storedEntry(unreadableRetirement, created, "later"),
             // An entry without a date is skipped before its key is read.
             ValueMap{{"key", "not a key"}, {"created", "never"}},
         }},
    };
    const DiscoveryKeyring keyring = DiscoveryKeyring::restore(stored, clock());
    EXPECT_EQ(keyring.generation(), 0);
    std::vector<std::string> aliases;
    for (const auto& entry : keyring.snapshot()) aliases.push_back(aliasOf(entry.key));
    EXPECT_EQ(aliases, (std::vector<std::string>{kept.id(), lastDay.id(), unreadableRetirement.id()}));
    EXPECT_EQ(keyring.snapshot()[2].retired, now());
    EXPECT_EQ(keyring.snapshot()[0].created, now() - 48h);
}

TEST_F(DiscoveryKeyringTest, RestoreFailsOnAnUnreadableKey) {
    const std::string created = isoTimeText(now());
    const ValueMap notText{{"keys", ValueList{ValueMap{{"key", 5}, {"created", created}}}}};
    test::expectError<TypeError>([&] { DiscoveryKeyring::restore(notText, clock()); }, "Expected text, got integer");
    // This key is text, so it passes the first type check and fails further in, where a member is
    // missing and reads as null.
    const ValueMap notKey{{"keys", ValueList{ValueMap{{"key", "{}"}, {"created", created}}}}};
    test::expectError<TypeError>([&] { DiscoveryKeyring::restore(notKey, clock()); }, "Expected text, got null");
    const ValueMap empty{{"generation", 4}};
    const DiscoveryKeyring restored = DiscoveryKeyring::restore(empty, clock());
    EXPECT_EQ(restored.generation(), 4);
    EXPECT_TRUE(restored.snapshot().empty());
}

TEST_F(DiscoveryKeyringTest, RestoredPairsCanStillOpenWhatWasSealedToThem) {
    DiscoveryKeyring written(clock());
    ASSERT_TRUE(written.rotate(true));
    const DiscoveryKeyring restored = DiscoveryKeyring::restore(written.stored(), written.storedKeys(), clock());
    const auto key = restored.recipient(aliasOf(written.current()));
    ASSERT_NE(key, nullptr);
    // Equal signatures from both objects show that the restored pair holds the same signing
    // secret, not merely the same alias.
    const std::string signature = written.current()->sign("proof");
    EXPECT_EQ(key->sign("proof"), signature);
}

// The stored map holds no key: each entry's "key" is null there and its text
// comes from storedKeys() at the entry's place; a restore takes either form.
TEST_F(DiscoveryKeyringTest, StoredKeysHoldEveryPairsTextBesideAMapWithoutKeys) {
    DiscoveryKeyring written(clock());
    ASSERT_TRUE(written.rotate(true));
    advance(900s);
    ASSERT_TRUE(written.rotate(false));
    const ValueMap stored = written.stored();
    const SecretMembers keys = written.storedKeys();
    ASSERT_EQ(keys.size(), 2u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_TRUE(stored.get("keys").asList()[i].asMap().get("key").isNull());
        // The path spells the list index as text, so the first entry is "keys", "0", "key". Key
        // texts, stored entries and snapshot must share one order.
        EXPECT_EQ(keys[i].path, (SecretPath{"keys", std::to_string(i), "key"}));
        EXPECT_EQ(MeshIdentity::restore(keys[i].view()).id(), written.snapshot()[i].key->id());
    }

    // Builds the second accepted form by copying each key text into its entry, in place of the
    // null.
    ValueMap withTexts = stored;
    ValueList entries;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ValueMap entry = stored.get("keys").asList()[i].asMap();
        entry.set("key", std::string(keys[i].view()));
        entries.emplace_back(std::move(entry));
    }
    withTexts.set("keys", std::move(entries));
    for (const DiscoveryKeyring& restored :
         {DiscoveryKeyring::restore(stored, keys, clock()), DiscoveryKeyring::restore(withTexts, clock())}) {
        ASSERT_EQ(restored.snapshot().size(), 2u);
        EXPECT_NE(restored.recipient(aliasOf(written.current())), nullptr);
    }
    // The map alone isn't enough: a null key makes the restore fail, and the entry isn't skipped
    // as an undated one would be.
    test::expectError<TypeError>([&] { DiscoveryKeyring::restore(stored, clock()); }, "Expected text, got null");
}

}  // namespace
}  // namespace ulvox

/*
 * Tests the memory of public Bitchat events that tells repeats from news and keeps the announced
 * keys of peers. Events are built by hand over one channel and scope, then remembered, asked about
 * again and left to age. Entries are told apart by a hash of the frame's signed content, so a
 * rebuilt event equals the first. A lookup gives a reading of the keys that goes stale as soon as
 * the cache changes beneath it, and callers must ask whether it is still current. A bad clock, an
 * absent owner or a call from within a call ends the cache for good.
 */
#include "ulvox_transport/bitchat/bitchat_public_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "public_channel_bed.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat::public_test {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

const ProtocolTime kStart{seconds(1'760'000'000)};

// Events stand in for what the channel accepted: a live scope of the bed's
// channel over unsigned frames, which is all the cache reads.
struct CacheBed {
    BitchatPublicEvent event(BitchatPublicKind kind, const TestPersona& who, Bytes payload,
                             std::optional<BitchatAnnouncement> announcement = std::nullopt) {
        // Each public kind has one frame type on the wire; whatever is not an announcement, a
        // leave or a file is sent as a message.
        const auto type = kind == BitchatPublicKind::announce  ? BitchatType::announcement
                          : kind == BitchatPublicKind::leave   ? BitchatType::leave
                          : kind == BitchatPublicKind::file    ? BitchatType::fileTransfer
                                                               : BitchatType::message;
        // The frame is written to bytes and read back, so the cache sees one as it would arrive.
        const BitchatFrame frame =
            received(BitchatFrame::v1(payload, who.snapshot->peerId, kNow, 7, static_cast<int>(type)).bytes());
        return BitchatPublicEvent{scope, frame, kind, std::move(announcement), std::nullopt, std::nullopt};
    }
    // The body, the sender and the time depend on nothing but the number, so calling this twice
    // with the same number gives the same identity, and different numbers give different ones.
    BitchatPublicEvent message(int n) {
        const std::string body = "message " + std::to_string(n);
        return event(BitchatPublicKind::message, channel.remote, Bytes(body.begin(), body.end()));
    }
    BitchatPublicEvent announce(const TestPersona& who, const std::string& nickname = "Ada") {
        // The announcement is decoded from the very payload in the frame, so the two cannot
        // disagree.
        const Bytes payload = announcementOf(who, nickname);
        return event(BitchatPublicKind::announce, who, payload, BitchatAnnouncement::tryDecode(payload));
    }
    BitchatPublicEvent leave(const TestPersona& who) { return event(BitchatPublicKind::leave, who, Bytes{}); }

    ChannelBed channel;
    std::shared_ptr<BitchatPublicScope> scope =
        std::make_shared<BitchatPublicScope>(channel.channel, [] { return true; }, false);
    ProtocolTime now = kStart;
    bool ownerCurrent = true;
    bool clockThrows = false;
    // Runs in the middle of a cache operation, which lets a test call the cache while it is busy.
    std::function<void()> duringOwnerCheck;
    // Declared last, because its callbacks read the fields above through the bed.
    std::shared_ptr<BitchatPublicCache> cache = BitchatPublicCache::create(
        [this] {
            if (clockThrows) throw std::runtime_error("clock");
            return now;
        },
        [this] {
            if (duringOwnerCheck) duringOwnerCheck();
            return ownerCurrent;
        });
};

// A retired cache still answers and does not throw: it takes nothing in, knows nothing and holds
// nothing. Callers put the clock and the owner right first, so that these answers can come only
// from the retirement.
void expectRetired(CacheBed& bed) {
    EXPECT_TRUE(bed.cache->retired());
    EXPECT_FALSE(bed.cache->remember(bed.message(9999)));
    EXPECT_FALSE(bed.cache->seen(bed.message(9999)));
    EXPECT_FALSE(bed.cache->maintain());
    EXPECT_TRUE(bed.cache->retainedHintAuthors().empty());
    EXPECT_FALSE(bed.cache->lookup(bed.channel.remote.snapshot->peerId)->current());
    EXPECT_EQ(bed.cache->size(), 0u);
}

TEST(BitchatPublicCacheTest, ARepeatIsRememberedOnce) {
    CacheBed bed;
    const auto announce = bed.announce(bed.channel.remote);
    EXPECT_FALSE(bed.cache->seen(announce));
    EXPECT_TRUE(bed.cache->remember(announce));
    // A newly built event is refused as well, so it is the content that counts and not the object.
    EXPECT_FALSE(bed.cache->remember(bed.announce(bed.channel.remote)));
    EXPECT_TRUE(bed.cache->seen(announce));
    // The identity is a SHA-256 digest in hex: 32 bytes make 64 characters.
    EXPECT_EQ(bed.cache->identity(announce), hexEncode(crypto::sha256(announce.frame.signaturePreimage())));
    EXPECT_EQ(bed.cache->identity(announce).size(), 64u);
}

TEST(BitchatPublicCacheTest, The1001stEntryTrimsTo750) {
    CacheBed bed;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bed.cache->remember(bed.message(i)));
    EXPECT_EQ(bed.cache->size(), 1000u);
    // The entry over the limit trims far below it, so trimming does not recur with each new
    // message. Of 1001 entries the oldest 251 go, numbers 0 to 250, and 251 to 1000 stay.
    ASSERT_TRUE(bed.cache->remember(bed.message(1000)));
    EXPECT_EQ(bed.cache->size(), 750u);
    EXPECT_FALSE(bed.cache->seen(bed.message(250)));
    EXPECT_TRUE(bed.cache->seen(bed.message(251)));
    EXPECT_TRUE(bed.cache->seen(bed.message(1000)));
}

TEST(BitchatPublicCacheTest, ExactlyThreeHundredSecondsAreKept) {
    CacheBed bed;
    ASSERT_TRUE(bed.cache->remember(bed.announce(bed.channel.remote)));
    const auto read = bed.cache->lookup(bed.channel.remote.snapshot->peerId);
    ASSERT_TRUE(read->keys());
    bed.now = kStart + seconds(300);
    // Being seen does not renew an entry: one microsecond later it is gone, although it was asked
    // for here.
    EXPECT_TRUE(bed.cache->seen(bed.announce(bed.channel.remote)));
    EXPECT_TRUE(read->current());
    bed.now += microseconds(1);
    // The reading expires with its entry by time alone, with no maintenance in between.
    EXPECT_FALSE(read->current());
    EXPECT_FALSE(bed.cache->seen(bed.announce(bed.channel.remote)));
    EXPECT_TRUE(bed.cache->retainedHintAuthors().empty());
    // Once expired, the same announcement counts as new and is taken in again.
    EXPECT_TRUE(bed.cache->remember(bed.announce(bed.channel.remote)));
}

TEST(BitchatPublicCacheTest, AClockGoingBackRetires) {
    CacheBed bed;
    ASSERT_TRUE(bed.cache->remember(bed.announce(bed.channel.remote)));
    bed.now -= microseconds(1);
    EXPECT_FALSE(bed.cache->maintain());
    // The clock is put ahead of the first reading, so what is checked next is a lasting
    // retirement.
    bed.now = kStart + seconds(1);
    expectRetired(bed);
}

TEST(BitchatPublicCacheTest, AThrowingClockOrAnAbsentOwnerRetires) {
    for (const bool clockThrows : {true, false}) {
        CacheBed bed;
        ASSERT_TRUE(bed.cache->remember(bed.message(1)));
        bed.clockThrows = clockThrows;
        // Each pass has exactly one fault: when the clock throws the owner is present, and when
        // the clock works the owner is absent.
        bed.ownerCurrent = clockThrows;
        EXPECT_FALSE(bed.cache->seen(bed.message(1)));
        bed.clockThrows = false;
        bed.ownerCurrent = true;
        expectRetired(bed);
    }
}

// The owner check runs inside the first question, and the maintenance it starts enters the cache a
// second time. The cache gives up its contents rather than work on while they may be changing, and
// the outer question answers false.
TEST(BitchatPublicCacheTest, ReEntryRetires) {
    CacheBed bed;
    ASSERT_TRUE(bed.cache->remember(bed.message(1)));
    bed.duringOwnerCheck = [&bed] {
        bed.duringOwnerCheck = nullptr;
        bed.cache->maintain();
    };
    EXPECT_FALSE(bed.cache->seen(bed.message(1)));
    expectRetired(bed);
}

TEST(BitchatPublicCacheTest, AnnouncementsReplaceAndLeavesForgetKeys) {
    CacheBed bed;
    const TestPersona& remote = bed.channel.remote;
    const TestPersona& other = bed.channel.other;
    // Finding no keys is an answer too, and it stays current until the peer announces itself.
    const auto absent = bed.cache->lookup(remote.snapshot->peerId);
    EXPECT_FALSE(absent->keys());
    EXPECT_TRUE(absent->current());
    ASSERT_TRUE(bed.cache->remember(bed.announce(remote)));
    EXPECT_FALSE(absent->current());
    ASSERT_TRUE(bed.cache->remember(bed.announce(other)));

    const auto first = bed.cache->lookup(remote.snapshot->peerId);
    ASSERT_TRUE(first->keys());
    EXPECT_EQ(first->keys()->signingKey(), remote.snapshot->signingKey);
    EXPECT_TRUE(first->keys()->matchesPeer(remote.snapshot->peerId));
    EXPECT_TRUE(first->current());
    // Only the nickname differs and the signing key is the same, yet the earlier reading goes
    // stale: any newer announcement replaces it.
    ASSERT_TRUE(bed.cache->remember(bed.announce(remote, "Bea")));
    EXPECT_FALSE(first->current());
    // The replaced announcer keeps its place.
    EXPECT_EQ(bed.cache->retainedHintAuthors(),
              (std::vector<std::string>{hexEncode(remote.snapshot->peerId), hexEncode(other.snapshot->peerId)}));

    const auto second = bed.cache->lookup(remote.snapshot->peerId);
    // An answer about an id that is never announced. The leave of another peer makes it stale too,
    // so after a leave a reading without keys must be taken again.
    const auto otherAbsent = bed.cache->lookup(Bytes(8, 0x42));
    ASSERT_TRUE(bed.cache->remember(bed.leave(remote)));
    EXPECT_FALSE(second->current());
    EXPECT_FALSE(otherAbsent->current());
    EXPECT_FALSE(bed.cache->lookup(remote.snapshot->peerId)->keys());
    EXPECT_EQ(bed.cache->retainedHintAuthors(), std::vector<std::string>{hexEncode(other.snapshot->peerId)});
}

TEST(BitchatPublicCacheTest, RemembersOwnMessagesAndFilesOnly) {
    CacheBed bed;
    ChannelBed& channel = bed.channel;
    const auto part = test::runTask(channel.channel->prepareMessage("hello", kNow));
    const auto file =
        test::runTask(channel.channel->prepareFile(localFile(), {}, kNow));
    const auto announce = test::runTask(channel.channel->prepareAnnouncement("Ada", {}, std::nullopt, kNow));
    EXPECT_TRUE(bed.cache->rememberSent(part));
    EXPECT_FALSE(bed.cache->rememberSent(part));
    EXPECT_TRUE(bed.cache->rememberSent(file));
    // An own announcement is not kept, so the size stays at the message and the file, and the
    // application never appears among the authors.
    EXPECT_FALSE(bed.cache->rememberSent(announce));
    EXPECT_EQ(bed.cache->size(), 2u);
    // The echo of the sent part is known by its content identity.
    const BitchatPublicEvent echo{bed.scope, part.frame, BitchatPublicKind::message, std::nullopt, "hello",
                                  std::nullopt};
    EXPECT_TRUE(bed.cache->seen(echo));
    EXPECT_TRUE(bed.cache->retainedHintAuthors().empty());
}

TEST(BitchatPublicCacheTest, ARetiredScopeIsNeitherSeenNorRemembered) {
    CacheBed bed;
    bool live = true;
    auto event = bed.message(1);
    // The scope asks the flag at each use, so the event is built while the scope lives and handed
    // over after it has ended.
    event.scope = std::make_shared<BitchatPublicScope>(bed.channel.channel, [&live] { return live; }, false);
    live = false;
    EXPECT_FALSE(bed.cache->remember(event));
    EXPECT_FALSE(bed.cache->seen(event));
    EXPECT_EQ(bed.cache->size(), 0u);
    // An ended scope spoils only its own events, unlike a failed owner or clock, and the cache
    // goes on.
    EXPECT_FALSE(bed.cache->retired());
}

TEST(BitchatPublicCacheTest, LookupRefusesAnIdNotOfEightBytes) {
    CacheBed bed;
    // One byte short and one byte long both throw; a malformed id is not treated as a peer that is
    // merely unknown.
    test::expectError<FormatError>([&bed] { bed.cache->lookup(Bytes(7, 1)); },
                                   "Invalid original Bitchat public peer ID");
    test::expectError<FormatError>([&bed] { bed.cache->lookup(Bytes(9, 1)); },
                                   "Invalid original Bitchat public peer ID");
}

}  // namespace
}  // namespace ulvox::bitchat::public_test

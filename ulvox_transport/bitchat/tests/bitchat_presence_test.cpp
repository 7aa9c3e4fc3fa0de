/*
 * Checks the list of nearby people that is built from received Bitchat events. Announcements add
 * or renew a person, messages renew one already known, leaves remove one, and silence lets one
 * lapse after 45 seconds. The list is bounded in total and per link, so that one busy link cannot
 * crowd out the others. What is shown also depends on an attached link and on a switch that hides
 * this application's own people. A test bed supplies the owner's state, the clock and that switch
 * through callbacks, and the presence reads them when it is asked, with a failure there retiring
 * it for good.
 */
#include "ulvox_transport/bitchat/bitchat_presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ulvox_protocol/encoding.h"

namespace ulvox::bitchat {
namespace {

using std::chrono::seconds;

const ProtocolTime kStart{std::chrono::microseconds(1'767'225'600'000'000)};

// The 8-byte sender id of person number `n`.
Bytes senderOf(int n) {
    Bytes id(8, 0);
    // The number goes big-endian into the last two bytes: 1 ends in 00 01, and 256 ends in 01 00.
    // Numbers up to 65,535 stay distinct.
    id[6] = static_cast<std::uint8_t>(n >> 8);
    id[7] = static_cast<std::uint8_t>(n & 0xFF);
    return id;
}

// A received announcement as a Bitchat device without this application
// writes it: nickname, Noise key and signing key, no system marker.
BitchatAnnouncement foreignAnnouncement(const std::string& nickname) {
    // Each field is a type byte, a length byte and then the value, so a nickname must fit in 255
    // bytes.
    Bytes bytes{0x01, static_cast<std::uint8_t>(nickname.size())};
    bytes.insert(bytes.end(), nickname.begin(), nickname.end());
    bytes.push_back(0x02);
    bytes.push_back(32);
    bytes.insert(bytes.end(), 32, 0x11);
    bytes.push_back(0x03);
    bytes.push_back(32);
    bytes.insert(bytes.end(), 32, 0x22);
    auto decoded = BitchatAnnouncement::tryDecode(bytes);
    EXPECT_TRUE(decoded);
    return *decoded;
}

// The owner's switches, its clock and one attached link.
struct PresenceBed {
    // Links the bed from the start, because nobody is listed without an attached link. Copying is
    // ruled out because the callbacks point back at this very bed.
    PresenceBed() { EXPECT_TRUE(presence.attach(link)); }
    PresenceBed(const PresenceBed&) = delete;
    PresenceBed& operator=(const PresenceBed&) = delete;

    BitchatPresenceEvent announce(int n, const std::string& nickname = "Ada") {
        // The scope is asked when the event is handled, not when it is built. No source link is
        // named; tests about crowding set their own.
        return {BitchatPresenceEvent::Kind::announce, senderOf(n), foreignAnnouncement(nickname),
                [this] { return scopeCurrent; }, nullptr};
    }
    // Uses this application's own way of writing an announcement, which the hiding switch
    // recognises, unlike the foreign one.
    BitchatPresenceEvent systemAnnounce(int n) {
        return {BitchatPresenceEvent::Kind::announce, senderOf(n),
                BitchatAnnouncement::local("Bea", Bytes(32, 3), std::nullopt, Bytes(32, 4)),
                [this] { return scopeCurrent; }, nullptr};
    }
    BitchatPresenceEvent plain(BitchatPresenceEvent::Kind kind, int n) {
        return {kind, senderOf(n), std::nullopt, [this] { return scopeCurrent; }, nullptr};
    }
    std::vector<std::string> listed() {
        std::vector<std::string> peers;
        for (const auto& person : presence.people()) peers.push_back(person.peer);
        return peers;
    }
    static std::string peer(int n) { return hexEncode(senderOf(n)); }

    ProtocolTime now = kStart;
    bool ownerCurrent = true;
    bool scopeCurrent = true;
    bool hideSystem = false;
    bool clockThrows = false;
    // An opaque token: the value does not matter, and the same pointer must be used to attach and
    // detach.
    std::shared_ptr<const void> link = std::make_shared<int>(1);
    // Declared last, so the fields its callbacks read are ready before it exists and outlive it.
    BitchatPresence presence{[this] { return ownerCurrent; },
                             [this] {
                                 if (clockThrows) throw std::runtime_error("clock");
                                 return now;
                             },
                             [this] { return hideSystem; }};
};

// Tests use the bed's members directly; a test that needs a fresh presence for each case makes its
// own bed.
class BitchatPresenceTest : public ::testing::Test, public PresenceBed {};

TEST_F(BitchatPresenceTest, APersonIsForgottenMoreThan45SecondsAfterLastHeard) {
    // The nickname holds an invisible zero-width space, which must be gone from what is stored.
    ASSERT_TRUE(presence.remember(announce(1, "Ada\u200B Lovelace")));
    const auto ada = presence.person(peer(1));
    ASSERT_TRUE(ada);
    EXPECT_EQ(ada->peer, "0000000000000001");
    // The nickname as sanitised.
    EXPECT_EQ(ada->nickname, "Ada Lovelace");
    EXPECT_EQ(ada->lastSeen, kStart);
    // At exactly 45 seconds the person is still listed, and one microsecond later no more.
    now = kStart + seconds(45);
    EXPECT_EQ(listed(), std::vector<std::string>{peer(1)});
    now += std::chrono::microseconds(1);
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_FALSE(presence.person(peer(1)));
}

TEST_F(BitchatPresenceTest, MessagesRefreshKnownPeopleAndLeavesRemoveThem) {
    ASSERT_TRUE(presence.remember(announce(1)));
    // A message from a stranger adds nobody, since it carries no nickname to show.
    EXPECT_FALSE(presence.remember(plain(BitchatPresenceEvent::Kind::message, 2)));
    now = kStart + seconds(40);
    EXPECT_TRUE(presence.remember(plain(BitchatPresenceEvent::Kind::message, 1)));
    EXPECT_EQ(presence.person(peer(1))->nickname, "Ada");
    // The message at 40 seconds moved the limit to 40 + 45 = 85, so this is the last moment at
    // which the person is listed.
    now = kStart + seconds(85);
    EXPECT_EQ(listed(), std::vector<std::string>{peer(1)});
    // A file does not count as being heard, even from a known person.
    EXPECT_FALSE(presence.remember(plain(BitchatPresenceEvent::Kind::file, 1)));
    EXPECT_TRUE(presence.remember(plain(BitchatPresenceEvent::Kind::leave, 1)));
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_FALSE(presence.remember(plain(BitchatPresenceEvent::Kind::leave, 1)));
    now = kStart + seconds(86);
    // After a leave a message cannot bring the person back; that takes a new announcement.
    EXPECT_FALSE(presence.remember(plain(BitchatPresenceEvent::Kind::message, 1)));
}

TEST_F(BitchatPresenceTest, HoldsAtMost256PeopleAndANewcomerTakesTheStalestPlaceOfTheBusiestLink) {
    const auto first = std::make_shared<int>(2);
    const auto second = std::make_shared<int>(3);
    const auto from = [this](int n, const std::shared_ptr<const void>& source, const std::string& name = "Ada") {
        auto event = announce(n, name);
        event.source = source;
        return event;
    };
    // Fills the list to its limit with 128 people from each of two links, all heard at the same
    // time.
    for (int n = 0; n < 256; ++n) ASSERT_TRUE(presence.remember(from(n, n < 128 ? first : second)));
    now = kStart + seconds(10);
    // A known person is refreshed, and keeps its place.
    EXPECT_TRUE(presence.remember(from(0, first, "Ada II")));
    // A newcomer from a third link takes the place of the person heard
    // longest ago (the first to come of them) of the busiest link.
    EXPECT_TRUE(presence.remember(from(256, std::make_shared<int>(4))));
    auto people = presence.people();
    ASSERT_EQ(people.size(), 256u);
    EXPECT_EQ(people.front().peer, peer(0));
    EXPECT_EQ(people.front().nickname, "Ada II");
    EXPECT_EQ(people[1].peer, peer(2));
    EXPECT_EQ(people.back().peer, peer(256));
    EXPECT_FALSE(presence.person(peer(1)));
    // Once the others expired, only those heard since are left.
    now = kStart + seconds(46);
    EXPECT_EQ(listed(), (std::vector<std::string>{peer(0), peer(256)}));
}

TEST_F(BitchatPresenceTest, OneNeighboursMadeUpAnnouncersCannotKeepNewPeopleOff) {
    // 256 announcers made up behind one link, each announcing again every
    // 30 seconds; a new honest person comes over another link each round.
    const auto attacker = std::make_shared<int>(5);
    const auto honest = std::make_shared<int>(6);
    int shown = 0;
    for (int round = 0; round < 6; ++round) {
        // One round takes 256 × 0.1 = 25.6 seconds, plus 4 at its end. A flooder is thus heard
        // again every 29.6 seconds and never lapses by itself, so only the limit per link can make
        // room.
        for (int n = 0; n < 256; ++n) {
            auto event = announce(1000 + n, "Flood");
            event.source = attacker;
            presence.remember(event);
            now += std::chrono::milliseconds(100);
        }
        // The honest person's number is the round, 0 to 5, which cannot meet the flooders' 1000 to
        // 1255.
        auto event = announce(round, "Honest");
        event.source = honest;
        presence.remember(event);
        const auto people = presence.people();
        const auto flooding = std::count_if(people.begin(), people.end(),
                                            [](const BitchatPerson& p) { return p.nickname == "Flood"; });
        EXPECT_LE(static_cast<std::size_t>(flooding), BitchatPresence::kMaximumPerSource);
        // Asked in the same round, right after the announcement, so the six rounds must add up to
        // six.
        shown += presence.person(peer(round)) ? 1 : 0;
        now += seconds(4);
    }
    EXPECT_EQ(shown, 6);
    // The honest people of the earlier rounds are still listed while heard
    // within the last 45 seconds.
    EXPECT_TRUE(presence.person(peer(5)));
}

TEST_F(BitchatPresenceTest, ShowsPeopleOnlyWhileALinkIsAttached) {
    ASSERT_TRUE(presence.remember(announce(1)));
    // Detaching hides people but does not forget them, so attaching again shows the same person.
    // Their time runs on meanwhile, as the second detach shows.
    presence.detach(link);
    EXPECT_EQ(listed(), std::vector<std::string>{});
    EXPECT_FALSE(presence.person(peer(1)));
    EXPECT_TRUE(presence.attach(link));
    EXPECT_EQ(listed(), std::vector<std::string>{peer(1)});
    presence.detach(link);
    now = kStart + seconds(46);
    EXPECT_TRUE(presence.attach(link));
    EXPECT_EQ(listed(), std::vector<std::string>{});
}

TEST_F(BitchatPresenceTest, HidesPeopleOfThisApplicationWhileAsked) {
    ASSERT_TRUE(presence.remember(announce(1)));
    ASSERT_TRUE(presence.remember(systemAnnounce(2)));
    EXPECT_EQ(listed(), (std::vector<std::string>{peer(1), peer(2)}));
    // The switch acts when the list is read; nothing is removed, and a direct question still finds
    // the person.
    hideSystem = true;
    EXPECT_EQ(listed(), std::vector<std::string>{peer(1)});
    // Held all the same.
    EXPECT_TRUE(presence.person(peer(2)));
    // The latest announcement decides.
    ASSERT_TRUE(presence.remember(announce(2, "Bea")));
    EXPECT_EQ(listed(), (std::vector<std::string>{peer(1), peer(2)}));
}

TEST_F(BitchatPresenceTest, RetiresOnAFailedOwnerOrClock) {
    struct Case {
        const char* name;
        std::function<void(PresenceBed&)> fault;
    };
    const Case cases[] = {
        {"the owner retired", [](PresenceBed& t) { t.ownerCurrent = false; }},
        {"the clock went back", [](PresenceBed& t) { t.now = kStart - std::chrono::microseconds(1); }},
        {"the clock failed", [](PresenceBed& t) { t.clockThrows = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PresenceBed t;
        // Gives the presence a first reading of the clock, without which a step back could not be
        // noticed.
        ASSERT_TRUE(t.presence.remember(t.announce(1)));
        c.fault(t);
        // This question is what makes the presence meet the fault. It must come before the fault
        // is undone below, or nothing would retire.
        EXPECT_EQ(t.listed(), std::vector<std::string>{});
        // Retired for good, whatever comes back.
        t.ownerCurrent = true;
        t.clockThrows = false;
        // Set later than the first reading, so the refusals that follow come from the earlier
        // retirement and not from a new step back.
        t.now = kStart + seconds(1);
        EXPECT_FALSE(t.presence.current());
        EXPECT_FALSE(t.presence.remember(t.announce(1)));
        EXPECT_FALSE(t.presence.attach(t.link));
        EXPECT_EQ(t.listed(), std::vector<std::string>{});
    }
    // An event of a scope that ended changes nothing, and keeps the
    // presence.
    scopeCurrent = false;
    EXPECT_FALSE(presence.remember(announce(1)));
    EXPECT_TRUE(presence.current());
}

}  // namespace
}  // namespace ulvox::bitchat

// Public live video over a loopback LAN transport on 127.0.0.2: who may
// publish (an age of 18 as stored but 17 as computed today is refused),
// which advertised videos are observed and listed, and the hosted video's
// life: a second host first stops the earlier one, and stopping LAN hosting
// stops the host and drops the notice from the advertisement.
#include "ulvoxen_app/live_video/transport_public_live_video.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QProperty>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/lan/lan_live_video.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {
namespace {

// Reads hand back one fixed adult birth date and writes are dropped, so the gate starts out adult
// and nothing a test does outlives it.
class LiveVideoAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> adult = "1990-01-01";
        co_return adult;
    }
    QCoro::Task<void> write(std::string) override { co_return; }
};

// The fixed day that ages are computed against. A birthday on this day in 2008 gives 18, one a day
// later still gives 17, so the age rows stay valid whatever the real date is.
const QDate kToday(2026, 12, 16);

class PublicLiveVideoTest : public AsyncTest {
protected:
    // The gate has loaded its stored birth date before the video exists, so no test starts with a
    // gate that is still reading. Its clock is pinned to noon of kToday instead of the system
    // time.
    void SetUp() override {
        gate = std::make_shared<AgeGateService>(std::make_shared<LiveVideoAgeRecords>(), timers,
                                                [] { return QDateTime(kToday, QTime(12, 0)); });
        run(awaitResult(gate->ready()));
        video = std::make_unique<transport::TransportPublicLiveVideo>(std::make_unique<FixturePorts>(*this));
        run(alice->transport->host());
    }

    // The order matters: started work may still use the video, so it is cancelled first, and the
    // video goes before the transport because its ports hand out a raw pointer into alice. The
    // base tears down last, since the gate and alice were built with its timers.
    void TearDown() override {
        tasks.cancel();
        video.reset();
        run(alice->transport->dispose());
        alice.reset();
        gate.reset();
        AsyncTest::TearDown();
    }

    // The default argument is evaluated anew at each call, so two plain open() calls host videos
    // with different ids. Both callbacks are left empty and the host stays wanted throughout.
    std::shared_ptr<LanLiveVideoHost> open(std::string id = newToken()) {
        return run(video->openPublicLiveVideo(std::move(id), {}, {}, [] { return true; }));
    }

    // An advertised service of the publisher carrying a notice for the
    // video on `port`.
    DnsSdDiscoveredService advertisement(std::vector<std::string> addresses, const std::string& videoId,
                                         int port = 45000) const {
        DnsSdDiscoveredService service;
        service.name = "Ulvoxen-publisher";
        service.type = "_ulvoxen._tcp";
        service.addresses = std::move(addresses);
        // Fixed on purpose apart from the port parameter, which goes into the signed notice alone;
        // a test can then tell which of the two ends up in a video's address.
        service.port = 45000;
        // Tests depend on this order: the id must stay first, because one test overwrites
        // attributes[0], and the notice must stay last, because another removes it with
        // pop_back().
        service.attributes = {{"id", publisher->id()},
                              {"name", "Carol"},
                              {transport::kLiveVideoAttribute, LiveVideoLanNotice::sign(
                                                                   *publisher, videoId, [] { return true; }, port)
                                                                   .text()}};
        return service;
    }

    std::vector<transport::NearbyLiveVideo> nearby() {
        return run(video->nearbyLiveVideos([] { return true; }));
    }

    // The ports over the fixture's fields.
    class FixturePorts final : public transport::TransportPublicLiveVideo::Ports {
    public:
        // Keeps a reference to the fixture rather than copies, so a field flipped in the middle of
        // a test is seen by the next port call without rebuilding the video.
        explicit FixturePorts(PublicLiveVideoTest& test) : m_test(test) {}

        bool liveMediaSupported() const override { return true; }
        bool running() const override { return m_test.running; }
        bool foreground() const override { return m_test.foreground; }
        bool canCommunicate() const override { return m_test.communicate; }
        bool restricted() const override { return m_test.restricted; }
        bool discoverable() const override { return m_test.discoverable; }
        std::shared_ptr<AgeGateService> ageGate() const override { return m_test.gate; }
        bool publicNoticeAcknowledged() const override { return m_test.acknowledged; }
        // Reading through the QProperty registers a dependency when it happens inside a binding,
        // so such a binding is evaluated again when hosting changes. The plain bool ports notify
        // nobody.
        bool lanHosting() const override { return m_test.hosting.value(); }
        // A non-owning pointer: alice keeps the transport. Null stands for a device without a LAN
        // transport, which the tests expect to surface as an UnsupportedError.
        LanTransport* lan() const override { return m_test.withLan ? m_test.alice->transport.get() : nullptr; }
        std::string localDeviceId() const override { return "device-1"; }
        std::shared_ptr<const MeshIdentity> currentAlias() const override { return m_test.alice->device.discovery; }
        bool ownsAlias(const std::string& alias) const override {
            return alias == m_test.alice->device.discovery->id();
        }
        bool departed(const std::string&) const override { return false; }
        bool blocked(const std::string& id) const override { return m_test.blocked.contains(id); }
        bool muted(const std::string& id) const override { return m_test.muted.contains(id); }
        bool hidden(const std::string& id) const override { return m_test.hidden.contains(id); }
        // The publisher's alias maps to a separate author id and any other alias to itself, which
        // lets tests mute or block by author without naming the alias.
        std::string areaAuthorId(const std::string& alias) const override {
            return alias == m_test.publisher->id() ? "carol" : alias;
        }
        std::vector<std::pair<std::string, DnsSdDiscoveredService>> discoveredServices() const override {
            return m_test.discovered;
        }
        // Stores the notice as it stands at the moment of the refresh. This checks order: a notice
        // set or cleared after the refresh was requested would show up here as the old value.
        QCoro::Task<void> refreshAdvertisement() override {
            m_test.advertised.push_back(m_test.video->advertisedNotice());
            co_return;
        }
        // The work belongs to the fixture's task owner, so TearDown can cancel whatever is still
        // pending.
        void start(std::function<QCoro::Task<void>()> work) override { m_test.tasks.start(std::move(work)); }
        void warn(const std::string& text) override { m_test.warnings.push_back(text); }

    private:
        PublicLiveVideoTest& m_test;
    };

    // The defaults from here to hosting permit everything, so a test that changes one field knows
    // which condition caused a refusal.
    bool running = true;
    bool foreground = true;
    bool communicate = true;
    bool restricted = false;
    bool discoverable = true;
    bool acknowledged = true;
    bool withLan = true;
    QProperty<bool> hosting{true};
    std::set<std::string> blocked;
    std::set<std::string> muted;
    // Holds video ids, unlike the two sets above, which hold aliases or author ids.
    std::set<std::string> hidden;
    std::vector<std::pair<std::string, DnsSdDiscoveredService>> discovered;
    // One entry per refresh, in order; an empty optional means the advertisement was refreshed
    // without a notice.
    std::vector<std::optional<std::string>> advertised;
    std::vector<std::string> warnings;
    // An identity apart from alice's, so ownsAlias() is false for it and its videos count as
    // somebody else's.
    std::shared_ptr<const MeshIdentity> publisher = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::shared_ptr<AgeGateService> gate;
    std::unique_ptr<LanDevice> alice = std::make_unique<LanDevice>(timers, "Alice", "127.0.0.2");
    TaskOwner tasks;
    // Declared last and therefore destroyed first, ahead of the tasks, alice and the gate that its
    // ports reach into.
    std::unique_ptr<transport::TransportPublicLiveVideo> video;
};

// --- who may publish -----------------------------------------------------------------------

TEST_F(PublicLiveVideoTest, TheStoredAgeAndTheAgeTodayMustBothBeAdult) {
    struct Row {
        const char* name;
        std::optional<QDate> born;
        std::optional<int> age;
        bool allowed;
    };
    // The rows pair the birth date with the stored age so that each can fail alone. Born in 1990
    // gives 36 and passes, but the same date without a stored age is refused, as is a stored 36
    // without a birth date. A birthday that falls today already counts: 2026 - 2008 = 18.
    const std::vector<Row> rows = {
        {"long adult", QDate(1990, 1, 1), 36, true},
        {"eighteen today", QDate(2008, 12, 16), 18, true},
        {"eighteen as stored, seventeen today", QDate(2008, 12, 17), 18, false},
        {"seventeen", QDate(2009, 1, 1), 17, false},
        {"no birth date", std::nullopt, 36, false},
        {"no age", QDate(1990, 1, 1), std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Written straight into the gate, past its store; the entry check has to read both values
        // at the time of the call for the rows to differ.
        gate->birthDate = row.born;
        gate->age = row.age;
        EXPECT_EQ(video->publicLiveVideoEntryAllowed(), row.allowed);
    }
}

TEST_F(PublicLiveVideoTest, EveryOtherEntryCheck) {
    EXPECT_TRUE(video->publicLiveVideoAllowed());
    struct Row {
        const char* name;
        // A reference to the fixture's own field: writing through it changes what the ports
        // report, even though the row itself is const.
        bool& flag;
        bool allowedWhen;
        // Whether the condition closes the entry as well as publishing. It is false for the
        // acknowledgement alone: without it the entry stays allowed while publishing is not.
        bool entryToo;
    };
    const std::vector<Row> rows = {
        {"transport not running", running, true, true},   {"no foreground interface", foreground, true, true},
        {"may not communicate", communicate, true, true}, {"contacts restricted", restricted, false, true},
        {"not discoverable", discoverable, true, true},   {"public notice not acknowledged", acknowledged, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Breaks one condition at a time; it is restored below before the next row, so a refusal
        // can't come from an earlier row.
        row.flag = !row.allowedWhen;
        EXPECT_FALSE(video->publicLiveVideoAllowed());
        EXPECT_EQ(video->publicLiveVideoEntryAllowed(), !row.entryToo);
        row.flag = row.allowedWhen;
        EXPECT_TRUE(video->publicLiveVideoAllowed());
    }
    EXPECT_TRUE(video->canPublishPublicLiveVideo());
    hosting = false;
    EXPECT_FALSE(video->canPublishPublicLiveVideo());
    // Hosting is still off here, yet the call throws instead of returning false: a missing
    // transport takes precedence over hosting that is merely stopped.
    withLan = false;
    expectError<UnsupportedError>([&] { (void)video->canPublishPublicLiveVideo(); }, "Local network unavailable");
}

TEST_F(PublicLiveVideoTest, OpeningNeedsPermissionAndLanHosting) {
    // A missing acknowledgement and stopped hosting are reported with the same text, so a caller
    // can't tell them apart by the message.
    acknowledged = false;
    expectTaskError<StateError>(video->openPublicLiveVideo(newToken(), {}, {}, [] { return true; }),
                                transport::kLiveVideoRequiresLocalWifi);
    acknowledged = true;
    hosting = false;
    expectTaskError<StateError>(video->openPublicLiveVideo(newToken(), {}, {}, [] { return true; }),
                                transport::kLiveVideoRequiresLocalWifi);
    // Restored first, so that the missing transport is the one thing left to refuse the opening,
    // now with a different error type.
    hosting = true;
    withLan = false;
    expectTaskError<UnsupportedError>(video->openPublicLiveVideo(newToken(), {}, {}, [] { return true; }),
                                      "Local network unavailable");
    // None of the three failed openings may leave a host behind.
    EXPECT_EQ(video->hostedPublicLiveVideo(), nullptr);
}

// --- the hosted video ----------------------------------------------------------------------

TEST_F(PublicLiveVideoTest, AHostedVideoIsAdvertisedWithItsNotice) {
    std::shared_ptr<LanLiveVideoHost> seen;
    const std::string id = newToken();
    // The second argument receives the host before the opening completes; it must be the very
    // object that the task then returns.
    const auto host = run(video->openPublicLiveVideo(
        id, [&seen](const std::shared_ptr<LanLiveVideoHost>& given) { seen = given; }, {}, [] { return true; }));
    EXPECT_EQ(seen, host);
    EXPECT_EQ(video->hostedPublicLiveVideo(), host);
    ASSERT_TRUE(video->advertisedNotice());
    // Reading takes the alias the notice is expected to come from, here alice's discovery
    // identity, which the ports give as the current alias.
    const auto notice = LiveVideoLanNotice::read(*video->advertisedNotice(), alice->device.discovery->id());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->liveVideoId(), id);
    ASSERT_EQ(advertised.size(), 1U);
    EXPECT_EQ(advertised[0], video->advertisedNotice()) << "the refresh already carries the notice";

    run(video->stopPublicLiveVideo(host));
    EXPECT_EQ(video->hostedPublicLiveVideo(), nullptr);
    EXPECT_EQ(video->advertisedNotice(), std::nullopt);
    // One refresh for the opening and one for the stop. The second must already find the notice
    // gone, or the advertisement would go on naming a stopped video.
    ASSERT_EQ(advertised.size(), 2U);
    EXPECT_EQ(advertised[1], std::nullopt);
    // The test's own shared pointer keeps the host alive after the video has let go of it, so its
    // state can still be asked.
    EXPECT_FALSE(host->current());
}

TEST_F(PublicLiveVideoTest, ASecondPublicHostFirstStopsTheEarlierOne) {
    const auto first = open();
    const auto second = open();
    EXPECT_FALSE(first->current()) << "the earlier host no longer streams";
    EXPECT_TRUE(second->current());
    EXPECT_EQ(video->hostedPublicLiveVideo(), second);
    // The notice must follow the replacement: one still naming the first id would send watchers to
    // a stopped host.
    const auto notice = LiveVideoLanNotice::read(*video->advertisedNotice(), alice->device.discovery->id());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->liveVideoId(), second->liveVideoId());
}

TEST_F(PublicLiveVideoTest, StoppingLanHostingStopsTheHostAndDropsTheNotice) {
    const auto host = open();
    ASSERT_TRUE(video->advertisedNotice());
    // Nothing is called on the video: the property change alone has to trigger the stop. settle()
    // then lets the work it starts finish before the checks.
    hosting = false;
    settle();
    EXPECT_EQ(video->hostedPublicLiveVideo(), nullptr);
    EXPECT_FALSE(host->current());
    EXPECT_EQ(video->advertisedNotice(), std::nullopt);
    // Guards back(), which is undefined on an empty vector. The last refresh is what counts here,
    // not how many there were.
    ASSERT_FALSE(advertised.empty());
    EXPECT_EQ(advertised.back(), std::nullopt);
}

TEST_F(PublicLiveVideoTest, AHostNoLongerWantedIsCancelledAndStopped) {
    bool wanted = true;
    std::shared_ptr<LanLiveVideoHost> made;
    EXPECT_THROW(run(video->openPublicLiveVideo(
                     newToken(),
                     [&](const std::shared_ptr<LanLiveVideoHost>& host) {
                         made = host;
                         // Withdraws the wish once the host exists but before the opening has
                         // completed, so the opening must ask again after this callback and undo
                         // what it has made.
                         wanted = false;
                     },
                     {}, [&wanted] { return wanted; })),
                 MessageAdmissionCancelled);
    // Shows that the callback ran, so the cancellation hit a host already created and not an
    // opening refused at the start.
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->current());
    EXPECT_EQ(video->hostedPublicLiveVideo(), nullptr);
}

// --- observed videos -----------------------------------------------------------------------

TEST_F(PublicLiveVideoTest, OnlyVisibleAdvertisementsWithANumericLocalAddressAreObserved) {
    const std::string id = newToken();
    // The host name is passed over and the one numeric local address is enough. The repeat below
    // lacks the host name and still leaves the revision unchanged, so the name is not part of what
    // is compared.
    video->observeLiveVideo("publisher", advertisement({"publisher.local", "192.168.1.20"}, id));
    EXPECT_EQ(video->observations(), 1U);
    const std::int64_t revision = video->observationRevision();
    video->observeLiveVideo("publisher", advertisement({"192.168.1.20"}, id));
    EXPECT_EQ(video->observationRevision(), revision) << "the same observation changes nothing";

    DnsSdDiscoveredService hiddenService = advertisement({"192.168.1.20"}, id);
    // Marking a known service invisible removes its observation, which raises the revision by one;
    // repeating it finds nothing to remove.
    hiddenService.attributes.emplace_back("visible", "false");
    video->observeLiveVideo("publisher", hiddenService);
    EXPECT_EQ(video->observations(), 0U);
    EXPECT_EQ(video->observationRevision(), revision + 1);
    video->observeLiveVideo("publisher", hiddenService);
    EXPECT_EQ(video->observationRevision(), revision + 1) << "nothing removed, nothing counted";

    video->observeLiveVideo("publisher", advertisement({"192.168.1.20"}, id));
    // The host name is not numeric and the other address is numeric but public, so neither
    // qualifies. The update must drop the earlier observation instead of keeping its outdated
    // address.
    video->observeLiveVideo("publisher", advertisement({"publisher.local", "8.8.8.8"}, id));
    EXPECT_EQ(video->observations(), 0U) << "no numeric local address left";

    DnsSdDiscoveredService plain = advertisement({"192.168.1.20"}, id);
    // Removes the notice, the last attribute that advertisement() adds.
    plain.attributes.pop_back();
    video->observeLiveVideo("plain", plain);
    EXPECT_EQ(video->observations(), 0U) << "no live video carried";
}

TEST_F(PublicLiveVideoTest, PruningDropsLostServicesAndEverythingWhileRestricted) {
    video->observeLiveVideo("kept", advertisement({"192.168.1.20"}, newToken()));
    video->observeLiveVideo("lost", advertisement({"192.168.1.21"}, newToken()));
    // The listed service carries a different video id from the observed one and the observation
    // still survives: pruning goes by service name.
    discovered = {{"kept", advertisement({"192.168.1.20"}, newToken())}};
    video->pruneLiveVideoObservations();
    EXPECT_EQ(video->observations(), 1U);
    // "kept" is still listed, so its removal comes from the restriction alone.
    restricted = true;
    video->pruneLiveVideoObservations();
    EXPECT_EQ(video->observations(), 0U);
}

TEST_F(PublicLiveVideoTest, ObservationsAreBoundedByTheDiscoveredServices) {
    const std::string id = newToken();
    // Every observed name is also listed as discovered, so when the bound is reached there is
    // nothing to prune and no room to make.
    for (std::size_t index = 0; index < transport::TransportPublicLiveVideo::kMaxObservations; ++index) {
        const std::string name = "service-" + std::to_string(index);
        discovered.emplace_back(name, advertisement({"192.168.1.20"}, id));
        video->observeLiveVideo(name, advertisement({"192.168.1.20"}, id));
    }
    const DnsSdDiscoveredService extra = advertisement({"192.168.1.20"}, id);
    const std::int64_t full = video->observationRevision();
    video->observeLiveVideo("one-too-many", extra);
    EXPECT_EQ(video->observations(), transport::TransportPublicLiveVideo::kMaxObservations);
    EXPECT_EQ(video->observationRevision(), full) << "not observed";
    // Once a service is lost its place goes to the next one.
    discovered.erase(discovered.begin());
    // At the bound, observing prunes first: the count drops by one and the new service fills the
    // place, giving full + 2 and the same total. The new name isn't listed itself, so pruning
    // after the insertion would have removed it.
    video->observeLiveVideo("one-too-many", extra);
    EXPECT_EQ(video->observations(), transport::TransportPublicLiveVideo::kMaxObservations);
    EXPECT_EQ(video->observationRevision(), full + 2) << "one pruned, one observed";
}

TEST_F(PublicLiveVideoTest, NearbyVideosAreThoseOfAllowedPeersNeitherMutedNorHidden) {
    const std::string id = newToken();
    // The notice says 45123 while the service says 45000. The address expected below uses the
    // notice's port and the numeric address, not the host name.
    video->observeLiveVideo("publisher", advertisement({"publisher.local", "192.168.1.20"}, id, 45123));
    auto listed = nearby();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].publisherAlias, publisher->id());
    EXPECT_EQ(listed[0].name, "Carol");
    EXPECT_EQ(listed[0].videoId, id);
    EXPECT_EQ(listed[0].address, "ws://192.168.1.20:45123/ulvox/v1/" + id);
    EXPECT_TRUE(listed[0].current());
    // Mutes by author id, not alias, so the check has to go through areaAuthorId().
    muted.insert("carol");
    EXPECT_FALSE(listed[0].current());
    muted.clear();
    EXPECT_FALSE(listed[0].current()) << "a video's check latches";

    struct Row {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    const std::vector<Row> rows = {
        {"alias muted", [&] { muted.insert(publisher->id()); }, [&] { muted.clear(); }},
        {"author id muted", [&] { muted.insert("carol"); }, [&] { muted.clear(); }},
        {"video hidden", [&] { hidden.insert(id); }, [&] { hidden.clear(); }},
        {"author id blocked", [&] { blocked.insert("carol"); }, [&] { blocked.clear(); }},
        {"public notice not acknowledged", [&] { acknowledged = false; }, [&] { acknowledged = true; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.apply();
        EXPECT_TRUE(nearby().empty());
        row.undo();
        // Listing again after the undo shows that the exclusion leaves no trace on the
        // observation. The latch belongs to the listed entry, and a new listing brings a new
        // check.
        EXPECT_EQ(nearby().size(), 1U);
    }

    // A notice signed by somebody else than the advertised alias.
    DnsSdDiscoveredService forged = advertisement({"192.168.1.21"}, newToken());
    // Replaces the id attribute, leaving a notice signed by the publisher under a foreign alias.
    // The count stays at one because the genuine video is still listed.
    forged.attributes[0].second = MeshIdentity::create().id();
    video->observeLiveVideo("forged", forged);
    EXPECT_EQ(nearby().size(), 1U);
}

TEST_F(PublicLiveVideoTest, TheWatcherNameIsTheAdvertisedName) {
    // Nothing is observed in this test: the name comes from the discovered services, matched by
    // their advertised id, and an unknown alias yields no name.
    discovered = {{"publisher", advertisement({"192.168.1.20"}, newToken())}};
    EXPECT_EQ(video->publicLiveVideoWatcherName(publisher->id()), std::optional<std::string>("Carol"));
    EXPECT_EQ(video->publicLiveVideoWatcherName("somebody"), std::nullopt);
}

TEST_F(PublicLiveVideoTest, AWatchNoLongerWantedIsRefused) {
    transport::NearbyLiveVideo stale;
    stale.publisherAlias = publisher->id();
    stale.videoId = newToken();
    stale.address = "ws://127.0.0.3:45000/ulvox/v1/" + stale.videoId;
    // The entry's own check fails while the caller's still says yes, so the caller's wish alone is
    // not enough. The refusal is thrown by the call itself, with no task to run.
    stale.current = [] { return false; };
    EXPECT_THROW((void)video->watchPublicLiveVideo(stale, [] { return true; }), MessageAdmissionCancelled);
}

}  // namespace
}  // namespace ulvox::test

// One account's graph for the tests of the social runtimes and of what
// stands on them (the moments): the age gate (local
// date fixed), the community rules, the contact access and the login
// controller as registered services over in-memory preferences, the record
// store, and a transport port that records what the runtimes ask of it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QDate>
#include <QDateTime>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile/testing/social_records_fixture.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"

namespace ulvox::test {

// Sixty-four letters 'b'. The fake transport reports this as its mesh identity and the test files
// build their record namespaces from it, so seeded records are found only while both use this one
// constant.
inline const std::string kSocialOwner(64, 'b');
inline const QString kSocialAccount = QStringLiteral("device-1");
// birthDateAged counts back from this date and `today` starts at it. Some photo tests spell the
// date out as 2026-12-16, so moving it means changing those too.
inline const QDate kSocialToday(2026, 12, 16);

// Holds the age gate's one record in memory; none stands for an account that has stored no birth
// date.
class SocialAgeRecords final : public AgeRecordStore {
public:
    explicit SocialAgeRecords(std::optional<std::string> text) : stored(std::move(text)) {}
    QCoro::Task<std::optional<std::string>> read() override {
        // The copy keeps the record readable again: handing `stored` itself to co_return could
        // move the text out of it.
        auto text = stored;
        co_return text;
    }
    QCoro::Task<void> write(std::string text) override {
        stored = std::move(text);
        co_return;
    }
    std::optional<std::string> stored;
};

// Keeps preferences in a sorted map, so `keys` lists them in key order. Its tasks finish without
// waiting, and nothing is kept beyond the object itself.
class SocialPreferences final : public PreferencesStore {
public:
    QCoro::Task<void> reload() override { co_return; }
    std::vector<std::string> keys() const override {
        std::vector<std::string> keys;
        for (const auto& entry : m_values) keys.push_back(entry.first);
        return keys;
    }
    bool containsKey(const std::string& key) const override { return m_values.contains(key); }
    QCoro::Task<bool> remove(std::string key) override {
        // Erasing an absent key does nothing, and the answer is still true.
        m_values.erase(key);
        co_return true;
    }
    std::optional<PreferenceValue> value(const std::string& key) const override {
        const auto found = m_values.find(key);
        if (found == m_values.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override {
        // insert_or_assign replaces an earlier value; a plain insert would keep the old one and
        // still report success.
        m_values.insert_or_assign(std::move(key), std::move(value));
        co_return true;
    }

private:
    std::map<std::string, PreferenceValue> m_values;
};

// The real policies, never loaded from storage: the tests set their cells.
class SocialCommunityPolicy final : public CommunityPolicyService {
public:
    explicit SocialCommunityPolicy(PreferencesStore& store) : CommunityPolicyService(store, nullptr) {}
    void onInit() override {}
};

// With nothing loaded here, buildGraph has to set `loaded` by hand.
class SocialContactAccess final : public ContactAccessService {
public:
    SocialContactAccess(PreferencesStore& store, std::shared_ptr<AgeGateService> gate)
        : ContactAccessService(store, std::move(gate)) {}
    void onInit() override {}
};

// Stands in for the transport. A test sets the public fields to decide the answers, then reads the
// counters and lists to see what was asked. It has one slot for the profile endpoint and one for
// the sociable endpoint, and each slot refuses a second endpoint while it is filled.
class FakeSocialTransport final : public SocialProfileTransport {
public:
    explicit FakeSocialTransport(std::shared_ptr<VirtualTimerFactory> virtualTimers)
        : m_timers(std::move(virtualTimers)) {}

    bool closed() const override { return isClosed; }
    std::string meshIdentityId() const override { return kSocialOwner; }
    // The clock moves only with the virtual timers: when they stand at 2 s, this is `base` plus
    // 2,000,000 microseconds.
    ProtocolTime now() const override { return base + std::chrono::duration_cast<std::chrono::microseconds>(m_timers->now()); }
    std::shared_ptr<TimerFactory> timers() const override { return m_timers; }
    // Compares addresses, so it is false for every container until buildGraph sets `home`.
    bool registeredIn(const AppServices& services) const override { return home == &services; }

    std::function<QCoro::Task<void>()> attachSocialProfile(std::shared_ptr<SocialProfileEndpoint> endpoint) override {
        if (isClosed || profileEndpoint) throw StateError("Profile endpoint unavailable");
        profileEndpoint = endpoint;
        // The returned function is the detach step. It captures `this`, so the transport must
        // outlive it, and it holds the endpoint alive until it has been closed.
        return [this, endpoint]() -> QCoro::Task<void> {
            events.push_back("profile detached");
            // A late detach must not clear a slot that another endpoint has taken since.
            if (profileEndpoint == endpoint) profileEndpoint.reset();
            auto closing = endpoint->close();
            co_await std::move(closing);
        };
    }
    QCoro::Task<void> refreshSocialProfile() override {
        // Counted even with no endpoint attached; `lastAnnouncement` then keeps its earlier value.
        ++announcements;
        if (profileEndpoint) lastAnnouncement = profileEndpoint->announcement();
        co_return;
    }
    bool chosenVerifiedContact(const std::string& deviceId) const override { return verified.contains(deviceId); }
    std::optional<ProfilePhotoSource> wavePhotoFor(const ProfilePhotoLink&, ProfilePhotoNetwork&) const override {
        return std::nullopt;
    }
    std::function<QCoro::Task<void>()> attachSociable(std::shared_ptr<SociableEndpoint> endpoint) override {
        // `refuseSociable` makes this attach fail while the transport is still open and the slot
        // is free.
        if (isClosed || sociableEndpoint || refuseSociable) throw StateError("Sociable endpoint unavailable");
        sociableEndpoint = endpoint;
        // Unlike the profile's detach step, this one does not close the endpoint; whoever attached
        // it has to do that.
        return [this, endpoint]() -> QCoro::Task<void> {
            events.push_back("sociable detached");
            if (sociableEndpoint == endpoint) sociableEndpoint.reset();
            co_return;
        };
    }
    bool canRequestWave(const std::string& deviceId) override { return wavable.contains(deviceId); }
    QCoro::Task<bool> requestWave(std::string deviceId, std::function<bool()> gestureCheck) override {
        // Noted before any check, so `waves` lists refused requests as well as granted ones.
        waves.push_back(deviceId);
        // The check is called at most once and before the device is looked up, so a gesture can be
        // used up even on a device outside `wavable`. A missing check counts as no gesture.
        const bool gesture = gestureCheck && gestureCheck();
        co_return gesture && wavable.contains(deviceId);
    }
    void refreshSociableRequests() override { ++sociableRefreshes; }
    bool ownsPublicProfilePhotoLink(const ProfilePhotoLink& link) const override {
        // The device id alone decides here; the link's purpose and its `current` check are not
        // looked at.
        return ownedPublic.contains(link.deviceId);
    }

    // Where the transport's clock starts. It is separate from the local date in
    // SocialGraphTest::today, so changing one does not move the other.
    ProtocolTime base = ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000));
    bool isClosed = false;
    bool refuseSociable = false;
    const AppServices* home = nullptr;
    std::shared_ptr<SocialProfileEndpoint> profileEndpoint;
    std::shared_ptr<SociableEndpoint> sociableEndpoint;
    int announcements = 0;
    std::optional<SocialProfileAnnouncement> lastAnnouncement;
    std::set<std::string> verified;
    std::set<std::string> wavable;
    std::set<std::string> ownedPublic;
    std::vector<std::string> waves;
    int sociableRefreshes = 0;
    // Detach steps add to this in the order they run, and tests may add their own entries, which
    // makes the closing order comparable as one list.
    std::vector<std::string> events;

private:
    std::shared_ptr<VirtualTimerFactory> m_timers;
};

// A birth date that makes someone `years` old as of kSocialToday, the birthday having passed
// `daysAfterBirthday` days ago. (30) gives 1996-12-13, (18, 0) gives 2008-12-16, and (18, -1)
// gives 2008-12-17, who is still 17 and turns 18 tomorrow.
inline std::string birthDateAged(int years, int daysAfterBirthday = 3) {
    return AgeGateService::encodeDate(kSocialToday.addYears(-years).addDays(-daysAfterBirthday));
}

// A derived fixture calls buildGraph first and then registers its runtimes in `services`. The
// record store lies outside the services, so a test can reset them, replace the transport and
// build again over the same records.
class SocialGraphTest : public AsyncTest {
public:
    // In TearDown, not the destructor: closing the services calls back into
    // the test's own members (the database's clock), which a derived
    // fixture's destructor would already have destroyed.
    void TearDown() override {
        runTask(awaitResult(services.reset()));
        AsyncTest::TearDown();
    }

    // The order matters: the contact access is built from the gate, and the runtimes of the
    // derived fixtures are built from the access and the login controller. None as birth date
    // leaves the age record empty.
    void buildGraph(std::optional<std::string> birthDate) {
        gate = services.registerService(std::make_shared<AgeGateService>(
            std::make_shared<SocialAgeRecords>(std::move(birthDate)), *virtualTimers,
            [this] { return QDateTime(today, QTime(12, 0)); }));
        runTask(awaitResult(gate->ready()));
        // The explicit type registers the service as a CommunityPolicyService and not as the
        // test's subclass; the contact access below is registered in the same way.
        community = services.registerService<CommunityPolicyService>(
            std::make_shared<SocialCommunityPolicy>(preferences));
        community->termsAccepted = true;
        access = services.registerService<ContactAccessService>(std::make_shared<SocialContactAccess>(preferences, gate));
        access->loaded = true;
        login = services.registerService(
            std::make_shared<LoginController>(services, preferences, ProfileMigrationMode::ordinary));
        runTask(awaitResult(login->ready()));
        // Set after ready() has finished, so nothing the controller does while starting can
        // replace the test account.
        login->userId = kSocialAccount;
        login->username = QStringLiteral("Mira");
        // From here on registeredIn accepts this container. A test that replaces the transport
        // must go through buildGraph again, or the new one belongs to no container.
        transport->home = &services;
    }
    void buildGraph(int years) { buildGraph(birthDateAged(years)); }

    // A new gesture whose own check passes. An action can be used up, so a test passes the same
    // one twice only when that is what it examines.
    static std::shared_ptr<SocialProfileAction> action() {
        return std::make_shared<SocialProfileAction>([] { return true; });
    }

    QDate today = kSocialToday;
    // Destroyed after `preferences`, which is declared below it. The services were given those
    // preferences by reference, one more reason for TearDown to empty this container first.
    AppServices services;
    SocialPreferences preferences;
    // Must stay above `transport`, whose initializer uses it. Tests that replace the transport
    // pass the same timers on, so its clock does not jump back.
    std::shared_ptr<VirtualTimerFactory> virtualTimers = std::make_shared<VirtualTimerFactory>();
    std::shared_ptr<MemoryRecordStore> store = std::make_shared<MemoryRecordStore>();
    std::shared_ptr<FakeSocialTransport> transport = std::make_shared<FakeSocialTransport>(virtualTimers);
    std::shared_ptr<AgeGateService> gate;
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<ContactAccessService> access;
    std::shared_ptr<LoginController> login;
    std::vector<std::string> errors;
};

}  // namespace ulvox::test

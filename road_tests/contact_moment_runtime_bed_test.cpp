// The whole moments feature of three bed devices joined by direct sessions
// over loopback (out of Bluetooth range of each other): each device runs
// the real social profile and sociable runtimes and the moment runtime the
// application installs, over its own history and its own transport, on
// the bed's virtual time. A moment lives a day: past it, it leaves both
// pages and both journals. A conversation's erasure takes only that
// contact's moments; erasing all history takes the journal and leaves
// nothing to push. A restart keeps what is due, with its deadline, and
// pushes what had not gone yet. Strangers meet by a hello, in radio range
// or through a contact of both, and then share moments.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/app/feature_installers.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/social/moments/contact_moment_reading.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"
#include "ulvoxen_app/social/moments/moment_draft_text.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_transport.h"
#include "ulvoxen_app/social/profile/social_record_store.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

class BedProfile final : public LocalProfileSource {
public:
    BedProfile(std::string id, std::string name) : m_id(std::move(id)), m_name(std::move(name)) {}
    std::string localDeviceId() const override { return m_id; }
    std::string localNickname() const override { return m_name; }

private:
    std::string m_id;
    std::string m_name;
};

// One device's moments as the application installs them.
struct MomentDevice {
    std::shared_ptr<MessageRepository> repository;
    std::shared_ptr<SocialProfileRuntime> profile;
    std::shared_ptr<SociableRuntime> sociable;
    std::shared_ptr<ContactMomentRuntime> moments;
    std::shared_ptr<MomentContactDirectory> directory;
    // The open page of each contact, by device name.
    std::map<std::string, std::shared_ptr<ContactMomentReading>> pages;
};

std::shared_ptr<SocialProfileAction> gesture() {
    return std::make_shared<SocialProfileAction>([] { return true; });
}

class ContactMomentRuntimeBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sessions are the ones the cases open.
        bed.announceHosts = false;
        // The moments' deadlines on the clock their timers run on.
        bed.historyProtocolTimeOnBed = true;
        // Strangers in range share no contact and meet over the radio
        // alone; strangers around a contact are each C's contact, and hear
        // each other only through C.
        bed.seedsContacts = shape != Shape::strangersInRange;
        if (shape == Shape::strangersAroundAContact) bed.strangers.insert({"A", "B"});
        giveConnectionRegistries(bed);
        // The social feature, attached as the composition attaches it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachSocial(service);
        };
        bed.addDevices(names);
        if (shape == Shape::contactsApart) {
            // Out of Bluetooth range of each other: no mesh between them.
            bed.setInRange("A", "B", false);
            bed.setInRange("A", "C", false);
            bed.setInRange("B", "C", false);
        }
        if (shape == Shape::strangersAroundAContact) bed.setInRange("A", "B", false);
        for (const auto& name : names) bring(name);
    }
    void TearDown() override {
        for (auto& [name, device] : devices) close(device);
        devices.clear();
        EXPECT_EQ(errors, std::vector<std::string>{});
    }

    // Starts the device and installs its moments with sociable mode on,
    // before any session opens.
    void bring(const std::string& name) {
        TestbedDevice& device = bed.device(name);
        bed.start(device);
        AppServices& services = device.services();
        const auto report = [this, name](const std::string& text) { errors.push_back(name + ": " + text); };
        services.registerService<LocalProfileSource>(std::make_shared<BedProfile>(device.deviceId(), name));
        MomentDevice side;
        side.repository = services.registerService(std::make_shared<MessageRepository>(services));
        const auto store =
            std::make_shared<FeatureSocialRecordStore>(std::make_shared<FeatureStore>(device.database()));
        side.profile = services.registerService(std::make_shared<SocialProfileRuntime>(
            services.read<ContactAccessService>(), services.read<LoginController>(), report, nullptr, services, store,
            transportSocialPort(services.read<transport::TransportService>())));
        runUntilDone(awaitResult(side.profile->ready()));
        side.sociable = services.registerService(
            std::make_shared<SociableRuntime>(services.read<ContactAccessService>(), services.read<LoginController>(),
                                              report, side.profile, services, store));
        runUntilDone(awaitResult(side.sociable->ready()));
        EXPECT_TRUE(runUntilDone(side.sociable->mode()->setEnabled(true, gesture())));
        side.moments = installContactMomentFeature(services, report);
        runUntilDone(side.moments->ready());
        side.directory = services.read<MomentContactDirectory>();
        devices[name] = std::move(side);
    }
    void close(MomentDevice& device) {
        for (auto& [name, page] : device.pages) runUntilDone(page->onClose());
        runUntilDone(device.moments->onClose());
        runUntilDone(device.sociable->onClose());
        runUntilDone(device.profile->onClose());
    }
    // The device's moments close, then the device stops; its folder, keys
    // and history stay.
    void leave(const std::string& name) {
        close(devices.at(name));
        devices.erase(name);
        bed.shutdown(bed.device(name));
    }
    void restart(const std::string& name) {
        leave(name);
        bed.restart(bed.device(name));
        bring(name);
    }
    // Virtual time passes with the named devices switched off, then they
    // start again over their kept state: a running transport ticks every
    // second, far too much work for hours on the bed.
    void passOffline(const std::vector<std::string>& offline, std::chrono::milliseconds duration) {
        for (const auto& name : offline) {
            if (devices.contains(name)) leave(name);
        }
        bed.advance(duration, duration);
        for (const auto& name : offline) {
            bed.restart(bed.device(name));
            bring(name);
        }
    }

    template <typename T>
    T runUntilDone(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        EXPECT_TRUE(bed.pumpUntil([&] { return result.isFinished(); }, 60s));
        return test::runTask(awaitResult(result));
    }
    template <typename T>
    T runUntilDone(SharedResult<T> result) {
        return runUntilDone(awaitResult(result));
    }

    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    std::string endpointOf(const std::string& on, const std::string& peer) {
        const auto registry = connectionRegistry(bed.device(on));
        return registry ? registry->getEndpointId(id(peer)).value_or("") : "";
    }
    bool connect(const std::string& from, const std::string& to) {
        return connectDirectly(bed, bed.device(from), bed.device(to), [&] {
            return endpointOf(from, to).starts_with("lan:") && endpointOf(to, from).starts_with("lan:");
        });
    }

    // `from` shares the text with the named contacts through the picker's
    // plan, as the composer does.
    bool publish(const std::string& from, const std::vector<std::string>& to, const std::string& text) {
        MomentDevice& side = devices.at(from);
        MomentAudienceSelection selection(side.sociable, side.directory);
        std::size_t picked = 0;
        for (const auto& choice : selection.candidates()) {
            for (const auto& name : to) {
                if (choice->audience().id != id(name)) continue;
                selection.toggle(choice);
                ++picked;
            }
        }
        EXPECT_EQ(picked, to.size()) << "not every contact was offered to " << from;
        const auto plan = selection.confirm();
        const bool published = runUntilDone(side.moments->publish(gesture(), plan, MomentDraftText::prepare(text)));
        runUntilDone(plan->onClose());
        runUntilDone(selection.onClose());
        return published;
    }

    // `on`'s page of the contact `of`, opened once and kept open.
    ContactMomentReading& page(const std::string& on, const std::string& of) {
        MomentDevice& side = devices.at(on);
        auto& reading = side.pages[of];
        if (!reading) {
            reading = ContactMomentReading::create(side.moments, side.directory, id(of));
            runUntilDone(reading->ready());
        }
        return *reading;
    }
    std::vector<std::string> texts(const std::string& on, const std::string& of) {
        std::vector<std::string> out;
        for (const auto& view : page(on, of).items()) out.push_back(view->moment().content.text.value_or(""));
        return out;
    }
    // The page once it read the journal again; showsNow() takes it as it
    // stands, the views checking their deadlines on every use.
    bool shows(const std::string& on, const std::string& of, const std::vector<std::string>& expected) {
        runUntilDone(page(on, of).refresh());
        return texts(on, of) == expected;
    }
    bool showsNow(const std::string& on, const std::string& of, const std::vector<std::string>& expected) {
        return texts(on, of) == expected;
    }
    // The journal's visible moments of the device (both directions), and
    // its own records still to push.
    std::vector<StoredMoment> journal(const std::string& on) {
        return runUntilDone(devices.at(on).moments->store()->page(std::nullopt)).items;
    }
    std::vector<StoredMoment> outgoing(const std::string& on) {
        return runUntilDone(devices.at(on).moments->store()->outgoingPage(std::nullopt)).items;
    }
    std::size_t rows(const std::string& on) {
        runUntilDone(devices.at(on).moments->store()->refresh());
        return devices.at(on).moments->store()->rowCount();
    }
    // The authors of the moments in the device's journal, by device name.
    std::vector<std::string> authors(const std::string& on) {
        std::vector<std::string> out;
        for (const auto& item : journal(on)) {
            for (const char* name : {"A", "B", "C"}) {
                if (item.content.author == id(name)) out.push_back(name);
            }
        }
        return out;
    }

    // B says hello to A, and A accepts it: they become contacts.
    void helloAccepted() {
        const std::string aAlias = bed.device("A").transport().publicDiscoveryId();
        const std::string bAlias = bed.device("B").transport().publicDiscoveryId();
        ASSERT_TRUE(bed.advanceUntil([&] { return devices.at("B").sociable->canSendWave(aAlias); }))
            << "B may never say hello to A";
        ASSERT_TRUE(bed.advanceUntil([&] { return bed.device("A").transport().mesh().hasRoute(bAlias); }));
        ASSERT_TRUE(runUntilDone(devices.at("B").sociable->sendWave(aAlias, gesture())));
        auto& requests = bed.device("A").transport().pairing().requests().connectionRequests;
        ASSERT_TRUE(bed.advanceUntil([&] { return !requests.value().empty(); })) << "A never showed B's hello";
        const auto request = requests.value().front();
        EXPECT_TRUE(request->fields().wave);
        EXPECT_FALSE(request->fields().outgoing);
        runUntilDone(request->accept());
        ASSERT_TRUE(bed.advanceUntil([&] {
            return bed.device("A").transport().contactBook().hasKnownIdentity(id("B")) &&
                   bed.device("B").transport().contactBook().hasKnownIdentity(id("A")) &&
                   devices.at("A").directory->hasConversationConsent(id("B"));
        })) << "A and B did not become contacts";
    }

    enum class Shape {
        // Contacts of each other, out of radio range: only direct sessions.
        contactsApart,
        // Strangers in radio range of each other.
        strangersInRange,
        // Strangers out of radio range of each other, both C's contacts and
        // in range of C.
        strangersAroundAContact,
    };
    Shape shape = Shape::contactsApart;
    std::vector<std::string> names{"A", "B", "C"};
    TransportTestbed bed;
    std::map<std::string, MomentDevice> devices;
    std::vector<std::string> errors;
};

TEST_F(ContactMomentRuntimeBedTest, AMomentReachesEachContactAloneAndLeavesEveryPageAndJournalAfterADay) {
    ASSERT_TRUE(connect("A", "B"));
    ASSERT_TRUE(connect("A", "C"));
    ASSERT_TRUE(publish("A", {"B", "C"}, "Tea by the river at five"));

    // Each contact gets its own packet and reads it on A's page.
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("B", "A", {"Tea by the river at five"}); }, 60s));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("C", "A", {"Tea by the river at five"}); }, 60s));
    EXPECT_EQ(journal("B").size(), 1U);
    EXPECT_EQ(journal("B").front().content.audience.id, id("B"));
    EXPECT_EQ(journal("C").front().content.audience.id, id("C"));
    EXPECT_NE(journal("B").front().packet.bytes(), journal("C").front().packet.bytes());
    // A's own pages show its moment to each; B's page of C shows nothing.
    EXPECT_TRUE(shows("A", "B", {"Tea by the river at five"}));
    EXPECT_TRUE(shows("A", "C", {"Tea by the river at five"}));
    EXPECT_TRUE(shows("B", "C", {}));
    ASSERT_EQ(outgoing("A").size(), 2U);
    const ProtocolTime deadline = outgoing("A").front().deadline;
    // B counts the lifetime A named down from the moment it came in: at
    // most the time on the way later.
    EXPECT_GE(journal("B").front().deadline, deadline);
    EXPECT_LE(journal("B").front().deadline - deadline, 1s);

    // Just before the day is over it is still there, over a restart.
    passOffline({"A", "B", "C"}, 24h - 5min);
    EXPECT_TRUE(shows("B", "A", {"Tea by the river at five"}));
    EXPECT_TRUE(shows("A", "B", {"Tea by the river at five"}));
    EXPECT_TRUE(shows("C", "A", {"Tea by the river at five"}));

    // Past it, it leaves the open pages without a refresh, and both
    // journals.
    bed.advance(6min, 1min);
    EXPECT_TRUE(showsNow("B", "A", {}));
    EXPECT_TRUE(showsNow("A", "B", {}));
    EXPECT_TRUE(showsNow("C", "A", {}));
    EXPECT_TRUE(shows("B", "A", {}));
    EXPECT_TRUE(journal("A").empty());
    EXPECT_TRUE(outgoing("A").empty());
    EXPECT_TRUE(journal("B").empty());
    EXPECT_TRUE(journal("C").empty());
    EXPECT_GT(rows("B"), 0U);
    // A day later the rows left behind are gone as well.
    passOffline({"A", "B", "C"}, 24h);
    EXPECT_EQ(rows("A"), 0U);
    EXPECT_EQ(rows("B"), 0U);
    EXPECT_EQ(rows("C"), 0U);
}

TEST_F(ContactMomentRuntimeBedTest, AsWithdrawalFromItsPageReachesOnlyBAndLeavesBsPage) {
    ASSERT_TRUE(connect("A", "B"));
    ASSERT_TRUE(connect("A", "C"));
    ASSERT_TRUE(publish("A", {"B", "C"}, "Tea by the river at five"));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("B", "A", {"Tea by the river at five"}); }, 60s));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("C", "A", {"Tea by the river at five"}); }, 60s));

    const auto items = page("A", "B").items();
    ASSERT_EQ(items.size(), 1U);
    EXPECT_TRUE(items.front()->outgoing());
    ASSERT_TRUE(runUntilDone(page("A", "B").withdraw(items.front(), gesture())));
    EXPECT_TRUE(shows("A", "B", {}));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("B", "A", {}); }, 60s));
    EXPECT_TRUE(journal("B").empty());
    // C's copy was signed for C and stays.
    bed.advance(5s, 100ms);
    EXPECT_TRUE(shows("C", "A", {"Tea by the river at five"}));
    EXPECT_TRUE(shows("A", "C", {"Tea by the river at five"}));
}

TEST_F(ContactMomentRuntimeBedTest, ErasingTheConversationWithATakesOnlyAsMoments) {
    ASSERT_TRUE(connect("A", "B"));
    ASSERT_TRUE(connect("C", "B"));
    ASSERT_TRUE(publish("A", {"B"}, "Tea by the river at five"));
    ASSERT_TRUE(publish("C", {"B"}, "Market on Sunday"));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("B", "A", {"Tea by the river at five"}); }, 60s));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("B", "C", {"Market on Sunday"}); }, 60s));

    runUntilDone(devices.at("B").repository->deleteConversation(bed.device("B").deviceId(), id("A")));
    EXPECT_TRUE(shows("B", "A", {}));
    EXPECT_TRUE(shows("B", "C", {"Market on Sunday"}));
    EXPECT_EQ(authors("B"), std::vector<std::string>{"C"});
    // A's own record stays A's.
    EXPECT_TRUE(shows("A", "B", {"Tea by the river at five"}));
    EXPECT_EQ(outgoing("A").size(), 1U);
}

TEST_F(ContactMomentRuntimeBedTest, ErasingAllHistoryTakesTheJournalAndLeavesNothingToPush) {
    ASSERT_TRUE(connect("A", "B"));
    ASSERT_TRUE(connect("C", "A"));
    ASSERT_TRUE(publish("C", {"A"}, "Market on Sunday"));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("A", "C", {"Market on Sunday"}); }, 60s));
    // C goes away; A's moment for C waits for it, for B it goes at once.
    leave("C");
    ASSERT_TRUE(publish("A", {"B", "C"}, "Tea by the river at five"));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("B", "A", {"Tea by the river at five"}); }, 60s));
    ASSERT_EQ(outgoing("A").size(), 2U);

    EXPECT_TRUE(runUntilDone(devices.at("A").repository->deleteAllMessages()));
    EXPECT_TRUE(journal("A").empty());
    EXPECT_TRUE(outgoing("A").empty());
    EXPECT_TRUE(shows("A", "B", {}));
    EXPECT_TRUE(shows("A", "C", {}));
    // What B received is B's.
    EXPECT_TRUE(shows("B", "A", {"Tea by the river at five"}));

    // C returns: A has nothing left to push to it.
    bed.restart(bed.device("C"));
    bring("C");
    ASSERT_TRUE(connect("C", "A"));
    bed.advance(30s, 100ms);
    EXPECT_TRUE(shows("C", "A", {"Market on Sunday"}));
    EXPECT_EQ(authors("C"), std::vector<std::string>{"C"});
    // C's moment, pushed again on the new session, stays erased on A.
    EXPECT_TRUE(shows("A", "C", {}));
    EXPECT_TRUE(journal("A").empty());
}

TEST_F(ContactMomentRuntimeBedTest, ARestartKeepsWhatIsDueWithItsDeadlineAndPushesWhatHadNotGone) {
    ASSERT_TRUE(connect("A", "B"));
    // C is away when A shares.
    leave("C");
    ASSERT_TRUE(publish("A", {"B", "C"}, "Tea by the river at five"));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("B", "A", {"Tea by the river at five"}); }, 60s));
    const ProtocolTime deadline = journal("B").front().deadline;

    // B and A start again hours later: B keeps A's moment with its
    // deadline, A its moment for C.
    passOffline({"A", "B"}, 6h);
    EXPECT_TRUE(shows("B", "A", {"Tea by the river at five"}));
    ASSERT_EQ(journal("B").size(), 1U);
    EXPECT_EQ(journal("B").front().deadline, deadline);
    EXPECT_TRUE(shows("A", "C", {"Tea by the river at five"}));

    // C returns over its kept state and gets what A had not sent.
    bed.restart(bed.device("C"));
    bring("C");
    ASSERT_TRUE(connect("A", "C"));
    ASSERT_TRUE(bed.pumpUntil([&] { return showsNow("C", "A", {"Tea by the river at five"}); }, 60s));
    // Counted down from A's deadline, not from C's return.
    const auto apart = journal("C").front().deadline - deadline;
    EXPECT_LE(apart < decltype(apart)::zero() ? -apart : apart, 1s);
    EXPECT_EQ(journal("C").front().content.audience.id, id("C"));
    // B, reconnected, takes nothing twice.
    ASSERT_TRUE(connect("A", "B"));
    bed.advance(30s, 100ms);
    EXPECT_EQ(journal("B").size(), 1U);

    // The day runs out where it began, not where the restarts were.
    passOffline({"A", "B", "C"}, 18h - 5min);
    EXPECT_TRUE(shows("B", "A", {"Tea by the river at five"}));
    EXPECT_TRUE(shows("C", "A", {"Tea by the river at five"}));
    bed.advance(6min, 1min);
    EXPECT_TRUE(showsNow("B", "A", {}));
    EXPECT_TRUE(showsNow("C", "A", {}));
    EXPECT_TRUE(journal("B").empty());
    EXPECT_TRUE(outgoing("A").empty());
}

// Two adults who are not contacts, both in sociable mode, in radio range:
// the hello the window cannot show between two instances of the harness.
class ContactMomentStrangersBedTest : public ContactMomentRuntimeBedTest {
protected:
    ContactMomentStrangersBedTest() {
        shape = Shape::strangersInRange;
        names = {"A", "B"};
    }
};

TEST_F(ContactMomentStrangersBedTest, AHelloMakesThemContactsAndBReadsHidesAndShowsAgainAsMomentUntilADeletes) {
    helloAccepted();
    if (HasFatalFailure()) return;

    // A shares a moment with B; B reads it on A's page.
    ASSERT_TRUE(publish("A", {"B"}, "Tea by the river at five"));
    ASSERT_TRUE(bed.advanceUntil([&] { return showsNow("B", "A", {"Tea by the river at five"}); }, 120s))
        << "A's moment never reached B";
    EXPECT_TRUE(shows("A", "B", {"Tea by the river at five"}));

    // B hides it, and the one undo brings it back.
    auto items = page("B", "A").items();
    ASSERT_EQ(items.size(), 1U);
    const auto undo = runUntilDone(page("B", "A").hide(items.front(), gesture(), false));
    ASSERT_NE(undo, nullptr);
    EXPECT_TRUE(shows("B", "A", {}));
    EXPECT_TRUE(runUntilDone(undo->call(gesture())));
    EXPECT_TRUE(shows("B", "A", {"Tea by the river at five"}));
    EXPECT_FALSE(runUntilDone(undo->call(gesture())));

    // A deletes it: it leaves both pages.
    items = page("A", "B").items();
    ASSERT_EQ(items.size(), 1U);
    ASSERT_TRUE(runUntilDone(page("A", "B").withdraw(items.front(), gesture())));
    EXPECT_TRUE(shows("A", "B", {}));
    ASSERT_TRUE(bed.advanceUntil([&] { return showsNow("B", "A", {}); }, 120s)) << "A's withdrawal never reached B";
    EXPECT_TRUE(journal("B").empty());
}

// Two adults who are not contacts, both C's contacts, out of radio range
// of each other: they meet through C, which never relays their moments,
// and once they share a direct session their moments go over its link.
class ContactMomentStrangersAroundAContactBedTest : public ContactMomentRuntimeBedTest {
protected:
    ContactMomentStrangersAroundAContactBedTest() { shape = Shape::strangersAroundAContact; }
};

TEST_F(ContactMomentStrangersAroundAContactBedTest, AfterAHelloThroughCTheirDirectSessionCarriesAsMomentToB) {
    helloAccepted();
    if (HasFatalFailure()) return;
    // Their private mesh session goes through C, with no direct egress.
    ASSERT_TRUE(bed.advanceUntil([&] { return bed.device("A").transport().meshPrivacy().meshNoise(id("B")); }))
        << "A has no private mesh session with B";
    const std::string bAlias = bed.device("B").transport().publicDiscoveryId();
    EXPECT_FALSE(bed.device("A").transport().mesh().directEgress(bAlias));

    // A hello records no consent gesture, so A does not recognise B yet,
    // and B's join asks A's consent (which `connect` gives).
    EXPECT_FALSE(bed.device("A").transport().discoveryIdentity().allowsRecognition(id("B")));
    // B joins A's address: the direct session's link is one of the mesh's,
    // where A hears B itself, so A's moment goes to B over it, and never
    // through C.
    ASSERT_TRUE(connect("B", "A"));
    ASSERT_TRUE(bed.advanceUntil([&] { return bed.device("A").transport().mesh().directEgress(bAlias).has_value(); }))
        << "A never heard B over their direct session's link";
    ASSERT_TRUE(publish("A", {"B"}, "Tea by the river at five"));
    ASSERT_TRUE(bed.advanceUntil([&] { return showsNow("B", "A", {"Tea by the river at five"}); }, 120s))
        << "A's moment never reached B";

    // A deletes it: the withdrawal goes the same way.
    auto items = page("A", "B").items();
    ASSERT_EQ(items.size(), 1U);
    ASSERT_TRUE(runUntilDone(page("A", "B").withdraw(items.front(), gesture())));
    ASSERT_TRUE(bed.advanceUntil([&] { return showsNow("B", "A", {}); }, 120s)) << "A's withdrawal never reached B";
}

}  // namespace
}  // namespace ulvox::test

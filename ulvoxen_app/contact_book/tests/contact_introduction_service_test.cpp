// The contact introduction service on an in-memory history database: three
// devices (presenter P, participants A and B) joined by an in-memory wire on
// which the test delivers every packet, a clock on virtual time, and contact
// and policy guards the test can turn off.
#include "ulvoxen_app/contact_book/introductions/contact_introduction_service.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/testing/introduction_parties.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {
namespace {

using test::IntroductionParty;

constexpr std::int64_t kStartUs = 1'767'225'600'000'000;

// One packet on the wire. The expiry is a point in time; deliverAll() turns it into the time that
// is left when the packet arrives.
struct Delivery {
    std::string from;
    std::string to;
    ContactIntroduction packet;
    ProtocolTime expires;
};

// A contact of the presenter that never takes part in a run: any id and
// fingerprint serve for offers that are never answered.
IntroductionContact bystander(int index) {
    // The same index gives the same contact each time, so a test can name a bystander again
    // without keeping it. The fingerprint is the hash of the id.
    const auto id = "peer-" + std::to_string(index);
    return {hexEncode(crypto::sha256(asBytes(id))), id};
}

// Joins the services through closures that read the flags of their Device at each call, so a test
// can change a condition while a service runs. Sent packets wait on the wire until deliverAll(),
// and the results are read from the records, the log or the database.
class ContactIntroductionServiceTest : public test::AsyncTest {
protected:
    struct Device {
        IntroductionParty* keys = nullptr;
        std::unique_ptr<ContactIntroductionService> service;
        // Contacts that may take part; all when empty.
        std::set<std::string> refused;
        bool policy = true;
        // Contacts without a route. An offer to them is still recorded, but its packet is not
        // sent.
        std::set<std::string> unreachable;
        // Sends wait for the test to open a gate.
        bool holdSends = false;
        std::deque<SharedResult<void>> gates;
        // Peers in the order they were bound, with repeats, so a second binding of the same peer
        // shows.
        std::vector<std::string> bound;
        std::vector<std::string> retired;
        std::vector<std::string> errors;
    };

    void SetUp() override {
        test::runTask(database.open());
        devices[presenter()].keys = &parties.presenter;
        devices[first()].keys = &parties.first;
        devices[second()].keys = &parties.second;
        // The keys must be in place by now, because start() copies the identity from them. The
        // closures keep a reference to the Device, which stays valid because a map does not move
        // its elements.
        for (auto& [id, device] : devices) start(device);
    }
    // The services close first, since they keep their journals in the database, and the database
    // closes before the base fixture goes. A service that a test has already closed is closed once
    // more here.
    void TearDown() override {
        for (auto& [id, device] : devices) {
            if (device.service) test::runTask(test::awaitResult(device.service->close()));
            device.service.reset();
        }
        test::runTask(database.closeAndWait());
        AsyncTest::TearDown();
    }

    std::string presenter() const { return parties.presenter.identity.id(); }
    std::string first() const { return parties.first.identity.id(); }
    std::string second() const { return parties.second.identity.id(); }

    // Adds the virtual time that has passed to a fixed start, so advance() moves the timers and
    // the protocol clock together.
    ProtocolTime now() const {
        return ProtocolTime(std::chrono::microseconds(kStartUs)) +
               std::chrono::duration_cast<std::chrono::microseconds>(timers.now());
    }

    // Builds a service around the flags of a device. restart() calls it again with the same
    // Device, so conditions and recorded calls outlive the service.
    void start(Device& device) {
        ContactIntroductionCollaborators collaborators;
        collaborators.capturePolicy = [&device]() -> std::optional<IntroductionGuard> {
            // A condition is tested twice: capturing gives nothing when it does not hold now, and
            // the guard that is returned tests it again when it is asked later.
            if (!device.policy) return std::nullopt;
            return IntroductionGuard([&device] { return device.policy; });
        };
        collaborators.captureContact =
            [&device](const IntroductionContact& contact) -> std::optional<IntroductionGuard> {
            if (device.refused.contains(contact.id)) return std::nullopt;
            // The guard keeps its own copy of the id, because it can be called after the contact
            // passed in has gone.
            return IntroductionGuard([&device, id = contact.id] { return !device.refused.contains(id); });
        };
        collaborators.routeAvailable = [&device](const IntroductionContact& contact) {
            return !device.unreachable.contains(contact.id);
        };
        collaborators.send = [this, &device](IntroductionContact recipient, Bytes bytes, ProtocolTime expires,
                                             IntroductionGuard current, CancellationToken cancel) {
            return send(device, std::move(recipient), std::move(bytes), expires, std::move(current), std::move(cancel));
        };
        // The binding's guard agrees at each ask and its action notes the peer. The id is taken
        // out first, since the action runs later than this call and must not rely on the opening.
        collaborators.captureBinding = [&device](const IntroductionOpening& opening) {
            const auto peer = opening.profile().id;
            return std::optional<IntroductionBinding>(IntroductionBinding{
                [] { return true; },
                [&device, peer](const ContactIntroductionRecord&) { device.bound.push_back(peer); }});
        };
        collaborators.retireBinding = [&device](const ContactIntroductionRecord& record) {
            device.retired.push_back(record.introduction()->profile().id);
        };
        collaborators.reportError = [&device](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                device.errors.push_back(e.what());
            }
        };
        // Each start passes another number to the random source, so services do not begin alike.
        // The counter is one byte: four starts give 60, 120, 180 and 240, and a fifth wraps to 44.
        device.service = std::make_unique<ContactIntroductionService>(
            FeatureStore(database), [this] { return now(); }, std::move(collaborators), device.keys->identity.copy(),
            test::countingRandom(nextRandom += 60));
    }

    QCoro::Task<void> send(Device& device, IntroductionContact recipient, Bytes bytes, ProtocolTime expires,
                           IntroductionGuard current, CancellationToken cancel) {
        if (device.holdSends) {
            device.gates.emplace_back();
            // A copy, because the test can take the gate out of the queue while this send still
            // waits on it.
            auto gate = device.gates.back();
            co_await gate.wait(cancel);
        }
        // Asked after the wait, since the conditions can lapse while a send is held. A refused
        // send reaches neither the wire nor the log.
        if (!current()) throw IntroductionUnavailable();
        // The packet is decoded from the bytes that were sent, so the receiver gets what the
        // encoding carries and not the sender's object.
        auto packet = ContactIntroduction::parse(CanonicalCbor::decode(bytes));
        wire.push_back({device.keys->identity.id(), recipient.id, *packet, expires});
        // The wire is emptied by delivery; the log keeps each packet for counting and for
        // phasesSentBy().
        log.push_back(wire.back());
    }

    Device& device(const std::string& id) { return devices.at(id); }
    ContactIntroductionService& service(const std::string& id) { return *devices.at(id).service; }

    IntroductionContact contactOf(const std::string& id) {
        const auto& keys = *devices.at(id).keys;
        return keys.contact();
    }

    // Delivers what is on the wire, and what that causes, until it is quiet.
    void deliverAll() {
        while (!wire.empty()) {
            // The packet is copied and taken off before it is received, because receiving can put
            // answers at the end of the same queue. The loop delivers those too.
            auto delivery = wire.front();
            wire.pop_front();
            auto& target = service(delivery.to);
            // The lifetime is the arrival time and what remains until the expiry, so a packet that
            // waited on the wire has less of it left.
            const IntroductionLifetime lifetime{
                now(), std::chrono::duration_cast<std::chrono::microseconds>(delivery.expires - now())};
            try {
                test::runTask(test::awaitResult(
                    target.receive(contactOf(delivery.from), delivery.packet, lifetime, [] { return true; })));
            } catch (const std::exception& error) {
                // A refusal is noted and the rest still delivered; tests that expect none check
                // that the list is empty.
                refusals.push_back(error.what());
            }
        }
    }

    // Introduces A as Alice and B as Bob and returns the id of the introduction. The packets go
    // out but are not delivered before deliverAll().
    std::string offer(const std::string& note = "Meet my friend") {
        return test::runTask(test::awaitResult(
            service(presenter())
                .offer({contactOf(first()), "Alice"}, [] { return true; }, note, {contactOf(second()), "Bob"})));
    }

    void accept(const std::string& id, const std::string& uid) {
        auto& keys = *device(id).keys;
        test::runTask(test::awaitResult(
            service(id).accept(uid, [] { return true; }, {7, keys.profile(), keys.discoveryProfile()})));
    }

    // Returns a reference into held, which the next call overwrites for whichever device it asks.
    // What must outlive that call has to be copied first. An unknown id throws, so the test fails
    // there.
    const ContactIntroductionRecord& recordOf(const std::string& id, const std::string& uid) {
        held = service(id).records();
        for (const auto& record : held) {
            if (record.id() == uid) return record;
        }
        throw std::logic_error("no such record");
    }

    // Gives the phase numbers in sending order, taken from the log, so packets sent again after a
    // restart are listed again.
    std::vector<std::string> phasesSentBy(const std::string& from) const {
        std::vector<std::string> phases;
        for (const auto& delivery : log) {
            if (delivery.from == from) phases.push_back(std::to_string(static_cast<int>(delivery.packet.phase())));
        }
        return phases;
    }

    // Reads what the database holds under the service's name space, with the status entries as
    // well as the records.
    std::vector<FeatureRecord> stored(const std::string& id) {
        return test::runTask(store.list(service(id).nameSpace()));
    }

    // The old service is closed and destroyed before the new one starts, so two never work on one
    // journal. maintain() then makes the new one read that journal and send again what is still
    // due.
    void restart(const std::string& id) {
        auto& target = device(id);
        test::runTask(test::awaitResult(target.service->close()));
        target.service.reset();
        start(target);
        test::runTask(test::awaitResult(target.service->maintain()));
    }

    test::IntroductionParties parties;
    // One database in memory serves the three devices, each service under its own name space. It
    // stays open while a service is restarted, which is what lets a journal be read back.
    DatabaseService database{HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    FeatureStore store{database};
    std::map<std::string, Device> devices;
    std::deque<Delivery> wire;
    std::vector<Delivery> log;
    std::vector<std::string> refusals;
    std::vector<ContactIntroductionRecord> held;
    std::uint8_t nextRandom = 0;
};

TEST_F(ContactIntroductionServiceTest, ThreeDevicesCompleteAnIntroduction) {
    for (const auto& id : {first(), second()}) test::runTask(test::awaitResult(service(id).maintain()));
    const auto uid = offer();
    deliverAll();
    const auto requests = service(first()).requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0], (IntroductionRequest{"Bob", "Meet my friend", presenter(), uid}));
    EXPECT_EQ(service(presenter()).presentationFor(first()), IntroductionStatus::sent);

    // A accepts alone: its reveal is held back until the commitments came.
    accept(first(), uid);
    deliverAll();
    // One accept and nothing more, although the delivery ran until the wire was quiet.
    EXPECT_EQ(phasesSentBy(first()), std::vector<std::string>{"1"});
    EXPECT_EQ(service(first()).presentationFor(presenter()), IntroductionStatus::waiting);
    accept(second(), uid);
    deliverAll();
    EXPECT_TRUE(refusals.empty()) << refusals.front();

    const auto& atFirst = recordOf(first(), uid);
    // The key is copied here because the next recordOf() replaces the records that atFirst refers
    // to.
    const auto firstKey = Bytes(atFirst.recognition()->view().begin(), atFirst.recognition()->view().end());
    const auto& atSecond = recordOf(second(), uid);
    ASSERT_EQ(atSecond.decision(), IntroductionDecision::completed);
    // Both participants come to the same recognition value, each from its own record.
    EXPECT_TRUE(sameBytes(firstKey, atSecond.recognition()->view()));
    EXPECT_EQ(recordOf(presenter(), uid).decision(), IntroductionDecision::completed);
    EXPECT_EQ(device(first()).bound, std::vector<std::string>{second()});
    EXPECT_EQ(device(second()).bound, std::vector<std::string>{first()});
    EXPECT_EQ(service(first()).presenterFor(second()), presenter());
    EXPECT_EQ(service(presenter()).presentationFor(second()), IntroductionStatus::accepted);
    // After B's accept A sent three further packets. The log also shows the order: the accept
    // stays first and is not repeated.
    EXPECT_EQ(phasesSentBy(first()), (std::vector<std::string>{"1", "3", "4", "5"}));

    // The stored journal binds the contact again after a restart.
    restart(first());
    // The first entry comes from the completion, the second from reading the journal in the new
    // service.
    EXPECT_EQ(device(first()).bound, (std::vector<std::string>{second(), second()}));
    EXPECT_EQ(recordOf(first(), uid).decision(), IntroductionDecision::completed);

    // Withdrawing the introduced peer retires its binding.
    test::runTask(test::awaitResult(service(first()).withdraw(second())));
    EXPECT_EQ(recordOf(first(), uid).decision(), IntroductionDecision::withdrawn);
    EXPECT_FALSE(device(first()).retired.empty());
    // A withdrawn introduction no longer names a presenter for the peer, although its record is
    // still there.
    EXPECT_EQ(service(first()).presenterFor(second()), std::nullopt);
}

TEST_F(ContactIntroductionServiceTest, SendsOnePacketPerRecipientAtATime) {
    auto& p = device(presenter());
    // Set before the offer, so that both of its packets stop at a gate and count as in flight.
    p.holdSends = true;
    test::runTask(test::awaitResult(service(presenter()).maintain()));
    offer();
    // A second introduction of A, to a contact that is out of reach.
    p.unreachable.insert(bystander(1).id);
    test::runTask(test::awaitResult(
        service(presenter())
            .offer({contactOf(first()), "Alice"}, [] { return true; }, std::nullopt, {bystander(1), "Carol"})));
    // The second introduction adds no send: Carol has no route, and A's packet waits behind the
    // one already in flight to A. That leaves the two gates of the first offer.
    EXPECT_EQ(service(presenter()).sendsInFlight(), (std::set<std::string>{first(), second()}));
    ASSERT_EQ(p.gates.size(), 2U);
    // A's first send completes; the pump that follows starts its second.
    p.gates.front().complete();
    p.gates.pop_front();
    settle();
    EXPECT_EQ(log.size(), 1U);
    // One gate is B's first packet, the other A's second, which could start once the first was
    // through.
    ASSERT_EQ(p.gates.size(), 2U);
    EXPECT_EQ(service(presenter()).sendsInFlight(), (std::set<std::string>{first(), second()}));
    for (auto& gate : p.gates) gate.complete();
    p.gates.clear();
    settle();
    // Two packets to A and one to B. Carol's stays unsent because she has no route.
    EXPECT_EQ(log.size(), 3U);
    EXPECT_TRUE(service(presenter()).sendsInFlight().empty());
}

TEST_F(ContactIntroductionServiceTest, SendsReservedPacketsAgainAfterARestart) {
    for (const auto& id : {first(), second()}) test::runTask(test::awaitResult(service(id).maintain()));
    const auto uid = offer();
    deliverAll();
    accept(first(), uid);
    deliverAll();
    // The encoded record is kept as text, so that the later comparison covers the whole record and
    // not single fields.
    const auto before = toString(recordOf(presenter(), uid).encode().view());
    // Two offers and A's accept. P has not passed anything on, since B has not accepted.
    ASSERT_EQ(log.size(), 3U);

    restart(presenter());
    // Both offers and A's accept went out again; the repeats change nothing.
    restart(first());
    EXPECT_EQ(log.size(), 6U);
    deliverAll();
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    // The repeats reached a presenter that already knew them, and its record is the same byte for
    // byte.
    EXPECT_EQ(toString(recordOf(presenter(), uid).encode().view()), before);
    EXPECT_EQ(recordOf(first(), uid).decision(), IntroductionDecision::accepted);

    // B accepts after P's restart, and the introduction completes.
    accept(second(), uid);
    deliverAll();
    EXPECT_EQ(recordOf(first(), uid).decision(), IntroductionDecision::completed);
    EXPECT_EQ(recordOf(presenter(), uid).decision(), IntroductionDecision::completed);
}

TEST_F(ContactIntroductionServiceTest, RefusesOffersBeyondItsLimitsAndRepeatedPairs) {
    auto& p = device(presenter());
    // Bystanders have no device behind them, so a packet put on the wire to one could not be
    // delivered. Without a route nothing gets that far.
    for (int i = 0; i < 10; ++i) p.unreachable.insert(bystander(i).id);
    auto& presenting = service(presenter());
    const auto offerPair = [&](const IntroductionContact& a, const IntroductionContact& b) {
        return test::runTask(
            test::awaitResult(presenting.offer({a, "Ann"}, [] { return true; }, std::nullopt, {b, "Ben"})));
    };
    const auto firstUid = offerPair(bystander(0), bystander(1));
    // The same pair, in either order, while the first is open.
    EXPECT_THROW(offerPair(bystander(1), bystander(0)), IntroductionUnavailable);
    EXPECT_THROW(offerPair(bystander(0), bystander(1)), IntroductionUnavailable);
    test::runTask(test::awaitResult(presenting.withdraw(bystander(0).id)));
    EXPECT_EQ(recordOf(presenter(), firstUid).decision(), IntroductionDecision::withdrawn);
    // Withdrawing frees the pair for a new offer, but the withdrawn record stays and counts
    // towards the limit.
    offerPair(bystander(1), bystander(0));

    // Two records exist already, the withdrawn one and its successor. The loop adds 22 new pairs
    // from contacts 2 to 9: seven with contact 2, then six, five and four, which brings the count
    // from 2 to 9, 15, 20 and 24.
    int made = 2;
    for (int a = 2; a < 10 && made < 24; ++a) {
        for (int b = a + 1; b < 10 && made < 24; ++b, ++made) offerPair(bystander(a), bystander(b));
    }
    ASSERT_EQ(presenting.records().size(), 24U);
    // This pair has not been used before, so the refusal comes from the limit and not from a
    // repeated pair.
    EXPECT_THROW(offerPair(bystander(0), bystander(9)), IntroductionUnavailable);
    // A new offer arriving at 24 records, and a first packet of another phase.
    const auto arriving = [&](IntroductionPhase phase, std::vector<IntroductionValue> values) {
        const ContactIntroduction packet(std::move(values), phase, IntroductionRole::first, "newIntroduction123456789");
        test::runTask(test::awaitResult(
            presenting.receive(bystander(2), packet, {now(), std::chrono::hours(1)}, [] { return true; })));
    };
    EXPECT_THROW(arriving(IntroductionPhase::offer, {std::string("Zoe"), nullptr}), IntroductionUnavailable);
    test::runTask(test::awaitResult(service(first()).maintain()));
    // A has no records and so has room, but an accept for an introduction it does not know cannot
    // open one.
    const ContactIntroduction accept({Bytes(32, 1)}, IntroductionPhase::accept, IntroductionRole::first,
                                     "newIntroduction123456789");
    EXPECT_THROW(test::runTask(test::awaitResult(service(first()).receive(
                     contactOf(presenter()), accept, {now(), std::chrono::hours(1)}, [] { return true; }))),
                 IntroductionUnavailable);
}

TEST_F(ContactIntroductionServiceTest, KeepsTheNewest24PresentationsWhenRecordsExpire) {
    auto& p = device(presenter());
    auto& presenting = service(presenter());
    for (int i = 0; i < 26; ++i) p.unreachable.insert(bystander(i).id);
    // 13 introductions of 26 contacts, each a minute after the last.
    for (int i = 0; i < 26; i += 2) {
        test::runTask(test::awaitResult(
            presenting.offer({bystander(i), "Ann"}, [] { return true; }, std::nullopt, {bystander(i + 1), "Ben"})));
        // The minute between two offers gives them different ages, so it is clear which is the
        // oldest when the history is cut.
        advance(std::chrono::minutes(1));
    }
    EXPECT_EQ(presenting.presentationFor(bystander(0).id), IntroductionStatus::sent);
    // The last offer is a minute old by now, so after 24 more hours all 13 have expired.
    advance(std::chrono::hours(24));
    test::runTask(test::awaitResult(presenting.maintain()));
    // The records are gone, while the status per contact lives on in entries of its own.
    EXPECT_TRUE(presenting.records().empty());

    std::set<std::string> keys;
    for (const auto& record : stored(presenter())) keys.insert(record.id);
    std::set<std::string> expected;
    // Thirteen introductions of two contacts make 26 entries and 24 are kept, so contacts 0 and 1
    // of the first one drop out.
    for (int i = 2; i < 26; ++i) expected.insert("status:" + bystander(i).id);
    EXPECT_EQ(keys, expected) << "the oldest introduction's two entries went";
    EXPECT_EQ(presenting.presentationFor(bystander(0).id), std::nullopt);
    EXPECT_EQ(presenting.presentationFor(bystander(2).id), IntroductionStatus::ended);

    // The history is read back after a restart.
    restart(presenter());
    EXPECT_EQ(service(presenter()).presentationFor(bystander(25).id), IntroductionStatus::ended);
}

TEST_F(ContactIntroductionServiceTest, AJournalOfTooManyRecordsBlocksEveryOperation) {
    auto& presenting = service(presenter());
    FeatureUpserts journal;
    // One record more than the 24 a service accepts. Ids and contacts differ throughout, so the
    // number is what is wrong with this journal.
    for (int i = 0; i < 25; ++i) {
        IntroductionRecordFields fields;
        fields.id = base64UrlEncode(Bytes(18, static_cast<std::uint8_t>(i)));
        fields.opened = now();
        fields.expires = now() + std::chrono::hours(1);
        fields.contacts = {bystander(2 * i), bystander(2 * i + 1)};
        // Copied before the fields are moved into the record, because both are needed in the next
        // statement.
        const auto id = fields.id;
        journal.emplace_back(id, toString(ContactIntroductionRecord(std::move(fields)).encode().view()));
    }
    // Written straight to the store, past the service, which would not let the journal grow this
    // far.
    test::runTask(store.commit(presenting.nameSpace(), journal, {}));
    // Tried twice, because a failed restore must fail again and not be taken for done at the
    // second call.
    for (int attempt = 0; attempt < 2; ++attempt) {
        test::expectTaskError<FormatError>(test::awaitResult(presenting.maintain()),
                                           ContactIntroductionService::kTooManyEntries);
    }
    test::expectTaskError<FormatError>(test::awaitResult(presenting.offer({bystander(0), "Ann"}, [] { return true; },
                                                                          std::nullopt, {bystander(1), "Ben"})),
                                       ContactIntroductionService::kTooManyEntries);
    EXPECT_FALSE(presenting.restored());
    // Listing requests does not throw on a journal that could not be restored; it shows none.
    EXPECT_TRUE(presenting.requests().empty());
}

TEST_F(ContactIntroductionServiceTest, RefusalLeavesThePresenterWaitingUntilExpiry) {
    test::runTask(test::awaitResult(service(first()).maintain()));
    const auto uid = offer();
    deliverAll();
    test::runTask(test::awaitResult(service(first()).refuse(uid, [] { return true; })));
    EXPECT_EQ(recordOf(first(), uid).decision(), IntroductionDecision::withdrawn);
    EXPECT_TRUE(service(first()).requests().empty());
    // A refused introduction can no longer be accepted, nor refused again.
    EXPECT_THROW(accept(first(), uid), IntroductionUnavailable);
    EXPECT_THROW(test::runTask(test::awaitResult(service(first()).refuse(uid, [] { return true; }))),
                 IntroductionUnavailable);
    // A refusal is kept on A's own device: nothing is sent, so P cannot tell it from a request
    // that was not answered. P's record stays pending until it expires after 24 hours.
    EXPECT_EQ(phasesSentBy(first()), std::vector<std::string>{});
    EXPECT_EQ(recordOf(presenter(), uid).decision(), IntroductionDecision::pending);
    EXPECT_EQ(service(presenter()).presentationFor(first()), IntroductionStatus::sent);
    advance(std::chrono::hours(24));
    test::runTask(test::awaitResult(service(presenter()).maintain()));
    EXPECT_EQ(service(presenter()).presentationFor(first()), IntroductionStatus::ended);
}

TEST_F(ContactIntroductionServiceTest, WithdrawsWhenItsConditionsLapse) {
    for (const auto& id : {first(), second()}) test::runTask(test::awaitResult(service(id).maintain()));
    const auto uid = offer();
    deliverAll();
    // The presenter stops being an allowed contact of A: A's record goes at
    // the next maintenance, and its request is no longer listed at once.
    device(first()).refused.insert(presenter());
    // The list asks about the contact at the time of the call, so the request disappears before
    // maintenance has changed the record.
    EXPECT_TRUE(service(first()).requests().empty());
    test::runTask(test::awaitResult(service(first()).maintain()));
    EXPECT_EQ(recordOf(first(), uid).decision(), IntroductionDecision::withdrawn);
    // Without the policy nothing is offered or received.
    device(presenter()).policy = false;
    EXPECT_THROW(offer(), IntroductionUnavailable);
    // A closed service refuses everything.
    test::runTask(test::awaitResult(service(second()).close()));
    // B had received this offer and could have accepted it, so it is the closed service that
    // refuses.
    EXPECT_THROW(accept(second(), uid), IntroductionUnavailable);
}

}  // namespace
}  // namespace ulvox

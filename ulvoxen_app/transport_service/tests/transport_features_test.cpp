// The feature registration: who may own a wire type, which ingress kinds a
// type's rule admits and what the refused ones are answered, that nothing
// reaches a feature before its start step, and that close runs every
// feature's close step once and raises the first failure at the end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::test {
namespace {

using transport::FeatureAdmission;
using transport::FeatureConsent;
using transport::FeatureFrame;
using transport::FeatureIngress;
using transport::FeatureRefusal;
using transport::FeatureRegistration;
using transport::FeatureWireType;

Bytes featureApplicationFrame(const ValueMap& map) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

// A feature that records what reaches it and what its life steps did.
class RecordingFeature final : public transport::TransportFeature, public transport::FeatureReceiver {
public:
    RecordingFeature(std::string name, std::vector<std::string> types, std::optional<FeatureAdmission> admission,
                     std::vector<std::string>& journal)
        : m_name(std::move(name)), m_types(std::move(types)), m_admission(admission), m_journal(journal) {}

    FeatureRegistration registration() override {
        FeatureRegistration registration{m_name, {}};
        for (const std::string& type : m_types) registration.wireTypes.push_back({type, m_admission, this});
        return registration;
    }
    QCoro::Task<void> start() override {
        m_journal.push_back(m_name + ":start");
        const std::optional<SharedResult<void>> hold = holdStart;
        if (hold) co_await *hold;
    }
    void suspend() override { m_journal.push_back(m_name + ":suspend"); }
    void resume() override { m_journal.push_back(m_name + ":resume"); }
    QCoro::Task<void> close() override {
        m_journal.push_back(m_name + ":close");
        if (failClose) throw StateError(m_name + " would not close");
        co_return;
    }
    QCoro::Task<void> receive(FeatureFrame frame) override {
        const Value* type = frame.map.find("type");
        m_journal.push_back(m_name + ":" + *type->text());
        co_return;
    }

    std::optional<SharedResult<void>> holdStart;
    bool failClose = false;

private:
    std::string m_name;
    std::vector<std::string> m_types;
    std::optional<FeatureAdmission> m_admission;
    std::vector<std::string>& m_journal;
};

FeatureAdmission overMesh(FeatureRefusal refusal = FeatureRefusal::cancel) {
    return FeatureAdmission{{FeatureIngress::meshSession, FeatureIngress::meshSealed}, FeatureConsent::contact, 1024,
                            refusal, std::nullopt};
}

class TransportFeaturesTest : public PrivateEnvelopeFixture {
protected:
    transport::TransportFeatures& registry() { return service->features(); }

    RecordingFeature& add(std::string name, std::vector<std::string> types,
                          std::optional<FeatureAdmission> admission = overMesh()) {
        auto feature = std::make_unique<RecordingFeature>(std::move(name), std::move(types), admission, journal);
        RecordingFeature& added = *feature;
        registry().add(std::move(feature));
        return added;
    }

    Outcome deliverSealed(const ValueMap& map) {
        return runAdvancing(captureOutcome(
            service->meshReceiver().receivePrivateMesh(bob.peer.profile(), featureApplicationFrame(map), {})));
    }

    std::vector<std::string> journal;
};

TEST_F(TransportFeaturesTest, RegistrationRefusesASecondOwnerAndATypeWithoutARule) {
    add("first", {"sample"});
    struct Row {
        const char* name;
        std::vector<std::string> types;
        std::optional<FeatureAdmission> admission;
        std::string message;
    };
    const std::vector<Row> rows{
        {"a type another feature owns", {"other", "sample"}, overMesh(),
         std::string(transport::kFeatureWireTypeOwned) + "sample (first, then second)"},
        {"a type twice in one registration", {"twice", "twice"}, overMesh(),
         std::string(transport::kFeatureWireTypeOwned) + "twice (second, then second)"},
        {"no admission rule", {"bare"}, std::nullopt,
         std::string(transport::kFeatureWireTypeWithoutAdmission) + "bare (second)"},
        {"a rule that admits no ingress", {"nowhere"}, FeatureAdmission{},
         std::string(transport::kFeatureWireTypeWithoutAdmission) + "nowhere (second)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        expectError<ArgumentError>([&] { add("second", row.types, row.admission); }, row.message);
    }
    // Nothing of a refused registration was kept.
    EXPECT_TRUE(registry().owns("sample"));
    EXPECT_FALSE(registry().owns("other"));
    EXPECT_FALSE(registry().owns("twice"));
    expectError<ArgumentError>([&] { add("", {"unnamed"}); }, transport::kFeatureWithoutName);
}

TEST_F(TransportFeaturesTest, RefusedIngressIsAnsweredAsTheTypesBeforeIt) {
    // Admitted only over a direct Bluetooth link, like the live talkie: over
    // a routed session it is answered as the talkie is there.
    FeatureAdmission bluetooth{{FeatureIngress::bluetoothSession}, FeatureConsent::contact, 1024,
                               FeatureRefusal::cancel, std::nullopt};
    add("radio", {"radioOnly"}, bluetooth);
    FeatureAdmission silent = bluetooth;
    silent.refusal = FeatureRefusal::silent;
    add("quiet", {"quietOnly"}, silent);
    add("bounded", {"bounded"}, overMesh());
    runAdvancing(registry().start());
    journal.clear();

    DatagramSessionPair pair(timers, clockFunction());
    transport::PrivateDelivery inSession;
    inSession.socialSession = pair.local.get();
    const auto deliver = [&](const ValueMap& map, const transport::PrivateDelivery& delivery) {
        return runAdvancing(captureOutcome(
            service->meshReceiver().receivePrivateMesh(bob.peer.profile(), featureApplicationFrame(map), delivery)));
    };
    const Outcome cancelled = errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled");
    // The talkie's own row, unregistered, gives the answer a refused
    // registered type must give.
    EXPECT_EQ(deliver(ValueMap{{"type", "talkieBle"}, {"payload", Bytes{1}}}, inSession), cancelled);
    EXPECT_EQ(deliver(ValueMap{{"type", "radioOnly"}, {"payload", Bytes{1}}}, inSession), cancelled);
    EXPECT_EQ(deliver(ValueMap{{"type", "radioOnly"}}, {}), cancelled);
    EXPECT_EQ(deliver(ValueMap{{"type", "quietOnly"}}, inSession), Outcome{});
    // A payload over the rule's size is refused the same way.
    EXPECT_EQ(deliver(ValueMap{{"type", "bounded"}, {"payload", Bytes(1025, 7)}}, {}), cancelled);
    // The direct paths that name no ingress are refused too.
    EXPECT_EQ(runAdvancing(captureOutcome(service->applicationDispatch().receiveApplicationData(
                  bobId(), ValueMap{{"type", "bounded"}}))),
              cancelled);
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(deliver(ValueMap{{"type", "bounded"}, {"payload", Bytes(1024, 7)}}, {}), Outcome{});
    EXPECT_EQ(journal, std::vector<std::string>{"bounded:bounded"});
    // Consent stays the dispatch's check for a contact-consent rule.
    expectTaskError<StateError>(
        service->applicationDispatch().receiveApplicationData("stranger", ValueMap{{"type", "bounded"}}),
        transport::kUnapprovedApplicationPeer);
}

TEST_F(TransportFeaturesTest, APathTheRuleNeitherAdmitsNorRefusesGoesOnAsATypeNobodyRegistered) {
    FeatureAdmission sessions = overMesh();
    sessions.ingress = {FeatureIngress::meshSession};
    sessions.refused = transport::FeatureIngresses{FeatureIngress::meshSealed};
    add("sessions", {"sessionsOnly"}, sessions);
    runAdvancing(registry().start());
    journal.clear();
    std::vector<std::string> messages;
    features().receiveMessage = [&messages](std::string peer, ValueMap, std::function<void()>) -> QCoro::Task<void> {
        messages.push_back(peer);
        co_return;
    };
    const ValueMap map{{"type", "sessionsOnly"}};
    const auto dispatch = [&](std::optional<FeatureIngress> ingress) {
        transport::PrivateDelivery delivery;
        delivery.ingress = ingress;
        return runAdvancing(
            captureOutcome(service->applicationDispatch().receiveApplicationData(bobId(), map, delivery)));
    };
    const Outcome cancelled = errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled");
    // Over a fast lane the type is not the feature's: the messages take it.
    EXPECT_EQ(dispatch(FeatureIngress::fastLane), Outcome{});
    EXPECT_EQ(messages, std::vector<std::string>{bobId()});
    // The refused path, and a path nobody named, are the feature's to refuse.
    EXPECT_EQ(deliverSealed(map), cancelled);
    EXPECT_EQ(dispatch(std::nullopt), cancelled);
    EXPECT_EQ(messages.size(), 1U);
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(dispatch(FeatureIngress::meshSession), Outcome{});
    EXPECT_EQ(journal, std::vector<std::string>{"sessions:sessionsOnly"});
}

TEST_F(TransportFeaturesTest, AFeatureAddedAfterStartReceivesNothingBeforeItsStartStep) {
    runAdvancing(registry().start());
    RecordingFeature& late = add("late", {"lateType"});
    SharedResult<void> hold;
    late.holdStart = hold;
    const ValueMap map{{"type", "lateType"}};
    const Outcome cancelled = errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled");
    EXPECT_EQ(deliverSealed(map), cancelled);
    auto starting = registry().start();
    EXPECT_EQ(journal, std::vector<std::string>{"late:start"});
    // Still in its start step.
    EXPECT_EQ(deliverSealed(map), cancelled);
    hold.complete();
    runAdvancing(std::move(starting));
    EXPECT_EQ(deliverSealed(map), Outcome{});
    EXPECT_EQ(journal, (std::vector<std::string>{"late:start", "late:lateType"}));
}

TEST_F(TransportFeaturesTest, CloseRunsEveryCloseStepOnceAndRaisesTheFirstFailureAtTheEnd) {
    add("first", {"a"});
    add("second", {"b"}).failClose = true;
    add("third", {"c"}).failClose = true;
    add("fourth", {"d"});
    runAdvancing(registry().start());
    journal.clear();
    expectTaskError<StateError>(registry().close(),
                                std::string(transport::kFeatureCloseFailed) + "third: third would not close");
    EXPECT_EQ(journal, (std::vector<std::string>{"fourth:close", "third:close", "second:close", "first:close"}));
    runAdvancing(registry().close());
    EXPECT_EQ(journal.size(), 4U);
    // A closed feature takes nothing, and none may join.
    EXPECT_EQ(deliverSealed(ValueMap{{"type", "a"}}), errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled"));
    expectError<StateError>([&] { add("fifth", {"e"}); }, transport::kFeatureRegistryClosed);
}

// The service's own life drives the registry's: its pause suspends the
// features, its start after a pause resumes them, and its shutdown runs
// their close steps.
TEST_F(TransportFeaturesTest, TheServicesPauseStartAndShutdownAreTheFeaturesLife) {
    add("life", {"lifeType"});
    runAdvancing(registry().start());
    journal.clear();
    runAdvancing(service->start());
    EXPECT_TRUE(journal.empty()) << "a start that follows no pause resumes nothing";
    runAdvancing(service->pauseForEligibility());
    runAdvancing(service->pauseForEligibility());
    EXPECT_EQ(journal, std::vector<std::string>{"life:suspend"});
    runAdvancing(service->start());
    EXPECT_EQ(journal, (std::vector<std::string>{"life:suspend", "life:resume"}));
    runAdvancing(awaitResult(service->shutdown()));
    EXPECT_EQ(journal, (std::vector<std::string>{"life:suspend", "life:resume", "life:close"}));
    EXPECT_EQ(deliverSealed(ValueMap{{"type", "lifeType"}}),
              errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled"));
}

// A feature that cannot close still lets the service finish its shutdown:
// the failure is told, and everything after the features' step still runs.
TEST_F(TransportFeaturesTest, AFeatureThatCannotCloseFailsTheShutdownWithoutHoldingIt) {
    add("stuck", {"stuckType"}).failClose = true;
    runAdvancing(registry().start());
    runAdvancing(service->start());
    const SharedResult<void> shutdown = service->shutdown();
    expectTaskError<StateError>(awaitResult(shutdown),
                                std::string(transport::kFeatureCloseFailed) + "stuck: stuck would not close");
    runAdvancing(service->settleIdentityStorage());
    // Shut down already: the fixture's close would only meet the failure again.
    service.reset();
    services.reset();
}

}  // namespace
}  // namespace ulvox::test

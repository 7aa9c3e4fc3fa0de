// The feature installers on a whole service graph: when each installs, what
// it registers, and the refusals of the sociable features and of the
// runtimes built for another graph.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/app/testing/service_graph_fixture.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/app/contact_moment_binding.h"
#include "ulvoxen_app/app/feature_installers.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_service.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"

namespace ulvox::test {
namespace {

// The in-memory radio behind a backend that does not speak Bitchat.
class OwnProtocolOnly final : public BleBackend {
public:
    // The wrapper takes sole ownership of the inner backend, which must not be null because the
    // forwarding methods dereference it unchecked. Scans, connections, packets and events go
    // straight through, so the radio behaves as it would without the wrapper and only the answer
    // about Bitchat differs.
    explicit OwnProtocolOnly(std::unique_ptr<BleBackend> inner) : m_inner(std::move(inner)) {}
    BleEventStream& events() override { return m_inner->events(); }
    BleCapabilities capabilities() override { return m_inner->capabilities(); }
    BleAvailability availability() override { return m_inner->availability(); }
    QCoro::Task<void> startScan() override { return m_inner->startScan(); }
    QCoro::Task<void> stopScan() override { return m_inner->stopScan(); }
    QCoro::Task<void> startPeripheral() override { return m_inner->startPeripheral(); }
    QCoro::Task<void> stopPeripheral() override { return m_inner->stopPeripheral(); }
    QCoro::Task<void> connect(std::string device) override { return m_inner->connect(std::move(device)); }
    QCoro::Task<void> disconnect(std::string device, BleRole role) override {
        return m_inner->disconnect(std::move(device), role);
    }
    QCoro::Task<void> send(std::string device, BleRole role, Bytes bytes) override {
        return m_inner->send(std::move(device), role, std::move(bytes));
    }
    QCoro::Task<int> maximumPacketLength(std::string device, BleRole role) override {
        return m_inner->maximumPacketLength(std::move(device), role);
    }
    bool hasPeripheralSubscription(const std::string& device) override {
        return m_inner->hasPeripheralSubscription(device);
    }
    SharedResult<void> dispose() override { return m_inner->dispose(); }
    BleScanPower scanPower() const override { return m_inner->scanPower(); }
    void setScanPower(BleScanPower power) override { m_inner->setScanPower(power); }
    // These two calls stop here instead of reaching the inner backend. The setter drops its
    // argument, so even after setBitchatDiscovery(true) the getter still answers false and the
    // inner backend is never asked to change.
    bool bitchatDiscovery() const override { return false; }
    void setBitchatDiscovery(bool) override {}

private:
    std::unique_ptr<BleBackend> m_inner;
};

// An asset source holding exactly one asset, the translation catalogue, with whatever text the
// test gives it. Valid and broken catalogues thus take the same loading path.
class CatalogueAssets final : public AssetSource {
public:
    explicit CatalogueAssets(std::string text) : m_text(std::move(text)) {}
    std::optional<QByteArray> load(const QString& path) const override {
        // The path must match exactly; any other path counts as a missing asset. An empty text
        // would still come back as a present, empty array, which is a different case from nullopt.
        if (path != QString::fromUtf8(kTranslationCatalogueAsset)) return std::nullopt;
        return QByteArray::fromStdString(m_text);
    }
    QStringList list() const override { return {QString::fromUtf8(kTranslationCatalogueAsset)}; }

private:
    std::string m_text;
};

using FeatureInstallersTest = ServiceGraphFixture;

// Each case builds a whole graph on the same fixture. The probe and both runtimes must give the
// same answer, so a half-installed feature fails the test.
TEST_F(FeatureInstallersTest, BitchatInstallsOnlyOverABackendThatSpeaksIt) {
    struct Case {
        const char* name;
        std::function<void(ServiceGraphPlatform&)> backend;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"universal backend", {}, true},
        {"backend without Bitchat",
         [this](ServiceGraphPlatform& settings) {
             // The factory wraps a universal backend on a radio from the fixture's air, so what
             // sets this case apart is the wrapper's refusal of Bitchat, not a lack of Bluetooth.
             settings.transport.bleBackend = [this](TimerFactory& factory,
                                                    ProtocolClockFunction now) -> std::unique_ptr<BleBackend> {
                 return std::make_unique<OwnProtocolOnly>(std::make_unique<UniversalBleBackend>(
                     air.createRadio("02:00:00:00:00:02"), factory, std::move(now)));
             };
         },
         false},
        {"no Bluetooth", [](ServiceGraphPlatform& settings) { settings.transport.bleBackend = nullptr; }, false},
    };
    for (const auto& variant : cases) {
        SCOPED_TRACE(variant.name);
        // The three graphs share one fixture, so its rows are emptied before each build. Otherwise
        // a later case could start from what an earlier graph stored.
        rows.clear();
        closedRows->clear();
        build(variant.backend);
        EXPECT_EQ(transportSpeaksBitchat(*graph), variant.installed);
        EXPECT_EQ(graph->contains<bitchat::BitchatModeRuntime>(), variant.installed);
        EXPECT_EQ(graph->contains<BitchatDiscoveryRuntime>(), variant.installed);
        if (variant.installed) {
            // The mode belongs to the graph's account and mesh identity.
            const auto mode = graph->read<bitchat::BitchatModeRuntime>();
            EXPECT_TRUE(mode->current());
            EXPECT_EQ(mode->owner(), graph->read<transport::TransportService>()->identity()->id());
            // Addresses are compared, not values: the discovery runtime has to follow the very
            // mode object registered in the graph, not a second one in the same state.
            EXPECT_EQ(&graph->read<BitchatDiscoveryRuntime>()->mode()->notifier(), mode.get());
            runAdvancing(awaitResult(mode->ready()));
            EXPECT_TRUE(mode->mode()->known());
        }
        // The reset is awaited to its end before the pointer is dropped and the next case builds
        // its graph. The local mode pointer lives in the block above, so the test's own reference
        // is already gone by then.
        runAdvancing(awaitResult(graph->reset()));
        graph.reset();
    }
}

TEST_F(FeatureInstallersTest, TheBitchatRuntimeOpensTheRealPublicRoomOfTheAccount) {
    build();
    const auto mode = graph->read<bitchat::BitchatModeRuntime>();
    runAdvancing(awaitResult(mode->ready()));
    const auto discovery = graph->read<BitchatDiscoveryRuntime>();
    // With the mode off the runtime makes no room.
    settle();
    // The settle before this check lets queued work run first, so a room opened by mistake would
    // have had its chance to appear.
    EXPECT_FALSE(discovery->room());
    // Bitchat is for adults whose birth date is settled and who accepted the
    // community rules.
    const auto gate = graph->read<LoginController>()->ageGate();
    ASSERT_TRUE(gate);
    runAdvancing(awaitResult(gate->ready()));
    // A birth date is given only if no decision is settled yet, so the test works from either
    // starting state. 1 January 1990 makes the account holder well over eighteen. The community
    // rules below are accepted in the same conditional way.
    if (!gate->decisionSettled()) runAdvancing(gate->submit(QDate(1990, 1, 1)));
    const auto policy = graph->read<CommunityPolicyService>();
    runAdvancing(awaitResult(policy->ready()));
    if (!policy->termsAccepted.value()) runAdvancing(policy->agree());
    ASSERT_TRUE(mode->eligible());
    // The action's predicate answers true each time it is asked, so the gesture never becomes a
    // reason to turn the change down.
    const auto gesture = std::make_shared<SocialProfileAction>([] { return true; });
    EXPECT_TRUE(runAdvancing(awaitResult(mode->mode()->setEnabled(true, gesture))));
    QElapsedTimer elapsed;
    elapsed.start();
    // The limit is 20000 ms of real time, while advance steps the fixture's time by 10 ms and only
    // while there is still no room. Running out of time does not fail here; it leaves the room
    // null for the assertion below to catch.
    while (!discovery->room() && elapsed.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
        if (!discovery->room()) advance(10ms);
    }
    // The cast gives null both for a missing room and for a room of another type, so the one
    // assertion after it covers a timeout as well as a wrong kind of room.
    const auto bound = std::dynamic_pointer_cast<bitchat::BitchatPublicRoomBinding>(discovery->room());
    ASSERT_TRUE(bound);
    ASSERT_TRUE(bound->current());
    // The room belongs to the signed-in account (it refuses any other and
    // any database but the graph's), and with it the persona scope starts.
    EXPECT_EQ(bound->room()->account(), graph->read<LoginController>()->userId.value().toStdString());
    runAdvancing(awaitResult(bound->ready()));
    EXPECT_TRUE(discovery->personaScope());
    EXPECT_FALSE(discovery->failed());
    // The scope gives the active persona generation the real private side,
    // bound to the same room.
    std::shared_ptr<bitchat::BitchatPrivateGeneration> privateSide;
    // Restarting the timer gives this second wait its own 20 seconds, whatever the first one used.
    elapsed.restart();
    while ((!privateSide || !privateSide->boundRoom()) && elapsed.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        settle();
        // The chain from scope to cycle to active generation is read afresh on each pass, since
        // any link may still be null or may have been replaced. A missing link sets privateSide
        // back to null and the loop goes on.
        const auto scope = discovery->personaScope();
        const auto active = scope && scope->cycle() ? scope->cycle()->active() : nullptr;
        privateSide = active ? scope->privateGeneration(active) : nullptr;
        if (!privateSide || !privateSide->boundRoom()) advance(10ms);
    }
    // This stops the test on a null or wrongly typed private side, which also makes the
    // dereference on the next line valid. A side that never got its room passes here and fails the
    // comparison that follows.
    ASSERT_TRUE(std::dynamic_pointer_cast<bitchat::BitchatPersonaPrivates>(privateSide));
    EXPECT_EQ(privateSide->boundRoom(), discovery->room());
    EXPECT_FALSE(discovery->failed());
}

TEST_F(FeatureInstallersTest, ABitchatNoticeWithoutANotificationControllerIsDropped) {
    // The controller is taken away in the platform settings, before the graph is built, so the
    // notices are wired without one from the start.
    build([](ServiceGraphPlatform& settings) { settings.screens.notificationController = nullptr; });
    const auto discovery = graph->read<BitchatDiscoveryRuntime>();
    discovery->notices().privateNotice("owner", "persona", "noise", "message-1");
    discovery->notices().refresh();
    // Comparing with an empty list, rather than checking the size, makes a failure print the calls
    // that did get through.
    EXPECT_EQ(notifications->calls, std::vector<std::string>{});
}

TEST_F(FeatureInstallersTest, SociableFeaturesRefuseASecondInstallationAndAStaleProfile) {
    build();
    const FailureLogger logger = [](const std::string&) {};
    // The build has already installed these features, so a second call must be refused. The
    // message is checked too, because the refusal further down has the same error type.
    expectError<StateError>([&] { installSociableFeatures(*graph, logger); }, "Sociable features already installed");

    // Without the sociable runtimes, a social profile whose device
    // identifier changed is no longer the account's.
    run(graph->remove<ContactMomentRuntime>());
    // The photo and moment runtimes are constructed over the sociable one, so they go first and it
    // goes last. All three must be gone, or the next installation could stop at the "already
    // installed" refusal instead of reaching the account check.
    run(graph->remove<PublicProfilePhotoRuntime>());
    run(graph->remove<SociableRuntime>());
    graph->read<LoginController>()->userId = QStringLiteral("another-device");
    expectError<StateError>([&] { installSociableFeatures(*graph, logger); },
                            "Sociable features require the original account graph");
}

TEST_F(FeatureInstallersTest, SociableRuntimesRefuseAForeignGraph) {
    build();
    const FailureLogger logger = [](const std::string&) {};
    // A real but different registry. The other arguments come from the test's own graph, so the
    // foreign registry is the only thing the constructors can object to.
    AppServices foreign;
    const auto sociable = graph->read<SociableRuntime>();
    expectError<ArgumentError>(
        [&] { PublicProfilePhotoRuntime(logger, graph->read<SocialProfileRuntime>(), foreign, sociable); },
        PublicProfilePhotoRuntime::kForeignGraph);
    expectError<ArgumentError>(
        [&] {
            ContactMomentRuntime(graph->read<MessageRepository>(), logger, foreign, sociable,
                                 contactMomentTransport(*graph));
        },
        ContactMomentRuntime::kForeignGraph);
    // The guards must be the registered repository's.
    auto otherGuards = std::make_shared<MessageRepository>(*graph);
    // Here the graph is the right one and the repository is even built over it, yet it is a second
    // instance. It must be refused with the same message, so sharing a graph is not enough: the
    // registered object itself is required.
    expectError<ArgumentError>(
        [&] { ContactMomentRuntime(otherGuards, logger, *graph, sociable, contactMomentTransport(*graph)); },
                               ContactMomentRuntime::kForeignGraph);
}

// The moments' contact directory reads the graph's own services and tells
// of every change that may end a pick or a reading.
TEST_F(FeatureInstallersTest, TheMomentDirectoryFollowsTheGraphsBlockListAndCommunityPolicy) {
    build();
    const auto directory = graph->read<MomentContactDirectory>();
    const auto service = graph->read<transport::TransportService>();
    int changes = 0;
    // No context object is given, so the lambda runs directly as the signal is emitted and the
    // count is already up to date when the checks read it.
    QObject::connect(directory.get(), &MomentContactDirectory::changed, [&changes] { ++changes; });

    EXPECT_EQ(directory->ownIdentityId(), service->identity()->id());
    EXPECT_TRUE(directory->knownContacts().empty());
    // For a peer nobody has met, the defaults differ by purpose: no fingerprint and no consent to
    // a conversation, but the profile may be shown and the peer is not blocked.
    EXPECT_FALSE(directory->identityFingerprint("peer-a").has_value());
    EXPECT_FALSE(directory->hasConversationConsent("peer-a"));
    EXPECT_TRUE(directory->showsProfile("peer-a"));
    EXPECT_FALSE(directory->isBlocked("peer-a"));

    run(directory->block("peer-a"));
    EXPECT_TRUE(directory->isBlocked("peer-a"));
    EXPECT_TRUE(graph->read<BlacklistService>()->isBlacklisted("peer-a"));
    // At least one signal is required, not exactly one, so a step may announce itself several
    // times. The counter is set back to zero before each later step so that earlier signals cannot
    // satisfy its check.
    EXPECT_GE(changes, 1);

    const auto community = graph->read<CommunityPolicyService>();
    // Waiting for readiness first makes the following false mean that the terms are not accepted,
    // rather than not loaded yet.
    run(awaitResult(community->ready()));
    EXPECT_FALSE(directory->termsAccepted());
    changes = 0;
    run(community->agree());
    EXPECT_TRUE(directory->termsAccepted());
    EXPECT_GE(changes, 1);
    changes = 0;
    // The report names the profile of peer-b, not the already blocked peer-a, so the hidden
    // profile can only come from the report.
    run(awaitResult(community->report(ReportedContent{CommunityPolicyService::profileContentId("peer-b"), "", {}},
                                      "profile")));
    EXPECT_FALSE(directory->showsProfile("peer-b"));
    EXPECT_GE(changes, 1);

    // A runtime installed again keeps the graph's directory.
    const FailureLogger logger = [](const std::string&) {};
    // Only the runtime is removed; the directory stays registered. The pointer comparison shows
    // that reinstalling reuses it, so whoever connected to its signal still listens to the right
    // object.
    run(graph->remove<ContactMomentRuntime>());
    installContactMomentFeature(*graph, logger);
    EXPECT_EQ(graph->read<MomentContactDirectory>(), directory);
}

TEST_F(FeatureInstallersTest, TranslationInstallsNothingWithoutAUsableCatalogue) {
    struct Case {
        const char* name;
        std::shared_ptr<const AssetSource> assets;
    };
    // The cases fail at successive stages: no asset at all, text that is not JSON, JSON whose top
    // level is an object, and a proper list with no entries.
    const std::vector<Case> cases = {
        {"no catalogue", std::make_shared<GraphAssets>()},
        {"unreadable catalogue", std::make_shared<CatalogueAssets>("not json")},
        {"catalogue not a list", std::make_shared<CatalogueAssets>(R"({"models":[]})")},
        {"empty catalogue", std::make_shared<CatalogueAssets>("[]")},
    };
    // One graph serves all cases because none of them may register anything. A service left behind
    // by one case would also show up in the checks of the next.
    build();
    for (const auto& variant : cases) {
        SCOPED_TRACE(variant.name);
        run(initializeTranslationFeature(*graph, variant.assets));
        EXPECT_FALSE(graph->contains<TranslationRuntime>());
        EXPECT_FALSE(graph->contains<TranslationPreferences>());
        EXPECT_FALSE(graph->contains<TranslationTransfers>());
    }
}

TEST_F(FeatureInstallersTest, TranslationInstallsItsThreeServicesOverAValidCatalogue) {
    // A SHA-256 digest is 32 bytes, so its hexadecimal form has 64 characters; the repeated letter
    // gives the right length and alphabet.
    const std::string digest(64, 'a');
    const std::string data = R"("bytes": 5, "sha256": ")" + digest + R"(")";
    // The sizes have to add up: three members of 5 bytes each make the 15 bytes stated for the
    // whole pack. When changing a member's size, change the total with it.
    const std::string manifest = R"([{"source": "fr", "target": "es", "version": 1, "bytes": 15, "sha256": ")" +
                                 digest + R"(", "members": [{"component": "model", "compressedBytes": 5, )" + data +
                                 R"(}, {"component": "shortlist", "compressedBytes": 5, )" + data +
                                 R"(}, {"component": "sourceVocabulary", "compressedBytes": 5, )" + data + "}]}]";
    build();
    run(initializeTranslationFeature(*graph, std::make_shared<CatalogueAssets>(manifest)));
    ASSERT_TRUE(graph->contains<TranslationRuntime>());
    // The manifest describes a single pair, French to Spanish, and its three members count as
    // parts of one pack, hence a size of 1 and not 3.
    EXPECT_EQ(graph->read<TranslationRuntime>()->catalogue().packs().size(), 1u);
    EXPECT_TRUE(graph->contains<TranslationPreferences>());
    EXPECT_TRUE(graph->contains<TranslationTransfers>());
}

TEST_F(FeatureInstallersTest, InstallersFailWithTheRegistryReadError) {
    AppServices empty;
    const FailureLogger logger = [](const std::string&) {};
    EXPECT_THROW(installSocialProfileFeature(empty, logger), StateError);
    EXPECT_THROW(installBitchatFeature(empty, logger), StateError);
    // The arrival installer returns a task, so its error is seen by running that task, while the
    // two calls above throw directly.
    EXPECT_THROW(run(installArrivalFeature(empty, nullptr)), StateError);
}

}  // namespace
}  // namespace ulvox::test

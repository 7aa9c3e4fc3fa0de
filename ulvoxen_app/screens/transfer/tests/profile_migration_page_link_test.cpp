// The receiving form of the profile transfer page on the real link of a
// move: the page's flow opens its links, peers and channels through the
// move's wire on a loopback address, and a second device in the same
// process (a link of its own on another loopback address) scans the code
// the page shows, compares the same code, and sends over the channel the
// page opened on confirmation. Once the page is withdrawn, a frame that
// comes late is refused and reaches no receiver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_transport/migration/profile_migration_channel.h"
#include "ulvox_transport/migration/profile_migration_link.h"
#include "ulvox_transport/test_support/lan_test_support.h"
#include "ulvoxen_app/app/profile_transfer_wire.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/transfer/profile_migration_page_controller.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {
namespace {

using LinkedFrame = ProfileTransferFrame;

ProfileMigrationLinkSettings loopbackAt(test::FakeInterfaces& interfaces, std::string address) {
    interfaces.addresses = {std::move(address)};
    ProfileMigrationLinkSettings settings;
    settings.interfaceAddresses = interfaces.operation();
    settings.listLoopbackAliases = true;
    return settings;
}

struct LinkedReceiver : ProfileTransferReceiver {
    std::vector<LinkedFrame::Kind> frames;
    SharedResult<void> receive(const LinkedFrame& frame) override {
        frames.push_back(frame.kind);
        return SharedResult<void>::completed();
    }
    SharedResult<void> close() override { return SharedResult<void>::completed(); }
};

// The page's flow over the move's wire; the receiving journal is the test's.
struct LinkedFlow : ProfileTransferFlow {
    explicit LinkedFlow(TimerFactory& timers, ProfileMigrationLinkSettings settings) : wire(timers, std::move(settings)) {}

    ProfileMigrationMode migrationMode() const override { return ProfileMigrationMode::ordinary; }
    SharedResult<Endpoint> receiverEndpoint() override {
        return SharedResult<Endpoint>::fromTask(ProfileTransferWire::createEndpoint());
    }
    SharedResult<std::shared_ptr<ProfileTransferReceiver>> receive(Endpoint, Check, Check) override {
        return SharedResult<std::shared_ptr<ProfileTransferReceiver>>::completed(
            std::static_pointer_cast<ProfileTransferReceiver>(receiver));
    }
    SharedResult<Endpoint> createEndpoint() override {
        return SharedResult<Endpoint>::fromTask(ProfileTransferWire::createEndpoint());
    }
    SharedResult<std::shared_ptr<ProfileTransferLink>> openLink(Endpoint endpoint, Check current) override {
        return wire.openLink(std::move(endpoint), std::move(current));
    }
    Channel openChannel(std::shared_ptr<ProfileTransferPeer> peer, ProfileTransferChannelCallbacks callbacks) override {
        channel = ProfileTransferWire::openChannel(std::move(peer), std::move(callbacks));
        return channel;
    }
    // The source's records stand for an export: an offer and a prepared frame.
    SharedResult<Prepared> prepareSource(Channel open, Check, bool documents, bool history,
                                         std::function<void(int)> progress) override {
        includedDocuments = documents;
        includedHistory = history;
        return SharedResult<Prepared>::fromTask(sendPrepared(ProfileTransferWire::channelOf(*open), std::move(progress)));
    }
    static QCoro::Task<Prepared> sendPrepared(std::shared_ptr<ProfileMigrationChannel> wireChannel,
                                              std::function<void(int)> progress) {
        const Bytes id(18, 3);
        co_await wireChannel->send(ProfileMigrationOffer::create(id, Bytes(32, 4)));
        if (progress) progress(1);
        co_await wireChannel->send(ProfileMigrationPrepared::create(id, 1, Bytes(32, 5)));
        co_return std::make_shared<const ProfileMigrationPreparedContent>(ProfileMigrationPreparedContent{id, Bytes(32, 4), Bytes(32, 5)});
    }
    SharedResult<void> moveSource(Prepared, Channel, Bytes, Check, Check) override {
        return SharedResult<void>::failed(StateError("Not the source"));
    }
    SharedResult<void> finishRetiredSource(Channel, Check) override {
        return SharedResult<void>::failed(StateError("Not the source"));
    }
    void releaseSource(const Prepared&) override {}

    ProfileTransferWire wire;
    std::shared_ptr<LinkedReceiver> receiver = std::make_shared<LinkedReceiver>();
    Channel channel;
    bool includedDocuments = false;
    bool includedHistory = false;
};

// The gallery holds one picture: a transfer code as a QR, as a screenshot of
// the other device would show it.
struct PicturePicker : ProfileTransferPicker {
    explicit PicturePicker(QString file) : path(std::move(file)) {}
    bool cameraAvailable() const override { return false; }
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    QCoro::Task<std::optional<QString>> pick(ProfileTransferPictureSource) override {
        co_return std::optional<QString>(path);
    }
    QString path;
};

// The code drawn as a QR with its quiet zone, eight pixels a module.
QString writeCodePicture(const std::string& code, const std::string& file) {
    const PortableQr qr(code);
    constexpr int kModule = 8;
    QImage image(qr.side() * kModule, qr.side() * kModule, QImage::Format_RGB32);
    for (int row = 0; row < image.height(); ++row) {
        for (int column = 0; column < image.width(); ++column) {
            image.setPixel(column, row, qr.isDark(row / kModule, column / kModule) ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
        }
    }
    const QString path = QString::fromStdString(file);
    EXPECT_TRUE(image.save(path, "PNG"));
    return path;
}

class ProfileMigrationPageLinkTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        AppLifecycleBinding::instance().reset();
        flow = std::make_shared<LinkedFlow>(timers, loopbackAt(pageInterfaces, "127.0.0.2"));
        graph().registerService<ProfileTransferFlow>(flow);
        const auto endpoint = test::runTask(ProfileMigrationEndpoint::create());
        sourceLink = test::runTask(
            ProfileMigrationLink::open(timers, endpoint, [] { return true; }, loopbackAt(sourceInterfaces, "127.0.0.3")));
    }
    void TearDown() override {
        sourceChannel.reset();
        if (sourceLink) test::runTask(closed(sourceLink->close()));
        sourceLink.reset();
        AppLifecycleBinding::instance().reset();
        test::ScreenFixture::TearDown();
    }
    static QCoro::Task<void> closed(SharedResult<void> closing) { co_await closing; }

    bool waitFor(const std::function<bool()>& condition) {
        return test::runTask(test::waitUntil(timers, [&] {
            QCoreApplication::processEvents();
            return condition();
        }, std::chrono::seconds(20)), std::chrono::seconds(30));
    }
    ProfileMigrationPageController& shown() const {
        return *qobject_cast<ProfileMigrationPageController*>(page()->property("controller").value<QObject*>());
    }

    // The source form reads the other device's code from a picture of its
    // QR (the real decoder), connects over the real link, compares, and
    // copies through the channel it opened: the other device receives the
    // frames.
    void sourceCopies(bool screenshots);

    test::FakeInterfaces pageInterfaces;
    test::FakeInterfaces sourceInterfaces;
    std::shared_ptr<LinkedFlow> flow;
    std::shared_ptr<ProfileMigrationLink> sourceLink;
    std::shared_ptr<ProfileMigrationChannel> sourceChannel;
};

TEST_F(ProfileMigrationPageLinkTest, TheReceivingPageShowsTheRealCodeComparesAndOpensTheChannel) {
    load(moduleUrl("Transfer", "ProfileMigrationPage.qml"), {480, 800}, {{QStringLiteral("isReceiver"), true}});
    settleScreen();
    ProfileMigrationPageController& page = shown();
    tap(QStringLiteral("profileTransferShowCode"));
    ASSERT_TRUE(waitFor([&] { return !page.qrText().isEmpty(); }));
    settleScreen();
    EXPECT_EQ(page.block().toStdString(), "code");
    const std::string code = page.qrText().toStdString();
    EXPECT_TRUE(code.starts_with(kTransferCodePrefix)) << code;

    // The other device scans the code the page shows.
    const auto peer = test::runTask(sourceLink->scan(code));
    ASSERT_TRUE(waitFor([&] { return peer->code() && page.block() == QStringLiteral("comparing"); }));
    settleScreen();
    // Both show the same comparison code.
    EXPECT_EQ(textOf(QStringLiteral("profileTransferCode")).toStdString(), *peer->code());
    // No channel before both approved.
    EXPECT_EQ(flow->channel, nullptr);

    tap(QStringLiteral("verificationMatch"));
    test::runTask(peer->compareCode(true));
    ASSERT_TRUE(waitFor([&] { return flow->channel != nullptr && peer->confirmed(); }));
    settleScreen();
    EXPECT_EQ(page.block().toStdString(), "working");

    // The channel the page opened carries the other device's frames to the
    // page's receiver, receipted.
    std::vector<std::exception_ptr> failures;
    sourceChannel = ProfileMigrationChannel::create(
        peer, {}, [&](std::exception_ptr error) { failures.push_back(std::move(error)); },
        [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });
    test::runTask(sourceChannel->send(ProfileMigrationOffer::create(Bytes(18, 1), Bytes(32, 2))),
                  std::chrono::seconds(30));
    EXPECT_EQ(flow->receiver->frames, std::vector<LinkedFrame::Kind>{LinkedFrame::Kind::offer});
    EXPECT_TRUE(failures.empty());

    // The page is withdrawn; a frame that comes late reaches no receiver.
    tap(QStringLiteral("profileTransferCancel"));
    settleScreen();
    EXPECT_FALSE(page.active());
    const auto late =
        SharedResult<void>::fromTask(sourceChannel->send(ProfileMigrationOffer::create(Bytes(18, 1), Bytes(32, 2))));
    // The page's side closed the session: the late send does not complete.
    EXPECT_TRUE(waitFor([&] { return late.isFailed() || !peer->confirmed(); }));
    EXPECT_FALSE(late.isFinished() && !late.isFailed());
    EXPECT_EQ(flow->receiver->frames, std::vector<LinkedFrame::Kind>{LinkedFrame::Kind::offer});
}

// The code of a real link and both devices' comparison, as a user sees
// them (run under Xvfb with the other screenshots).
TEST_F(ProfileMigrationPageLinkTest, ScreenshotOfTheRealCodeAndTheComparison) {
    load(moduleUrl("Transfer", "ProfileMigrationPage.qml"), {480, 800}, {{QStringLiteral("isReceiver"), true}});
    settleScreen();
    ProfileMigrationPageController& page = shown();
    tap(QStringLiteral("profileTransferShowCode"));
    ASSERT_TRUE(waitFor([&] { return !page.qrText().isEmpty(); }));
    settleScreen();
    saveScreenshot(QStringLiteral("profile_transfer_link_code"));
    const auto peer = test::runTask(sourceLink->scan(page.qrText().toStdString()));
    ASSERT_TRUE(waitFor([&] { return peer->code() && page.block() == QStringLiteral("comparing"); }));
    settleScreen();
    // The comparison code drawn is the other device's.
    EXPECT_EQ(textOf(QStringLiteral("profileTransferCode")).toStdString(), *peer->code());
    saveScreenshot(QStringLiteral("profile_transfer_link_compare"));
}

void ProfileMigrationPageLinkTest::sourceCopies(bool screenshots) {
    std::shared_ptr<ProfileMigrationPeer> incoming;
    QObject::connect(sourceLink.get(), &ProfileMigrationLink::peerOpened,
                     [&](std::shared_ptr<ProfileMigrationPeer> peer) { incoming = std::move(peer); });
    const auto codes = test::runTask(sourceLink->showCodes());
    ASSERT_FALSE(codes.empty());
    // A folder of this run's own: another process running these cases at
    // the same time writes its own code, which would lead this page to the
    // other process's link.
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString picture =
        writeCodePicture(codes.front(), folder.filePath(QStringLiteral("transfer-code.png")).toStdString());
    graph().registerService<ProfileTransferPicker>(std::make_shared<PicturePicker>(picture));

    load(moduleUrl("Transfer", "ProfileMigrationPage.qml"), {480, 800}, {{QStringLiteral("isReceiver"), false}});
    settleScreen();
    ProfileMigrationPageController& page = shown();
    tap(QStringLiteral("galleryAction"));
    ASSERT_TRUE(waitFor([&] { return incoming && incoming->code() && page.block() == QStringLiteral("comparing"); }));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("profileTransferCode")).toStdString(), *incoming->code());

    tap(QStringLiteral("verificationMatch"));
    test::runTask(incoming->compareCode(true));
    ASSERT_TRUE(waitFor([&] { return flow->channel != nullptr && page.block() == QStringLiteral("connected"); }));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("profileTransferCopy")));
    if (screenshots) saveScreenshot(QStringLiteral("profile_transfer_link_source_connected"));

    std::vector<int> kinds;
    const auto taking = ProfileMigrationChannel::create(
        incoming, {}, [](std::exception_ptr) {},
        [&](ProfileMigrationFrame frame) -> QCoro::Task<void> {
            kinds.push_back(frame.kind());
            co_return;
        });
    tap(QStringLiteral("profileTransferCopy"));
    ASSERT_TRUE(waitFor([&] { return kinds.size() == 2 && shows(QStringLiteral("profileTransferMove")); }));
    settleScreen();
    // The offer, then the prepared frame; the choices went to the flow.
    EXPECT_EQ(kinds, (std::vector<int>{0, 3}));
    EXPECT_TRUE(flow->includedHistory);
    if (screenshots) saveScreenshot(QStringLiteral("profile_transfer_link_source_copied"));
}

TEST_F(ProfileMigrationPageLinkTest, TheSourcePageReadsAPictureOfTheCodeAndCopiesOverTheChannel) {
    sourceCopies(false);
}

TEST_F(ProfileMigrationPageLinkTest, ScreenshotOfTheSourceConnectedAndCopied) { sourceCopies(true); }

}  // namespace
}  // namespace ulvox

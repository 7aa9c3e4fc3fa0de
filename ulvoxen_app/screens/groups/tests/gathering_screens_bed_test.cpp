// The gathering screens on two transport services joined by one direct
// link, bound to the transport as the graph binds them: A's QR sheet opens
// the offer of A's open gathering and shows its code; turning approval off
// shows a new code, and B's join screen fed a PNG of the old code, drawn as the sheet
// draws it, gets nowhere; the new code read the same way joins, the screen
// ends with the group, and A's group then holds both members.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/app/transport_screen_bindings.h"
#include "ulvoxen_app/screens/groups/gathering_join_screen.h"
#include "ulvoxen_app/screens/groups/gathering_qr_screen.h"
#include "ulvoxen_app/screens/kit/portable_qr_view.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/transport_service/testing/gathering_bed_links.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

class GatheringScreensBedTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
        login->username = QStringLiteral("Bee");
        owner.start();
        owner.login->username = QStringLiteral("Ann");
        service->setUiForeground(true);
        owner.service->setUiForeground(true);
        linkGatheringServices(links, *service, *owner.service, "ble:radio", {}, GatheringLinkRefusals::reported);
        runAdvancing(service->mesh().announce());
        runAdvancing(owner.service->mesh().announce());
        settle();
    }
    void TearDown() override {
        links.cancel();
        owner.stop();
        TransportServiceFixture::TearDown();
    }

    // Turns the loop and both clocks a little until `done` holds.
    bool turnUntil(const std::function<bool()>& done, int rounds = 400) {
        for (int i = 0; i < rounds && !done(); ++i) {
            settle();
            QEventLoop loop;
            loop.processEvents(QEventLoop::AllEvents, 5);
            advance(std::chrono::milliseconds(10));
            owner.advance(std::chrono::milliseconds(10));
        }
        settle();
        return done();
    }

    // A picture's scan runs on a worker: waits for its answer.
    bool readUntil(const std::function<bool()>& done) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < 20'000) {
            settle();
            QEventLoop loop;
            loop.processEvents(QEventLoop::WaitForMoreEvents, 20);
        }
        settle();
        return done();
    }

    // The code as the sheet's view paints it, saved as a PNG.
    QString pictureOf(const QString& code) {
        PortableQrPainter painter;
        painter.setText(code);
        painter.setSize(QSizeF(320, 320));
        QImage image(320, 320, QImage::Format_RGB32);
        image.fill(Qt::white);
        QPainter drawing(&image);
        painter.paint(&drawing);
        drawing.end();
        const QString path = folder.filePath(QStringLiteral("code-%1.png").arg(++pictures));
        EXPECT_TRUE(image.save(path));
        return path;
    }

    GatheringJoinPorts joinPorts(std::optional<QString>& picked, std::vector<std::string>& finished) {
        GatheringJoinPorts ports = transportGatheringJoinPorts(joiner);
        ports.capture = [](bool) { return GatheringJoinPorts::Check([] { return true; }); };
        // A copy: QCoro's co_return moves out of a non-const lvalue.
        ports.pick = [&picked](GatheringPictureSource) -> QCoro::Task<std::optional<QString>> {
            co_return std::optional<QString>(picked);
        };
        ports.gallery = true;
        ports.finish = [&finished](std::string id) { finished.push_back(id); };
        return ports;
    }

    SecondTransportDevice owner;
    TaskOwner links;
    // The services as the graph hands them to the screens.
    std::shared_ptr<GroupScreensTransport> joiner;
    QTemporaryDir folder;
    int pictures = 0;
};

TEST_F(GatheringScreensBedTest, TheSheetsCodeReadFromAPictureJoinsAndAReplacedCodeAdmitsNobody) {
    joiner = bindGroupScreens(
        std::shared_ptr<transport::TransportService>(service.get(), [](transport::TransportService*) {}));
    const std::shared_ptr<GroupScreensTransport> host = bindGroupScreens(
        std::shared_ptr<transport::TransportService>(owner.service.get(), [](transport::TransportService*) {}));
    const auto gathering =
        owner.runAdvancing(owner.service->gatherings().offers().createGathering("Camp", {}, {}, true));
    const std::string groupId = gathering->id();

    GatheringQrPorts sheetPorts = transportGatheringQrPorts(host);
    sheetPorts.capture = [] { return GatheringQrPorts::Check([] { return true; }); };
    GatheringQrController sheet(groupId, std::move(sheetPorts), englishTexts());
    QObject::connect(&owner.service->gatherings(), &transport::TransportGatherings::gatheringRevisionChanged, &sheet,
                     &GatheringQrController::refresh);
    sheet.start();
    ASSERT_TRUE(turnUntil([&] { return sheet.showsQr(); })) << "the sheet never showed a code";
    const QString first = sheet.qrText();
    EXPECT_TRUE(sheet.approve());
    // Approval off: a new offer, so a new code, and arrivals come in unasked.
    sheet.setApprove(false);
    ASSERT_TRUE(turnUntil([&] { return !sheet.busy() && sheet.showsQr() && sheet.qrText() != first; }))
        << "no new code";
    const QString second = sheet.qrText();
    EXPECT_FALSE(sheet.approve());

    std::optional<QString> picked;
    std::vector<std::string> finished;
    GatheringJoinController screen(std::nullopt, joinPorts(picked, finished), englishTexts());
    // The old code reads as a gathering's, but its host admits nobody with it.
    picked = pictureOf(first);
    screen.pickGallery();
    ASSERT_TRUE(readUntil([&] { return !screen.busy(); })) << "the picture was never read";
    EXPECT_EQ(screen.input(), first);
    ASSERT_TRUE(screen.joinEnabled());
    screen.join();
    ASSERT_TRUE(turnUntil([&] { return !screen.busy(); }, 2000)) << "the old code's join never ended";
    EXPECT_EQ(screen.notice(), englishTexts().gatheringRetryNear());
    EXPECT_TRUE(finished.empty());

    picked = pictureOf(second);
    screen.pickGallery();
    ASSERT_TRUE(readUntil([&] { return !screen.busy(); })) << "the picture was never read";
    EXPECT_EQ(screen.input(), second);
    screen.join();
    ASSERT_TRUE(turnUntil([&] { return !finished.empty() && !screen.busy(); }, 2000)) << "the join never ended";
    EXPECT_EQ(finished, std::vector<std::string>{groupId});
    EXPECT_FALSE(screen.pending()) << "the participation is closed after the join";
    const auto joinedOnHost = [&] {
        for (const GroupRecord& group : owner.service->groupState().groups()) {
            if (group && group->id() == groupId) return group->joined.size();
        }
        return std::size_t{0};
    };
    EXPECT_TRUE(turnUntil([&] { return joinedOnHost() == 2; })) << "A's group never held both members";
    (void)sheet.close();
}

}  // namespace
}  // namespace ulvox::test

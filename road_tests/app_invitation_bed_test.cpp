// An app invitation between two whole devices on the bed, over the LAN
// only: A hosts an invitation, B joins the link A's QR code carries, both
// compare the code, and each ends with the other as a verified contact over
// the session they met in. The bed's LAN is loopback aliases (127.0.0.N),
// which the devices list as their addresses, as a loopback-only network
// names them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QTcpSocket>
#include <QUrl>

#include "ulvox_protocol/lan/app_invitation_qr.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/screens/sharing/app_sharing_web_content.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/app_invitations/app_sharing_content.h"
#include "ulvoxen_app/app_invitations/app_invitation_transport_binding.h"
#include "ulvoxen_app/app_invitations/transport_app_invitations.h"
#include "ulvoxen_app/transport_service/testing/bed/testbed_screen.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using transport::AppInvitationResult;
using transport::AppInvitationRun;

// Turns the shared result into a task that bed.run can drive to its end. The parameter is taken by
// value, so the coroutine's frame holds its own handle even when the caller passed a temporary
// such as hosted->start().
QCoro::Task<AppInvitationResult> awaitStart(SharedResult<AppInvitationResult> result) { co_return co_await result; }
QCoro::Task<void> awaitClose(SharedResult<void> result) { co_await result; }

class AppInvitationBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        // The screen is looked up by device name and made only once, so a device built again under
        // the same name gets the screen it had before.
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto& screen = screens[device.name()];
            if (!screen) screen = std::make_shared<TestbedScreen>();
            screen->install(dependencies);
            dependencies.lanHost.listLoopbackAliases = true;
        };
        // As the composition attaches them.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachAppInvitations(service);
        };
        bed.addDevices({"A", "B"});
        bed.setInRange("A", "B", false);
        // Recording is set up before the devices start, so no text can reach B ahead of it.
        recordBedTexts(b(), atB);
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }
    // Members are destroyed in reverse order, so atB and screens go before bed. Shutting the
    // devices down here ends their work while both still exist.
    void TearDown() override { bed.shutdownAll(); }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    // Relies on attachFeatures having attached the invitations. A device without them gives null,
    // which becomes an exception here, so the test fails with a reason instead of dereferencing
    // null.
    static transport::TransportAppInvitations& invitations(TestbedDevice& device) {
        transport::TransportAppInvitations* registered = transport::appInvitationsOf(device.transport());
        if (registered == nullptr) throw StateError("The device has no app invitations");
        return *registered;
    }

    // Copies the shared pointers out of the session's collection, so a request taken from the
    // result stays valid after the device drops it. The endpoint keys are left out.
    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(TestbedDevice& device) {
        std::vector<std::shared_ptr<PeerConnectionRequest>> requests;
        for (const auto& [endpoint, request] : device.transport().directSessions().connectionRequests()) {
            requests.push_back(request);
        }
        return requests;
    }

    // A status of 0 means that no HTTP/1.1 status line arrived, for example because the connection
    // was refused.
    struct Answer {
        int status = 0;
        std::string body;
    };
    // One GET as a browser on the network sends it, over loopback.
    Answer get(const QUrl& link, const std::string& target) {
        // Before the socket: its destructor still disconnects, and the
        // handlers write these.
        std::string received;
        // Set on a disconnect and on an error alike, so a refused connection ends the wait as
        // well.
        bool ended = false;
        QTcpSocket socket;
        QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll().toStdString(); });
        QObject::connect(&socket, &QTcpSocket::connected, [&] {
            // The target is written as given rather than through QUrl, so a query or an escape
            // such as %2F reaches the host unchanged.
            socket.write(QByteArray::fromStdString("GET " + target + " HTTP/1.1\r\nHost: " +
                                                   link.host().toStdString() + "\r\nConnection: close\r\n\r\n"));
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, [&] { ended = true; });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, [&] { ended = true; });
        socket.connectToHost(link.host(), static_cast<quint16>(link.port()));
        // Tells whether the whole answer is in. With the blank line at offset 80 and
        // Content-Length: 3, it takes 80 + 4 + 3 = 87 bytes.
        const auto complete = [&] {
            const auto head = received.find("\r\n\r\n");
            if (head == std::string::npos) return false;
            const auto length = received.find("Content-Length: ");
            // A match after the blank line belongs to the body and does not count as a header.
            // Without a stated length only the end of the connection marks the end of the answer.
            if (length == std::string::npos || length > head) return ended;
            // "Content-Length: " is 16 characters long, and stoul stops at the carriage return
            // after the digits.
            return received.size() >= head + 4 + std::stoul(received.substr(length + 16));
        };
        bed.runUntil([&] { return ended || complete(); });
        Answer answer;
        // "HTTP/1.1 " takes nine characters, so "HTTP/1.1 404 Not Found" gives 404.
        if (received.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::stoi(received.substr(9, 3));
        const auto head = received.find("\r\n\r\n");
        if (head != std::string::npos) answer.body = received.substr(head + 4);
        return answer;
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<TestbedScreen>> screens;
    // Each entry is the sender's id, a colon and the text.
    std::vector<std::string> atB;
};

TEST_F(AppInvitationBedTest, BJoinsTheLinkOfAsQrCodeAndBothEndVerifiedContactsOverThatSession) {
    const std::string aId = a().identity().id();
    const std::string bId = b().identity().id();
    auto hosted = bed.run(invitations(a()).openAppInvitation(
        std::make_shared<NoAppSharingContent>(), std::nullopt, nullptr, {}, {}));
    ASSERT_NE(hosted, nullptr);
    const auto started = bed.run(awaitStart(hosted->start()));
    // std::get throws if the start ended in another alternative than a host, which fails the test
    // here.
    const auto host = std::get<std::shared_ptr<LanInvitationHost>>(started);
    ASSERT_NE(host, nullptr);
    // The QR code carries the device's own LAN address, and only it.
    const auto links = bed.run(host->addresses());
    ASSERT_EQ(links.size(), 1u);
    EXPECT_NE(links.front().find("http://" + a().lanAddress() + ":"), std::string::npos) << links.front();

    // Started without waiting for it, because the codes still have to be shown and verified on
    // both devices while the join runs.
    auto joining = SharedResult<std::shared_ptr<AppInvitationRun>>::fromTask(
        invitations(b()).joinAppInvitation(AppInvitationQr::parse(links.front()), {}, {}));
    ASSERT_TRUE(bed.advanceUntil([&] { return !shown(a()).empty() && !shown(b()).empty(); }))
        << "the invitation's code never showed on both";
    const auto onA = shown(a()).front();
    const auto onB = shown(b()).front();
    EXPECT_EQ(onA->code(), onB->code());
    EXPECT_EQ(onA->code().size(), 6u);
    // Both confirmations are under way before either is waited for, so neither side depends on the
    // other having finished first.
    auto verifyingA = SharedResult<void>::fromTask(onA->verify());
    auto verifyingB = SharedResult<void>::fromTask(onB->verify());
    // The contact books are part of the condition, so the checks below do not depend on finished
    // tasks alone.
    ASSERT_TRUE(bed.advanceUntil([&] {
        return verifyingA.isFinished() && verifyingB.isFinished() && joining.isFinished() &&
               a().transport().contactBook().isAuthorizedContact(bId) &&
               b().transport().contactBook().isAuthorizedContact(aId);
    })) << "the invitation never ended in two contacts";
    const auto joined = joining.value();
    ASSERT_NE(joined, nullptr);
    for (auto [self, other] : {std::pair{&a(), bId}, std::pair{&b(), aId}}) {
        EXPECT_TRUE(self->transport().contactBook().hasVerifiedIdentity(other)) << self->name();
    }

    sendBedText(bed, a(), bId, "hello from the invitation");
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    // Comparing the whole list also catches a second copy or a stray text that has arrived by
    // then.
    EXPECT_EQ(atB, std::vector<std::string>{aId + ":hello from the invitation"});
}

// What a browser on the network gets from the invitation's own host: the
// landing page with every text escaped and the parent screen file; what the
// table does not name is a 404, and so is everything once the invitation
// ended.
TEST_F(AppInvitationBedTest, ABrowserGetsTheEscapedLandingPageAndTheParentScreenFromTheInvitationsHost) {
    WebAppSharingContent::Sources sources;
    sources.copy.languageTag = "en";
    // Holds the characters <, >, & and the double quote, each of which must come out as an entity
    // in the page.
    sources.copy.browserHint = "Chat <now> & \"later\"";
    sources.copy.parentDownloadLabel = "Download the parent screen";
    sources.copy.parentFileHint = "Open the file";
    sources.copy.checksumLabel = "File SHA-256";
    const Bytes parent{'<', 'p', '>'};
    // The lambda owns a copy of the bytes, so the source does not depend on this local.
    sources.parentScreen = [parent] { return std::optional<Bytes>(parent); };
    auto content = std::make_shared<WebAppSharingContent>(std::move(sources));
    auto hosted = bed.run(invitations(a()).openAppInvitation(content, std::nullopt, nullptr, {}, {}));
    ASSERT_NE(hosted, nullptr);
    const auto started = bed.run(awaitStart(hosted->start()));
    const auto host = std::get<std::shared_ptr<LanInvitationHost>>(started);
    ASSERT_NE(host, nullptr);
    const auto links = bed.run(host->addresses());
    ASSERT_EQ(links.size(), 1u);
    const QUrl link(QString::fromStdString(links.front()));
    const std::string landing = link.path().toStdString();
    // What follows the prefix is the token: "/ulvox/invite/abc" would give "abc". The download
    // paths below are built with the same token.
    const std::string token = landing.substr(std::string("/ulvox/invite/").size());
    ASSERT_TRUE(content->prepared());

    const Answer page = get(link, landing);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<p>Chat &lt;now&gt; &amp; &quot;later&quot;</p>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("href=\"/ulvox/app/" + token + "/babyphone-parent.html\""), std::string::npos);
    EXPECT_EQ(page.body.find("android-package"), std::string::npos) << "no package on this platform";
    const Answer file = get(link, "/ulvox/app/" + token + "/babyphone-parent.html");
    EXPECT_EQ(file.status, 200);
    // The file arrives byte for byte; escaping applies to the page's texts only.
    EXPECT_EQ(file.body, "<p>");
    // An escape that stays one: the host's URL has already decoded those of
    // unreserved characters, which name the same path.
    for (const std::string& refused : {landing + "?x=1", "/ulvox/invite%2F" + token,
                                       "/ulvox/app/" + token + "/android.apk", std::string("/index.html")}) {
        // Three of these carry the valid token, so they are refused for the form of the path or
        // the name in it, not for a wrong token.
        EXPECT_EQ(get(link, refused).status, 404) << refused;
    }

    const auto closing = hosted->close();
    bed.run(awaitClose(closing));
    EXPECT_TRUE(content->retired());
    // Any status but 200 will do, since a host that no longer listens gives no answer at all and
    // leaves the status at 0.
    EXPECT_NE(get(link, landing).status, 200) << "nothing is served once the invitation ended";
}

}  // namespace
}  // namespace ulvox

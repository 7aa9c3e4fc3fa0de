// Application invitations: the invitation's life, keys, links and claim,
// and its host on 127.0.0.2 with a joining device on 127.0.0.3: the link,
// code approval, one claim, the channels a close keeps or ends, and the
// page and package through the host's currency checks (also with curl).
#include "ulvox_transport/lan/app_invitation.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QFile>
#include <QUrl>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::LanDevice;
using test::RawHttpClient;

// A source the test sets, and a current check it answers.
struct InvitationClock {
    // Held through a shared pointer so that advancing *now also moves time for invitations already
    // created. It starts at 5 s rather than zero, so a test can step back a microsecond and still
    // have a positive reading.
    std::shared_ptr<std::chrono::microseconds> now = std::make_shared<std::chrono::microseconds>(5s);
    InvitationElapsed source() {
        // The closure copies the pointer, not the value, so every call reads the time as it stands
        // then, and the source stays valid even if the InvitationClock is gone.
        return [now = now] { return *now; };
    }
};

TEST(AppInvitationTest, LivesUnder120SecondsAndEndsWhenTimeRunsBack) {
    const auto account = MeshIdentity::create();
    const auto discovery = MeshIdentity::create();
    struct Case {
        const char* name;
        std::chrono::microseconds after;
        bool live;
    };
    // The limit itself is outside the life: 119.999 s after creation is live, exactly 120 s is
    // not. The last case reads 4.999999 s against a creation at 5 s, and any step behind the
    // creation counts as an end.
    const std::vector<Case> cases{
        {"119.999 s", 119'999ms, true},
        {"120 s", 120s, false},
        {"1 microsecond back", -1us, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InvitationClock clock;
        // Created before the clock moves, so its life is counted from the reading of 5 s.
        const auto invitation = AppInvitation::create("me", account, [] { return true; }, discovery, clock.source());
        *clock.now += c.after;
        EXPECT_EQ(invitation->available(), c.live);
        EXPECT_EQ(invitation->retired(), !c.live);
        if (c.live) continue;
        // Retired is final: time coming back within the life changes nothing.
        *clock.now -= c.after + c.after;
        // In the backward case the clock now reads 5.000001 s, a moment at which a fresh
        // invitation would be live, yet this one has already been found ended and stays so.
        EXPECT_FALSE(invitation->live());
    }
}

TEST(AppInvitationTest, NeedsAnAccountAndRotatingDiscoveryKeys) {
    const auto account = MeshIdentity::create();
    const auto other = MeshIdentity::create();
    // Each of these two identities shares just one key pair with the account, so the cases show
    // that reusing either half alone is enough to be refused.
    const auto sameSigning = MeshIdentity::fromPrivateSeeds(account.signingKeyPair().seed.view(),
                                                            other.recipientKeyPair().privateKey.view());
    const auto sameRecipient = MeshIdentity::fromPrivateSeeds(other.signingKeyPair().seed.view(),
                                                              account.recipientKeyPair().privateKey.view());
    InvitationClock clock;
    const auto current = [] { return true; };
    // The discovery identity here is a valid one, which leaves the empty account id as the only
    // reason to fail.
    test::expectError<FormatError>([&] { AppInvitation::create("", account, current, other, clock.source()); },
                                   "Missing account");
    // The last entry is the account identity itself, which shares both key pairs.
    for (const auto* discovery : {&sameSigning, &sameRecipient, &account}) {
        test::expectError<FormatError>([&] { AppInvitation::create("me", account, current, *discovery, clock.source()); },
                                       "Rotating discovery keys required");
    }
    const auto invitation = AppInvitation::create("me", account, current, other, clock.source());
    // The published keys come from the discovery identity, so a link doesn't reveal the account's
    // own keys.
    EXPECT_TRUE(invitation->keys().same(InvitationKeys::fromIdentity(other.publicKeys())));
    EXPECT_EQ(invitation->token().size(), 24u);
    EXPECT_EQ(invitation->socketPath(), "/ulvox/v1/" + invitation->token());
}

TEST(AppInvitationTest, LinksNeedABareOriginAndAnAvailableInvitation) {
    const auto account = MeshIdentity::create();
    const auto discovery = MeshIdentity::create();
    InvitationClock clock;
    // Declared before create() because the check below captures it by reference. It is still null
    // if the check runs during creation, hence the null test in there.
    std::shared_ptr<AppInvitation> invitation;
    bool wanted = true;
    int asked = 0;
    // Starts true so that the later expectation of false proves the check really ran and that the
    // nested question was answered no.
    bool nested = true;
    invitation = AppInvitation::create(
        "me", account,
        [&] {
            ++asked;
            // Asking again from inside the check answers no instead of recursing.
            nested = invitation && invitation->available();
            return wanted;
        },
        discovery, clock.source());
    const auto link = invitation->qrAt("http://127.0.0.2:45821/");
    // The token sits in the path, which the host needs to find the invitation. The keys sit in the
    // fragment, which HTTP clients keep to themselves and don't send with the request.
    EXPECT_EQ(link.encode(), "http://127.0.0.2:45821/ulvox/invite/" + invitation->token() +
                                 "#v=1&signing=" + invitation->keys().signing() +
                                 "&recipient=" + invitation->keys().recipient());
    // With or without the trailing slash, the origin gives the same link.
    EXPECT_EQ(invitation->qrAt("http://127.0.0.2:45821").encode(), link.encode());
    EXPECT_FALSE(nested);
    // Each origin adds one thing a bare origin may not have: a path, a query or a fragment.
    for (const auto* origin : {"http://127.0.0.2:45821/x", "http://127.0.0.2:45821/?a", "http://127.0.0.2:45821/#a"}) {
        SCOPED_TRACE(origin);
        test::expectError<FormatError>([&] { invitation->qrAt(origin); }, "Invalid invitation origin");
    }
    // The form of this origin is fine; it is refused because the address is a public one.
    test::expectError<FormatError>([&] { invitation->qrAt("http://8.8.8.8:45821"); },
                                   "Local app invitation address required");
    // Asking for a link while the check says no doesn't just fail, it ends the invitation: turning
    // the answer back to true below doesn't revive it.
    wanted = false;
    test::expectError<StateError>([&] { invitation->qrAt("http://127.0.0.2:45821"); }, "Invitation ended");
    wanted = true;
    EXPECT_FALSE(invitation->available());

    // A failing check retires the invitation and passes on.
    const auto failing = AppInvitation::create(
        "me", account, []() -> bool { throw StateError("Owner gone"); }, discovery, clock.source());
    // The error reaches the caller with its own message, and by then the invitation is already
    // retired.
    test::expectError<StateError>([&] { failing->live(); }, "Owner gone");
    EXPECT_TRUE(failing->retired());
}

// Alice invites on 127.0.0.2; Bob joins from 127.0.0.3.
class LanInvitationTest : public test::AsyncTest {
protected:
    LanInvitationTest() {
        alice->inPerson = true;
        bob->inPerson = true;
        // The account side uses Alice's device identity and the discovery side her separate
        // discovery identity, as create() demands. The check reads wanted through this, so a test
        // can change the answer at any time.
        invitation = AppInvitation::create(alice->device.privateProfile.id, *alice->device.device,
                                           [this] { return wanted; }, *alice->device.discovery, clock.source());
    }

    void TearDown() override {
        // Transports are disposed while the event loop still runs, and before the devices are
        // destroyed. The null test is needed because one test destroys Alice itself.
        for (auto* device : {alice.get(), bob.get()}) {
            if (device) run(device->transport->dispose());
        }
        // Both devices were built with the fixture's timers, so they go before the base class
        // tears down.
        bob.reset();
        alice.reset();
        test::AsyncTest::TearDown();
    }

    // The two sources split the paths between them: content answers under /ulvox/invite/,
    // streamContent answers what ends in /android.apk, and both return nullopt for the rest. The
    // closures keep this, so the options must not be used after the fixture is gone.
    LanInvitationHostOptions pageAndPackage() {
        LanInvitationHostOptions options;
        options.content = [](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
            if (!uri.path().startsWith(QStringLiteral("/ulvox/invite/"))) co_return std::nullopt;
            co_return LanContent{toBytes("<html>invited</html>"), "text/html"};
        };
        options.streamContent = [this](QUrl uri) -> QCoro::Task<std::optional<LanStreamContent>> {
            if (!uri.path().endsWith(QStringLiteral("/android.apk"))) co_return std::nullopt;
            auto script = std::make_shared<test::ScriptedByteStream::Script>();
            // The chunk size is read when a request arrives, not when the options are built, so a
            // test may change it after hosting starts. Each of the four chunks is filled with its
            // own index; at 4096 bytes each the declared length is 16384.
            for (int i = 0; i < 4; ++i) script->chunks.push_back(Bytes(packageChunk, static_cast<std::uint8_t>(i)));
            // The script is kept so that a test can see how much of the stream the host has
            // pulled.
            scripts.push_back(script);
            co_return test::scriptedStream(4 * static_cast<std::int64_t>(packageChunk), script);
        };
        // Read afresh at each call. True keeps the content served even after the invitation
        // expired, false cuts a running download, and with no value the content is served while
        // the invitation is live.
        options.httpCurrent = [this]() -> std::optional<bool> { return ownerCheck; };
        return options;
    }

    // The link Bob reads from the host's first address.
    AppInvitationQr linkOf(LanInvitationHost& host) {
        const auto links = run(host.addresses());
        EXPECT_EQ(links.size(), 1u);
        return AppInvitationQr::parse(links.at(0));
    }

    // Bob joins through the link; both approve the code; both sessions.
    std::pair<QPointer<SecureSession>, QPointer<SecureSession>> join(const AppInvitationQr& link) {
        // The matcher holds its own copy of the link, and ties the connection to a peer whose
        // profile carries the keys the link named.
        LanInvitationLink target{QUrl(QString::fromStdString(link.socket())),
                                 [link](const PeerProfile& profile) { return link.matches(profile); }};
        auto outgoing = run(bob->transport->connectInvitation(target, [] { return true; }));
        // Counts from an empty list, so join() fits only a test in which Alice has no earlier
        // session.
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return alice->sessions.size() == 1; })));
        auto incoming = alice->sessions.at(0);
        // A session can disappear during the wait, so both guarded pointers are tested before each
        // look at the codes.
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] {
            return outgoing && incoming && outgoing->readyCode() && incoming->readyCode();
        })));
        return {outgoing, incoming};
    }

    void connect(const std::pair<QPointer<SecureSession>, QPointer<SecureSession>>& pair) {
        // Bob's approval finishes before Alice's begins, so neither call can stand for a
        // connection; the connected state is awaited separately on both ends.
        run(pair.first->approve());
        run(pair.second->approve());
        EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] {
            return pair.first && pair.second && pair.first->state() == SessionState::connected &&
                   pair.second->state() == SessionState::connected;
        })));
    }

    std::unique_ptr<LanDevice> alice = std::make_unique<LanDevice>(timers, "Alice", "127.0.0.2");
    std::unique_ptr<LanDevice> bob = std::make_unique<LanDevice>(timers, "Bob", "127.0.0.3");
    InvitationClock clock;
    // The answer of the invitation's own check. It is separate from ownerCheck, which the host
    // asks about its content.
    bool wanted = true;
    std::optional<bool> ownerCheck;
    std::size_t packageChunk = 4096;
    std::vector<std::shared_ptr<test::ScriptedByteStream::Script>> scripts;
    std::shared_ptr<AppInvitation> invitation;
};

TEST_F(LanInvitationTest, AJoinerReadsTheLinkApprovesTheCodeAndClaimsOnce) {
    auto host = run(alice->transport->hostInvitation(invitation, pageAndPackage()));
    ASSERT_TRUE(host);
    EXPECT_EQ(alice->transport->invitationHost(), host);
    // A transport carries one hosted invitation at a time; a second call fails and leaves the
    // first host running.
    test::expectTaskError<StateError>(alice->transport->hostInvitation(invitation), "Local invitation unavailable");
    const auto link = linkOf(*host);
    EXPECT_EQ(link.origin().host, "127.0.0.2");
    // The link carries the port the listener really has.
    EXPECT_EQ(link.origin().port, host->lanHost()->port());

    auto [outgoing, incoming] = join(link);
    ASSERT_TRUE(outgoing && incoming);
    EXPECT_TRUE(incoming->codeApprovalRequired());
    EXPECT_TRUE(outgoing->codeApprovalRequired());
    // The claim is already made here, before either side has approved the code. Joining takes the
    // invitation; approval only decides whether the session connects.
    EXPECT_EQ(host->claimedSession(), incoming.data());
    EXPECT_TRUE(host->ownsSession(*incoming));
    // The claim records Bob's discovery identity, not his account's device identity.
    EXPECT_EQ(invitation->currentClaim()->peerId(), bob->device.discovery->id());

    // After the claim: no links, and the invitation serves nobody else.
    test::expectError<StateError>([&] { invitation->qrAt("http://127.0.0.2:1"); }, "Invitation ended");
    EXPECT_TRUE(run(host->addresses()).empty());
    // A latecomer from a third address knows the right socket path. The upgrade still succeeds and
    // the refusal comes as a close afterwards, with no new session on Alice's side.
    test::LanWebSocketClient late("127.0.0.2", host->lanHost()->port(), "127.0.0.4", invitation->socketPath());
    ASSERT_TRUE(late.upgraded);
    late.readClose();
    EXPECT_FALSE(late.isOpen());
    EXPECT_EQ(alice->sessions.size(), 1u);

    // Another invitation of the same identities: everything holds but the token.
    const auto second = AppInvitation::create(alice->device.privateProfile.id, *alice->device.device,
                                              [] { return true; }, *alice->device.discovery, clock.source());
    // The last character is changed to one sure to differ: A becomes B, and anything else becomes
    // A.
    auto offByOne = second->token();
    offByOne.back() = offByOne.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(second->claim(*incoming, offByOne));
    EXPECT_FALSE(second->claim(*incoming, second->token().substr(1)));
    // The same session succeeds with the right token, so the two refused attempts above did not
    // use up the invitation.
    EXPECT_TRUE(second->claim(*incoming, second->token()));
    // Bob's own outgoing session never claims.
    const auto third = AppInvitation::create(bob->device.privateProfile.id, *bob->device.device, [] { return true; },
                                             *bob->device.discovery, clock.source());
    // The keys and token are Bob's own and correct; only the direction of the session is wrong.
    EXPECT_FALSE(third->claim(*outgoing, third->token()));

    connect({outgoing, incoming});
    // Closed without a temporary owner: the claimed session goes on.
    auto closing = host->close();
    run(test::awaitResult(closing));
    EXPECT_TRUE(host->isClosed());
    EXPECT_TRUE(invitation->retired());
    // The session is a guarded pointer, so this makes sure that closing the host did not destroy
    // it before its state is read.
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->state(), SessionState::connected);
    // The transport lets go of the host some time after close() has completed, so this has to be
    // awaited.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !alice->transport->invitationHost(); })));
    std::vector<Bytes> received;
    QObject::connect(incoming.data(), &SecureSession::packetReceived, [&](const Bytes& packet) { received.push_back(packet); });
    // A packet that arrives after the host closed shows that the channel really works, beyond its
    // reported state.
    run(outgoing->send(toBytes("still here")));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return received.size() == 1; })));
}

TEST_F(LanInvitationTest, ClosingUnderATemporaryOwnerEndsEveryChannel) {
    auto pause = run(alice->transport->pauseForTemporaryNetwork());
    // While the pause is held, hosting goes through the pause only; the transport refuses the very
    // invitation that the pause accepts next.
    test::expectTaskError<StateError>(alice->transport->hostInvitation(invitation), "Local invitation unavailable");
    auto host = run(pause->hostInvitation(invitation, pageAndPackage()));
    auto [outgoing, incoming] = join(linkOf(*host));
    ASSERT_TRUE(outgoing && incoming);
    connect({outgoing, incoming});
    std::optional<std::string> reason;
    // The reason is saved as the state changes, since the session may be gone once closing is
    // done. The handler holds a guarded pointer for the same reason.
    QObject::connect(incoming.data(), &SecureSession::stateChanged, [&reason, session = incoming](SessionState state) {
        if (state == SessionState::closed && session) reason = session->closeReason();
    });
    // The failed release changes nothing: the pause stays held until the host has closed.
    test::expectError<StateError>([&] { pause->release(); }, "Temporary invitation still owns its listener");
    EXPECT_FALSE(pause->released());

    auto closing = host->close();
    run(test::awaitResult(closing));
    // The opposite of a close without a temporary owner, where the claimed session stays
    // connected.
    EXPECT_EQ(reason, std::optional<std::string>("Invitation ended"));
    // Bob learns of the end over the network, so his side is awaited, and a session already
    // destroyed counts as closed. The capture is spelled out because lambdas could not capture
    // structured bindings by name before C++20.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&outgoing = outgoing] { return !outgoing || outgoing->state() == SessionState::closed; })));
    pause->release();
    EXPECT_TRUE(pause->released());
    test::expectTaskError<StateError>(pause->hostInvitation(invitation), "Temporary network reservation ended");
}

// Catches the host's warnings of downloads it cut.
class LanDownloadCuts {
public:
    LanDownloadCuts() {
        // The sink is set before the handler is installed, and the destructor goes the other way
        // round, so the handler is not left in place with a pointer to a dead list.
        sink() = &cuts;
        m_previous = qInstallMessageHandler(&LanDownloadCuts::handle);
    }
    ~LanDownloadCuts() {
        qInstallMessageHandler(m_previous);
        sink() = nullptr;
    }
    // The sink holds the address of this object's list, so a copy would not be the one that
    // receives messages.
    LanDownloadCuts(const LanDownloadCuts&) = delete;
    LanDownloadCuts& operator=(const LanDownloadCuts&) = delete;
    std::vector<std::string> cuts;

private:
    // Qt takes a plain function as message handler, with no room for an object, so the list is
    // reached through this static slot. One instance at a time can use it.
    static std::vector<std::string>*& sink() {
        static std::vector<std::string>* current = nullptr;
        return current;
    }
    static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
        const std::string prefix = "download cut: ";
        const auto text = message.toStdString();
        // Searching from position 0 makes this a prefix test: "download cut: Local sharing ended"
        // is stored as "Local sharing ended". Other messages are dropped while this handler is
        // installed.
        if (sink() && text.rfind(prefix, 0) == 0) sink()->push_back(text.substr(prefix.size()));
    }
    QtMessageHandler m_previous = nullptr;
};

TEST_F(LanInvitationTest, ADownloadIsCutWhenTheOwnersCheckTurnsFalse) {
    ownerCheck = true;
    auto host = run(alice->transport->hostInvitation(invitation, pageAndPackage()));
    const auto package = "/ulvox/app/" + invitation->token() + "/android.apk";
    LanDownloadCuts log;
    RawHttpClient client("127.0.0.2", host->lanHost()->port(), "127.0.0.3");
    // A large first chunk fills the socket, so the second is asked for later.
    packageChunk = 8 << 20;
    // Sent after the chunk size was raised, because the stream is built per request. The package
    // is now four chunks of 8388608 bytes.
    client.send(test::httpGet(package));
    // Waits for the first pull, so that the check turns false in the middle of the download and
    // not before it.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !scripts.empty() && scripts[0]->pulled > 0; })));
    ownerCheck = false;
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(log.cuts, std::vector<std::string>{"Local sharing ended"});
    // Less than the whole package arrived, so the connection closed early and not at the natural
    // end.
    EXPECT_LT(client.pending().size(), 4 * static_cast<qsizetype>(packageChunk));
    // Ended for good: nothing is served any more.
    ownerCheck = true;
    // The listener still accepts connections, but the ending holds although the owner's check says
    // true again.
    RawHttpClient again("127.0.0.2", host->lanHost()->port(), "127.0.0.3");
    EXPECT_EQ(again.request(test::httpGet("/ulvox/invite/" + invitation->token())).status, 404);
}

TEST_F(LanInvitationTest, AnOwnersAnswerAfterTheTransportWentFindsNoHost) {
    // The owner is still answering when the transport goes without a close.
    auto answering = std::make_shared<ulvox::detail::Rendezvous<void>>();
    bool asked = false;
    bool answered = false;
    LanInvitationHostOptions options;
    // The source stops at the rendezvous until the test releases it. The two flags are locals
    // captured by reference, and they outlive the request.
    options.content = [answering, &asked, &answered](QUrl) -> QCoro::Task<std::optional<LanContent>> {
        asked = true;
        co_await ulvox::detail::Rendezvous<void>::awaitable(answering);
        answered = true;
        co_return LanContent{toBytes("late"), "text/html"};
    };
    options.httpCurrent = [] { return std::optional<bool>(true); };
    std::uint16_t port = 0;
    {
        // The host handle lives only in this inner scope, so the test itself keeps no hold on the
        // host when the transport goes.
        const auto host = run(alice->transport->hostInvitation(invitation, std::move(options)));
        port = host->lanHost()->port();
    }
    RawHttpClient client("127.0.0.2", port, "127.0.0.3");
    client.send(test::httpGet("/ulvox/invite/" + invitation->token()));
    // Makes sure the request is suspended inside the owner's source before the transport is
    // destroyed.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return asked; })));
    alice.reset();
    // The answer resumes the host's check of it at once: the host is gone.
    answering->setValue(ulvox::detail::Wake::now);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(LanInvitationTest, AnExpiredInvitationKeepsItsPageAndPackageButRefusesSockets) {
    ownerCheck = true;
    auto host = run(alice->transport->hostInvitation(invitation, pageAndPackage()));
    const auto port = host->lanHost()->port();
    *clock.now += 121s;
    // The clock stands at 126 s, 121 s after creation, which is past the 120 s life.
    RawHttpClient client("127.0.0.2", port, "127.0.0.3");
    const auto page = client.request(test::httpGet("/ulvox/invite/" + invitation->token()));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<html>invited</html>");
    RawHttpClient download("127.0.0.2", port, "127.0.0.3");
    const auto package = download.request(test::httpGet("/ulvox/app/" + invitation->token() + "/android.apk"));
    EXPECT_EQ(package.status, 200);
    EXPECT_EQ(package.body.size(), 4 * packageChunk);
    // New links stop with the invitation's life, although its page is still served.
    EXPECT_TRUE(run(host->addresses()).empty());
    // The socket follows the invitation and not the owner's check: it upgrades, is closed, and
    // never becomes a session.
    test::LanWebSocketClient socket("127.0.0.2", port, "127.0.0.3", invitation->socketPath());
    ASSERT_TRUE(socket.upgraded);
    socket.readClose();
    EXPECT_FALSE(socket.isOpen());
    EXPECT_TRUE(alice->sessions.empty());
}

TEST_F(LanInvitationTest, CurlFetchesThePageAndThePackage) {
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) GTEST_SKIP() << "curl is not installed";
    auto host = run(alice->transport->hostInvitation(invitation, pageAndPackage()));
    const auto link = linkOf(*host);
    const auto curl = [](QStringList arguments) {
        QProcess process;
        process.start(QStringLiteral("curl"), arguments);
        // The host that curl talks to lives in this process. QProcess's own waitForFinished blocks
        // the calling thread, so the wait goes through the test helper.
        EXPECT_TRUE(test::waitForExit(process));
        return process.readAllStandardOutput().toStdString();
    };
    EXPECT_EQ(curl({QStringLiteral("-s"), QString::fromStdString(link.page())}), "<html>invited</html>");
    const auto package = QString::fromStdString("http://127.0.0.2:" + std::to_string(link.origin().port) +
                                                "/ulvox/app/" + invitation->token() + "/android.apk");
    // With -I curl asks for the headers alone, so the full length, 16384, must be announced
    // without sending the package.
    const auto head = curl({QStringLiteral("-s"), QStringLiteral("-I"), package});
    EXPECT_NE(head.find("Content-Length: " + std::to_string(4 * packageChunk)), std::string::npos) << head;
    QTemporaryDir folder;
    const auto file = folder.filePath(QStringLiteral("android.apk"));
    // With -f curl doesn't save an HTTP error page as the file, so the size check below measures
    // the package.
    curl({QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), file, package});
    QFile downloaded(file);
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.size(), static_cast<qint64>(4 * packageChunk));
}

}  // namespace
}  // namespace ulvox

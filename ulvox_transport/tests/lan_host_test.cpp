// The LAN host over real loopback sockets (127.0.0.N) on virtual time:
// start refusals, listeners that follow the interfaces, the request table
// with its exact statuses and headers, the upgrade limits, streamed
// downloads and their back-pressure, the browser monitor endpoint, and the
// host's close.
#include "ulvox_transport/lan/lan_host.h"

#include <algorithm>
#include <map>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>

#include "ulvox_async/timeouts.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/browser_monitor_host.h"
#include "ulvox_transport/lan/lan_stream_response.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/test_support/lan_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::HttpReply;
using test::RawHttpClient;

// The token has 24 characters, and the start refusals below derive their 23- and 25-character
// variants from it. It ends in '-' and '_', so the token path rows also cover those two
// characters.
constexpr const char* kHostToken = "AbCdEfGhIjKlMnOpQrStUv-_";
// Also 24 characters, the length a monitor session ID needs to get through the endpoint's
// constructor; "short" is refused there with a FormatError.
constexpr const char* kMonitorId = "MoNiToRsEsSiOn0123456789";

// Fixture that owns what a test starts. Hosts stay in `hosts` and upgraded links in `sockets`
// until TearDown, so a test can hold plain references to a host while it starts more of them. The
// callbacks given to the hosts capture this fixture, so the hosts have to go before it does.
class LanHostTest : public test::AsyncTest {
protected:
    // Closes what the test left open, then destroys hosts and links before the base class tears
    // down. Left to the destructor, they would outlive the base's TearDown. A close may fail, for
    // instance when a download's source refuses to be cancelled; the exception is swallowed so
    // that the remaining hosts are still closed.
    void TearDown() override {
        for (auto& host : hosts) {
            if (host && !host->isClosed()) {
                auto closing = host->close();
                try {
                    run(test::awaitResult(closing));
                } catch (const std::exception&) {
                }
            }
        }
        hosts.clear();
        sockets.clear();
        test::AsyncTest::TearDown();
    }

    // Fills in the fake interfaces and the link collector where the test gave none, then runs the
    // start to its end. A refused start would throw out of here, so tests that expect a refusal
    // call LanHost::start themselves. The reference stays valid as `hosts` grows, because the
    // vector holds pointers; clearing `hosts` ends it.
    LanHost& start(LanHostOptions options) {
        if (!options.interfaceAddresses) options.interfaceAddresses = interfaces.operation();
        if (!options.onSocket) {
            options.onSocket = [this](std::unique_ptr<WebSocketFrameLink> link, std::string remote) {
                // The remote address is stored before the link, so a test that waits for `sockets`
                // to grow finds the matching address in remotes.back().
                remotes.push_back(remote);
                sockets.push_back(std::move(link));
            };
        }
        hosts.push_back(run(LanHost::start(timers, std::move(options))));
        return *hosts.back();
    }

    // Starts a host whose callbacks cover the answers the request table needs: content, nothing
    // found, an exception, and a close from within a request. Downloads come from `stream`, which
    // a test may set after the start because it is read at request time.
    LanHost& contentHost(std::string path = LanHost::kDefaultPath) {
        LanHostOptions options;
        options.path = std::move(path);
        options.content = [this](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
            requested.push_back(uri.toString().toStdString());
            if (uri.path() == QStringLiteral("/hello")) co_return LanContent{toBytes("hello"), "text/plain"};
            if (uri.path() == QStringLiteral("/closing")) {
                // The result is deliberately not awaited: a close waits for running requests, and
                // this request is one of them, so awaiting it here would wait on itself.
                closingHost->close();
                co_return LanContent{toBytes("late"), "text/plain"};
            }
            // The host turns this exception into a 503 and closes the connection, as the "failing
            // callback" row checks.
            if (uri.path() == QStringLiteral("/failing")) throw StateError("content failed");
            co_return std::nullopt;
        };
        options.streamContent = [this](QUrl uri) -> QCoro::Task<std::optional<LanStreamContent>> {
            // A copy goes out and `stream` stays set, so a HEAD and a GET in a row can both be
            // answered. While `stream` is empty the path is simply not found.
            if (uri.path() == QStringLiteral("/app.apk") && stream) co_return LanStreamContent(*stream);
            co_return std::nullopt;
        };
        auto& host = start(std::move(options));
        // The callbacks are built before the host exists, so they reach it through this pointer,
        // which is set once the start has returned. It names the host of the latest contentHost
        // call.
        closingHost = &host;
        return host;
    }

    // Sends one request on a connection of its own, which goes when the function returns, so a
    // reply that closes the connection cannot disturb the next request. Pass `head` for HEAD
    // requests: their reply declares a length but carries no body to wait for.
    HttpReply ask(LanHost& host, const std::string& request, bool head = false) {
        RawHttpClient client("127.0.0.1", host.port());
        return client.request(request, head);
    }

    test::FakeInterfaces interfaces;
    std::vector<std::unique_ptr<LanHost>> hosts;
    // Each link keeps its upgraded connection alive, even past the host; clearing the vector ends
    // those connections.
    std::vector<std::unique_ptr<WebSocketFrameLink>> sockets;
    std::vector<std::string> remotes;
    std::vector<std::string> requested;
    // The download served at /app.apk; set it before the request is sent.
    std::optional<LanStreamContent> stream;
    LanHost* closingHost = nullptr;
};

// Each row spoils the options in one respect. The interface callback fails the test when it is
// called, which proves that the options are checked before the host looks at the machine's
// addresses.
TEST_F(LanHostTest, StartRefusesBadOptionsBeforeBinding) {
    struct Case {
        const char* name;
        LanHostOptions options;
        std::string message;
    };
    const auto monitor = std::make_shared<BrowserMonitorHttpEndpoint>(
        [] { return true; }, [](Bytes) -> QCoro::Task<std::optional<Bytes>> { co_return std::nullopt; }, kMonitorId);
    std::vector<Case> cases;
    // A row is pushed with default options and then changed through back(), so what differs from
    // the defaults stands on the lines right after it.
    cases.push_back({"23-character token", {}, "Invalid argument: path"});
    // substr(1) drops the first of the 24 characters and leaves 23.
    cases.back().options.path = std::string("/ulvox/v1/") + std::string(kHostToken).substr(1);
    cases.push_back({"25-character token", {}, "Invalid argument: path"});
    cases.back().options.path = std::string("/ulvox/v1/") + kHostToken + "A";
    cases.push_back({"another prefix", {}, "Invalid argument: path"});
    cases.back().options.path = "/ulvox/v2";
    cases.push_back({"zone suffix", {}, "Invalid argument: bindAddresses"});
    cases.back().options.bindAddresses = std::set<std::string>{"192.168.1.2%eth0"};
    cases.push_back({"public address", {}, "Invalid argument: bindAddresses"});
    cases.back().options.bindAddresses = std::set<std::string>{"8.8.8.8"};
    cases.push_back({"no address", {}, "Invalid argument: bindAddresses"});
    // An empty set is not the same as an unset option: unset puts no limit on the addresses, while
    // a set without entries leaves nothing to bind and is refused.
    cases.back().options.bindAddresses = std::set<std::string>{};
    cases.push_back({"monitor with two addresses", {}, LanHost::kMonitorNeedsOwnAddress});
    cases.back().options.bindAddresses = std::set<std::string>{"127.0.0.1", "127.0.0.2"};
    cases.back().options.monitorEndpoint = monitor;
    // bindAddresses stays unset here. A monitor needs exactly one named address, so none is
    // refused with the same message as two.
    cases.push_back({"monitor without addresses", {}, LanHost::kMonitorNeedsOwnAddress});
    cases.back().options.monitorEndpoint = monitor;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.options.interfaceAddresses = [this]() -> QCoro::Task<std::vector<std::string>> {
            ADD_FAILURE() << "the interfaces were listed";
            co_return std::vector<std::string>(interfaces.addresses);
        };
        test::expectTaskError<ArgumentError>(LanHost::start(timers, std::move(c.options)), c.message);
    }
}

TEST_F(LanHostTest, StartFailsWhenTheLoopbackAddressIsBusyAndNothingElseBinds) {
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    LanHostOptions options;
    options.port = squatter.serverPort();
    options.interfaceAddresses = interfaces.operation();
    test::expectTaskError<StateError>(LanHost::start(timers, std::move(options)), LanHost::kListenerUnavailable);
}

// The host refreshes its listeners when addresses() is called, so each change to the interface
// list or to a held port shows up after the next such call. The test goes through the start, a
// swap of addresses with one of them busy, and the busy one coming free.
TEST_F(LanHostTest, ListenersFollowTheAddressListOnOnePort) {
    // The kernel picks a port free on 127.0.0.1 only, and the programs
    // running beside this one listen on other 127.0.0.N addresses too. So
    // the addresses the host is given later are held here from the pick on,
    // and each is let go only as the host is to take it; a pick another
    // program holds on one of them is made to look taken on 127.0.0.2, and
    // the host lets it go for a fresh one.
    std::map<std::string, std::unique_ptr<QTcpServer>> held;
    std::unique_ptr<QTcpServer> refusal;
    // Gives null when the port is already in use on that address. Both returns name the pointer
    // type because a lambda's return type is deduced and a bare nullptr would not match.
    const auto hold = [](const char* address, std::uint16_t port) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress(QString::fromLatin1(address)), port)) return std::unique_ptr<QTcpServer>();
        return server;
    };
    std::vector<std::unique_ptr<QTcpServer>> refusals;
    interfaces.addresses = {"127.0.0.2", "fe80::1%eth0", "8.8.8.8", "lo"};
    LanHostOptions options;
    // Without this option addresses() leaves out 127.0.0.N, and the URI checks below would compare
    // against an empty list.
    options.listLoopbackAliases = true;
    // Called for every port the kernel picks, before the host binds its further addresses, so what
    // is taken here decides whether the host keeps the pick.
    options.portPicked = [&](std::uint16_t picked) {
        // Holds from the previous pick belong to a port already given up; dropping them makes the
        // count below speak for the current pick alone.
        held.clear();
        for (const auto* address : {"127.0.0.3", "127.0.0.4"}) {
            if (auto server = hold(address, picked)) held.emplace(address, std::move(server));
        }
        if (held.size() == 2) return;
        held.clear();
        if (auto server = hold("127.0.0.2", picked)) refusals.push_back(std::move(server));
    };
    auto& host = start(std::move(options));
    const auto port = host.port();
    ASSERT_NE(port, 0);
    // The host stops picking after a limited number of tries and keeps the last port, so the loop
    // can end without both holds. The rest of the test depends on them.
    ASSERT_EQ(held.size(), 2u) << "no pick was free on 127.0.0.3 and 127.0.0.4";
    refusals.clear();
    EXPECT_EQ(host.boundAddresses(), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    const auto uri = [port](const char* address) {
        return "ws://" + std::string(address) + ":" + std::to_string(port) + "/ulvox/v1";
    };
    EXPECT_EQ(run(host.addresses()), std::vector<std::string>{uri("127.0.0.2")});
    // The loopback listener is left out of the list but answered on its own.
    EXPECT_EQ(host.loopbackAddress(), std::optional<std::string>(uri("127.0.0.1")));

    // An address that vanished loses its listener; a busy one (held here
    // still) is skipped and tried again on the next refresh; the port stays.
    held.erase("127.0.0.3");
    interfaces.addresses = {"127.0.0.3", "127.0.0.4"};
    EXPECT_EQ(run(host.addresses()), std::vector<std::string>{uri("127.0.0.3")});
    // Nothing listens on the vanished address now: it can be held here.
    refusal = hold("127.0.0.2", port);
    EXPECT_TRUE(refusal) << "the host still listens on 127.0.0.2";
    EXPECT_EQ(host.boundAddresses(), (std::vector<std::string>{"127.0.0.1", "127.0.0.3"}));
    held.clear();
    EXPECT_EQ(run(host.addresses()), (std::vector<std::string>{uri("127.0.0.3"), uri("127.0.0.4")}));
    EXPECT_EQ(host.port(), port);
    EXPECT_TRUE(RawHttpClient("127.0.0.4", port).connected);
}

// Covers the exchange of a kernel-picked port that is busy on a later address, the end of the
// tries, and a port given in the options, which is not exchanged.
TEST_F(LanHostTest, APickedPortTakenOnALaterAddressIsExchangedForAFreshOne) {
    // The host tries at most this many picks before it keeps the last one.
    constexpr std::size_t kPicks = 9;
    struct Case {
        const char* name;
        // How many of the kernel's picks another listener takes on 127.0.0.3 first.
        std::size_t taken;
    };
    // With every pick taken the ninth port stays, and 127.0.0.3 waits for a
    // later refresh.
    const std::vector<Case> cases{{"first pick taken", 1}, {"every pick taken", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        interfaces.addresses = {"127.0.0.2", "127.0.0.3"};
        std::vector<std::uint16_t> picked;
        // Whether each pick was in use on 127.0.0.3 when it came: taken here,
        // or held already by another program on the machine (the kernel
        // picks a port free on 127.0.0.1 only, and the tests running beside
        // this one listen on 127.0.0.3 too). Either way the host must let it go.
        std::vector<bool> inUse;
        std::vector<std::unique_ptr<QTcpServer>> squatters;
        LanHostOptions options;
        options.listLoopbackAliases = true;
        options.portPicked = [&](std::uint16_t port) {
            picked.push_back(port);
            auto squatter = std::make_unique<QTcpServer>();
            const bool free = squatter->listen(QHostAddress(QStringLiteral("127.0.0.3")), port);
            // A listen that failed for another reason would be counted as a taken port and distort
            // the expected number of picks, so the cause is checked.
            if (!free) EXPECT_EQ(squatter->serverError(), QAbstractSocket::AddressInUseError);
            // The current pick is already in `picked`, so the count starts at 1: with `taken` 1
            // the first pick gives 1 <= 1 and is in use, the second gives 2 <= 1 and is not.
            inUse.push_back(!free || picked.size() <= c.taken);
            // A free port beyond the taken ones is let go again at once.
            if (free && picked.size() <= c.taken) squatters.push_back(std::move(squatter));
        };
        auto& host = start(std::move(options));
        const auto firstFree = std::find(inUse.begin(), inUse.end(), false);
        const bool settled = firstFree != inUse.end();
        // The host has to stop at the first pick that was free on 127.0.0.3. For inUse {true,
        // false} the index is 1, so two picks are expected; if none was free, all nine were used
        // up.
        ASSERT_EQ(picked.size(), settled ? static_cast<std::size_t>(firstFree - inUse.begin()) + 1 : kPicks);
        // The ports given up stay held until the pass ends, so none comes twice.
        EXPECT_EQ(std::set<std::uint16_t>(picked.begin(), picked.end()).size(), picked.size());
        EXPECT_EQ(host.port(), picked.back());
        std::vector<std::string> bound{"127.0.0.1", "127.0.0.2"};
        if (settled) bound.emplace_back("127.0.0.3");
        EXPECT_EQ(host.boundAddresses(), bound);
        std::vector<std::string> uris;
        for (const auto& address : bound) {
            if (address != "127.0.0.1") uris.push_back("ws://" + address + ":" + std::to_string(host.port()) + "/ulvox/v1");
        }
        const std::size_t picks = picked.size();
        EXPECT_EQ(run(host.addresses()), uris);
        EXPECT_EQ(picked.size(), picks) << "a later refresh keeps the port";
        EXPECT_TRUE(RawHttpClient("127.0.0.2", host.port()).connected);
    }

    // A port from the options is the one peers were told: it stays, and the
    // address where it is taken is skipped as before.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    interfaces.addresses = {"127.0.0.2", "127.0.0.3"};
    LanHostOptions given;
    given.bindAddresses = std::set<std::string>{"127.0.0.2", "127.0.0.3"};
    given.port = squatter.serverPort();
    given.portPicked = [](std::uint16_t) { ADD_FAILURE() << "a port was picked"; };
    auto& host = start(std::move(given));
    EXPECT_EQ(host.port(), squatter.serverPort());
    EXPECT_EQ(host.boundAddresses(), std::vector<std::string>{"127.0.0.2"});
}

TEST_F(LanHostTest, BindAddressesLimitTheListeners) {
    interfaces.addresses = {"127.0.0.2", "127.0.0.3"};
    LanHostOptions options;
    options.listLoopbackAliases = true;
    options.bindAddresses = std::set<std::string>{"127.0.0.3", "127.0.0.9"};
    auto& host = start(std::move(options));
    EXPECT_EQ(host.boundAddresses(), std::vector<std::string>{"127.0.0.3"});
    // Without the list's loopback addresses the host answers no URI at all.
    LanHostOptions plain;
    plain.bindAddresses = std::set<std::string>{"127.0.0.3"};
    auto& second = start(std::move(plain));
    EXPECT_EQ(run(second.addresses()), std::vector<std::string>{});
    // Nor a loopback one: 127.0.0.1 has no listener here.
    EXPECT_EQ(second.loopbackAddress(), std::nullopt);
}

// Runs one request per row against a single host, then checks that no request is still counted,
// failed ones included. The close from within a request comes last because it ends the host.
TEST_F(LanHostTest, AnswersEachRequestWithItsStatusAndHeaders) {
    auto& host = contentHost();
    struct Case {
        const char* name;
        std::string request;
        bool head;
        int status;
        // Only the headers named in a row are compared; an empty map leaves them unchecked.
        std::map<std::string, std::string> headers;
        std::string body;
    };
    // The length 5 is that of "hello". The HEAD row expects the same headers with an empty body,
    // so HEAD has to declare the length GET would send.
    const std::map<std::string, std::string> contentHeaders{
        {"content-type", "text/plain"}, {"x-content-type-options", "nosniff"}, {"cache-control", "no-cache"},
        {"content-length", "5"}};
    const std::vector<Case> cases{
        {"GET content", test::httpGet("/hello"), false, 200, contentHeaders, "hello"},
        {"HEAD content", "HEAD /hello HTTP/1.1\r\n\r\n", true, 200, contentHeaders, ""},
        {"GET with a query", test::httpGet("/hello?x=1"), false, 200, contentHeaders, "hello"},
        {"POST content", "POST /hello HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, 404, {{"content-length", "0"}}, ""},
        {"DELETE", "DELETE /hello HTTP/1.1\r\n\r\n", false, 404, {}, ""},
        {"unknown path", test::httpGet("/missing"), false, 404, {}, ""},
        {"absolute form", test::httpGet("http://127.0.0.1/hello"), false, 200, contentHeaders, "hello"},
        {"failing callback", test::httpGet("/failing"), false, 503, {{"connection", "close"}}, ""},
        {"malformed head", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", false, 400, {{"connection", "close"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = ask(host, c.request, c.head);
        EXPECT_EQ(reply.status, c.status);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(reply.header(name), value) << name;
        EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(host.activeRequests(), 0);

    // Closing while a request is answered cuts its connection; the request
    // still ends.
    RawHttpClient client("127.0.0.1", host.port());
    // Status 0 means that no reply arrived: the callback still returns "late", but the close has
    // already cut the connection.
    EXPECT_EQ(client.request(test::httpGet("/closing")).status, 0);
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(host.isClosed());
    // The client sees the cut before the request has necessarily finished inside the host, so the
    // count is awaited, not read once.
    EXPECT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host.activeRequests() == 0; })));
}

TEST_F(LanHostTest, RefusesClientsOutsideThePrivateNetwork) {
    LanHostOptions options;
    // Replaces the loopback address the host would see with one from a range reserved for
    // documentation, which is not private.
    options.remoteAddressOf = [](const std::string&) { return std::string("203.0.113.9"); };
    // Content is there for any path, so without the address check the reply would be 200, not a
    // 404 that could pass for a refusal.
    options.content = [](QUrl) -> QCoro::Task<std::optional<LanContent>> {
        co_return LanContent{toBytes("x"), "text/plain"};
    };
    auto& host = start(std::move(options));
    const auto reply = ask(host, test::httpGet("/hello"));
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.header("connection"), "close");
}

// An Origin passes when it is absent or is http or https with a private IP literal, with an
// optional port and a bare slash at most. The shared path tolerates a query, while the token path
// has to match exactly.
TEST_F(LanHostTest, UpgradesOnlyOnItsPathFromAllowedOrigins) {
    struct Case {
        const char* name;
        std::string path;
        std::string request;
        int status;
    };
    const std::string token = std::string("/ulvox/v1/") + kHostToken;
    const std::vector<Case> cases{
        {"no origin", "/ulvox/v1", test::upgradeRequest("/ulvox/v1"), 101},
        {"private http origin with port", "/ulvox/v1",
         test::upgradeRequest("/ulvox/v1", "Origin: http://192.168.1.20:45821\r\n"), 101},
        {"private https origin with slash", "/ulvox/v1",
         test::upgradeRequest("/ulvox/v1", "Origin: https://[fd00::2]/\r\n"), 101},
        {"origin with a path", "/ulvox/v1", test::upgradeRequest("/ulvox/v1", "Origin: http://192.168.1.20/app\r\n"),
         403},
        {"origin of another scheme", "/ulvox/v1", test::upgradeRequest("/ulvox/v1", "Origin: ftp://192.168.1.20\r\n"),
         403},
        {"origin with a host name", "/ulvox/v1", test::upgradeRequest("/ulvox/v1", "Origin: http://example.com\r\n"),
         403},
        {"public origin", "/ulvox/v1", test::upgradeRequest("/ulvox/v1", "Origin: http://8.8.8.8\r\n"), 403},
        {"origin with user information", "/ulvox/v1",
         test::upgradeRequest("/ulvox/v1", "Origin: http://me@192.168.1.20\r\n"), 403},
        {"origin null", "/ulvox/v1", test::upgradeRequest("/ulvox/v1", "Origin: null\r\n"), 403},
        {"another path", "/ulvox/v1", test::upgradeRequest("/ulvox/v1/"), 404},
        {"shared path with a query", "/ulvox/v1", test::upgradeRequest("/ulvox/v1?a=1"), 101},
        {"token path", token, test::upgradeRequest(token), 101},
        {"token path with a query", token, test::upgradeRequest(token + "?a=1"), 404},
        {"shared path on a token host", token, test::upgradeRequest("/ulvox/v1"), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanHostOptions options;
        options.path = c.path;
        auto& host = start(std::move(options));
        // `sockets` keeps the links of earlier rows, so a new one is recognised by growth and not
        // by a fixed size.
        const auto before = sockets.size();
        const auto reply = ask(host, c.request);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 101) {
            // The client can read the 101 before the host has handed the link over, so the
            // hand-over is awaited.
            ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return sockets.size() == before + 1; })));
            EXPECT_EQ(remotes.back(), "127.0.0.1");
            EXPECT_EQ(reply.header("sec-websocket-extensions"), "");
        }
    }
}

// Follows the limit of 12 upgrades per address in 60 seconds on virtual time, then the limit of
// 256 tracked addresses.
TEST_F(LanHostTest, LimitsUpgradesPerAddressAndTrackedAddresses) {
    auto& host = start({});
    // The connection is dropped on return, yet the attempt still counts: the limit is on upgrades
    // within the time span, not on connections open at once. `from` is the address the client
    // connects from.
    const auto upgrade = [&](const std::string& from) {
        RawHttpClient client("127.0.0.1", host.port(), from);
        return client.request(test::upgradeRequest("/ulvox/v1")).status;
    };
    ASSERT_EQ(upgrade("127.0.0.1"), 101);
    advance(30000ms);
    // One upgrade at 0 s and eleven at 30 s make twelve, so the thirteenth is refused.
    for (int i = 1; i < 12; ++i) ASSERT_EQ(upgrade("127.0.0.1"), 101) << i;
    EXPECT_EQ(upgrade("127.0.0.1"), 429);
    // Each attempt counts for 60 seconds: the oldest frees one place after that.
    advance(30000ms);
    // At exactly 60 s the first attempt still counts; one millisecond later it is dropped.
    EXPECT_EQ(upgrade("127.0.0.1"), 429);
    advance(1ms);
    // Eleven attempts from 30 s remain, so one place is free. It would not be if the refused
    // attempts had been counted too. This upgrade makes twelve again and the next is refused.
    EXPECT_EQ(upgrade("127.0.0.1"), 101);
    EXPECT_EQ(upgrade("127.0.0.1"), 429);

    // 256 addresses fill the table; a 257th is refused.
    advance(60001ms);
    for (int i = 1; i <= 255; ++i) ASSERT_EQ(upgrade("127.0.1." + std::to_string(i)), 101) << i;
    ASSERT_EQ(upgrade("127.0.2.1"), 101);
    EXPECT_EQ(upgrade("127.0.3.1"), 429);
    // A known address still upgrades while the table is full.
    EXPECT_EQ(upgrade("127.0.2.1"), 101);
}

TEST_F(LanHostTest, AnUpgradedConnectionGoesWithItsSessionAfterTheHost) {
    start({});
    RawHttpClient client("127.0.0.1", hosts.back()->port());
    ASSERT_EQ(client.request(test::upgradeRequest("/ulvox/v1")).status, 101);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return sockets.size() == 1; })));
    // The host and its WebSocket server go while the session lives on.
    hosts.clear();
    // The TCP socket is now found beneath the link, so destroying the host has not taken it along.
    // The QPointer turns null when the socket is deleted.
    const QPointer<QTcpSocket> connection = sockets.back()->findChild<QTcpSocket*>();
    ASSERT_TRUE(connection);
    sockets.clear();
    // No event loop runs between the clear and this check, so the socket has to be deleted
    // together with its link and not by a deferred delete.
    EXPECT_FALSE(connection);
}

TEST_F(LanHostTest, StreamsDownloadsWithTheirDeclaredLength) {
    auto& host = contentHost();
    auto script = std::make_shared<test::ScriptedByteStream::Script>();
    // 6 + 4 bytes match the declared length of 10; the next test covers sums that do not.
    script->chunks = {Bytes(6, 'a'), Bytes(4, 'b')};
    stream = test::scriptedStream(10, script);

    RawHttpClient client("127.0.0.1", host.port());
    const auto head = client.request("HEAD /app.apk HTTP/1.1\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "10");
    EXPECT_EQ(head.header("content-type"), LanStreamContent::kContentType);
    EXPECT_EQ(head.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    // A HEAD is answered from the declared length alone and must not read the source.
    EXPECT_EQ(script->pulled, 0);

    // The host does not serve ranges: the header is ignored and the reply is a 200 with the full
    // body, not a 206.
    const auto whole = client.request(test::httpGet("/app.apk", "Range: bytes=2-3\r\n"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "aaaaaabbbb");
    // The same connection serves on.
    EXPECT_EQ(client.request(test::httpGet("/hello")).body, "hello");
    // A finished download has to be released, or the host would still count it here.
    EXPECT_EQ(host.streamResponses(), 0u);
}

// The declared length is 10. A chunk that would pass it is withheld whole: 6 + 5 leaves the client
// with 6 bytes, and a single chunk of 11 with none. A source that ends at 9 has sent what it had.
// In each case the cut connection tells the client that the download failed.
TEST_F(LanHostTest, ADownloadOffByOneByteIsCutAndTheHostServesOn) {
    auto& host = contentHost();
    struct Case {
        const char* name;
        std::deque<Bytes> chunks;
        std::size_t received;
    };
    const std::vector<Case> cases{
        {"a byte long", {Bytes(6, 'a'), Bytes(5, 'b')}, 6},
        {"a byte long at once", {Bytes(11, 'a')}, 0},
        {"a byte long after the end", {Bytes(10, 'a'), Bytes(1, 'b')}, 10},
        {"a byte short", {Bytes(6, 'a'), Bytes(3, 'b')}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<test::ScriptedByteStream::Script>();
        script->chunks = c.chunks;
        stream = test::scriptedStream(10, script);
        RawHttpClient client("127.0.0.1", host.port());
        const auto reply = client.request(test::httpGet("/app.apk"));
        // The status goes out with the headers, before the mismatch shows, so it is 200 even for a
        // download that fails.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.size(), c.received);
        EXPECT_TRUE(client.waitClosed());
        // Asked on a new connection, because the failed download's one is gone.
        EXPECT_EQ(ask(host, test::httpGet("/hello")).body, "hello");
    }
}

// The source repeats a 64 KiB chunk towards a declared length of 1 TiB, so it cannot run dry
// during the test; what limits the pulling is the client that no longer reads.
TEST_F(LanHostTest, AClientThatStopsReadingPausesTheSource) {
    auto& host = contentHost();
    bool paused = false;
    host.setClientStalledObserver([&paused] { paused = true; });
    auto script = std::make_shared<test::ScriptedByteStream::Script>();
    script->repeat = Bytes(65536, 'x');
    stream = test::scriptedStream(std::int64_t{1} << 40, script);
    RawHttpClient client("127.0.0.1", host.port());
    // Once 4096 bytes are buffered, Qt stops reading from the kernel, the TCP window fills up and
    // the host's writes stall.
    client.socket().setReadBufferSize(4096);
    client.send(test::httpGet("/app.apk"));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return paused; }, 20s)));
    // The kernel's buffers and the high-water mark hold what was pulled.
    const auto pulled = script->pulled;
    // 64 << 20 is 67,108,864 bytes, or 1024 chunks of the source. The bound is loose because the
    // size of the kernel's buffers depends on the machine.
    EXPECT_LT(pulled, std::int64_t{64} << 20);
    // Gives the host twenty more turns in which a source that was not really paused would go on
    // being pulled.
    for (int i = 0; i < 20; ++i) test::runTask(test::spin(5ms));
    EXPECT_LT(script->pulled, std::int64_t{64} << 20);
    client.socket().abort();
}

// A failed close still cuts connections and ends requests, but keeps the input it could not give
// back, so that a later close can try again.
TEST_F(LanHostTest, CloseCutsDownloadsWaitsForRequestsAndCanBeRetried) {
    auto& host = contentHost();
    auto script = std::make_shared<test::ScriptedByteStream::Script>();
    script->chunks = {Bytes(4, 'a')};
    // After its 4 bytes the source leaves the next read pending instead of ending, so the close
    // meets a download in the middle of a read.
    script->endless = true;
    // The host's close and the download's own end each try to give it back.
    script->cancelFailures = 2;
    stream = test::scriptedStream(100, script);
    RawHttpClient client("127.0.0.1", host.port());
    client.send(test::httpGet("/app.apk"));
    // Waits for that pending read; closing earlier could hit the download before it has reached
    // this state.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return script->pendingReads == 1; })));
    EXPECT_EQ(host.activeRequests(), 1);

    auto first = host.close();
    auto second = host.close();
    // While a close is running, a second call joins it and does not cancel the source again.
    EXPECT_TRUE(first.sameAs(second));
    test::expectTaskError<StateError>(test::awaitResult(first), "Source would not let go");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_EQ(host.activeRequests(), 0);
    // The host is closed, yet this download stays counted because its source has not let go; that
    // is what the retry works on.
    EXPECT_EQ(host.streamResponses(), 1u);
    EXPECT_TRUE(host.isClosed());

    // Retried, the input is given back and the close succeeds.
    auto retried = host.close();
    EXPECT_FALSE(retried.sameAs(first));
    run(test::awaitResult(retried));
    // Two failed cancels, from the close and from the download's own end, and the one that
    // succeeds in the retry make three.
    EXPECT_EQ(script->cancels, 3);
    EXPECT_EQ(host.streamResponses(), 0u);
    EXPECT_EQ(run(host.addresses()), std::vector<std::string>{});
    EXPECT_EQ(host.loopbackAddress(), std::nullopt);
}

// --- the browser monitor -------------------------------------------------

class LanMonitorTest : public LanHostTest {
protected:
    LanHost& monitorHost() {
        LanHostOptions options;
        // A monitor host must name exactly one address; two or none are refused at the start.
        options.bindAddresses = std::set<std::string>{"127.0.0.1"};
        options.monitorEndpoint = std::make_shared<BrowserMonitorHttpEndpoint>(
            [this] { return current; },
            [this](Bytes body) -> QCoro::Task<std::optional<Bytes>> {
                // Recorded on entry, so `bodies` shows which requests got through the endpoint's
                // checks.
                bodies.push_back(body);
                if (hold) {
                    auto waiting = std::make_shared<ulvox::detail::Rendezvous<void>>();
                    held.push_back(waiting);
                    co_await ulvox::detail::Rendezvous<void>::awaitable(waiting);
                }
                co_return std::optional<Bytes>(reply);
            },
            kMonitorId);
        return start(std::move(options));
    }

    // Builds a POST whose declared length matches its body. The defaults pass the endpoint's
    // checks, so a test changes just what it wants refused. "null" is the Origin browsers send for
    // pages without an origin of their own, such as sandboxed ones.
    static std::string post(std::size_t length, const std::string& type = "application/octet-stream",
                            const std::string& origin = "null") {
        return "POST " + path() + " HTTP/1.1\r\nOrigin: " + origin + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + std::string(length, 'm');
    }
    static std::string path() {
        std::string url(BrowserMonitorHttpEndpoint::kPathPrefix);
        url += kMonitorId;
        return url;
    }

    // Whether the monitor session is still valid. Once false, requests get 403 and opening a
    // monitor host fails.
    bool current = true;
    bool hold = false;
    std::vector<std::shared_ptr<ulvox::detail::Rendezvous<void>>> held;
    // What the endpoint sends back; no value, or more than 65536 bytes, turns the answer into a
    // 400.
    std::optional<Bytes> reply = toBytes("reply");
    std::vector<Bytes> bodies;
};

TEST_F(LanMonitorTest, EndpointIdentifierMustBeAnInventoryId) {
    test::expectError<FormatError>(
        [] {
            BrowserMonitorHttpEndpoint([] { return true; },
                                       [](Bytes) -> QCoro::Task<std::optional<Bytes>> { co_return std::nullopt; },
                                       "short");
        },
        "Invalid monitor session ID");
}

TEST_F(LanMonitorTest, TheMonitorHostBindsTheFirstPrivateIpv4AddressOfALanInterface) {
    auto endpoint = std::make_shared<BrowserMonitorHttpEndpoint>(
        [this] { return current; }, [](Bytes) -> QCoro::Task<std::optional<Bytes>> { co_return std::nullopt; },
        kMonitorId);
    // tun0 is passed over although its address is private and comes first. eth0 has a private IPv6
    // and a public IPv4 address, neither usable, so the choice falls to the first IPv4 address on
    // lo.
    const std::vector<LanInterface> listed{
        {"tun0", {"10.8.0.2"}}, {"eth0", {"fd00::5", "8.8.4.4"}}, {"lo", {"::1", "127.0.0.5", "127.0.0.6"}}};
    hosts.push_back(run(openBrowserMonitorHost(timers, endpoint, [&] { return listed; })));
    EXPECT_EQ(hosts.back()->boundAddresses(), std::vector<std::string>{"127.0.0.5"});
    // The one bound address is the host's own, loopback alias or not.
    EXPECT_EQ(run(hosts.back()->addresses()),
              std::vector<std::string>{"ws://127.0.0.5:" + std::to_string(hosts.back()->port()) + LanHost::kDefaultPath});
    RawHttpClient client("127.0.0.5", hosts.back()->port());
    // The callback returns no reply, which gives 400; a missing endpoint would have shown as a
    // 404.
    EXPECT_EQ(client.request(post(69)).status, 400);

    test::expectTaskError<StateError>(openBrowserMonitorHost(timers, endpoint, [] {
        return std::vector<LanInterface>{{"tun0", {"10.8.0.2"}}, {"eth0", {"fd00::5"}}};
    }), "Local browser monitor address unavailable");
    // The same list worked above, so the refusal now comes from the session that is no longer
    // current.
    current = false;
    test::expectTaskError<StateError>(openBrowserMonitorHost(timers, endpoint, [&] { return listed; }),
                                      "Local browser monitor address unavailable");
}

// A machine lists lo first: its 127.0.0.1 would make a monitor no browser
// on another computer reaches, and one the host reports no address for.
TEST_F(LanMonitorTest, TheMonitorAddressIsALanAddressBeforeAnyLoopbackAlias) {
    const struct {
        const char* name;
        std::vector<LanInterface> listed;
        std::optional<std::string> chosen;
    } cases[] = {
        {"lo first, then Wi-Fi", {{"lo", {"127.0.0.1", "::1"}}, {"wlan0", {"fe80::1", "192.168.1.20"}}}, "192.168.1.20"},
        {"an alias before a LAN address", {{"lo", {"127.0.0.5"}}, {"eth0", {"10.0.0.2"}}}, "10.0.0.2"},
        {"only 127.0.0.1", {{"lo", {"127.0.0.1"}}}, std::nullopt},
        {"an alias besides 127.0.0.1", {{"lo", {"127.0.0.1", "127.0.0.5"}}}, "127.0.0.5"},
        {"a tunnel's private address", {{"tun0", {"10.8.0.2"}}, {"lan0", {"172.16.0.9"}}}, "172.16.0.9"},
        {"a public address only", {{"eth0", {"8.8.4.4"}}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(browserMonitorAddress(c.listed), c.chosen) << c.name;
}

TEST_F(LanMonitorTest, AnswersEachRequestOnceAndClosesTheConnection) {
    auto& host = monitorHost();
    // Ends after a header line without the closing blank line, so each row can add its own headers
    // and finish the request itself.
    const std::string preflight = "OPTIONS " + path() + " HTTP/1.1\r\nOrigin: null\r\nAccess-Control-Request-Method: POST\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::map<std::string, std::string> headers;
        std::string body;
    };
    const std::map<std::string, std::string> allowed{
        {"access-control-allow-origin", "null"}, {"cache-control", "no-store"}, {"x-content-type-options", "nosniff"},
        {"connection", "close"}};
    // insert keeps keys that are already present, so a row's own headers would win over the shared
    // ones.
    auto withAllowed = [&allowed](std::map<std::string, std::string> more) {
        more.insert(allowed.begin(), allowed.end());
        return more;
    };
    // The body must be 69 to 65536 bytes long, and the rows test both ends and one byte beyond.
    // Content type and requested header names are compared without regard to case, and parameters
    // after the type are ignored.
    const std::vector<Case> cases{
        {"preflight", preflight + "Access-Control-Request-Headers:  Content-Type \r\n\r\n", 204,
         withAllowed({{"access-control-allow-methods", "POST"}, {"access-control-allow-headers", "Content-Type"}}), ""},
        {"preflight for the private network",
         preflight + "Access-Control-Request-Private-Network: true\r\n\r\n", 204,
         withAllowed({{"access-control-allow-private-network", "true"}}), ""},
        {"preflight with a second header", preflight + "Access-Control-Request-Headers: content-type, x-a\r\n\r\n",
         403, withAllowed({}), ""},
        {"preflight for GET", "OPTIONS " + path() + " HTTP/1.1\r\nOrigin: null\r\nAccess-Control-Request-Method: GET\r\n\r\n",
         403, {}, ""},
        {"page origin", post(69, "application/octet-stream", "http://192.168.1.2"), 403, {}, ""},
        {"other path", "POST /ulvox/monitor/v1/x HTTP/1.1\r\nOrigin: null\r\n\r\n", 404, {}, ""},
        {"query", "POST " + path() + "?a=1 HTTP/1.1\r\nOrigin: null\r\n\r\n", 404, {}, ""},
        {"GET", "GET " + path() + " HTTP/1.1\r\nOrigin: null\r\n\r\n", 405, withAllowed({}), ""},
        {"68 bytes", post(68), 400, withAllowed({}), ""},
        {"65537 bytes", post(65537), 400, withAllowed({}), ""},
        {"no declared length", "POST " + path() + " HTTP/1.1\r\nOrigin: null\r\nContent-Type: application/octet-stream\r\n\r\n",
         400, {}, ""},
        {"another type", post(69, "text/plain"), 400, {}, ""},
        {"69 bytes", post(69, "Application/Octet-Stream; x=1"), 200,
         withAllowed({{"content-type", "application/octet-stream"}, {"content-length", "5"}}), "reply"},
        {"65536 bytes", post(65536), 200, {}, "reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client("127.0.0.1", host.port());
        const auto answer = client.request(c.request);
        EXPECT_EQ(answer.status, c.status);
        for (const auto& [name, value] : c.headers) EXPECT_EQ(answer.header(name), value) << name;
        EXPECT_EQ(answer.body, c.body);
        EXPECT_TRUE(client.waitClosed());
    }
    // Just the last two rows, the accepted posts, reached the callback; the refused requests were
    // answered without it.
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], Bytes(69, 'm'));

    // One byte over the limit, which holds for replies as it does for requests.
    reply = Bytes(65537, 'r');
    EXPECT_EQ(ask(host, post(69)).status, 400);
    reply = std::nullopt;
    EXPECT_EQ(ask(host, post(69)).status, 400);
    current = false;
    EXPECT_EQ(ask(host, post(69)).status, 403);
}

// Two posts with unfinished bodies take both places, so a third is refused at once. Then virtual
// time shows that silence is measured per connection and starts afresh with each byte received.
TEST_F(LanMonitorTest, AThirdPostIsRefusedAndSilenceEndsABody) {
    auto& host = monitorHost();
    // Cuts off the last 50 of the 100 declared body bytes, so the host goes on waiting for the
    // rest.
    const auto partial = post(100).substr(0, post(100).size() - 50);
    RawHttpClient first("127.0.0.1", host.port());
    RawHttpClient second("127.0.0.1", host.port());
    first.send(partial);
    second.send(partial);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return host.activeRequests() == 2; })));
    // Lets the bytes sent so far reach the host before virtual time moves; bytes arriving later
    // would shift the eight seconds.
    test::runTask(test::spin(20ms));
    EXPECT_EQ(ask(host, post(69)).status, 429);

    // Eight seconds without a byte end a body: the answer is 503.
    advance(7999ms);
    EXPECT_TRUE(first.isOpen());
    // These ten bytes bring the first body to 60 of 100, still incomplete, and restart its
    // silence. The second connection gets nothing.
    first.send(std::string(10, 'm'));
    test::runTask(test::spin(20ms));
    // The second connection reaches 7999 + 1 = 8000 ms of silence; the first has had just 1 ms.
    advance(1ms);
    EXPECT_EQ(second.read().status, 503);
    // With the millisecond above, the first connection now has 1 + 7999 = 8000 ms of silence as
    // well.
    advance(7999ms);
    EXPECT_EQ(first.read().status, 503);
    // An incomplete body is not handed to the callback, not even in part.
    EXPECT_TRUE(bodies.empty());
}

}  // namespace
}  // namespace ulvox

// A LAN host against real clients over loopback: curl for statuses, HEAD
// and a streamed download, and python3-websockets, which offers
// per-message compression (declined: the host negotiates none) and sends an
// Origin header (a foreign origin gets 403). Each skips when its client is
// not installed.
#include "ulvox_transport/lan/lan_host.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

#include "ulvox_protocol/json.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/test_support/lan_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// The defaults stand for a run that did not finish: exit code -1 and no output, so a test that
// expects 0 fails and the websockets probe skips.
struct ClientRun {
    int exitCode = -1;
    std::string output;
};

// Runs a client while the event loop keeps serving the host.
ClientRun runLanClient(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, arguments);
    // The host answers on this same thread, so a blocking QProcess::waitForFinished here would
    // leave the client waiting for a reply that cannot come.
    if (!test::waitForExit(process)) return {};
    // Standard error follows standard output, so a failed expectation that prints the output also
    // shows the client's own error text.
    return {process.exitCode(), process.readAllStandardOutput().toStdString() + process.readAllStandardError().toStdString()};
}

class LanHostClientsTest : public test::AsyncTest {
protected:
    void SetUp() override {
        LanHostOptions options;
        options.interfaceAddresses = interfaces.operation();
        // An empty optional means there is no such content; the curl test sees it as a 404 for
        // /missing.
        options.content = [](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
            if (uri.path() == QStringLiteral("/hello")) co_return LanContent{toBytes("hello"), "text/plain"};
            co_return std::nullopt;
        };
        // Serves 16 chunks of 65536 bytes, 1048576 in all, with chunk i filled with the value i so
        // that any byte tells which chunk it came from.
        options.streamContent = [](QUrl uri) -> QCoro::Task<std::optional<LanStreamContent>> {
            if (uri.path() != QStringLiteral("/app.apk")) co_return std::nullopt;
            auto script = std::make_shared<test::ScriptedByteStream::Script>();
            for (int i = 0; i < 16; ++i) script->chunks.push_back(Bytes(65536, static_cast<std::uint8_t>(i)));
            co_return test::scriptedStream(16 * 65536, script);
        };
        // The link arrives owned by the callback and must be stored, or it would be destroyed on
        // return. Its signal is connected first, while the pointer is still held here.
        options.onSocket = [this](std::unique_ptr<WebSocketFrameLink> link, std::string) {
            QObject::connect(link.get(), &FrameLink::received, [this](const FrameLinkItem& item) { received.push_back(item); });
            sockets.push_back(std::move(link));
        };
        // The port is known only once the host has started, so the base address is built after
        // this.
        host = run(LanHost::start(timers, std::move(options)));
        base = QStringLiteral("http://127.0.0.1:%1").arg(host->port());
    }

    // The host finishes closing before the links it handed out are destroyed, and the links go
    // while the vector their handlers write to still exists.
    void TearDown() override {
        auto closing = host->close();
        run(test::awaitResult(closing));
        sockets.clear();
        test::AsyncTest::TearDown();
    }

    test::FakeInterfaces interfaces;
    std::unique_ptr<LanHost> host;
    std::vector<std::unique_ptr<WebSocketFrameLink>> sockets;
    std::vector<FrameLinkItem> received;
    QString base;
};

TEST_F(LanHostClientsTest, CurlSeesStatusesHeadAndADownload) {
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) GTEST_SKIP() << "curl is not installed";
    // The body goes to /dev/null and -s silences progress and errors, which leaves the three
    // status digits as the whole output.
    const auto status = [this](const QString& path, QStringList extra = {}) {
        extra << QStringLiteral("-s") << QStringLiteral("-o") << QStringLiteral("/dev/null") << QStringLiteral("-w")
              << QStringLiteral("%{http_code}") << base + path;
        return runLanClient(QStringLiteral("curl"), extra).output;
    };
    EXPECT_EQ(status(QStringLiteral("/hello")), "200");
    EXPECT_EQ(status(QStringLiteral("/missing")), "404");
    // A method the host does not serve gets 404 even on a path that exists.
    EXPECT_EQ(status(QStringLiteral("/hello"), {QStringLiteral("-X"), QStringLiteral("DELETE")}), "404");

    // With -I curl sends HEAD and prints the header lines as received. The searches below are
    // case-sensitive, so they also pin the spelling of each field name.
    const auto head = runLanClient(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-I"), base + QStringLiteral("/app.apk")});
    EXPECT_NE(head.output.find("HTTP/1.1 200 OK"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("Content-Length: 1048576"), std::string::npos) << head.output;
    EXPECT_NE(head.output.find("content-type: application/vnd.android.package-archive"), std::string::npos) << head.output;

    QTemporaryDir folder;
    const auto file = folder.filePath(QStringLiteral("app.apk"));
    // With -f curl exits non-zero on a status of 400 or above, so the exit code covers the status
    // too.
    const auto download = runLanClient(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), file,
                                                                base + QStringLiteral("/app.apk")});
    EXPECT_EQ(download.exitCode, 0) << download.output;
    QFile saved(file);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const auto bytes = saved.readAll();
    // Must stop the test on a short file, since the loop below indexes up to the last chunk.
    ASSERT_EQ(bytes.size(), 16 * 65536);
    // Samples one byte inside each chunk: for i = 3, offset 196708 must hold 3. A lost or
    // reordered chunk would show here.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<int>(bytes[i * 65536 + 100]), i);
}

TEST_F(LanHostClientsTest, PythonWebSocketsGetsNoCompressionAndAForeignOriginIsRefused) {
    // Debian's interpreter, which python3-websockets installs into, whatever
    // else the PATH offers first.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                           : QStringLiteral("python3");
    const auto probe = runLanClient(python, {QStringLiteral("-c"), QStringLiteral("import websockets")});
    if (probe.exitCode != 0) GTEST_SKIP() << "python3-websockets is not installed";
    // Prints one JSON object and exits with 0 whether the handshake succeeds or is refused by
    // status; any other exception ends in a traceback and a non-zero exit.
    const QString script = QStringLiteral(R"(
import asyncio, json, sys
import websockets
async def main(uri, origin):
    try:
        async with websockets.connect(uri, origin=origin, compression="deflate") as ws:
            offered = ws.request_headers.get("Sec-WebSocket-Extensions")
            answered = ws.response_headers.get("Sec-WebSocket-Extensions")
            await ws.send(b"over python")
            print(json.dumps({"status": 101, "offered": offered, "answered": answered,
                              "extensions": [type(e).__name__ for e in ws.extensions]}))
    except websockets.exceptions.InvalidStatusCode as error:
        print(json.dumps({"status": error.status_code}))
asyncio.run(main(sys.argv[1], sys.argv[2]))
)");
    const auto uri = QStringLiteral("ws://127.0.0.1:%1/ulvox/v1").arg(host->port());
    const auto accepted = runLanClient(python, {QStringLiteral("-c"), script, uri, QStringLiteral("http://192.168.1.20:45821")});
    ASSERT_EQ(accepted.exitCode, 0) << accepted.output;
    const auto parsed = parseJson(accepted.output);
    ASSERT_NE(parsed.map(), nullptr) << accepted.output;
    const auto& answer = *parsed.map();
    EXPECT_EQ(answer.get("status"), Value(101));
    // Proves the client did offer compression; without that, the missing answer checked next would
    // mean nothing.
    EXPECT_NE(answer.get("offered").text(), nullptr) << accepted.output;
    EXPECT_TRUE(answer.get("answered").isNull()) << accepted.output;
    EXPECT_EQ(answer.get("extensions"), Value(Value::List{}));
    // The client has exited by now, but its message may still be on its way through the host's
    // event loop.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [this] { return received.size() == 1; })));
    EXPECT_EQ(received[0], FrameLinkItem(toBytes("over python")));

    // Only the origin differs from the accepted run, so the 403 can be put down to it.
    const auto refused = runLanClient(python, {QStringLiteral("-c"), script, uri, QStringLiteral("http://example.com")});
    ASSERT_EQ(refused.exitCode, 0) << refused.output;
    const auto refusal = parseJson(refused.output);
    ASSERT_NE(refusal.map(), nullptr) << refused.output;
    EXPECT_EQ(refusal.map()->get("status"), Value(403));
}

}  // namespace
}  // namespace ulvox

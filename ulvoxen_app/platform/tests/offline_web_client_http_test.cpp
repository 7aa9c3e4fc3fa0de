// The offline web client as the ordinary LAN host serves it: a real host on
// loopback with the client as its content, asked over HTTP for the start
// page (marked as served by a local host), a script, a name that would
// leave the archive and a missing entry.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <memory>
#include <string>

#include <QCoroTask>
#include <QUrl>

#include "test_support/async_test.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/test_support/lan_test_support.h"
#include "ulvoxen_app/platform/offline_web_client.h"

namespace ulvox {
namespace {

// The archive is built inside a libzip buffer source and then read back out of that same source.
// The steps depend on each other: nothing is written to the buffer until zip_close, and only after
// it can the buffer be opened, measured and copied.
Bytes zipOf(const std::map<std::string, std::string>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Closing the archive gives up one reference to the source. This extra one keeps the buffer
    // alive for reading, and the zip_source_free below releases it.
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    // The last argument 0 of zip_source_buffer means libzip borrows the text and does not free it.
    // The loop binds by reference, so the pointers lead into the map itself, which outlives
    // zip_close.
    for (const auto& [name, text] : entries)
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, text.data(), text.size(), 0), 0);
    zip_close(archive);
    zip_source_open(target);
    zip_source_seek(target, 0, SEEK_END);
    Bytes out(static_cast<std::size_t>(zip_source_tell(target)));
    zip_source_seek(target, 0, SEEK_SET);
    zip_source_read(target, out.data(), out.size());
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

class OfflineWebClientHttpTest : public test::AsyncTest {
protected:
    // A test may fail before the host exists, so a null host is skipped. Errors from closing are
    // swallowed so that the host is still destroyed and the base class still torn down.
    void TearDown() override {
        if (host) {
            try {
                run(test::awaitResult(host->close()));
            } catch (const std::exception&) {
            }
        }
        host.reset();
        test::AsyncTest::TearDown();
    }

    OfflineWebClient client{[] {
        return std::optional<Bytes>(zipOf({{"index.html", "<!doctype html><html><head><title>c</title></head></html>"},
                                           {"main.js", "start();"},
                                           {"a/../escape.js", "no"}}));
    }};
    test::FakeInterfaces interfaces;
    std::unique_ptr<LanHost> host;
};

TEST_F(OfflineWebClientHttpTest, TheLanHostServesTheClientAtItsRoot) {
    interfaces.addresses = {"127.0.0.1"};
    LanHostOptions options;
    options.interfaceAddresses = interfaces.operation();
    options.onSocket = [](std::unique_ptr<WebSocketFrameLink>, std::string) {};
    // The uri is taken by value so that the coroutine frame owns it, while the captured this is
    // read through the lambda object.
    options.content = [this](QUrl uri) -> QCoro::Task<std::optional<LanContent>> { co_return client.load(uri); };
    host = run(LanHost::start(timers, std::move(options)));
    const auto ask = [this](const std::string& target) {
        test::RawHttpClient http("127.0.0.1", host->port());
        return http.request(test::httpGet(target), false);
    };
    const auto root = ask("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(root.body, std::string("<!doctype html><html><head>") + kOfflineWebLocalHostMarker +
                             "<title>c</title></head></html>");
    const auto script = ask("/main.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("content-type"), "application/javascript");
    EXPECT_EQ(script.body, "start();");
    // The archive does hold an entry of exactly this name, so being present is not enough for it
    // to be served.
    EXPECT_EQ(ask("/a/../escape.js").status, 404);
    EXPECT_EQ(ask("/missing.css").status, 404);
    // Four requests were made, two of them refused, and they shared a single read.
    EXPECT_EQ(client.archiveReads(), 1);
}

}  // namespace
}  // namespace ulvox

// The offline web client over archives the test makes: the start page with
// the local-host marker after its first "<head>" (and none after a head
// with attributes), names that would leave the archive, the content types,
// one read of the archive however often it is asked, and a broken archive
// that serves nothing.
#include "ulvoxen_app/platform/offline_web_client.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>

#include <QUrl>

#include "ulvox_protocol/bytes.h"

namespace ulvox {
namespace {

// A ZIP archive of the given entries, made in memory by libzip.
Bytes makeArchive(const std::map<std::string, std::string>& entries) {
    // The map must outlive zip_close: the entry texts are borrowed, not copied, and libzip reads
    // them only while closing. The extra reference taken on the target keeps the finished buffer
    // readable after the archive has released its own.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(target);
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    // Every archive made here also holds a directory entry. It lets a test ask for "/assets" as a
    // name that exists in the ZIP but is no file.
    zip_dir_add(archive, "assets", 0);
    for (const auto& [name, text] : entries) {
        zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
        EXPECT_GE(zip_file_add(archive, name.c_str(), source, 0), 0) << name;
    }
    EXPECT_EQ(zip_close(archive), 0);
    EXPECT_EQ(zip_source_open(target), 0);
    // A source has no length to ask for here, so the size is the position at the end. The second
    // seek goes back to the start, without which the read would find nothing left.
    zip_source_seek(target, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    Bytes out(static_cast<std::size_t>(size));
    EXPECT_EQ(zip_source_read(target, out.data(), out.size()), size);
    zip_source_close(target);
    zip_source_free(target);
    zip_error_fini(&error);
    return out;
}

std::optional<LanContent> get(OfflineWebClient& client, const char* path) { return client.load(QUrl(QString::fromLatin1(path))); }

TEST(OfflineWebClientTest, TheStartPageCarriesTheLocalHostMarkerAfterItsFirstHead) {
    // The counter is captured by reference and declared before the client, so it outlives the
    // function that increases it.
    int loads = 0;
    OfflineWebClient client([&] {
        ++loads;
        // Two "<head>" tags are given so that the expected page can show the marker after the
        // first and the second left as it was.
        return std::optional<Bytes>(makeArchive({{"index.html", "<html><head><title>x</title></head><head></html>"},
                                                  {"main.js", "run()"},
                                                  {"assets/app.wasm", "\0asm"}}));
    });
    const auto page = get(client, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(toString(page->body),
              std::string("<html><head>") + kOfflineWebLocalHostMarker + "<title>x</title></head><head></html>");
    EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
    // Both "/" and the entry's own name lead to the start page, and both carry the marker.
    EXPECT_EQ(toString(get(client, "/index.html")->body), toString(page->body));
    const auto script = get(client, "/main.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(toString(script->body), "run()");
    EXPECT_EQ(script->contentType, "application/javascript");
    EXPECT_TRUE(get(client, "/assets/app.wasm"));
    EXPECT_FALSE(get(client, "/assets")) << "directories are no entries";
    EXPECT_FALSE(get(client, "/missing.js"));
    // Six lookups, hits and misses together, led to one call of the loading function.
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(client.archiveReads(), 1);
    // The three files count; the "assets" directory that makeArchive adds does not.
    EXPECT_EQ(client.entryCount(), 3u);
}

TEST(OfflineWebClientTest, AHeadWithAttributesGetsNoMarker) {
    OfflineWebClient client([] {
        return std::optional<Bytes>(makeArchive({{"index.html", "<html><head lang=\"en\"></head></html>"}}));
    });
    const auto page = get(client, "/");
    ASSERT_TRUE(page);
    // The page is still served, only without the marker: "<head lang=\"en\">" does not count as
    // the plain "<head>" tag.
    EXPECT_EQ(toString(page->body).find(kOfflineWebLocalHostMarker), std::string::npos);
}

TEST(OfflineWebClientTest, NamesThatLeaveTheArchiveAreRefused) {
    OfflineWebClient client([] {
        // The refused names are real entries of the archive. The harmless "ok.js" beside them
        // shows that the archive itself was read, so the empty results below concern the names and
        // not a load that failed as a whole.
        return std::optional<Bytes>(
            makeArchive({{"a/../secret.txt", "no"}, {"a\\b.js", "no"}, {"ok.js", "yes"}, {"..", "no"}}));
    });
    EXPECT_TRUE(get(client, "/ok.js"));
    for (const char* path : {"/a/../secret.txt", "/a\\b.js", "/.."}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(client.load(QUrl::fromEncoded(QByteArray(path), QUrl::TolerantMode)));
    }
}

TEST(OfflineWebClientTest, ContentTypesFollowTheNamesEnding) {
    // The last three rows are the edges: ".jpeg" is not treated like ".jpg", a name without an
    // ending has no type of its own, and ".HTML" shows that case matters. All three fall back to
    // the general binary type.
    const std::map<std::string, std::string> table = {
        {"a.html", "text/html; charset=utf-8"}, {"a.js", "application/javascript"}, {"a.json", "application/json"},
        {"a.wasm", "application/wasm"},         {"a.png", "image/png"},             {"a.jpg", "image/jpeg"},
        {"a.svg", "image/svg+xml"},             {"a.woff2", "font/woff2"},          {"a.css", "text/css"},
        {"a.jpeg", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
        {"a.HTML", "application/octet-stream"}};
    for (const auto& [name, type] : table) EXPECT_EQ(offlineWebContentType(name), type) << name;
}

TEST(OfflineWebClientTest, AMissingOrBrokenArchiveServesNothingAndIsReadOnce) {
    Bytes broken = makeArchive({{"index.html", "<head></head>"}});
    // A ZIP reader finds the entries through the directory at the end of the archive. Keeping the
    // first half cuts that off, though the bytes still begin like a valid archive.
    broken.resize(broken.size() / 2);
    // Three kinds of failure: no archive at all, a truncated one, and bytes that were never a ZIP.
    for (const std::optional<Bytes>& archive : {std::optional<Bytes>(), std::optional<Bytes>(broken),
                                                std::optional<Bytes>(toBytes("not a zip"))}) {
        int loads = 0;
        OfflineWebClient client([&] {
            ++loads;
            return archive;
        });
        EXPECT_FALSE(get(client, "/"));
        EXPECT_FALSE(get(client, "/index.html"));
        // A failed load is remembered as well, so the second lookup does not try again.
        EXPECT_EQ(loads, 1);
    }
}

}  // namespace
}  // namespace ulvox

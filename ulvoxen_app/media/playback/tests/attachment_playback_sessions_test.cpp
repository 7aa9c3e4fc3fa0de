// The playback sessions over loopback: what a player gets for each range and
// refusal, the address, closing, the retired registry, the talkie archive's
// checks and its wiped WAVE bytes, a real clip decoded, the private video
// copies and their sweep, and a client that never reads.
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_opus/testing/talkie_audio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/files/attachments/owned_attachment_source.h"
#include "ulvoxen_app/media/playback/attachment_playback.h"
#include "ulvoxen_app/media/playback/attachment_playback_file.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace {

// Stored attachments in memory, counting what is read of them.
class MemoryStore final : public test::UnusedAttachmentStore {
public:
    // Keyed by the full path, which for these tests is "/files/" and the name given to stored().
    // An unknown path makes at() throw std::out_of_range.
    std::map<std::string, Bytes> files;
    // Grows in read() and in each ranged read by the bytes handed out, so a test can see how far
    // the server has read ahead of its client.
    std::int64_t bytesRead = 0;

    QCoro::Task<Bytes> read(std::string path) override {
        const Bytes bytes = files.at(path);
        bytesRead += static_cast<std::int64_t>(bytes.size());
        co_return bytes;
    }
    QCoro::Task<std::int64_t> length(std::string path) override {
        co_return static_cast<std::int64_t>(files.at(path).size());
    }
    // The reader keeps a reference to the store and looks the file up again on each read, so the
    // store must outlive it. It copies the path, since the parameter is gone once the task ends.
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string path) override {
        class Reader final : public AttachmentReader {
        public:
            Reader(MemoryStore& store, std::string path) : m_store(store), m_path(std::move(path)) {}
            QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override {
                const Bytes& bytes = m_store.files.at(m_path);
                // An end past the file is cut to its size, so a read of 0..16384 on a 1000-byte
                // file yields 1000 bytes. The start isn't cut: it must lie within the file, or the
                // iterators below would be reversed.
                end = std::min<std::int64_t>(end, static_cast<std::int64_t>(bytes.size()));
                m_store.bytesRead += end - start;
                co_return Bytes(bytes.begin() + start, bytes.begin() + end);
            }
            QCoro::Task<void> close() override { co_return; }

        private:
            MemoryStore& m_store;
            std::string m_path;
        };
        co_return std::make_shared<Reader>(*this, std::move(path));
    }
};

// A status of 0 means that no complete response head arrived. The connected flag turns false just
// for a refused connection, which is how a test tells a server that is gone from one that gave no
// answer.
struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;
    Bytes body;
    bool connected = true;
};

// One raw request over a loopback socket, read to the server's close.
Response fetch(const QUrl& url, const std::string& request) {
    QTcpSocket socket;
    QEventLoop loop;
    QByteArray received;
    Response response;
    // The handlers are connected before connectToHost, so no signal of the exchange can be missed.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    // Qt reports the server's ordinary close as an error too, so any error ends the wait; a
    // refused connection alone counts as not connected.
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::ConnectionRefusedError) response.connected = false;
        loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(request.data(), static_cast<qint64>(request.size())); });
    // Ends the wait after ten seconds if the server never closes. What has arrived by then is
    // still parsed, so the test fails on its expectations and doesn't hang.
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, &loop, &QEventLoop::quit);
    safety.start(10000);
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(url.port()));
    loop.exec();
    // Picks up bytes still in the socket's buffer when the loop ended.
    received += socket.readAll();
    const auto split = received.indexOf("\r\n\r\n");
    if (split < 0) return response;
    // Splitting at the line feed leaves a carriage return on each line but the last, which
    // trimmed() takes off below.
    const QList<QByteArray> lines = received.left(split).split('\n');
    // The second word of the status line: "HTTP/1.1 206 Partial Content" gives 206. A line without
    // a second word gives 0.
    response.status = lines[0].split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        // The first colon parts name from value, so a value that holds colons itself stays whole.
        // Names are stored in lower case, the form in which the tests look them up; a repeated
        // header keeps its last value.
        const auto colon = line.indexOf(':');
        response.headers[line.left(colon).toLower().toStdString()] = line.mid(colon + 1).trimmed().toStdString();
    }
    const QByteArray body = received.mid(split + 4);
    response.body.assign(body.begin(), body.end());
    return response;
}

// An absent header and one with an empty value both come back as an empty string; a test that must
// tell them apart has to look in the map.
std::string header(const Response& response, const std::string& name) {
    const auto found = response.headers.find(name);
    return found == response.headers.end() ? std::string() : found->second;
}

// Each line in extra must carry its own line end, because the final one here closes the request
// head. Nothing asks the server to close the connection, yet fetch() reads until it does, so these
// tests also rely on the server closing after its answer.
std::string get(const QUrl& url, const std::string& extra = {}, const std::string& method = "GET") {
    return method + " " + url.path(QUrl::FullyEncoded).toStdString() + " HTTP/1.1\r\nhost: 127.0.0.1:" +
           std::to_string(url.port()) + "\r\n" + extra + "\r\n";
}

// The i / 256 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// 1792 + 1, which is 1 modulo 256. A body served from an offset wrong by a whole block therefore
// doesn't compare equal.
Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return bytes;
}

// A registry over an in-memory store, a temporary folder for video copies and a fake talkie
// decoder. The registry is declared last and so destroyed first, while the folder, store and
// decoded buffers that it uses still exist.
class AttachmentPlaybackSessionsTest : public test::AsyncTest {
protected:
    AttachmentPlaybackSessionsTest() {
        AttachmentPlaybackSessions::Options options;
        options.timers = &timers;
        options.videoBase = folder.file("tmp");
        // The fake decoder returns a copy of the archive as its "wave" and keeps a second owner of
        // the buffer, so that a test can look at the very bytes the registry wiped after letting
        // them go.
        options.decodeTalkie = [this](ByteView archive) {
            decoded.push_back(std::make_shared<Bytes>(archive.begin(), archive.end()));
            return decoded.back();
        };
        sessions = std::make_unique<AttachmentPlaybackSessions>(std::move(options));
    }
    // Closes whatever a test left open while the event loop still works. Tests that retire the
    // registry themselves reach onClose() a second time here, so it must bear being repeated.
    void TearDown() override {
        run(sessions->onClose());
        AsyncTest::TearDown();
    }
    // Puts the bytes in the store and returns a source for them. A recorded size makes the source
    // claim another length than the store holds, as the "too large" row does with 262145 for 300
    // bytes.
    std::shared_ptr<const OwnedAttachmentSource> stored(const std::string& name, Bytes bytes,
                                                        std::optional<std::int64_t> recorded = std::nullopt) {
        const auto size = recorded.value_or(static_cast<std::int64_t>(bytes.size()));
        store->files["/files/" + name] = std::move(bytes);
        return std::make_shared<OwnedAttachmentSource>(store, size, name, "/files/" + name);
    }
    // Opens a playback whose session stays current for as long as it lives.
    std::shared_ptr<AttachmentPlayback> open(const std::string& name, Bytes bytes) {
        return run(sessions->open(stored(name, std::move(bytes)), "audio/mp4", [] { return true; }));
    }

    test::TemporaryFolder folder;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::vector<std::shared_ptr<Bytes>> decoded;
    std::unique_ptr<AttachmentPlaybackSessions> sessions;
};

// Base64 turns 32 bytes into eleven groups of four characters, so the token is 44 long. With the
// leading slash the extension starts at index 45, and a path without an extension is exactly 45
// characters.
TEST_F(AttachmentPlaybackSessionsTest, TheAddressIsLoopbackUnderARandomPath) {
    const auto first = open("clip.M4A", counting(10));
    const auto second = open("clip.verylongextension", counting(10));
    EXPECT_EQ(first->url().scheme(), QStringLiteral("http"));
    EXPECT_EQ(first->url().host(), QStringLiteral("127.0.0.1"));
    const std::string path = first->url().path().toStdString();
    ASSERT_EQ(path.size(), 1u + 44u + 4u);
    EXPECT_EQ(path.substr(45), ".m4a");
    const auto token = base64Decode(path.substr(1, 44));
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(second->url().path().size(), 45) << "a long extension is left out";
    EXPECT_NE(first->url().path().mid(1, 44), second->url().path().mid(1, 44));
}

TEST_F(AttachmentPlaybackSessionsTest, RangesAsAPlayerAsksForThem) {
    const Bytes content = counting(1000);
    const auto playback = open("clip.m4a", content);
    // The bounds from and to are half-open offsets into the content, while Content-Range names its
    // last byte: bytes 500 up to but excluding 1000 are announced as "bytes 500-999/1000".
    struct Row {
        std::string extra;
        int status;
        std::string contentRange;
        std::size_t from;
        std::size_t to;
    };
    // A refused range has equal bounds and so expects an empty body, and its Content-Range carries
    // just the length. Two Range headers are refused, although either one alone could be served.
    const Row rows[] = {
        {"range: bytes=0-\r\n", 206, "bytes 0-999/1000", 0, 1000},
        {"range: bytes=500-2000\r\n", 206, "bytes 500-999/1000", 500, 1000},
        {"range: bytes=1000-\r\n", 416, "bytes */1000", 0, 0},
        {"range: bytes=-200\r\n", 206, "bytes 800-999/1000", 800, 1000},
        {"range: bytes=-5000\r\n", 206, "bytes 0-999/1000", 0, 1000},
        {"", 200, "", 0, 1000},
        {"range: bytes=0-1\r\nrange: bytes=2-3\r\n", 416, "bytes */1000", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.extra);
        const auto response = fetch(playback->url(), get(playback->url(), row.extra));
        EXPECT_EQ(response.status, row.status);
        // The full answer with status 200 must not carry the header at all or must leave it empty,
        // hence the lookup that tolerates its absence.
        EXPECT_EQ(response.headers.count("content-range") ? response.headers.at("content-range") : "", row.contentRange);
        EXPECT_EQ(header(response, "accept-ranges"), "bytes");
        EXPECT_EQ(header(response, "cache-control"), "no-store");
        EXPECT_EQ(response.body, Bytes(content.begin() + static_cast<std::ptrdiff_t>(row.from),
                                       content.begin() + static_cast<std::ptrdiff_t>(row.to)));
        if (row.status != 416) EXPECT_EQ(header(response, "content-type"), "audio/mp4");
    }
}

// Each request differs from a good one in a single point: a query, another token of the right
// length, a wrong port in Host, no Host, another method. All get the same bare 404, so an answer
// doesn't tell which check failed.
TEST_F(AttachmentPlaybackSessionsTest, AnythingButItsOwnPathAndHostIsNotFound) {
    const auto playback = open("clip.m4a", counting(100));
    const QUrl url = playback->url();
    const std::string path = url.path().toStdString();
    const std::string host = "host: 127.0.0.1:" + std::to_string(url.port()) + "\r\n";
    const std::string requests[] = {
        "GET " + path + "?x=1 HTTP/1.1\r\n" + host + "\r\n",
        "GET /" + std::string(44, 'A') + ".m4a HTTP/1.1\r\n" + host + "\r\n",
        "GET " + path + " HTTP/1.1\r\nhost: 127.0.0.1:1\r\n\r\n",
        "GET " + path + " HTTP/1.1\r\n\r\n",
        "POST " + path + " HTTP/1.1\r\n" + host + "content-length: 0\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        // The address given here supplies just the port; the path and Host under test are those in
        // the request text.
        const auto response = fetch(url, request);
        EXPECT_EQ(response.status, 404);
        EXPECT_TRUE(response.body.empty());
    }
    // The length is the one a GET would have sent, 100, though no body follows.
    const auto head = fetch(url, get(url, "", "HEAD"));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "content-length"), "100");
    EXPECT_TRUE(head.body.empty()) << "HEAD gets the headers only";
}

TEST_F(AttachmentPlaybackSessionsTest, ClosingTwiceIsOneCloseAndEndsServing) {
    auto playback = open("clip.m4a", counting(100));
    const QUrl url = playback->url();
    EXPECT_EQ(sessions->openPlaybacks(), 1u);
    // Both closes are requested before either is awaited, so the second may meet a close still
    // under way. The count must then have dropped by one, to 0.
    auto first = playback->close();
    auto second = playback->close();
    run(std::move(first));
    run(std::move(second));
    EXPECT_TRUE(playback->closed());
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
    // With nothing listening on the port the connection is refused, which fetch() reports as not
    // connected.
    EXPECT_FALSE(fetch(url, get(url)).connected) << "the server is gone";
}

// The session's currency is asked again when a request arrives, not just on opening: the playback
// opens while the flag is true and answers 404 once it is false.
TEST_F(AttachmentPlaybackSessionsTest, AStaleSessionAnswersNotFound) {
    bool current = true;
    auto playback = run(sessions->open(stored("clip.m4a", counting(100)), "audio/mp4", [&current] { return current; }));
    current = false;
    EXPECT_EQ(fetch(playback->url(), get(playback->url())).status, 404);
    // The callback refers to the local flag, so the playback is closed before the flag goes out of
    // scope.
    run(playback->close());
}

// The source and the digest have the right form, so the refusal comes from the retired registry
// and not from the input checks, which would raise a FormatError. The last call is stale as well
// as late and gets the same error.
TEST_F(AttachmentPlaybackSessionsTest, ARetiredRegistryRefusesEveryOpen) {
    run(sessions->onClose());
    auto source = stored("clip.mp4", counting(100));
    test::expectTaskError<StateError>(sessions->open(source, "video/mp4", [] { return true; }),
                                      "Attachment playback retired");
    test::expectTaskError<StateError>(sessions->openVideoFile(source, [] { return true; }, std::nullopt),
                                      "Video playback retired");
    test::expectTaskError<StateError>(sessions->openTalkieArchive(source, [] { return true; }, std::string(64, 'a')),
                                      "Talkie playback retired");
    test::expectTaskError<StateError>(sessions->open(source, "video/mp4", [] { return false; }),
                                      "Attachment playback retired");
}

// Served playbacks and video copies are counted apart, and one onClose() must bring both counts to
// 0.
TEST_F(AttachmentPlaybackSessionsTest, OnCloseClosesWhatIsOpen) {
    auto playback = open("clip.m4a", counting(100));
    auto copy = run(sessions->openVideoFile(stored("v.mp4", counting(100)), [] { return true; }, std::nullopt));
    run(sessions->onClose());
    EXPECT_TRUE(playback->closed());
    EXPECT_TRUE(copy->closed());
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
    EXPECT_EQ(sessions->openVideoFiles(), 0u);
}

TEST_F(AttachmentPlaybackSessionsTest, TalkieArchivesAreCheckedBeforeDecoding) {
    const Bytes archive = counting(300);
    const std::string digest = hexEncode(crypto::sha256(archive));
    struct Row {
        const char* name;
        std::int64_t recorded;
        std::string digest;
        Bytes stored;
        const char* error;
    };
    // One flipped bit leaves the length at 300, so the size check passes and the digest comparison
    // has to catch it.
    Bytes changed = archive;
    changed[7] ^= 1;
    // The first three rows fail on what is claimed: a size one past the ceiling of 262144, a size
    // of 0, and a digest with upper-case letters. The last has valid claims and fails on the bytes
    // read.
    const Row rows[] = {
        {"too large", 262145, digest, archive, "Invalid talkie attachment"},
        {"empty", 0, digest, {}, "Invalid talkie attachment"},
        {"upper-case digest", 300, std::string(64, 'A'), archive, "Invalid talkie attachment"},
        {"one byte changed", 300, digest, changed, "Talkie attachment digest changed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::expectTaskError<FormatError>(
            sessions->openTalkieArchive(stored("clip.ogg", row.stored, row.recorded), [] { return true; }, row.digest),
            row.error);
    }
    EXPECT_TRUE(decoded.empty()) << "nothing was decoded";
}

// The body is compared before the close, since afterwards the shared buffer holds zeros.
TEST_F(AttachmentPlaybackSessionsTest, TheTalkieWaveIsServedAndZeroedOnRelease) {
    const Bytes archive = counting(3000);
    auto playback = run(sessions->openTalkieArchive(stored("clip.ogg", archive), [] { return true; },
                                                    hexEncode(crypto::sha256(archive))));
    EXPECT_TRUE(playback->url().path().endsWith(QStringLiteral(".wav")));
    const auto response = fetch(playback->url(), get(playback->url()));
    EXPECT_EQ(header(response, "content-type"), "audio/wav");
    EXPECT_EQ(response.body, archive) << "the fake decoder's wave";
    // Shows that one open decodes once, and guards the index used below.
    ASSERT_EQ(decoded.size(), 1u);
    run(playback->close());
    EXPECT_TRUE(std::all_of(decoded[0]->begin(), decoded[0]->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(AttachmentPlaybackSessionsTest, ATalkieGivenUpAfterDecodingIsZeroedToo) {
    const Bytes archive = counting(3000);
    // The first three currency checks pass and the fourth fails. The number is tied to how often
    // openTalkieArchive() asks: with one more check before decoding, the refusal would come too
    // early and the decoded list would stay empty.
    int checks = 0;
    // Current through the read, gone once decoded.
    auto isCurrent = [&checks] { return ++checks <= 3; };
    test::expectTaskError<StateError>(
        sessions->openTalkieArchive(stored("clip.ogg", archive), isCurrent, hexEncode(crypto::sha256(archive))),
        "Talkie playback retired");
    // Proves that the refusal came after decoding, when there was already a buffer to wipe.
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_TRUE(std::all_of(decoded[0]->begin(), decoded[0]->end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(sessions->openPlaybacks(), 0u);
}

// Follows one copy from opening to removal: the modes of folder and file, the decoder attached to
// it, and the clean-up when it closes.
TEST_F(AttachmentPlaybackSessionsTest, VideoCopiesArePrivateAndGoneAfterClose) {
    const Bytes video = counting(200000);
    auto copy = run(sessions->openVideoFile(stored("Clip.MOV", video), [] { return true; },
                                            hexEncode(crypto::sha256(video))));
    const std::filesystem::path base = folder.file("tmp");
    const auto videoFolder = base / "UlvoxenVideo";
    struct stat info {};
    ASSERT_EQ(stat(videoFolder.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(copy->directory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(copy->file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The stored name gives just its extension, in lower case: "Clip.MOV" becomes "video.mov".
    EXPECT_EQ(std::filesystem::path(copy->file()).filename(), "video.mov");
    EXPECT_EQ(std::filesystem::file_size(copy->file()), video.size());
    bool released = false;
    // Registers what must be released when the copy closes. The flag is captured by reference and
    // set by the callback, which close() below must have run.
    copy->attachDecoder([&released]() -> QCoro::Task<void> {
        released = true;
        co_return;
    });
    // A copy takes a single decoder: a second is refused while the first is attached, with the
    // same error as after the close.
    test::expectError<StateError>([&] { copy->attachDecoder([]() -> QCoro::Task<void> { co_return; }); },
                                  "Native video file is no longer available");
    run(copy->close());
    EXPECT_TRUE(released);
    // The copy's own directory is gone, while the shared parent folder stays for later copies.
    EXPECT_TRUE(std::filesystem::is_empty(videoFolder));
    EXPECT_EQ(sessions->openVideoFiles(), 0u);
    test::expectError<StateError>([&] { copy->attachDecoder([]() -> QCoro::Task<void> { co_return; }); },
                                  "Native video file is no longer available");
}

TEST_F(AttachmentPlaybackSessionsTest, AVideoOfAnotherDigestIsRefusedAndRemoved) {
    test::expectTaskError<FormatError>(
        sessions->openVideoFile(stored("clip.mp4", counting(1000)), [] { return true; }, std::string(64, '0')),
        "Video playback bytes changed");
    // The copy that was refused leaves nothing behind. is_empty() throws for a missing path, so
    // the parent folder must exist here too.
    EXPECT_TRUE(std::filesystem::is_empty(folder.file("tmp") + "/UlvoxenVideo"));
    EXPECT_EQ(sessions->openVideoFiles(), 0u);
}

// The sweep goes by both name and kind: the plain file has the prefix but is no folder, and
// "keep-me" is a folder without the prefix. The interrupted copy is removed together with the file
// in it.
TEST_F(AttachmentPlaybackSessionsTest, TheStartUpSweepRemovesOnlyInterruptedCopies) {
    const std::filesystem::path videoFolder = folder.file("tmp") + "/UlvoxenVideo";
    std::filesystem::create_directories(videoFolder / "playback-abc123");
    std::ofstream(videoFolder / "playback-abc123" / "video.mp4") << "left";
    std::ofstream(videoFolder / "playback-abc") << "a plain file";
    std::filesystem::create_directories(videoFolder / "keep-me");
    run(sessions->clearInterruptedVideoPlayback());
    EXPECT_FALSE(std::filesystem::exists(videoFolder / "playback-abc123"));
    EXPECT_TRUE(std::filesystem::exists(videoFolder / "playback-abc"));
    EXPECT_TRUE(std::filesystem::exists(videoFolder / "keep-me"));
}

// The link points to a real folder and is refused all the same, so the sweep can't be led to
// delete somewhere else. A plain file in place of the video folder gives a different error.
TEST_F(AttachmentPlaybackSessionsTest, TheSweepRefusesABaseThatIsALink) {
    std::filesystem::create_directories(folder.file("real"));
    std::filesystem::create_symlink(folder.file("real"), folder.file("link"));
    test::expectTaskError<StateError>(sessions->clearInterruptedVideoFilesIn(folder.file("link")),
                                      "Private video storage is unavailable");
    std::filesystem::create_directories(folder.file("other"));
    std::ofstream(folder.file("other") + "/UlvoxenVideo") << "not a folder";
    test::expectTaskError<StateError>(sessions->clearInterruptedVideoFilesIn(folder.file("other")),
                                      "Video playback directory is unavailable");
    // A base that doesn't exist is no error: there is nothing to sweep.
    run(sessions->clearInterruptedVideoFilesIn(folder.file("absent")));
}

TEST_F(AttachmentPlaybackSessionsTest, AClientThatNeverReadsHoldsBoundedMemory) {
    // 48 MiB, far more than the socket buffers are expected to take in; the limit checked below is
    // a quarter of it, 12 MiB.
    constexpr std::size_t kSize = 48u << 20;
    auto playback = open("big.m4a", counting(kSize));
    QTcpSocket socket;
    // Qt takes at most one byte off the connection, so the system's buffers fill up and the
    // server's writes come to a halt.
    socket.setReadBufferSize(1);
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(playback->url().port()));
    const std::string request = get(playback->url());
    QObject::connect(&socket, &QTcpSocket::connected,
                     [&] { socket.write(request.data(), static_cast<qint64>(request.size())); });
    // Turn the loop until the server stops reading ahead of the client.
    std::int64_t last = -1;
    int still = 0;
    // Progress is over once 200 turns in a row have read nothing more; any further read sets the
    // count back to 0. The cap of 20000 turns ends the loop even if reading never settles.
    for (int turn = 0; turn < 20000 && still < 200; ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        still = store->bytesRead == last ? still + 1 : 0;
        last = store->bytesRead;
    }
    // Without this the limit below would also hold if the request had never been answered.
    EXPECT_GT(store->bytesRead, 0);
    EXPECT_LT(store->bytesRead, static_cast<std::int64_t>(kSize / 4))
        << "what waits for the client is the socket's buffers and one high-water mark, not the file";
    // The answer is still stuck on the unread socket here, so closing must end it without waiting
    // for the client.
    run(playback->close());
    EXPECT_EQ(playback->answering(), 0u);
}

}  // namespace
}  // namespace ulvox

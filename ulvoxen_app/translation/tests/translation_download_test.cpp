/*
 * Runs TranslationDownload against a real TLS server on loopback and installs the result through
 * NativeTranslationPacks. OpenSSL creates a small certificate chain once per process; PackServer
 * presents the server certificate, and the download settings carry the authority that signed it.
 * Each test scripts the raw HTTP answer, then checks the outcome and whether the store contains
 * the pack. Network traffic runs in real time while timeouts run on a virtual clock, so the stall
 * test needs no 30 second wait.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <QCoroTask>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/translation/native_translation_packs.h"
#include "ulvoxen_app/translation/tests/translation_test_support.h"
#include "ulvoxen_app/translation/translation_download.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {
namespace {

using test::runTask;

// A certificate authority of the test's own and a server certificate it
// signs for 127.0.0.1, made with OpenSSL.
struct TestTls {
    // Goes to the client as its authority; the other two members configure the server.
    QSslCertificate authority;
    QSslCertificate server;
    QSslKey serverKey;
};

QByteArray pemOf(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // Copies the bytes, because data points into memory that BIO_free releases.
    QByteArray pem(data, static_cast<qsizetype>(size));
    BIO_free(bio);
    return pem;
}

QByteArray pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase, so the key is written unencrypted and QSslKey can read it
    // without one.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, static_cast<qsizetype>(size));
    BIO_free(bio);
    return pem;
}

// Adds one extension, given in OpenSSL's configuration syntax, where a leading "critical," sets
// the critical flag. It has to run before the certificate is signed.
void extend(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("test certificate extension");
    // Stores a copy at the end of the list, which is why the extension is still freed here.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Without an issuer the result is a self-signed authority; with one it is a server certificate
// signed by issuerKey. The caller owns the returned certificate and must free it.
X509* certify(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* certificate = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from an hour ago until a day from now, so a start time equal to the current second
    // cannot cause trouble.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : subject);
    X509* signer = issuer ? issuer : certificate;
    if (!issuer) {
        extend(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        extend(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        extend(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        // The client connects by address, and an address is matched against an IP entry here
        // rather than a DNS name.
        extend(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1");
        extend(certificate, signer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers everything set above. An authority has no
    // issuerKey and signs with its own key.
    X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256());
    return certificate;
}

const TestTls& testTls() {
    // Made on first use and then shared, so the servers and the clients' trusted authority belong
    // to the same chain.
    static const TestTls tls = [] {
        EVP_PKEY* caKey = EVP_EC_gen("P-256");
        X509* ca = certify(caKey, "Pack server test CA", nullptr, nullptr, 1);
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* leaf = certify(key, "127.0.0.1", ca, caKey, 2);
        // The Qt objects are built from PEM copies, so the OpenSSL objects can be freed straight
        // afterwards.
        TestTls made{QSslCertificate(pemOf(ca)), QSslCertificate(pemOf(leaf)), QSslKey(pemOf(key), QSsl::Ec)};
        X509_free(leaf);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
        return made;
    }();
    return tls;
}

// A pack server on loopback that answers each request with what the test
// scripted, and records the request head.
class PackServer {
public:
    explicit PackServer(std::function<void(QSslSocket&)> answer) : m_answer(std::move(answer)) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(testTls().server);
        configuration.setPrivateKey(testTls().serverKey);
        // The server asks for no client certificate; the client still checks the server's.
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(configuration);
        QObject::connect(&m_server, &QSslServer::pendingConnectionAvailable, [this] {
            auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
            QObject::connect(socket, &QSslSocket::readyRead, [this, socket] {
                // A request may arrive in several reads, so the text is collected until the blank
                // line that ends the head.
                head += socket->readAll();
                // The flag lasts as long as the server does: one server gives one answer, so each
                // case needs its own.
                if (head.contains("\r\n\r\n") && !answered) {
                    answered = true;
                    m_answer(*socket);
                }
            });
        });
        // Port 0 lets the system pick a free port, which host() then reports.
        if (!m_server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen");
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_server.serverPort()); }

    QByteArray head;
    bool answered = false;

private:
    QSslServer m_server;
    std::function<void(QSslSocket&)> m_answer;
};

QByteArray asBytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Passes a stream on and counts the chunks that went through.
class RelayedStream final : public ByteStream {
public:
    // Keeps only a reference, so the inner stream must outlive this one.
    explicit RelayedStream(ByteStream& inner) : m_inner(inner) {}
    QCoro::Task<std::optional<Bytes>> next() override {
        auto chunk = co_await m_inner.next();
        // The end of the stream is passed on but not counted.
        if (chunk) ++chunks;
        co_return chunk;
    }
    void cancel() override { m_inner.cancel(); }
    int chunks = 0;

private:
    ByteStream& m_inner;
};

class TranslationDownloadTest : public ::testing::Test {
protected:
    TranslationDownloadTest()
        : made(test::makePack("fr", "es", {Bytes(30000, 'm'), Bytes(20000, 's'), Bytes(10000, 'v')})),
          store(translationPackDirectoryIn(m_folder.path().toStdString())) {}

    // Downloads through the store as the runtime does; the outcome.
    std::exception_ptr download(PackServer& server, std::shared_ptr<VirtualTimerFactory> timers = {}) {
        // Unless a test passes its own timers, it gets a fresh virtual clock that nothing
        // advances, so no timeout can fire.
        TranslationDownloadSettings settings{server.host(), QList<QSslCertificate>{testTls().authority},
                                             timers ? timers : std::make_shared<VirtualTimerFactory>()};
        TranslationDownload fetched(made.pack, settings);
        try {
            runTask(store.install(made.pack, fetched.bytes(), [] { return true; }));
        } catch (...) {
            // Returned rather than thrown, so that a test can check the type with isError(); null
            // means the pack was installed.
            return std::current_exception();
        }
        return nullptr;
    }

    // Declared before the store, whose directory is derived from this folder's path in the
    // constructor.
    QTemporaryDir m_folder;
    test::MadePack made;
    NativeTranslationPacks store;
};

// Rethrows the stored error to match it by type, derived types included. Null gives false, so a
// successful download never passes for an expected failure.
template <typename E>
bool isError(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

TEST_F(TranslationDownloadTest, ARightBodyWithoutALengthInstallsThePack) {
    PackServer server([&](QSslSocket& socket) {
        socket.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        socket.write(asBytes(made.file));
        // Closes once the written data is sent. Without a Content-Length, this close is what marks
        // the end of the body.
        socket.disconnectFromHost();
    });
    EXPECT_EQ(download(server), nullptr);
    EXPECT_TRUE(store.contains(made.pack));
    // Lower-cased because header names may come in any case; the digest in the path is lower-case
    // hex already.
    const auto head = server.head.toLower();
    EXPECT_TRUE(head.startsWith("get /languages/" + QByteArray::fromStdString(made.pack.data.sha256()) +
                                ".uvxlang http/1.1\r\n"))
        << head.toStdString();
    EXPECT_TRUE(head.contains("\r\naccept-encoding: identity\r\n"));
    EXPECT_TRUE(head.contains("\r\nuser-agent: ulvoxen\r\n"));
}

// Every case sends the complete, correct pack after its head, so the head alone must cause the
// failure.
TEST_F(TranslationDownloadTest, AnswersThatAreNotThePackFail) {
    const auto length = static_cast<long long>(made.file.size());
    const struct {
        const char* name;
        QByteArray head;
    } cases[] = {
        {"a redirection", "HTTP/1.1 301 Moved Permanently\r\nLocation: https://127.0.0.1/elsewhere\r\nContent-Length: 0\r\n\r\n"},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"a length one short", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(length - 1) + "\r\n\r\n"},
        {"a gzip body", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + QByteArray::number(length) +
                            "\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackServer server([&](QSslSocket& socket) {
            socket.write(c.head);
            socket.write(asBytes(made.file));
            socket.disconnectFromHost();
        });
        EXPECT_TRUE(isError<TranslationDownloadFailed>(download(server)));
        EXPECT_FALSE(store.contains(made.pack));
    }
}

TEST_F(TranslationDownloadTest, ABodyThatStallsFor30SecondsTimesOut) {
    auto timers = std::make_shared<VirtualTimerFactory>();
    PackServer server([&](QSslSocket& socket) {
        socket.write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(static_cast<qint64>(made.file.size())) +
                     "\r\n\r\n");
        // Sends 100 bytes and leaves the connection open, so the client sees neither an end nor an
        // error.
        socket.write(asBytes(Bytes(made.file.begin(), made.file.begin() + 100)));
    });
    // Spelled out instead of using download(), which returns only when the install is over; this
    // test has to look at it halfway.
    TranslationDownloadSettings settings{server.host(), QList<QSslCertificate>{testTls().authority}, timers};
    TranslationDownload fetched(made.pack, settings);
    RelayedStream counted(fetched.bytes());
    auto installing = SharedResult<void>::fromTask(store.install(made.pack, counted, [] { return true; }));
    // The loopback exchange runs until the first bytes came; virtual time stands still.
    for (int i = 0; i < 1'000'000 && counted.chunks == 0 && !installing.isFinished(); ++i) {
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(counted.chunks, 1);
    timers->advance(std::chrono::seconds(29));
    VirtualTimerFactory::settle();
    // 29 seconds of silence are still allowed; one more makes 30 and ends the install.
    EXPECT_FALSE(installing.isFinished());
    timers->advance(std::chrono::seconds(1));
    VirtualTimerFactory::settle();
    ASSERT_TRUE(installing.isFinished());
    // A stall has its own error type, apart from the TranslationDownloadFailed of a bad answer.
    EXPECT_TRUE(isError<TimeoutError>(installing.error()));
    EXPECT_FALSE(store.contains(made.pack));
}

}  // namespace
}  // namespace ulvox

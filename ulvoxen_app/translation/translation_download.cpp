/*
 * Fetches one pack as a pull stream: nothing is sent until the reader first asks for bytes, and
 * each read then hands out at most one chunk. The reply's signals are joined into one changed
 * signal, on which the nested Body waits before it looks at the reply again. Body shares its
 * owner's reply, closed flag and signal through a reference, so the owner must outlive a read in
 * progress.
 */
#include "ulvoxen_app/translation/translation_download.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "ulvox_async/signal_wait.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/translation/translation_errors.h"

#ifndef ULVOX_TRANSLATION_PACK_HOST
#define ULVOX_TRANSLATION_PACK_HOST "packs.example.org"
#endif

namespace ulvox {

namespace {

// The most one read hands over: with 150,000 bytes waiting, three reads give 65,536, 65,536 and
// 18,928.
constexpr qint64 kChunkBytes = 65'536;

}  // namespace

TranslationDownloadSettings defaultTranslationDownloadSettings() {
    return {ULVOX_TRANSLATION_PACK_HOST, std::nullopt, std::make_shared<SystemTimerFactory>()};
}

class TranslationDownload::Body final : public ByteStream {
public:
    explicit Body(TranslationDownload& owner) : m_owner(owner) {}

    QCoro::Task<std::optional<Bytes>> next() override {
        if (m_cancelled) co_return std::nullopt;
        if (!m_started) {
            m_started = true;
            co_await start();
        }
        while (true) {
            // The listener is made before the state is looked at, so that news between the look
            // and the wait is not lost.
            NextEmission news(&m_owner.m_signal, &TranslationReplySignal::changed);
            // Tested before the closed flag because cancel also closes the owner: a cancelled
            // stream ends quietly, a closed one throws.
            if (m_cancelled) co_return std::nullopt;
            // close clears the reply pointer, so this test must come before the pointer is used.
            if (m_owner.m_closed) throw TranslationWorkWithdrawn();
            auto* reply = m_owner.m_reply;
            if (reply->bytesAvailable() > 0) {
                const QByteArray chunk = reply->read(kChunkBytes);
                co_return Bytes(chunk.begin(), chunk.end());
            }
            // Reached only when no bytes are waiting, so the tail of a finished reply is delivered
            // before its end or error is reported.
            if (reply->isFinished()) {
                if (reply->error() != QNetworkReply::NoError) throw StateError(reply->errorString().toStdString());
                co_return std::nullopt;
            }
            // Each round starts a new wait, so the limit is on silence and not on the whole
            // transfer.
            const auto got = co_await news.wait(*m_owner.m_settings.timers, kTranslationDownloadWait);
            if (!got) throw TimeoutError("Translation download stalled");
        }
    }

    void cancel() override {
        m_cancelled = true;
        m_owner.close();
    }

private:
    QCoro::Task<void> start() {
        if (m_owner.m_closed) throw TranslationWorkWithdrawn();
        QNetworkRequest request(QUrl(QString::fromStdString(m_owner.m_pack.downloadUri(m_owner.m_settings.host))));
        // A redirect then shows up as its own status, such as 302, and fails the test for 200
        // below.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Setting this header by hand also stops Qt from asking for gzip and unpacking the body
        // itself, which would change the byte count.
        request.setRawHeader("accept-encoding", "identity");
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Ulvoxen"));
        if (m_owner.m_settings.anchors) {
            auto tls = QSslConfiguration::defaultConfiguration();
            tls.setCaCertificates(*m_owner.m_settings.anchors);
            request.setSslConfiguration(tls);
        }
        auto* reply = m_owner.m_client->get(request);
        m_owner.m_reply = reply;
        auto* signal = &m_owner.m_signal;
        QObject::connect(reply, &QNetworkReply::metaDataChanged, signal, &TranslationReplySignal::changed);
        QObject::connect(reply, &QNetworkReply::readyRead, signal, &TranslationReplySignal::changed);
        QObject::connect(reply, &QNetworkReply::finished, signal, &TranslationReplySignal::changed);
        // Waits for the status only; body bytes stay in the reply for next to read.
        while (true) {
            NextEmission news(signal, &TranslationReplySignal::changed);
            if (m_owner.m_closed) throw TranslationWorkWithdrawn();
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) break;
            if (reply->isFinished()) throw StateError(reply->errorString().toStdString());
            const auto got = co_await news.wait(*m_owner.m_settings.timers, kTranslationDownloadWait);
            if (!got) throw TimeoutError("Translation download timed out");
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200) throw TranslationDownloadFailed();
        const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
        // An answer that states no length passes here and is left to the installation's count.
        if (length.isValid() && length.toLongLong() != m_owner.m_pack.data.bytes()) throw TranslationDownloadFailed();
        const auto encoding = reply->rawHeader("content-encoding").trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity") throw TranslationDownloadFailed();
    }

    TranslationDownload& m_owner;
    bool m_started = false;
    bool m_cancelled = false;
};

TranslationDownload::TranslationDownload(TranslationPack pack, TranslationDownloadSettings settings)
    : m_pack(std::move(pack)), m_settings(std::move(settings)), m_client(std::make_unique<QNetworkAccessManager>()) {
    if (!m_settings.timers) m_settings.timers = std::make_shared<SystemTimerFactory>();
    if (m_settings.host.empty()) m_settings.host = ULVOX_TRANSLATION_PACK_HOST;
}

TranslationDownload::~TranslationDownload() {
    close();
    m_body.reset();
}

ByteStream& TranslationDownload::bytes() {
    // Every call gives the same stream, so one object makes at most one request.
    if (!m_body) m_body = std::make_unique<Body>(*this);
    return *m_body;
}

void TranslationDownload::close() {
    if (m_closed) return;
    // Set before abort, which emits finished at once: whoever that wakes must already find the
    // download closed.
    m_closed = true;
    if (m_reply) {
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    // Wakes a waiting read even when no reply was there to abort.
    Q_EMIT m_signal.changed();
}

}  // namespace ulvox

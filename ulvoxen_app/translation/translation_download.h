// One download of one pack from the pack server: an HTTPS GET of
// "/languages/<sha256>.uvxlang" that follows no redirect, asks for the bytes
// as they are, and hands the body on chunk by chunk. Size and digest are the
// installation's to check.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QList>
#include <QObject>
#include <QSslCertificate>

#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/translation/translation_catalogue.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace ulvox {

class TimerFactory;

inline constexpr std::chrono::seconds kTranslationDownloadWait{30};

struct TranslationDownloadSettings {
    // The pack server; the build's own by default.
    std::string host;
    // Certificates trusted in place of the system's (tests give their own CA).
    std::optional<QList<QSslCertificate>> anchors;
    std::shared_ptr<TimerFactory> timers;
};

// The settings of this build: its pack server, the system's trust, real time.
TranslationDownloadSettings defaultTranslationDownloadSettings();

// Emitted whenever the reply has news: headers, body bytes, its end.
class TranslationReplySignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void changed();
};

class TranslationDownload {
public:
    TranslationDownload(TranslationPack pack, TranslationDownloadSettings settings);
    ~TranslationDownload();
    TranslationDownload(const TranslationDownload&) = delete;
    TranslationDownload& operator=(const TranslationDownload&) = delete;

    // The body. Its first read sends the request: TranslationWorkWithdrawn once
    // closed, TranslationDownloadFailed for a status other than 200, a length
    // other than the pack's or a compressed body, TimeoutError when the answer
    // or the next chunk takes more than 30 seconds.
    ByteStream& bytes();
    // Aborts a transfer in progress; the second call does nothing.
    void close();
    bool isClosed() const { return m_closed; }

private:
    class Body;
    friend class Body;

    TranslationPack m_pack;
    TranslationDownloadSettings m_settings;
    bool m_closed = false;
    std::unique_ptr<QNetworkAccessManager> m_client;
    QNetworkReply* m_reply = nullptr;
    TranslationReplySignal m_signal;
    std::unique_ptr<Body> m_body;
};

}  // namespace ulvox

/*
 * Runs a relay script under Node with a certificate and key written to a temporary folder, and
 * learns its port from one JSON line the script prints. The port stays 0 on each path that returns
 * before that line, so a caller checks it first. Destruction asks the process to terminate and
 * falls back to kill() after five seconds.
 */
#include "ulvox_transport/nostr/testing/node_relay.h"

#include <csignal>

#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QStringList>

#include "test_support/helper_process.h"
#include "ulvox_transport/nostr/testing/loopback_relay_network.h"
#include "ulvox_transport/nostr/testing/test_certificates.h"

namespace ulvox::test {

namespace {

// A short write fails just as a failed open does, so Node is not started on a truncated PEM.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

QString NodeRelay::nodeProgram() { return QStandardPaths::findExecutable(QStringLiteral("node")); }

NodeRelay::NodeRelay(const TestCertificateAuthority& authority, const QString& host,
                     std::chrono::milliseconds answerDelay) {
    const QString node = nodeProgram();
    if (node.isEmpty() || !m_folder.isValid()) return;
    const TestCertificate certificate = authority.issue(host);
    const QString cert = m_folder.filePath(QStringLiteral("cert.pem"));
    const QString key = m_folder.filePath(QStringLiteral("key.pem"));
    if (!writeFile(cert, certificate.certificatePem) || !writeFile(key, certificate.keyPem)) return;
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    endWithThisProcess(m_process);
    QStringList arguments{QStringLiteral(ULVOX_NOSTR_PEERS_DIR "/relay.mjs"), QStringLiteral("--cert"), cert,
                          QStringLiteral("--key"), key};
    if (answerDelay.count() > 0) {
        arguments << QStringLiteral("--answer-delay") << QString::number(answerDelay.count());
    }
    m_process.start(node, arguments);
    // An exit also ends the wait, so a script that fails at once does not use up the full limit.
    waitForLoopback([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; });
    if (!m_process.canReadLine()) return;
    const QJsonDocument line = QJsonDocument::fromJson(m_process.readLine());
    m_port = static_cast<std::uint16_t>(line[QStringLiteral("port")].toInt());
}

NodeRelay::~NodeRelay() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) kill();
    }
}

void NodeRelay::kill() {
    // processId() is 0 once the process has ended, and a signal to process 0 would reach the
    // caller's whole group.
    if (m_process.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
    m_process.waitForFinished(5000);
}

}  // namespace ulvox::test

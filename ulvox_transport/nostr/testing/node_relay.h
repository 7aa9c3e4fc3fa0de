// A real Nostr relay in its own Node process (test_support/nostr_peers,
// @nostr-relay/core over Node's TLS), for the beds and benchmarks that talk
// to one on loopback: it serves a certificate the test's CA issued for its
// host name, listens on a port the system picks, and is ended by its
// process id, as a relay that crashes.
#pragma once

#include <chrono>
#include <cstdint>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace ulvox::test {

class TestCertificateAuthority;

class NodeRelay {
public:
    // Starts the relay and waits for its port; port() is 0 when it did not
    // start (no Node, or its packages missing). A relay with an answer delay
    // holds each of its answers (the upgrade's and every message's) that
    // long in real time, as a relay on a loaded machine answers.
    NodeRelay(const TestCertificateAuthority& authority, const QString& host,
              std::chrono::milliseconds answerDelay = std::chrono::milliseconds(0));
    ~NodeRelay();
    NodeRelay(const NodeRelay&) = delete;
    NodeRelay& operator=(const NodeRelay&) = delete;

    std::uint16_t port() const { return m_port; }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // SIGKILL by its process id, then waits for it to end.
    void kill();

    // The Node program, or empty.
    static QString nodeProgram();

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    std::uint16_t m_port = 0;
};

}  // namespace ulvox::test

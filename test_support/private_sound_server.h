// A PulseAudio server of the test's own: no client beyond this process
// reaches its socket; its default source is a 440 Hz sine and its default
// sink a null sink ("silence") whose monitor a test can record. Header-only:
// the test that includes it links Qt Core.
#pragma once

#include <filesystem>
#include <string>

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include "test_support/temporary_folder.h"

namespace ulvox::test {

class PrivateSoundServer {
public:
    // Where the microphone's tone comes from. The server's own sine source
    // feeds Qt's PCM input steadily, but GStreamer's pulsesrc (the file
    // recorder's) takes one buffer from it and then waits for good; a source
    // over the monitor of a sink the tone plays into feeds pulsesrc, and
    // starves Qt's PCM input after a fraction of a second.
    enum class Microphone { sineSource, sinkMonitor };

    explicit PrivateSoundServer(Microphone microphone = Microphone::sineSource) {
        const QString pulseaudio = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (pulseaudio.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty()) return;
        const QString folder = QString::fromStdString(m_folder.path().string());
        m_socket = folder + QStringLiteral("/native");
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), folder);
        environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), folder);
        environment.insert(QStringLiteral("PULSE_STATE_PATH"), folder);
        m_server.setProcessEnvironment(environment);
        // The server's log goes to a file: a pipe nobody reads fills after a
        // few hundred lines, and the server then blocks in its next write, its
        // sources included, so a recording stalls after a fraction of a second.
        m_logFile = folder + QStringLiteral("/server.log");
        m_server.setProcessChannelMode(QProcess::MergedChannels);
        m_server.setStandardOutputFile(m_logFile);
        m_server.start(
            pulseaudio,
            {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
             QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr"), QStringLiteral("-L"),
             QStringLiteral("module-native-protocol-unix socket=%1 auth-anonymous=1").arg(m_socket),
             QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=silence")});
        if (!m_server.waitForStarted(10000)) return;
        const QDeadlineTimer deadline(30000);
        while (!std::filesystem::exists(m_socket.toStdString()) && !deadline.hasExpired() &&
               m_server.state() == QProcess::Running) {
            QThread::msleep(50);
        }
        if (!std::filesystem::exists(m_socket.toStdString())) return;
        // A monitor itself is no microphone to Qt: the tone's source over the
        // monitor is a source of its own.
        const bool toned =
            microphone == Microphone::sineSource
                ? pactl({QStringLiteral("load-module"), QStringLiteral("module-sine-source"),
                         QStringLiteral("source_name=tone"), QStringLiteral("rate=48000"),
                         QStringLiteral("frequency=440")})
                : pactl({QStringLiteral("load-module"), QStringLiteral("module-sine"), QStringLiteral("sink=silence"),
                         QStringLiteral("frequency=440")}) &&
                      pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                             QStringLiteral("master=silence.monitor"), QStringLiteral("source_name=tone")});
        m_ready = toned && pactl({QStringLiteral("set-default-source"), QStringLiteral("tone")}) &&
                  pactl({QStringLiteral("set-default-sink"), QStringLiteral("silence")});
    }
    ~PrivateSoundServer() {
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) {
            m_server.kill();
            m_server.waitForFinished(10000);
        }
    }
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    bool ready() const { return m_ready; }
    // The tone's sink stops (a microphone that stopped delivering): a
    // source over its monitor gives nothing until it resumes.
    bool suspendMicrophone(bool suspended) const {
        return pactl({QStringLiteral("suspend-sink"), QStringLiteral("silence"),
                      suspended ? QStringLiteral("1") : QStringLiteral("0")});
    }
    QString address() const { return QStringLiteral("unix:") + m_socket; }
    std::string log() const {
        QFile file(m_logFile);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

private:
    bool pactl(QStringList arguments) const {
        QProcess process;
        arguments.prepend(address());
        arguments.prepend(QStringLiteral("--server"));
        process.start(QStringLiteral("pactl"), arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    TemporaryFolder m_folder;
    QString m_socket;
    QString m_logFile;
    QProcess m_server;
    bool m_ready = false;
};

}  // namespace ulvox::test

// For tests against a fake D-Bus service on a session bus of their own: an
// outer test runs this test executable again under dbus-run-session with a
// marker variable set, for the suites that need the bus; those suites skip
// themselves anywhere else. Code that takes its connection as an argument
// needs no second run: a PrivateBusDaemon is a bus of the test's own, and a
// fake joins it by its address. The fake publishes itself on a connection of
// its own, so every call of the code under test crosses the bus.
// Header-only: the test that includes it links QtDBus.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include "test_support/own_process.h"

namespace ulvox::test {

// Whether this run is the one inside the private session that `marker`
// names.
inline bool insidePrivateSessionBus(const char* marker) { return std::getenv(marker) != nullptr; }

// Runs the tests matching `filter` again inside a new private session bus;
// fails when they fail (their output comes before the failure).
inline void runInPrivateSessionBus(const char* marker, const std::string& filter) {
    const std::string command = std::string(marker) + "=1 dbus-run-session -- " + shellQuoted(ownExecutable()) +
                                " --gtest_filter='" + filter + "' --gtest_brief=1 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0) << filter << " failed inside the private session (its output is above)";
}

// Turns the event loop until `done` holds; the real-time limit only catches
// a hang.
inline bool spinBusUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, &loop, &QEventLoop::quit);
    safety.start(10000);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(1);
    if (!done()) loop.exec();
    return done();
}

// A fake service object at `path` under the bus name `service`, on the
// session bus connection `connection` of its own; it leaves the bus when it
// goes.
class SessionBusFake : public QDBusVirtualObject {
public:
    SessionBusFake(const char* connection, QString path, QString service)
        : m_connection(QString::fromUtf8(connection)),
          m_path(std::move(path)),
          m_service(std::move(service)),
          m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connection)) {}
    // The same on the bus at `address` (a PrivateBusDaemon's).
    SessionBusFake(const char* connection, QString path, QString service, const QString& address)
        : m_connection(QString::fromUtf8(connection)),
          m_path(std::move(path)),
          m_service(std::move(service)),
          m_bus(QDBusConnection::connectToBus(address, m_connection)) {}
    ~SessionBusFake() override {
        m_bus.unregisterObject(m_path);
        m_bus.unregisterService(m_service);
        QDBusConnection::disconnectFromBus(m_connection);
    }
    SessionBusFake(const SessionBusFake&) = delete;
    SessionBusFake& operator=(const SessionBusFake&) = delete;

    bool publish() { return m_bus.registerVirtualObject(m_path, this) && m_bus.registerService(m_service); }
    // Gives the bus name up, as a service that ends does; publish() takes it again.
    void withdraw() {
        m_bus.unregisterObject(m_path);
        m_bus.unregisterService(m_service);
    }

    QString introspect(const QString&) const override { return {}; }

    // Sends the signal `interface`.`name` from the fake's path.
    void sendSignal(const QString& interface, const QString& name, const QVariantList& arguments) {
        auto signal = QDBusMessage::createSignal(m_path, interface, name);
        signal.setArguments(arguments);
        m_bus.send(signal);
    }

private:
    QString m_connection;
    QString m_path;
    QString m_service;
    QDBusConnection m_bus;
};

// A message bus of the test's own: dbus-daemon with the session bus's
// configuration, stopped when the daemon object goes. Connections are made
// to it by name and dropped from Qt's registry with it, so that the next
// test's daemon can reuse the names.
class PrivateBusDaemon {
public:
    PrivateBusDaemon() {
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        // The address is its first line, written once it listens; the
        // limit only catches a daemon that never starts.
        while (m_daemon.waitForReadyRead(10000)) {
            if (m_daemon.canReadLine()) {
                m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
                break;
            }
        }
    }
    ~PrivateBusDaemon() {
        for (const QString& name : m_names) QDBusConnection::disconnectFromBus(name);
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(10000)) m_daemon.kill();
        m_daemon.waitForFinished(10000);
    }
    PrivateBusDaemon(const PrivateBusDaemon&) = delete;
    PrivateBusDaemon& operator=(const PrivateBusDaemon&) = delete;

    // Empty when the daemon did not start.
    const QString& address() const { return m_address; }
    QDBusConnection connect(const QString& name) {
        m_names << name;
        return QDBusConnection::connectToBus(m_address, name);
    }

private:
    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
};

}  // namespace ulvox::test

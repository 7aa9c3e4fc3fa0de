// A fake UPower on a private session bus for the relay tests: the one
// property the shell's relay handler reads, OnBattery, and its change
// signal. Header-only: the test that includes it links QtDBus.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QVariantMap>

#include "test_support/private_session_bus.h"

namespace ulvox::test {

// UPower's one property the handler reads, on a connection of its own so
// every call crosses the session bus.
class RelayFakeUpower final : public SessionBusFake {
public:
    RelayFakeUpower()
        : SessionBusFake("ulvox-fake-upower", QStringLiteral("/org/freedesktop/UPower"),
                         QStringLiteral("org.freedesktop.UPower")) {}

    void announce(const QString& property, bool value) {
        sendSignal(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                   {QStringLiteral("org.freedesktop.UPower"), QVariantMap{{property, value}}, QStringList()});
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QStringLiteral("org.freedesktop.DBus.Properties") ||
            message.member() != QStringLiteral("Get")) {
            return false;
        }
        const auto arguments = message.arguments();
        if (arguments.size() == 2 && arguments[1].toString() == QStringLiteral("OnBattery")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(onBattery))));
        } else {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                     QStringLiteral("No such property")));
        }
        return true;
    }

    bool onBattery = false;
};

}  // namespace ulvox::test

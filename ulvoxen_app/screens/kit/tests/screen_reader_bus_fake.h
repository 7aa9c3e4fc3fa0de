// The session's accessibility status as the bus launcher serves it, on a
// bus of the test's own: Get of org.a11y.Status.ScreenReaderEnabled on
// /org/a11y/bus of org.a11y.Bus, and the PropertiesChanged a screen reader
// starting or stopping raises. Header-only, for the screens' tests that
// follow a screen reader.
#pragma once

#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include "test_support/private_session_bus.h"
#include "ulvoxen_app/screens/kit/accessible_navigation.h"

namespace ulvox::test {

class ScreenReaderBusFake final : public SessionBusFake {
public:
    explicit ScreenReaderBusFake(const QString& address)
        : SessionBusFake("ulvox-fake-a11y-bus", QString::fromLatin1(ScreenReaderStatus::kPath),
                         QString::fromLatin1(ScreenReaderStatus::kService), address) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QStringLiteral("org.freedesktop.DBus.Properties") ||
            message.member() != QStringLiteral("Get")) {
            return false;
        }
        ++gets;
        const auto arguments = message.arguments();
        if (value && arguments.size() == 2 &&
            arguments[0].toString() == QString::fromLatin1(ScreenReaderStatus::kInterface) &&
            arguments[1].toString() == QString::fromLatin1(ScreenReaderStatus::kProperty)) {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(*value))));
        } else {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
                                                     QStringLiteral("No such property")));
        }
        return true;
    }

    // The launcher's signal with the new value.
    void announce(const QVariant& now) {
        value = now;
        sendSignal(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                   {QString::fromLatin1(ScreenReaderStatus::kInterface),
                    QVariantMap{{QString::fromLatin1(ScreenReaderStatus::kProperty), now}}, QStringList()});
    }
    // The signal naming the property as changed without its value.
    void invalidate(const QVariant& now) {
        value = now;
        sendSignal(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                   {QString::fromLatin1(ScreenReaderStatus::kInterface), QVariantMap(),
                    QStringList{QString::fromLatin1(ScreenReaderStatus::kProperty)}});
    }

    // What Get answers; none: the launcher has no such property.
    std::optional<QVariant> value = QVariant(false);
    int gets = 0;
};

}  // namespace ulvox::test

// AccessibleNavigation: whether an assistive technology, such as a screen
// reader, drives the interface. Screens that would otherwise act on their
// own (a choice sent after its undo window, a chart laid out for the eye)
// ask it, and follow its changes.
//
// On the Linux desktop the answer is the session's accessibility status:
// the property ScreenReaderEnabled of org.a11y.Status on the object
// /org/a11y/bus of org.a11y.Bus, which a screen reader such as Orca sets.
// It is not QAccessible::isActive(), which any client of the accessibility
// bus turns on (a magnifier, a test driver), nor the status's IsEnabled,
// which only says the bus runs. ScreenReaderStatus reads the property once
// and then follows its PropertiesChanged and the owner of the bus name; it
// answers false while the session bus, the name or the property is absent.
#pragma once

#include <cstdint>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

namespace ulvox {

class AccessibleNavigation : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AccessibleNavigation() override = default;

    virtual bool active() const = 0;

Q_SIGNALS:
    void activeChanged();
};

class ScreenReaderStatus final : public AccessibleNavigation {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.a11y.Bus";
    static constexpr const char* kPath = "/org/a11y/bus";
    static constexpr const char* kInterface = "org.a11y.Status";
    static constexpr const char* kProperty = "ScreenReaderEnabled";

    explicit ScreenReaderStatus(QDBusConnection bus, QObject* parent = nullptr);
    ~ScreenReaderStatus() override;

    bool active() const override { return m_active; }
    // How many answers to its questions it took, errors included (for
    // tests: an answer that changes nothing raises no signal).
    int answers() const { return m_answers; }

private Q_SLOTS:
    void propertiesChanged(const QString& interfaceName, const QVariantMap& changed, const QStringList& invalidated);

private:
    void ask();
    void answered(QDBusPendingCallWatcher* call, std::uint64_t generation);
    void set(bool active);

    QDBusConnection m_bus;
    QDBusServiceWatcher* m_owner = nullptr;
    // Raised when the name's owner changes: an answer of the one before is
    // dropped.
    std::uint64_t m_generation = 0;
    bool m_active = false;
    int m_answers = 0;
    bool m_asking = false;
    bool m_askAgain = false;
};

// The application's answer: the status on the session bus, made at first
// use and kept for the application's life.
AccessibleNavigation& desktopAccessibleNavigation();

}  // namespace ulvox

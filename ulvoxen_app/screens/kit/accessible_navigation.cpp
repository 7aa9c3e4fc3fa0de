#include "ulvoxen_app/screens/kit/accessible_navigation.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDebug>
#include <QPointer>

#include <utility>

namespace ulvox {

namespace {

const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

}  // namespace

ScreenReaderStatus::ScreenReaderStatus(QDBusConnection bus, QObject* parent)
    : AccessibleNavigation(parent), m_bus(std::move(bus)) {
    if (!m_bus.isConnected()) return;
    const QString service = QString::fromLatin1(kService);
    // A screen reader that starts or stops later, and a bus launcher that
    // comes or goes, change the answer; both are followed before the first
    // question so that no change falls between.
    m_owner = new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                ++m_generation;
                if (owner.isEmpty()) {
                    set(false);
                } else {
                    ask();
                }
            });
    if (!m_bus.connect(service, QString::fromLatin1(kPath), kPropertiesInterface, QStringLiteral("PropertiesChanged"),
                       this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)))) {
        qWarning() << "Accessible navigation: cannot follow the accessibility status:" << m_bus.lastError().message();
    }
    ask();
}

ScreenReaderStatus::~ScreenReaderStatus() = default;

void ScreenReaderStatus::ask() {
    // One question at a time, however often the launcher signals: a
    // signal during one asks once more after its answer.
    if (m_asking) {
        m_askAgain = true;
        return;
    }
    m_asking = true;
    QDBusMessage question = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                           kPropertiesInterface, QStringLiteral("Get"));
    question.setArguments({QString::fromLatin1(kInterface), QString::fromLatin1(kProperty)});
    // Asking starts nothing: a session whose accessibility bus is not
    // running has no screen reader, and its start is followed.
    question.setAutoStartService(false);
    auto* call = new QDBusPendingCallWatcher(m_bus.asyncCall(question), this);
    const std::uint64_t generation = m_generation;
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [this, generation](QDBusPendingCallWatcher* done) { answered(done, generation); });
}

void ScreenReaderStatus::answered(QDBusPendingCallWatcher* call, std::uint64_t generation) {
    call->deleteLater();
    m_asking = false;
    const bool again = std::exchange(m_askAgain, false);
    if (generation != m_generation) {
        if (again) ask();
        return;
    }
    if (again) {
        // A change came after this question: this answer may predate it.
        ask();
        return;
    }
    ++m_answers;
    const QDBusPendingReply<QDBusVariant> reply = *call;
    if (reply.isError()) {
        // No bus launcher, or one without the property: nobody reads the
        // screen out.
        qDebug() << "Accessible navigation: no screen reader status:" << reply.error().name()
                 << reply.error().message();
        set(false);
        return;
    }
    const QVariant value = reply.value().variant();
    if (value.typeId() != QMetaType::Bool) {
        qWarning() << "Accessible navigation: the screen reader status is not a boolean:" << value.typeName();
        set(false);
        return;
    }
    set(value.toBool());
}

void ScreenReaderStatus::propertiesChanged(const QString& interfaceName, const QVariantMap& changed,
                                           const QStringList& invalidated) {
    if (interfaceName != QString::fromLatin1(kInterface)) return;
    const QString property = QString::fromLatin1(kProperty);
    if (const auto value = changed.constFind(property); value != changed.constEnd()) {
        if (value->typeId() != QMetaType::Bool) {
            qWarning() << "Accessible navigation: the screen reader status changed to a non-boolean:"
                       << value->typeName();
            set(false);
            return;
        }
        set(value->toBool());
    } else if (invalidated.contains(property)) {
        ask();
    }
}

void ScreenReaderStatus::set(bool active) {
    if (active == m_active) return;
    m_active = active;
    Q_EMIT activeChanged();
}

AccessibleNavigation& desktopAccessibleNavigation() {
    // Parented to the application, it goes with it, before the session
    // bus connection does.
    static QPointer<ScreenReaderStatus> status;
    if (!status) status = new ScreenReaderStatus(QDBusConnection::sessionBus(), QCoreApplication::instance());
    return *status;
}

}  // namespace ulvox

// BitchatPeople: the Bitchat part of the people section (the nearby Bitchat
// users, each opening a private conversation) and of the settings page
// (only the failure of the discovery, with "Try Bluetooth again").
// BitchatPeopleState is the state behind BitchatPeople.qml; it reads the
// runtime through BitchatPeopleSource and rebuilds whenever it notifies.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/bitchat/bitchat_presence.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;
class HapticFeedback;
class Navigator;

class BitchatPeopleSource : public QObject {
    Q_OBJECT
public:
    ~BitchatPeopleSource() override = default;
    virtual bool current() = 0;
    // The account may use Bitchat at all.
    virtual bool eligible() = 0;
    virtual bool mayRead() = 0;
    // The people the current discovery run hears, in its order.
    virtual std::vector<bitchat::BitchatPerson> people() = 0;
    virtual bool failed() = 0;
    virtual bool retrying() = 0;
    // A retry already running is shared.
    virtual SharedResult<void> retry() = 0;
    // Opens the private conversation page with the person.
    virtual void open(const bitchat::BitchatPerson& person) = 0;

Q_SIGNALS:
    void changed();
};

// None when the registry holds no Bitchat runtime.
std::unique_ptr<BitchatPeopleSource> bitchatRuntimePeopleSource(AppServices& services);

class BitchatPeopleState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool listPeople READ listPeople WRITE setListPeople NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool failureShown READ failureShown NOTIFY changed)
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText NOTIFY changed)
    Q_PROPERTY(bool retryEnabled READ retryEnabled NOTIFY changed)
    Q_PROPERTY(QVariantList people READ peopleLines NOTIFY changed)
public:
    explicit BitchatPeopleState(QObject* parent = nullptr);
    ~BitchatPeopleState() override;

    // Takes the registered runtime (none: nothing shows), or the source
    // given, and AppUi's navigator for the hosting route.
    void attach(AppServices& services, std::unique_ptr<BitchatPeopleSource> source = nullptr,
                AppLifecycleBinding* lifecycle = nullptr, HapticFeedback* haptics = nullptr);
    void classBegin() override {}
    void componentComplete() override;

    bool active() const { return m_active; }
    void setActive(bool active);
    bool listPeople() const { return m_listPeople; }
    void setListPeople(bool list);
    QString query() const { return m_query; }
    void setQuery(const QString& query);

    bool shown() const;
    bool failureShown() const;
    QString failureText() const;
    QString retryText() const;
    bool retryEnabled() const;
    QVariantList peopleLines() const;
    std::vector<bitchat::BitchatPerson> listed() const;

    Q_INVOKABLE void openPerson(const QString& peer);
    // Completes when the retry ended (at once when the tap may not act).
    SharedResult<void> retry();
    Q_INVOKABLE void retryDiscovery();

Q_SIGNALS:
    void changed();

private:
    bool surface() const;

    bool m_attached = false;
    bool m_active = false;
    bool m_listPeople = false;
    QString m_query;
    std::unique_ptr<BitchatPeopleSource> m_source;
    QPointer<Navigator> m_navigator;
    std::optional<std::uint64_t> m_route;
    QPointer<AppLifecycleBinding> m_lifecycle;
    HapticFeedback* m_haptics = nullptr;
    std::optional<AppLocalizations> m_texts;
    TaskOwner m_tasks;
};

}  // namespace ulvox

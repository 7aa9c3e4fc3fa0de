// The emergency tab: the SOS button and the list of emergency tools, each
// present and active by what the registry holds and the profile may do now
// (emergencyTabEntries, one rule table). The tab keeps no state of its own:
// it reads the login's right to communicate, the safety status's sending
// flag and the arrival sender's current trip, and rebuilds when one changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPropertyNotifier>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppServices;

// What the tab's entries depend on.
struct EmergencyTabFacts {
    bool canCommunicate = false;
    bool safetySending = false;
    bool arrivalRegistered = false;
    bool arrivalOutgoing = false;
    bool relayRegistered = false;
    // The finding runtime's lost entry may be offered (never in this build).
    bool lostAvailable = false;
};

// One list entry: its key (the identifier tests and the accessibility tree
// find), its title and subtitle, its icon, and whether a tap acts.
struct EmergencyTabEntry {
    QString key;
    QString title;
    QString subtitle;
    QString icon;
    bool active = false;
    bool operator==(const EmergencyTabEntry&) const = default;
};

// The list under the SOS button, in the tab's order; absent entries leave
// no gap. The outdoor entry, always last, folds out in place.
std::vector<EmergencyTabEntry> emergencyTabEntries(const EmergencyTabFacts& facts, const AppLocalizations& texts);

// What the tab's entries open, bound to the registry by attach; tests
// bind their own.
class EmergencyTabActions {
public:
    virtual ~EmergencyTabActions() = default;
    virtual void sos() = 0;
    virtual void guide() = 0;
    virtual void lost() = 0;
    virtual void safety() = 0;
    virtual void express() = 0;
    virtual void protection() = 0;
    virtual void relayMode() = 0;
    virtual void selfTest() = 0;
};

class EmergencyTabController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    Q_PROPERTY(bool sosEnabled READ sosEnabled NOTIFY changed)
    // {key, title, subtitle, icon, active} in order.
    Q_PROPERTY(QVariantList entries READ entries NOTIFY changed)
    // The safety status notice card's controller, or null without the service.
    Q_PROPERTY(QObject* safetyNotice READ safetyNotice NOTIFY changed)
public:
    explicit EmergencyTabController(QObject* parent = nullptr);
    ~EmergencyTabController() override;

    void classBegin() override {}
    void componentComplete() override;
    // Binds the registry: the facts' sources and the actions over it.
    void attach(AppServices& services);
    // A test's binding.
    void attach(std::function<EmergencyTabFacts()> facts, std::shared_ptr<EmergencyTabActions> actions,
                AppLocalizations texts);

    QVariantMap texts() const { return m_textMap; }
    bool sosEnabled() const { return m_facts.canCommunicate; }
    QVariantList entries() const;
    QObject* safetyNotice() const { return m_safetyNotice.get(); }

    Q_INVOKABLE void pressSos();
    // A tap on the entry of that key; an inactive entry does nothing.
    Q_INVOKABLE void open(const QString& key);
    // Reads the facts again (a watched value changed).
    void refresh();

Q_SIGNALS:
    void changed();

private:
    std::function<EmergencyTabFacts()> m_readFacts;
    std::shared_ptr<EmergencyTabActions> m_actions;
    std::optional<AppLocalizations> m_texts;
    QVariantMap m_textMap;
    EmergencyTabFacts m_facts;
    std::vector<EmergencyTabEntry> m_entries;
    std::unique_ptr<QObject> m_safetyNotice;
    std::vector<QPropertyNotifier> m_notifiers;
    std::vector<QMetaObject::Connection> m_connections;
    bool m_attached = false;
};

}  // namespace ulvox

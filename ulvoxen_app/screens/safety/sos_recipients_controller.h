// The SOS recipient picker: the people nearby (with the public notice), then
// every target the SOS sender offers (contacts, then groups), ticked while
// chosen at the epoch it has now; Continue while the people nearby or one
// chosen target still offered is ticked.
#pragma once

#include <functional>
#include <vector>

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/screens/safety/sos_dialog_rules.h"

namespace ulvox {

class AppLocalizations;

class SosRecipientsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by the SOS dialog")
    Q_PROPERTY(bool nearby READ nearby NOTIFY changed)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    // `available` is asked whenever the list is drawn: it follows contacts
    // and groups while the picker is open.
    SosRecipientsController(bool nearby, const std::vector<PrivateTarget>& targets,
                            std::function<std::vector<PrivateTarget>()> available, const AppLocalizations& texts,
                            QObject* parent = nullptr);

    bool nearby() const { return m_nearby; }
    // {key, title, group, checked} per offered target.
    QVariantList rows() const;
    bool canContinue() const { return m_selection.canContinue(m_nearby, m_available()); }
    QVariantMap texts() const { return m_texts; }
    // The picker's answer.
    std::vector<PrivateTarget> chosen() const { return m_selection.stillAvailable(m_available()); }

    Q_INVOKABLE void setNearby(bool nearby);
    Q_INVOKABLE void toggle(const QString& key);
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

private:
    bool m_nearby;
    SosPickerSelection m_selection;
    std::function<std::vector<PrivateTarget>()> m_available;
    QVariantMap m_texts;
};

}  // namespace ulvox

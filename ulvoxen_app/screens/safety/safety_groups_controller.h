// The group choice of the "I'm safe" flow: one row per available group (its
// name, laid out by its own direction, and its joined members), the working
// set copied from the remembered choice when the dialog opens, and the
// submit button, enabled while the set is not empty.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/safety/status/safety_status_ports.h"

namespace ulvox {

class AppLocalizations;

class SafetyGroupsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by the safety status flow")
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool canSubmit READ canSubmit NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    SafetyGroupsController(std::vector<safety::SafetyGroupView> groups, std::vector<std::string> selection,
                           bool configureOnly, const AppLocalizations& texts, QObject* parent = nullptr);

    // {id, title, subtitle, rightToLeft, checked} in the groups' order.
    QVariantList rows() const;
    bool canSubmit() const { return !m_working.empty(); }
    QVariantMap texts() const { return m_texts; }
    // The working set in the remembered order, then in the rows' order.
    std::vector<std::string> chosen() const;

    Q_INVOKABLE void toggle(const QString& groupId);

Q_SIGNALS:
    void changed();

private:
    std::vector<safety::SafetyGroupView> m_groups;
    std::vector<std::string> m_order;
    std::set<std::string> m_working;
    QVariantMap m_texts;
};

}  // namespace ulvox

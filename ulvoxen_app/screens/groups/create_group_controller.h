// The form that creates a fixed private group of chosen contacts or a
// gathering that people join by its QR code. The contacts offered are the
// group contacts; while contact access is restricted a gathering is closed
// and offers only contacts authorized in person. At most 15 contacts can be
// chosen; a choice stays across rebuilds, also for a contact no longer
// offered (it counts toward the limit but is not sent). Creation runs once
// at a time and disables every input; success replaces the form by the
// group's conversation, unless a gathering's form was left meanwhile.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class PrivateGroup;

inline constexpr const char* kCreateGroupPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Groups/CreateGroupPage.qml";
inline constexpr std::size_t kGroupNameLength = 80;
inline constexpr std::size_t kGroupGuestLimit = 15;

struct CreateGroupPorts {
    using Check = std::function<bool()>;
    std::function<std::vector<PeerProfile>()> contacts;
    std::function<bool()> restricted;
    std::function<bool(const std::string& contactId)> authorized;
    std::function<QCoro::Task<std::shared_ptr<const PrivateGroup>>(std::string name, std::vector<PeerProfile> members)>
        createGroup;
    std::function<QCoro::Task<std::shared_ptr<const PrivateGroup>>(std::string name, std::vector<PeerProfile> members,
                                                                   Check current, bool open)>
        createGathering;
    // Holds while the form's route is current, the visible-content guard
    // holds and the same transport is in place; once false, stays false.
    std::function<Check()> capture;
    // Replaces the form by the group's conversation.
    std::function<void(std::string groupId)> openChat;
    std::function<void()> showError;
};

class CreateGroupController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its ports")
    Q_PROPERTY(bool gathering READ gathering CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(int maximumLength READ maximumLength CONSTANT)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(bool creating READ creating NOTIFY changed)
    Q_PROPERTY(bool restricted READ restricted NOTIFY changed)
    Q_PROPERTY(bool effectivelyClosed READ effectivelyClosed NOTIFY changed)
    Q_PROPERTY(bool membersRequired READ membersRequired NOTIFY changed)
    Q_PROPERTY(QVariantList candidates READ candidateRows NOTIFY changed)
    Q_PROPERTY(bool showsNoContacts READ showsNoContacts NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(bool submitEnabled READ submitEnabled NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    CreateGroupController(bool gathering, CreateGroupPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    ~CreateGroupController() override;

    bool gathering() const { return m_gathering; }
    QString title() const;
    int maximumLength() const { return static_cast<int>(kGroupNameLength); }
    QString name() const { return m_name; }
    bool creating() const { return m_creating; }
    bool restricted() const;
    bool effectivelyClosed() const { return m_closed || restricted(); }
    bool membersRequired() const { return !m_gathering || effectivelyClosed(); }
    std::vector<PeerProfile> candidates() const;
    QVariantList candidateRows() const;
    bool anyChosen() const;
    bool showsNoContacts() const { return membersRequired() && candidates().empty(); }
    QString hint() const;
    bool submitEnabled() const;
    QVariantMap texts() const;
    const std::set<std::string>& selected() const { return m_selected; }

    // Every change of the name field; cut at 80 characters as the field is.
    Q_INVOKABLE void setName(const QString& name);
    Q_INVOKABLE void setClosed(bool closed);
    Q_INVOKABLE void toggle(const QString& contactId);
    Q_INVOKABLE void create();
    // The contacts or the restriction changed.
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> createSteps(std::string name, std::vector<PeerProfile> members, bool open);

    bool m_gathering;
    CreateGroupPorts m_ports;
    AppLocalizations m_texts;
    QString m_name;
    std::set<std::string> m_selected;
    bool m_creating = false;
    bool m_closed = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox

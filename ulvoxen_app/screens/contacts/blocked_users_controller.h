// BlockedUsersController: the list of blocked users. One row per blocked id
// in the blacklist's order, shown with the first discovered device of that
// id when there is one (its name, gender and age) and by the bare id
// otherwise. Unblocking waits for the blacklist: a refused store leaves the
// id listed, is logged and tells the user with the generic error, so a
// user who tapped "Unblock" never believes a block was lifted that holds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/model/device.h"

namespace ulvox {

class AppServices;
class AppUi;

inline constexpr const char* kBlockedUsersPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Contacts/BlockedUsersPage.qml";

// One row as the page shows it.
struct BlockedUserRow {
    std::string id;
    // The device's user name, else the id.
    QString title;
    bool hasDevice = false;
    // With a device: "male", "female" or "person", and the age in digits
    // (empty for an age of 0 or below).
    QString genderIcon;
    QString age;
    // "ID: " and the id, with a device only.
    QString idLine;

    bool operator==(const BlockedUserRow&) const = default;
};

std::vector<BlockedUserRow> blockedUserRows(const std::vector<std::string>& blockedIds,
                                            const std::vector<Device>& devices);

struct BlockedUsersPorts {
    std::function<std::vector<std::string>()> blockedIds;
    std::function<std::vector<Device>()> devices;
    std::function<QCoro::Task<void>(std::string id)> unblock;
    // The short message of a failed unblock.
    std::function<void(const QString& text)> message;
};

class BlockedUsersController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showBlockedUsers")
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    BlockedUsersController(BlockedUsersPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    ~BlockedUsersController() override;

    QVariantList rows() const;
    bool empty() const { return m_rows.empty(); }
    QVariantMap texts() const;
    const std::vector<BlockedUserRow>& shownRows() const { return m_rows; }

    // Reads the blocked ids and the devices again.
    void refresh();
    Q_INVOKABLE void unblock(const QString& id);

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    BlockedUsersPorts m_ports;
    AppLocalizations m_texts;
    std::vector<BlockedUserRow> m_rows;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

// The page over the graph's blacklist and devices; completes when it closed.
QCoro::Task<void> showBlockedUsers(AppServices& services);
// The settings' "Blocked Users" entry. Does not wait for the page.
void openBlockedUsers(AppServices& services);

}  // namespace ulvox

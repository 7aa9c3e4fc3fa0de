// The poll routes of the group conversation: the sheet with the poll form,
// the close dialog and the voters dialog, each pushed on the navigator and
// told when its route stops being current. Each task ends when its route
// closed (at once when the navigator goes).
#pragma once

#include <functional>
#include <memory>

#include <QCoroFwd>
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/screens/conversation/group_poll_form_model.h"
#include "ulvoxen_app/screens/groups/group_poll_actions.h"

namespace ulvox {

class Navigator;

inline constexpr const char* kGroupPollSheetUrl = "qrc:/qt-project.org/imports/Ulvoxen/Groups/GroupPollSheet.qml";
inline constexpr const char* kGroupPollCloseUrl = "qrc:/qt-project.org/imports/Ulvoxen/Groups/GroupPollCloseDialog.qml";
inline constexpr const char* kGroupPollVotersUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Groups/GroupPollVotersDialog.qml";

// The voters dialog's content, asked again on refresh (a cell it reads
// changed).
class GroupPollVotersModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the group conversation")
    Q_PROPERTY(QVariantMap content READ content NOTIFY changed)
public:
    explicit GroupPollVotersModel(std::function<GroupPollVotersContent()> read, QObject* parent = nullptr)
        : QObject(parent), m_read(std::move(read)) {}
    QVariantMap content() const { return m_read ? m_read().toVariant() : QVariantMap(); }
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();

private:
    std::function<GroupPollVotersContent()> m_read;
};

QCoro::Task<void> showGroupPollForm(Navigator& navigator, GroupPollFormModel::Host host, AppLocalizations texts);
QCoro::Task<void> showGroupPollClose(Navigator& navigator, std::unique_ptr<GroupPollCloseDialogModel> model);
QCoro::Task<void> showGroupPollVoters(Navigator& navigator, std::unique_ptr<GroupPollVotersModel> model);

}  // namespace ulvox

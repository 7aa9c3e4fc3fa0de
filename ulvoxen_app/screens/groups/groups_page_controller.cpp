/*
 * Holds the state of the groups screen and turns its taps into calls on the ports. refresh reads
 * the ports again, updates the model and emits the one `changed` signal behind the notifying
 * properties. Recovery and invitation decisions run as coroutines in m_tasks: a busy mark is set
 * before the start and cleared after success and failure alike, followed by a refresh. After each
 * wait the coroutines check m_alive before touching the controller, since it may have been
 * destroyed meanwhile. Ports that are not set make their action do nothing.
 */
#include "ulvoxen_app/screens/groups/groups_page_controller.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDebug>

#include "ulvox_async/async_log.h"

namespace ulvox {

GroupsPageController::GroupsPageController(GroupsScreenPorts ports, AppLocalizations texts, QObject* parent)
    : QObject(parent), m_ports(std::move(ports)), m_texts(std::move(texts)) {
    refresh();
}

// Dropping the only strong reference first makes every coroutine's weak copy expire before the
// members, m_tasks among them, are destroyed.
GroupsPageController::~GroupsPageController() { m_alive.reset(); }

QStringList GroupsPageController::deciding() const {
    QStringList ids;
    for (const std::string& id : m_deciding) ids << QString::fromStdString(id);
    return ids;
}

QVariantMap GroupsPageController::texts() const {
    return {{QStringLiteral("title"), m_texts.groupTitle()},
            {QStringLiteral("chooseGroups"), m_texts.safetyConfigure()},
            {QStringLiteral("partialRecovery"), m_texts.groupPartialRecovery()},
            {QStringLiteral("retry"), m_texts.retryAction()},
            {QStringLiteral("create"), m_texts.groupCreate()},
            {QStringLiteral("createGathering"), m_texts.gatheringCreate()},
            {QStringLiteral("joinGathering"), m_texts.gatheringJoin()},
            {QStringLiteral("empty"), m_texts.groupEmpty()},
            {QStringLiteral("unavailable"), m_texts.groupUnavailable()},
            {QStringLiteral("recoveryHint"), m_texts.groupRecoveryHint()},
            {QStringLiteral("invitees"), m_texts.groupInvitees()},
            {QStringLiteral("consent"), m_texts.groupConsent()},
            {QStringLiteral("ignore"), m_texts.ignoreConversation()},
            {QStringLiteral("join"), m_texts.groupJoin()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void GroupsPageController::refresh() {
    // An unset port counts as "no", so a controller with empty ports shows the unavailable state.
    m_available = m_ports.available && m_ports.available();
    m_quarantined = m_ports.quarantined && m_ports.quarantined();
    // Without groups the list holds only the unavailable block, whatever
    // the groups cell still holds.
    m_model.setRows(m_available && m_ports.read ? groupListRows(m_ports.read(), m_texts) : std::vector<GroupRow>{});
    Q_EMIT changed();
}

// The pointer leads into the model's vector and is valid only until the next setRows, so callers
// use it before anything can refresh.
const GroupRow* GroupsPageController::rowOf(const std::string& id) const {
    for (const GroupRow& row : m_model.rows()) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

void GroupsPageController::recover() {
    if (m_recovering || !m_ports.recover) return;
    // Set before the task starts, so a second tap during the run is turned away by the check
    // above.
    m_recovering = true;
    Q_EMIT changed();
    m_tasks.start([this] { return recoverSteps(); }, "Group recovery");
}

QCoro::Task<void> GroupsPageController::recoverSteps() {
    // Taken before the first wait, while the controller surely exists; afterwards this local copy
    // is the only thing that may be looked at before `this`.
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto recovering = m_ports.recover();
        co_await recovering;
    } catch (...) {
        if (alive.expired()) co_return;
        qWarning() << "Group recovery failed:" << describeException(std::current_exception()).c_str();
        failed();
    }
    if (alive.expired()) co_return;
    // Reached after a failure too, so the retry becomes possible again.
    m_recovering = false;
    refresh();
}

void GroupsPageController::join(const QString& groupId) {
    const std::string id = groupId.toStdString();
    const GroupRow* row = rowOf(id);
    // The checks are made here again, whatever the card shows: the tap may arrive after the row
    // changed, went away or became busy.
    if (row == nullptr || !row->invitation || m_deciding.count(id) != 0 || !row->permitted) return;
    // A gathering's invitation is joined only with its current QR.
    if (row->gathering) {
        if (m_ports.openGatheringJoin) m_ports.openGatheringJoin(id);
        return;
    }
    decide(id, true);
}

void GroupsPageController::ignore(const QString& groupId) {
    const std::string id = groupId.toStdString();
    const GroupRow* row = rowOf(id);
    // Unlike join, this does not ask for `permitted` and makes no exception for gatherings, so an
    // invitation that cannot be joined can still be turned down.
    if (row == nullptr || !row->invitation || m_deciding.count(id) != 0) return;
    decide(id, false);
}

void GroupsPageController::decide(std::string groupId, bool join) {
    if (!m_ports.decide) return;
    // The id marks this one invitation as busy; decisions on other invitations can run beside it.
    m_deciding.insert(groupId);
    Q_EMIT changed();
    m_tasks.start([this, groupId, join] { return decideSteps(groupId, join); }, "Group invitation decision");
}

// The id is taken by value because the frame needs it after the wait to clear the mark.
QCoro::Task<void> GroupsPageController::decideSteps(std::string groupId, bool join) {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto deciding = m_ports.decide(groupId, join);
        co_await deciding;
    } catch (...) {
        if (alive.expired()) co_return;
        qWarning() << "Group invitation decision failed:" << describeException(std::current_exception()).c_str();
        failed();
    }
    if (alive.expired()) co_return;
    m_deciding.erase(groupId);
    // After a failed decision the invitation is still in the snapshot unless the groups changed,
    // so its card comes back ready for another try.
    refresh();
}

void GroupsPageController::failed() {
    if (m_ports.showError) m_ports.showError();
}

void GroupsPageController::openGroup(const QString& groupId) {
    const std::string id = groupId.toStdString();
    const GroupRow* row = rowOf(id);
    // An invitation has no conversation to open yet; it goes through join or ignore.
    if (row == nullptr || row->invitation || !m_ports.openGroup) return;
    m_ports.openGroup(id);
}

void GroupsPageController::createGroup() {
    if (m_available && m_ports.openCreate) m_ports.openCreate(false);
}

void GroupsPageController::createGathering() {
    if (m_available && m_ports.openCreate) m_ports.openCreate(true);
}

void GroupsPageController::joinGathering() {
    // No id means a join that starts from no particular invitation.
    if (m_available && m_ports.openGatheringJoin) m_ports.openGatheringJoin(std::nullopt);
}

void GroupsPageController::chooseSafetyGroups() {
    if (m_ports.chooseSafetyGroups) m_ports.chooseSafetyGroups();
}

}  // namespace ulvox

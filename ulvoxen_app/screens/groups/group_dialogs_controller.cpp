/*
 * Drives two dialogs of a group: its member list with block and role actions, and its notification
 * switches. Both read the group through their ports at each query, falling back to the one they
 * were opened with, and emit `changed` so that the view reads again. User actions run as
 * coroutines started through `m_tasks`, which may resume after the dialog is gone. Each therefore
 * takes a weak copy of `m_alive` before its first wait and checks it before touching the
 * controller again.
 */
#include "ulvoxen_app/screens/groups/group_dialogs_controller.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <QCoroTask>
#include <QDebug>
#include <QStringList>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {
namespace {

QVariantMap action(const QString& value, const QString& text) {
    return {{QStringLiteral("value"), value}, {QStringLiteral("text"), text}};
}

// A group without a gathering has no organizers, so the answer is false for every member.
bool isOrganizer(const PrivateGroup& group, const std::string& memberId) {
    const std::optional<GroupGathering> gathering = group.gathering();
    return gathering && gathering->organizers().count(memberId) != 0;
}

}  // namespace

// Members ---------------------------------------------------------------------

GroupMembersController::GroupMembersController(std::shared_ptr<const PrivateGroup> given, GroupMembersPorts ports,
                                               AppLocalizations texts, QObject* parent)
    : QObject(parent), m_given(std::move(given)), m_ports(std::move(ports)), m_texts(std::move(texts)) {}

// The destructor's body runs before the members are destroyed, so a step that resumes during the
// teardown already finds its weak copy expired.
GroupMembersController::~GroupMembersController() { m_alive.reset(); }

// Prefers the present state of the group, so changes show while the dialog is open. When the port
// is unset or gives nothing, the dialog goes on with the group it was given. The result is null
// when that is null too, and callers check for it.
std::shared_ptr<const PrivateGroup> GroupMembersController::shown() const {
    std::shared_ptr<const PrivateGroup> present = m_ports.group ? m_ports.group() : nullptr;
    return present ? present : m_given;
}

// Only the owner of a group with a gathering may change roles, and only while `mayHost` says so.
// The local id must not be empty, or it could match an empty owner; an unset port counts as a
// refusal.
bool GroupMembersController::rolesChangeable(const PrivateGroup& group) const {
    const std::string self = m_ports.localId ? m_ports.localId() : std::string();
    return group.gathering().has_value() && !self.empty() && group.owner() == self && m_ports.mayHost &&
           m_ports.mayHost();
}

QVariantList GroupMembersController::members() const {
    QVariantList rows;
    const auto group = shown();
    if (!group) return rows;
    const std::string self = m_ports.localId ? m_ports.localId() : std::string();
    const bool changeable = rolesChangeable(*group);
    for (const PeerProfile& member : group->members()) {
        const bool organizer = isOrganizer(*group, member.id);
        QVariantList actions;
        // The local member's own row keeps an empty action list, so nobody can block or change the
        // role of themselves here.
        if (member.id != self) {
            const bool joined =
                std::find(group->joined.begin(), group->joined.end(), member.id) != group->joined.end();
            if (changeable && joined) {
                // The value names the role the member would get, not the one they have: an
                // organizer is offered "member", anyone else "organizer". Members who haven't
                // joined get no role action, just "block".
                actions.push_back(organizer ? action(QStringLiteral("member"), m_texts.gatheringRevokeRole())
                                            : action(QStringLiteral("organizer"), m_texts.gatheringGrantRole()));
            }
            actions.push_back(action(QStringLiteral("block"), m_texts.block_user()));
        }
        rows.push_back(QVariantMap{
            {QStringLiteral("id"), QString::fromStdString(member.id)},
            {QStringLiteral("name"), QString::fromStdString(member.name)},
            {QStringLiteral("organizer"), organizer},
            {QStringLiteral("admin"), organizer || member.id == group->owner()},
            {QStringLiteral("subtitle"), organizer ? m_texts.gatheringOrganizer() : QString()},
            {QStringLiteral("actions"), actions},
        });
    }
    return rows;
}

QStringList GroupMembersController::invited() const {
    QStringList names;
    if (const auto group = shown()) {
        for (const PeerProfile& person : group->invited) names << QString::fromStdString(person.name);
    }
    return names;
}

QVariantMap GroupMembersController::texts() const {
    return {{QStringLiteral("title"), m_texts.groupMembers()},
            {QStringLiteral("consent"), m_texts.groupConsent()},
            {QStringLiteral("invitees"), m_texts.groupInvitees()},
            {QStringLiteral("actions"), m_texts.messageActions()},
            {QStringLiteral("close"), m_texts.close()}};
}

// Stores nothing: the rows are worked out from the ports each time they are read, so the signal
// alone brings the view up to date.
void GroupMembersController::refresh() { Q_EMIT changed(); }

void GroupMembersController::choose(const QString& memberId, const QString& value) {
    const auto group = shown();
    if (!group) return;
    const std::string id = memberId.toStdString();
    // Only what the member's menu offers now.
    for (const QVariant& row : members()) {
        const QVariantMap member = row.toMap();
        if (member.value(QStringLiteral("id")).toString() != memberId) continue;
        for (const QVariant& each : member.value(QStringLiteral("actions")).toList()) {
            if (each.toMap().value(QStringLiteral("value")).toString() != value) continue;
            if (value == QLatin1String("block")) {
                const QString name = member.value(QStringLiteral("name")).toString();
                // The id and name are captured as copies, since the row they come from ends with
                // this loop.
                m_tasks.start([this, id, name] { return blockSteps(id, name); }, "Group member block");
            } else {
                // Block is handled above, so what is left is "organizer", which grants the role,
                // or "member", which takes it away.
                const bool organizer = value == QLatin1String("organizer");
                m_tasks.start([this, id, organizer] { return roleSteps(id, organizer); }, "Gathering role");
            }
            return;
        }
    }
}

QCoro::Task<void> GroupMembersController::blockSteps(std::string memberId, QString name) {
    // Copied into the coroutine's frame, because reading `m_alive` after a wait would already
    // touch a controller that may be gone.
    const std::weak_ptr<const int> alive = m_alive;
    // Without a way to ask, nothing is blocked; the confirmation can't be skipped.
    if (!m_ports.confirm || !m_ports.block) co_return;
    auto asking = m_ports.confirm(m_texts.blockUserConfirm(),
                                  QString::fromStdString(isolatedNickname(name.toStdString())));
    const bool confirmed = co_await asking;
    // Leaving the dialog before the answer arrives cancels the block, even if that answer is yes.
    // From here on the block has been handed over and is no longer tied to the dialog.
    if (!confirmed || alive.expired()) co_return;
    try {
        // A confirmed block completes even when the dialog is left.
        auto blocking = m_ports.block(memberId);
        co_await blocking;
    } catch (...) {
        // Once the controller is gone its ports can't be used, so a late failure ends here without
        // a log entry or a message.
        if (alive.expired()) co_return;
        qWarning() << "Blocking a group member failed:" << describeException(std::current_exception()).c_str();
        if (m_ports.showError) m_ports.showError();
    }
}

QCoro::Task<void> GroupMembersController::roleSteps(std::string memberId, bool organizer) {
    const std::weak_ptr<const int> alive = m_alive;
    const auto group = shown();
    if (!group || !m_ports.setOrganizer) co_return;
    // The check is captured before the change starts and handed to the port with it. Without a
    // capture port it answers false, so the change is presented as no longer current rather than
    // as unconditionally valid.
    GroupMembersPorts::Check current = m_ports.capture ? m_ports.capture() : GroupMembersPorts::Check([] {
        return false;
    });
    try {
        auto changing = m_ports.setOrganizer(memberId, organizer, current);
        co_await changing;
        // Reached only when the change did not throw, so the feedback stands for success.
        if (!alive.expired() && m_ports.selectionFeedback) m_ports.selectionFeedback();
    } catch (...) {
        if (alive.expired()) co_return;
        qWarning() << "Changing a gathering role failed:" << describeException(std::current_exception()).c_str();
        if (m_ports.showError) m_ports.showError();
    }
}

// Notification settings ----------------------------------------------------------

GroupNotificationsController::GroupNotificationsController(std::shared_ptr<const PrivateGroup> given,
                                                           GroupNotificationsPorts ports, AppLocalizations texts,
                                                           QObject* parent)
    : QObject(parent), m_given(std::move(given)), m_ports(std::move(ports)), m_texts(std::move(texts)) {}

// Must run before the switches can be used: until `m_current` is set, `editable` answers false.
// The check is taken once here and serves every later save of this dialog.
void GroupNotificationsController::begin() {
    m_current = m_ports.capture ? m_ports.capture() : GroupNotificationsPorts::Check([] { return false; });
    Q_EMIT changed();
}

GroupNotificationsController::~GroupNotificationsController() { m_alive.reset(); }

std::shared_ptr<const PrivateGroup> GroupNotificationsController::shown() const {
    std::shared_ptr<const PrivateGroup> present = m_ports.group ? m_ports.group() : nullptr;
    return present ? present : m_given;
}

// Without a group the default settings are shown.
GroupNotificationSettings GroupNotificationsController::settings() const {
    const auto group = shown();
    return group ? group->notificationSettings : GroupNotificationSettings{};
}

bool GroupNotificationsController::editable() const {
    // A save in progress locks both switches, so saves of one dialog don't overlap.
    if (m_saving || !m_given || !m_current || !m_current()) return false;
    const auto group = shown();
    // Besides the check, the group must still be the one the dialog was opened for. If its
    // manifest or signature has changed since, the switches turn read-only, though the values
    // shown are those of the present group.
    return group && group->manifest() == m_given->manifest() && group->signature() == m_given->signature();
}

QVariantMap GroupNotificationsController::texts() const {
    return {{QStringLiteral("title"), m_texts.notifications()},
            {QStringLiteral("muted"), m_texts.groupNotificationsMuted()},
            {QStringLiteral("mentionAlerts"), m_texts.groupMentionAlerts()},
            {QStringLiteral("close"), m_texts.close()}};
}

void GroupNotificationsController::setMuted(bool muted) {
    // Starts from the settings in force and changes one field, because a save writes both: muting
    // with mention alerts on saves muted together with alerts on.
    GroupNotificationSettings next = settings();
    next.muted = muted;
    save(next);
}

void GroupNotificationsController::setMentionAlerts(bool alerts) {
    GroupNotificationSettings next = settings();
    next.mentionAlerts = alerts;
    save(next);
}

void GroupNotificationsController::save(GroupNotificationSettings next) {
    if (!editable() || !m_ports.save) {
        // The switch shows the stored value again.
        Q_EMIT changed();
        return;
    }
    // Set before the task starts, so a second tap finds `editable` false. Toggling mention alerts
    // while a mute is being saved goes into the branch above, and the switch jumps back.
    m_saving = true;
    m_failed = false;
    Q_EMIT changed();
    m_tasks.start([this, next] { return saveSteps(next); }, "Group notification settings");
}

QCoro::Task<void> GroupNotificationsController::saveSteps(GroupNotificationSettings next) {
    // The save may outlast the dialog; the weak copy tells afterwards whether there is still a
    // controller to update.
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto saving = m_ports.save(next, m_current);
        co_await saving;
    } catch (...) {
        if (alive.expired()) co_return;
        qWarning() << "Saving group notification settings failed:"
                   << describeException(std::current_exception()).c_str();
        // Falls through on purpose to the lines below, so a failed save unlocks the switches as
        // well. The flag stays set until the next save is accepted.
        m_failed = true;
    }
    if (alive.expired()) co_return;
    m_saving = false;
    // Sent after success and failure alike. The view then reads the settings from the group again,
    // so after a failure it shows what the group holds, not what was tapped.
    Q_EMIT changed();
}

}  // namespace ulvox

/*
 * Keeps the state of the create form and runs the creation. The inputs change the name, the closed
 * choice or the selected ids and emit one shared signal; the getters work out their answers afresh
 * from that state and the ports. Submitting copies the name and the chosen contacts, raises the
 * creating flag and hands a coroutine to the task owner. That coroutine calls a port, opens the
 * conversation or reports the error, and lowers the flag if the controller still lives.
 */
#include "ulvoxen_app/screens/groups/create_group_controller.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDebug>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"

namespace ulvox {

CreateGroupController::CreateGroupController(bool gathering, CreateGroupPorts ports, AppLocalizations texts,
                                             QObject* parent)
    : QObject(parent), m_gathering(gathering), m_ports(std::move(ports)), m_texts(std::move(texts)) {}

// Expires the weak pointers held by running createSteps calls, so one that resumes later leaves
// without touching members.
CreateGroupController::~CreateGroupController() { m_alive.reset(); }

QString CreateGroupController::title() const { return m_gathering ? m_texts.gatheringCreate() : m_texts.groupCreate(); }

bool CreateGroupController::restricted() const { return m_ports.restricted && m_ports.restricted(); }

// While restricted, a gathering drops each contact the authorized port does not confirm; with that
// port unset the list comes out empty, not unfiltered. A private group is not filtered here.
std::vector<PeerProfile> CreateGroupController::candidates() const {
    std::vector<PeerProfile> offered = m_ports.contacts ? m_ports.contacts() : std::vector<PeerProfile>{};
    if (m_gathering && restricted()) {
        std::erase_if(offered, [this](const PeerProfile& profile) {
            return !m_ports.authorized || !m_ports.authorized(profile.id);
        });
    }
    return offered;
}

QVariantList CreateGroupController::candidateRows() const {
    QVariantList rows;
    if (!membersRequired()) return rows;
    // Counts stored choices, also those missing from the list. With 15 stored, unchecked rows are
    // disabled but checked ones stay enabled, so a choice can be taken back.
    const bool full = m_selected.size() >= kGroupGuestLimit;
    for (const PeerProfile& profile : candidates()) {
        const bool checked = m_selected.count(profile.id) != 0;
        rows.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(profile.id)},
                                   {QStringLiteral("name"), QString::fromStdString(profile.name)},
                                   {QStringLiteral("checked"), checked},
                                   {QStringLiteral("enabled"), !m_creating && (checked || !full)}});
    }
    return rows;
}

// Goes through the offered contacts instead of asking whether the selection is empty: if the one
// stored id is no longer offered, this is false and submitting stays disabled.
bool CreateGroupController::anyChosen() const {
    for (const PeerProfile& profile : candidates()) {
        if (m_selected.count(profile.id) != 0) return true;
    }
    return false;
}

QString CreateGroupController::hint() const {
    if (!m_gathering) return {};
    const bool named = !m_name.trimmed().isEmpty();
    // A missing name is reported first; the invitation line appears only for a named gathering
    // that needs members and has none chosen.
    if (named && (!membersRequired() || anyChosen())) return {};
    return named ? m_texts.gatheringInviteRequired() : m_texts.gatheringNameRequired();
}

bool CreateGroupController::submitEnabled() const {
    return !m_creating && !m_name.trimmed().isEmpty() && (!membersRequired() || anyChosen());
}

QVariantMap CreateGroupController::texts() const {
    return {{QStringLiteral("groupName"), m_texts.groupName()},
            {QStringLiteral("admission"), m_texts.gatheringAdmission()},
            {QStringLiteral("open"), m_texts.gatheringOpen()},
            {QStringLiteral("closed"), m_texts.gatheringClosed()},
            {QStringLiteral("learnMore"), m_texts.learnMore()},
            {QStringLiteral("protectedHelp"), m_texts.gatheringProtectedHelp()},
            {QStringLiteral("chooseMembers"), m_texts.groupChooseMembers()},
            {QStringLiteral("noContacts"), m_texts.groupNoContacts()},
            {QStringLiteral("consent"), m_texts.groupConsent()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void CreateGroupController::setName(const QString& name) {
    if (m_creating) return;
    // QString::left counts UTF-16 units, so an emoji outside the basic plane uses up two of the
    // 80.
    m_name = name.left(static_cast<qsizetype>(kGroupNameLength));
    Q_EMIT changed();
}

void CreateGroupController::setClosed(bool closed) {
    if (m_creating || restricted()) return;
    m_closed = closed;
    Q_EMIT changed();
}

void CreateGroupController::toggle(const QString& contactId) {
    if (m_creating || !membersRequired()) return;
    const std::string id = contactId.toStdString();
    // The erase is also the test: 1 means the id was chosen and is now removed, whatever the list
    // or limit says. 0 means it is new: with 14 stored an offered contact becomes the fifteenth,
    // with 15 nothing changes and no signal goes out.
    if (m_selected.erase(id) == 0) {
        bool offered = false;
        for (const PeerProfile& profile : candidates()) offered = offered || profile.id == id;
        if (!offered || m_selected.size() >= kGroupGuestLimit) return;
        m_selected.insert(id);
    }
    Q_EMIT changed();
}

void CreateGroupController::create() {
    const bool open = m_gathering && !effectivelyClosed();
    const QString trimmed = m_name.trimmed();
    if (m_creating || trimmed.isEmpty()) return;
    if (!open && m_selected.empty()) return;
    // Only contacts still offered are sent: a choice made before the
    // contact left the list counts toward the limit but is not invited.
    std::vector<PeerProfile> members;
    if (!open) {
        for (PeerProfile& profile : candidates()) {
            if (m_selected.count(profile.id) != 0) members.push_back(std::move(profile));
        }
    }
    m_creating = true;
    Q_EMIT changed();
    // createSteps takes its arguments by value, so they live in the coroutine's frame and not in
    // this lambda.
    m_tasks.start([this, name = trimmed.toStdString(), members = std::move(members), open] {
        return createSteps(name, members, open);
    }, "Group creation");
}

QCoro::Task<void> CreateGroupController::createSteps(std::string name, std::vector<PeerProfile> members, bool open) {
    const std::weak_ptr<const int> alive = m_alive;
    // Taken before the first wait, so it describes the form as submitted. Without a capture port
    // it holds throughout.
    const CreateGroupPorts::Check current = m_ports.capture ? m_ports.capture() : CreateGroupPorts::Check([] { return true; });
    try {
        std::shared_ptr<const PrivateGroup> group;
        if (m_gathering) {
            if (!m_ports.createGathering) throw StateError("Groups unavailable");
            auto creating = m_ports.createGathering(std::move(name), std::move(members), current, open);
            group = co_await creating;
        } else {
            if (!m_ports.createGroup) throw StateError("Groups unavailable");
            auto creating = m_ports.createGroup(std::move(name), std::move(members));
            group = co_await creating;
        }
        if (alive.expired()) co_return;
        // A gathering stored after its form was left is kept, its
        // conversation not opened.
        if (group && !(m_gathering && !current()) && m_ports.openChat) m_ports.openChat(group->id());
    } catch (...) {
        if (alive.expired()) co_return;
        qWarning() << "Group creation failed:" << describeException(std::current_exception()).c_str();
        if (m_ports.showError) m_ports.showError();
    }
    // Needed a second time: openChat replaces the form, so the controller may be gone by now.
    if (alive.expired()) co_return;
    m_creating = false;
    Q_EMIT changed();
}

}  // namespace ulvox

/*
 * Feeds the community screen with its rule texts and the agreement step and, outside onboarding,
 * with the lists of hidden content and muted authors plus the actions that undo them. Attaching
 * fills the service members from the app graph, and the getters return empty results for whatever
 * is absent. Most lists are built anew from the services on every call, while hidden private
 * messages are read by a coroutine into a cached list. The signal changed covers the page and the
 * agreement, and hiddenChanged covers the lists. Work that waits runs in m_tasks, and a failed
 * action ends in one generic error message.
 */
#include "ulvoxen_app/screens/community/community_controller.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDesktopServices>
#include <QUrl>
#include <QStringList>
#include <QVariantMap>

#include <unordered_set>

#include "ulvox_async/timeouts.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/transport_service/ports/area_alert_ports.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/settings/legal_documents.h"

namespace ulvox {

CommunityController::CommunityController(QObject* parent) : QObject(parent) {}

CommunityController::~CommunityController() = default;

// When no graph is found m_attached stays false, so attach can still be called directly later.
// Once attached, this does nothing, which keeps the notifiers from being registered twice.
void CommunityController::componentComplete() {
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void CommunityController::attach(AppServices& services) {
    m_attached = true;
    // The policy service is read without a contains check, unlike the services below, which are
    // optional and leave their member null when absent.
    m_policy = services.read<CommunityPolicyService>();
    if (services.contains<ContactAccessService>()) {
        m_contactAccess = services.read<ContactAccessService>();
        // The restricted flag picks the second line of principles, so a change of it has to
        // refresh the page.
        m_restrictedNotifier = m_contactAccess->restricted.addNotifier([this] { Q_EMIT changed(); });
    }
    if (services.contains<LoginController>()) m_login = services.read<LoginController>();
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (services.contains<AreaAlertSource>()) m_area = services.read<AreaAlertSource>();
    if (services.contains<AreaScreensTransport>()) m_board = services.read<AreaScreensTransport>();
    if (services.contains<GroupScreensTransport>()) m_groups = services.read<GroupScreensTransport>();
    if (services.contains<DevicesController>()) m_devices = services.read<DevicesController>();
    if (services.contains<MessageRepository>()) m_messages = services.read<MessageRepository>();
    // The texts must be set before watchHidden, because its first read of hidden messages copies
    // the file label from them.
    m_texts = graphTexts(services);
    watchHidden();
    // Both signals go out because every getter may have returned an empty result before the
    // services were there.
    Q_EMIT changed();
    Q_EMIT hiddenChanged();
}

// A change of the hidden list first resets and rereads the cached messages, then signals, so a
// listener does not see the old cache. A change of the muted authors only signals, as the cached
// messages do not depend on it. The direct call at the end loads the list as it stands now.
void CommunityController::watchHidden() {
    if (!m_policy) return;
    m_hiddenNotifier = m_policy->hiddenContent.addNotifier([this] {
        readHiddenMessages();
        Q_EMIT hiddenChanged();
    });
    m_mutedNotifier = m_policy->mutedAuthors.addNotifier([this] { Q_EMIT hiddenChanged(); });
    readHiddenMessages();
}

// Both signals are needed: the progress line depends on the flag, and the hidden lists are empty
// while it is set.
void CommunityController::setOnboarding(bool onboarding) {
    if (m_onboarding == onboarding) return;
    m_onboarding = onboarding;
    Q_EMIT changed();
    Q_EMIT hiddenChanged();
}

bool CommunityController::showProgress() const {
    // A missing login controller counts as incomplete user info, so progress is shown during
    // onboarding in that case too.
    return m_onboarding && (!m_login || !m_login->isUserInfoComplete());
}

QString CommunityController::progressText() const { return m_texts ? m_texts->onboardingStep(2, 4) : QString(); }
QString CommunityController::title() const { return m_texts ? m_texts->communityTitle() : QString(); }

QVariantList CommunityController::principles() const {
    if (!m_texts) return {};
    const auto line = [](const char* icon, const QString& text) {
        return QVariantMap{{QStringLiteral("icon"), QString::fromLatin1(icon)}, {QStringLiteral("text"), text}};
    };
    // Without the contact access service the mode counts as unrestricted. Restricted gives the
    // icons lock, shield, favorite; otherwise they are lock, people, favorite.
    const bool restricted = m_contactAccess && m_contactAccess->restricted.value();
    return {line("lock", m_texts->communityPrivateSummary()),
            restricted ? line("shield", m_texts->protectedModeDescription())
                       : line("people", m_texts->communityPublicSummary()),
            line("favorite", m_texts->communityRespectSummary())};
}

QString CommunityController::detailsTitle() const { return m_texts ? m_texts->communityDetailsTitle() : QString(); }
QString CommunityController::rules() const { return m_texts ? m_texts->communityRules() : QString(); }
QString CommunityController::legalText() const { return m_texts ? m_texts->legalDocumentsTitle() : QString(); }
QString CommunityController::contactText() const { return m_texts ? m_texts->communityContact() : QString(); }
QString CommunityController::acceptNotice() const { return m_texts ? m_texts->communityAcceptNotice() : QString(); }
QString CommunityController::agreeText() const { return m_texts ? m_texts->communityAgree() : QString(); }
// The back arrow's name is the toolkit's own text.
QString CommunityController::backText() const { return QCoreApplication::translate("QPlatformTheme", "Back"); }

QString CommunityController::hiddenTitle() const { return m_texts ? m_texts->communityHiddenTitle() : QString(); }
QString CommunityController::showAgainText() const { return m_texts ? m_texts->communityShowAgain() : QString(); }
QString CommunityController::unmuteText() const { return m_texts ? m_texts->communityUnmute() : QString(); }
QString CommunityController::errorText() const { return m_texts ? m_texts->error_generic() : QString(); }

// Looks at the hidden ids alone; muted authors have their own conditions in hiddenAuthors. A
// hidden private message counts here too, although hiddenEntries leaves it to m_hiddenMessages.
bool CommunityController::showHiddenContent() const {
    return !m_onboarding && m_policy && !m_policy->hiddenContent.value().empty();
}

namespace {

QVariantMap hiddenLine(const std::string& id, const std::string& name, const std::string& text) {
    return {{QStringLiteral("id"), QString::fromStdString(id)},
            {QStringLiteral("name"), QString::fromStdString(name)},
            {QStringLiteral("text"), QString::fromStdString(text)}};
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "profile:42" passes and "x-profile:42" does not.
bool isProfileId(const std::string& id) { return id.rfind("profile:", 0) == 0; }

}  // namespace

// Goes through the sources one kind at a time, so lines are grouped by kind and not by when they
// were hidden. A hidden profile gets a line even if no device matches; any other id is listed only
// when a source still holds its content.
QVariantList CommunityController::hiddenEntries() const {
    if (!showHiddenContent() || !m_texts) return {};
    const std::vector<std::string>& hidden = m_policy->hiddenContent.value();
    // The set serves the lookups by post, notice and message id below; the vector is kept for the
    // profile loop, which needs its order.
    const std::unordered_set<std::string> hiddenIds(hidden.begin(), hidden.end());
    QVariantList lines;
    // Hidden profiles, in the order of the hidden list, named by the first
    // discovered, then known, device whose content id is the hidden one.
    std::vector<Device> devices;
    if (m_devices) {
        // Discovered devices go in first because the search below stops at the first match, so
        // their name wins over that of a known device.
        devices = m_devices->discoveredDevices();
        const std::vector<Device> known = m_devices->knownDevices.value();
        devices.insert(devices.end(), known.begin(), known.end());
    }
    for (const std::string& id : hidden) {
        if (!isProfileId(id)) continue;
        // This general text stays as the name when no device matches, so the profile can still be
        // shown again.
        std::string name = m_texts->communityReport().toStdString();
        for (const Device& device : devices) {
            if (CommunityPolicyService::profileContentId(device.id) == id) {
                name = device.username;
                break;
            }
        }
        lines.push_back(hiddenLine(id, name, {}));
    }
    // Hidden area posts, in the area's order.
    if (m_area) {
        for (const AreaPost& post : m_area->areaPosts()) {
            if (hiddenIds.count(post.id) != 0) lines.push_back(hiddenLine(post.id, post.author.name, post.text));
        }
    }
    // Hidden notices, in the board's order, named by their title; one by
    // an author now muted or blocked is not on the board and not listed.
    if (m_board) {
        for (const AreaNotice& notice : m_board->visibleAreaNotices()) {
            if (hiddenIds.count(notice.id) != 0) {
                lines.push_back(hiddenLine(notice.id, notice.author.name, notice.content.title));
            }
        }
    }
    // Hidden group messages, group by group in their order: named by the
    // message's author name, else the member's, else the group's.
    if (const auto groups = m_groups.lock()) {
        // The records are copied out inside the try, so a StateError leaves the list empty and the
        // lines gathered so far are still returned.
        std::vector<GroupRecord> records;
        try {
            records = groups->groupState().groups();
        } catch (const StateError&) {
            // Not initialized: no groups yet.
        }
        for (const GroupRecord& group : records) {
            if (!group) continue;
            for (const GroupEntryMap& message : group->messages) {
                // A null record or a message without a text id yields a null pointer and is
                // skipped.
                const std::string* id = message ? message->get("id").text() : nullptr;
                if (id == nullptr || hiddenIds.count(*id) == 0) continue;
                std::string name;
                // Only a null pointer moves on to the next source of a name. An author id that
                // belongs to no current member falls through to the group's name.
                if (const std::string* authorName = message->get("authorName").text()) {
                    name = *authorName;
                } else if (const std::string* author = message->get("author").text();
                           author != nullptr && group->member(*author) != nullptr) {
                    name = group->member(*author)->name;
                } else {
                    name = group->name();
                }
                const std::string* text = message->get("text").text();
                lines.push_back(hiddenLine(*id, name, text != nullptr ? *text : std::string()));
            }
        }
    }
    return lines;
}

// Does not ask showHiddenContent, so a muted author is listed even when no content is hidden. An
// author whose name cannot be found gets a general text and keeps the id that unmute needs.
QVariantList CommunityController::hiddenAuthors() const {
    if (m_onboarding || !m_policy || !m_texts) return {};
    QVariantList lines;
    for (const std::string& id : m_policy->mutedAuthors.value()) {
        const std::optional<std::string> name = authorName(id);
        lines.push_back(QVariantMap{
            {QStringLiteral("id"), QString::fromStdString(id)},
            {QStringLiteral("name"), name ? QString::fromStdString(*name) : m_texts->communityMute()}});
    }
    return lines;
}

// Area posts are searched before groups and the first match wins. No match gives nullopt, which
// hiddenAuthors replaces with its general text.
std::optional<std::string> CommunityController::authorName(const std::string& authorId) const {
    if (m_area) {
        for (const AreaPost& post : m_area->areaPosts()) {
            if (post.author.id == authorId) return post.author.name;
        }
    }
    // Else a member of a group with that id.
    if (const auto groups = m_groups.lock()) {
        try {
            for (const GroupRecord& group : groups->groupState().groups()) {
                // A null group record is treated like a group without that member, and the search
                // goes on.
                if (const PeerProfile* member = group ? group->member(authorId) : nullptr) return member->name;
            }
        } catch (const StateError&) {
            // Not initialized: no groups yet.
        }
    }
    return std::nullopt;
}

// Starts a read only when the hidden list differs from the one last handled. Only profile ids can
// be told apart here, so ids of posts, notices and group messages are passed to the repository as
// well.
void CommunityController::readHiddenMessages() {
    std::vector<std::string> ids;
    QStringList joined;
    if (m_policy) {
        for (const std::string& id : m_policy->hiddenContent.value()) {
            joined.push_back(QString::fromStdString(id));
            if (!isProfileId(id)) ids.push_back(id);
        }
    }
    // The key is built from all ids in order, profiles included: "profile:7" and "m1" give
    // "profile:7|m1", while only "m1" is looked up. Reordering the list therefore also counts as a
    // change.
    const QString key = joined.join(u'|');
    // A count of 0 means nothing has been handled yet. It lets the first call through even if the
    // list is empty and its key equals an empty m_messagesKey.
    if (key == m_messagesKey && m_messagesRead != 0) return;
    m_messagesKey = key;
    // The number is raised before the early return below, so a read still under way is also
    // outdated when the new list leaves nothing to look up.
    const std::uint64_t read = ++m_messagesRead;
    m_hiddenMessages.clear();
    m_hiddenMessagesFailed = false;
    if (!m_messages || ids.empty()) return;
    const auto messages = m_messages;
    const QString fileText = m_texts ? m_texts->fileLabel() : QString();
    m_tasks.start([this, messages, ids = std::move(ids), read, fileText]() -> QCoro::Task<void> {
        std::vector<Message> found;
        bool failed = false;
        try {
            auto reading = withCancellation(m_tasks.token(), messages->getPrivateMessagesByIds(ids));
            found = co_await std::move(reading);
        } catch (const OperationCancelled&) {
            // Cancellation is passed on and not counted as a failure, so a cancelled read changes
            // no member and emits nothing.
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        // A later change of the hidden list started a newer read.
        if (read != m_messagesRead) co_return;
        QVariantList lines;
        for (const Message& message : found) {
            std::string text = message.message.value_or(std::string());
            // An empty text falls back to the file name, and a message without one gets the file
            // label: text "" with file "a.pdf" shows "a.pdf".
            if (text.empty()) text = message.fileName.value_or(fileText.toStdString());
            lines.push_back(hiddenLine(message.uniqueId, message.fromDisplayName, text));
        }
        m_hiddenMessages = std::move(lines);
        // After a failure the list is empty, and this flag is what tells that apart from having
        // found nothing.
        m_hiddenMessagesFailed = failed;
        Q_EMIT hiddenChanged();
    }, "hidden private messages");
}

// The caller has already asked the policy for the change; the task only waits for its result to
// report a failure. Success emits nothing here, since the lists refresh through the notifiers set
// in watchHidden.
void CommunityController::runListChange(SharedResult<void> change, const char* what) {
    m_tasks.start([this, change]() -> QCoro::Task<void> {
        bool failed = false;
        try {
            auto waiting = change.wait(m_tasks.token());
            co_await waiting;
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) showError();
    }, what);
}

void CommunityController::unhide(const QString& contentId) {
    if (!m_policy) return;
    runListChange(m_policy->unhide(contentId.toStdString()), "show hidden content");
}

void CommunityController::unmute(const QString& authorId) {
    if (!m_policy) return;
    // Passing false takes the author off the muted list, using the same call that mutes.
    runListChange(m_policy->mute(authorId.toStdString(), false), "show hidden author");
}

void CommunityController::showError() {
    if (m_ui && m_texts) m_ui->message(std::string(), m_texts->error_generic().toStdString());
}

void CommunityController::agree() {
    // While one agreement is running, further calls are ignored. The flag is set before the task
    // starts and is cleared after success and failure alike, so a failed attempt can be repeated.
    if (m_busy || !m_policy) return;
    m_busy = true;
    Q_EMIT changed();
    const auto policy = m_policy;
    m_tasks.start([this, policy]() -> QCoro::Task<void> {
        bool failed = false;
        try {
            auto agreeing = withCancellation(m_tasks.token(), policy->agree());
            co_await std::move(agreeing);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) showError();
        m_busy = false;
        Q_EMIT changed();
    }, "community agreement");
}

void CommunityController::contact() {
    QUrl address;
    address.setScheme(QStringLiteral("mailto"));
    address.setPath(contactAddress());
    if (!QDesktopServices::openUrl(address)) showError();
}

void CommunityController::openLegal() {
    // The terms are the document the community rules speak of.
    const bool opened = m_ui && m_ui->open(QUrl(QString::fromLatin1(kLegalDocumentsPageUrl)),
                                           {{QStringLiteral("initialDocument"), QStringLiteral("terms")}});
    if (!opened) showError();
}

}  // namespace ulvox

/*
 * Drives three room screens: the conversation, the member list and the invitation, each reading
 * one room through a shared service and telling its view to re-read through a changed signal.
 * Service signals and user calls start coroutines in the controller's task owner; their results
 * are written to members once the awaited call is back. Because a controller may be destroyed or
 * its state replaced during an await, each coroutine tests a lifetime token first, and reads that
 * can overtake each other also compare a generation number or the oldest line's id. The
 * conversation's lines live in a list model, kept newest first and shown oldest first.
 */
#include "ulvoxen_app/screens/rooms/private_room_page_controller.h"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDebug>

#include "ulvox_async/async_log.h"

namespace ulvox {

namespace {

// Whitespace alone counts as blank. The trimming serves this test only: text that passes is sent
// with its spaces.
bool blank(const QString& text) { return text.trimmed().isEmpty(); }

// The returned check holds a weak pointer and no controller, so it can still be called after the
// destructor has dropped the one strong reference; it then answers false.
std::function<bool()> aliveCheck(const std::shared_ptr<const int>& alive) {
    std::weak_ptr<const int> weak = alive;
    return [weak] { return !weak.expired(); };
}

}  // namespace

// --- the lines

int PrivateRoomLinesModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is one of the rows, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant PrivateRoomLinesModel::data(const QModelIndex& index, int role) const {
    // With three lines stored, row 0 reads m_lines[2] and row 2 reads m_lines[0]; the bounds test
    // keeps the subtraction below from wrapping around.
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= m_lines.size()) return {};
    // Row 0 is the oldest line.
    const PrivateRoomLine& line = m_lines[m_lines.size() - 1 - static_cast<std::size_t>(index.row())];
    switch (role) {
        case IdRole: return QString::fromStdString(line.id);
        case AuthorRole: return QString::fromStdString(line.authorName);
        case TextRole:
        case Qt::DisplayRole: return QString::fromStdString(line.text);
        case MineRole: return line.own;
        default: return {};
    }
}

QHash<int, QByteArray> PrivateRoomLinesModel::roleNames() const {
    // These byte strings are the names under which a QML delegate sees the roles, so renaming one
    // has to be matched in the page.
    return {{IdRole, "lineId"}, {AuthorRole, "author"}, {TextRole, "lineText"}, {MineRole, "mine"}};
}

// Compares ids to find the smallest model change, so that a view can keep its position when lines
// are added at one end. In each branch m_lines is replaced between the begin and end calls, as Qt
// requires. With [c, b, a] shown, [c, b, a, z] inserts row 0 and [d, c, b, a] inserts row 3.
void PrivateRoomLinesModel::setLines(std::vector<PrivateRoomLine> lines) {
    const std::size_t before = m_lines.size();
    const std::size_t after = lines.size();
    // std::equal with three iterators trusts the second range to be at least as long as the first,
    // so the callers test the sizes before they call this.
    const auto sameIds = [](auto first, auto last, auto other) {
        return std::equal(first, last, other,
                          [](const PrivateRoomLine& a, const PrivateRoomLine& b) { return a.id == b.id; });
    };
    // Identity is the id alone: equal ids in equal order keep the stored lines and signal nothing.
    // Empty over empty also ends here.
    if (after == before && sameIds(m_lines.begin(), m_lines.end(), lines.begin())) return;
    if (before > 0 && after > before && sameIds(m_lines.begin(), m_lines.end(), lines.begin())) {
        // Older lines behind the ones shown: rows at the top.
        beginInsertRows(QModelIndex(), 0, static_cast<int>(after - before) - 1);
        m_lines = std::move(lines);
        endInsertRows();
        return;
    }
    if (before > 0 && after > before &&
        sameIds(m_lines.begin(), m_lines.end(), lines.begin() + static_cast<std::ptrdiff_t>(after - before))) {
        // Newer lines: rows at the bottom.
        beginInsertRows(QModelIndex(), static_cast<int>(before), static_cast<int>(after) - 1);
        m_lines = std::move(lines);
        endInsertRows();
        return;
    }
    // The first fill is an insert as well; an empty list is kept out of the two branches above
    // because it would match either of them.
    if (before == 0 && after > 0) {
        beginInsertRows(QModelIndex(), 0, static_cast<int>(after) - 1);
        m_lines = std::move(lines);
        endInsertRows();
        return;
    }
    // What remains is a list that shrank, was cleared, grew at both ends or holds other ids; no
    // single insert describes it.
    beginResetModel();
    m_lines = std::move(lines);
    endResetModel();
}

// --- the room screen

PrivateRoomPageController::PrivateRoomPageController(std::shared_ptr<PrivateRoomService> service, std::string roomId,
                                                     PrivateRoomScreenPorts ports, AppLocalizations texts,
                                                     QObject* parent)
    : QObject(parent),
      m_service(std::move(service)),
      m_roomId(std::move(roomId)),
      m_ports(std::move(ports)),
      m_texts(std::move(texts)),
      m_lines(this) {
    // The signal reports changes of any room, hence the id test.
    m_subscriptions.push_back(
        QObject::connect(m_service.get(), &PrivateRoomService::changes, this, [this](const std::string& id) {
            if (id == m_roomId) refresh();
        }));
    m_subscriptions.push_back(
        QObject::connect(m_service.get(), &PrivateRoomService::availabilityChanges, this, [this] { erasureChanged(); }));
    refresh();
}

PrivateRoomPageController::~PrivateRoomPageController() {
    // Disconnecting first stops new work from being started; dropping the token then makes every
    // pending check answer false.
    for (const auto& subscription : m_subscriptions) QObject::disconnect(subscription);
    m_alive.reset();
}

QString PrivateRoomPageController::roomName() const {
    return m_record ? QString::fromStdString(m_record->invitation.roomName) : QString();
}

// Evaluated anew whenever changed is emitted, so whatever alters one of its conditions has to emit
// that signal.
bool PrivateRoomPageController::canSend() const {
    return showsComposer() && !m_sending && !blank(m_composer) && m_service->available();
}

void PrivateRoomPageController::setComposer(const QString& text) {
    // Equal text returns early, so a field that writes back the value it was just given causes no
    // second round of signals.
    if (text == m_composer) return;
    m_composer = text;
    Q_EMIT composerChanged();
    // canSend depends on the text but is announced by changed, so composerChanged alone would
    // leave the send button stale.
    Q_EMIT changed();
}

QVariantMap PrivateRoomPageController::texts() const {
    const AppLocalizations& t = m_texts;
    // The back label is looked up in the QPlatformTheme translation context, not in the app's
    // texts; without a translation, translate returns "Back" itself.
    return {{QStringLiteral("invite"), t.roomInvite()},
            {QStringLiteral("members"), t.groupMembers()},
            {QStringLiteral("waiting"), t.roomWaiting()},
            {QStringLiteral("error"), t.error_generic()},
            {QStringLiteral("older"), t.roomOlder()},
            {QStringLiteral("message"), t.roomMessage()},
            {QStringLiteral("send"), t.sendMessageAction()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

// Runs on every availability signal, not only when an erasure starts or ends. The record stays
// while lines are cleared, so the room name remains visible.
void PrivateRoomPageController::erasureChanged() {
    if (m_service->erasuresInProgress() == 0) {
        refresh();
        return;
    }
    // The room's lines may be erased: nothing shows, and loads still running
    // are dropped.
    ++m_generation;
    m_hasOlder = false;
    m_lines.setLines({});
    Q_EMIT changed();
}

void PrivateRoomPageController::refresh() {
    m_tasks.start([this]() { return refreshSteps(); }, "Private room refresh");
}

QCoro::Task<void> PrivateRoomPageController::refreshSteps() {
    // Nothing is read during an erasure; erasureChanged calls refresh again once the count is back
    // to zero.
    if (m_service->erasuresInProgress() > 0) co_return;
    // Each refresh takes the next number. If one holding 4 is awaiting when another takes 5, the
    // first finds 4 != 5 on resuming and leaves without writing.
    const std::uint64_t generation = ++m_generation;
    const auto shown = aliveCheck(m_alive);
    // The coroutine's own reference keeps the service alive across the awaits, even if the
    // controller goes away meanwhile.
    const std::shared_ptr<PrivateRoomService> service = m_service;
    const std::string id = m_roomId;
    try {
        auto reading = service->room(id);
        std::optional<PrivateRoomRecord> record = co_await reading;
        // shown() must come first: m_generation belongs to the controller and may be read only
        // while it exists.
        if (!shown() || generation != m_generation) co_return;
        auto paging = service->messages(id, std::nullopt);
        std::vector<PrivateRoomLine> page = co_await paging;
        if (!shown() || generation != m_generation) co_return;
        const bool wasEmpty = m_lines.newestFirst().empty();
        std::vector<PrivateRoomLine> merged;
        std::set<std::string> seen;
        // The fresh page goes first and the first copy of an id wins, which keeps the order newest
        // first. Page [e, d, c] over shown [d, c, b, a] gives [e, d, c, b, a], so older pages
        // already loaded are kept.
        for (const std::vector<PrivateRoomLine>* lines : {&std::as_const(page), &m_lines.newestFirst()}) {
            for (const PrivateRoomLine& line : *lines) {
                if (seen.insert(line.id).second) merged.push_back(line);
            }
        }
        m_record = std::move(record);
        // The newest page tells whether older lines exist only when nothing was shown before;
        // otherwise the answer depends on the last older page. A full page of 24 is taken to mean
        // more: with exactly 24 lines in the room, the next page comes back empty and turns this
        // off.
        if (wasEmpty) m_hasOlder = page.size() == kPrivateRoomPageSize;
        m_lines.setLines(std::move(merged));
        m_loading = false;
        // A read that succeeds but finds no room also counts as unavailable.
        m_unavailable = !m_record.has_value();
        Q_EMIT changed();
    } catch (...) {
        // An overtaken load must not report its failure over the state of a newer one. A current
        // failure leaves the record and lines as they were.
        if (!shown() || generation != m_generation) co_return;
        qWarning() << "Private room unreadable:" << describeException(std::current_exception()).c_str();
        m_loading = false;
        m_unavailable = true;
        Q_EMIT changed();
    }
}

void PrivateRoomPageController::older() {
    // Paging needs a line to start from, and a second request from the same line would fetch the
    // same page again.
    if (m_lines.newestFirst().empty() || m_loadingOlder) return;
    m_loadingOlder = true;
    Q_EMIT changed();
    m_tasks.start([this]() { return olderSteps(); }, "Private room older lines");
}

QCoro::Task<void> PrivateRoomPageController::olderSteps() {
    const auto shown = aliveCheck(m_alive);
    // Copied, since a refresh or an erasure can replace the list during the await.
    const PrivateRoomLine oldest = m_lines.newestFirst().back();
    const std::shared_ptr<PrivateRoomService> service = m_service;
    try {
        auto paging = service->messages(m_roomId, oldest);
        std::vector<PrivateRoomLine> page = co_await paging;
        // The page fits as long as the list still ends in the same line, so the generation is not
        // compared: a refresh that only added newer lines does no harm, while an erasure that
        // emptied the list drops the page.
        if (shown() && !m_lines.newestFirst().empty() && m_lines.newestFirst().back().id == oldest.id) {
            std::vector<PrivateRoomLine> lines = m_lines.newestFirst();
            m_hasOlder = page.size() == kPrivateRoomPageSize;
            lines.insert(lines.end(), page.begin(), page.end());
            m_lines.setLines(std::move(lines));
        }
    } catch (...) {
        if (shown()) {
            qWarning() << "Older room lines unreadable:" << describeException(std::current_exception()).c_str();
            m_unavailable = true;
        }
    }
    if (!shown()) co_return;
    // Cleared for a dropped or failed page too; otherwise older() would refuse every later
    // request.
    m_loadingOlder = false;
    Q_EMIT changed();
}

void PrivateRoomPageController::send() {
    // Repeated here because send can be invoked whatever state the button is in.
    if (m_sending || !m_record || !m_record->membership.certified || blank(m_composer)) return;
    m_sending = true;
    m_sendFailed = false;
    Q_EMIT changed();
    m_tasks.start([this]() { return sendSteps(); }, "Private room send");
}

QCoro::Task<void> PrivateRoomPageController::sendSteps() {
    const auto shown = aliveCheck(m_alive);
    const auto gesture = m_ports.capture(true);
    const QString text = m_composer;
    std::weak_ptr<const int> alive = m_alive;
    // Given to the service as its check and used again below. The token is tested first because
    // m_composer is read through this.
    auto stillTheText = [this, alive, gesture, text] { return !alive.expired() && gesture() && m_composer == text; };
    const std::shared_ptr<PrivateRoomService> service = m_service;
    try {
        auto writing = service->write(m_roomId, text.toStdString(), stillTheText);
        co_await writing;
        // Text typed during the write is kept: if "hi" was sent and the field now holds "hi
        // there", it is neither cleared nor acknowledged by the haptic.
        if (stillTheText()) {
            setComposer(QString());
            m_ports.haptic();
        }
    } catch (...) {
        if (shown()) {
            qWarning() << "Private room text not written:" << describeException(std::current_exception()).c_str();
            m_sendFailed = true;
        }
    }
    if (!shown()) co_return;
    m_sending = false;
    Q_EMIT changed();
}

void PrivateRoomPageController::openMembers() {
    if (showsOwnerActions()) m_ports.openMembers(m_roomId);
}

void PrivateRoomPageController::openInvite() {
    // showsOwnerActions is true only with a record present, which makes the dereference valid.
    if (showsOwnerActions() && m_ports.openInvite) m_ports.openInvite(*m_record);
}

// --- the members page

PrivateRoomMembersController::PrivateRoomMembersController(std::shared_ptr<PrivateRoomService> service,
                                                           std::string roomId, PrivateRoomScreenPorts ports,
                                                           AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_service(std::move(service)),
      m_roomId(std::move(roomId)),
      m_ports(std::move(ports)),
      m_texts(std::move(texts)) {
    m_subscription =
        QObject::connect(m_service.get(), &PrivateRoomService::changes, this, [this](const std::string& id) {
            if (id != m_roomId) return;
            // Only a list that could not be read, or a removal, waits for a
            // change of the room.
            if (!m_unreadable && !m_removing) return;
            // load returns at once while another load runs, so the change is noted and loadSteps
            // picks it up at its end.
            if (m_loading) {
                m_reloadPending = true;
            } else {
                load(false);
            }
        });
    load(false);
}

PrivateRoomMembersController::~PrivateRoomMembersController() {
    QObject::disconnect(m_subscription);
    m_alive.reset();
}

QVariantList PrivateRoomMembersController::members() const {
    QVariantList rows;
    for (const PrivateRoomMembership& member : m_members) {
        // The key is what the view hands back to remove() to name the member.
        rows.append(QVariantMap{{QStringLiteral("name"), QString::fromStdString(member.name)},
                                {QStringLiteral("key"), QString::fromStdString(member.signingKey)}});
    }
    return rows;
}

QVariantMap PrivateRoomMembersController::texts() const {
    const AppLocalizations& t = m_texts;
    return {{QStringLiteral("title"), t.groupMembers()},
            {QStringLiteral("error"), t.error_generic()},
            {QStringLiteral("remove"), t.roomRemove()},
            {QStringLiteral("older"), t.roomOlder()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void PrivateRoomMembersController::load(bool append) {
    // One load at a time. Without append, the first page replaces everything shown, including
    // pages added earlier.
    if (m_loading) return;
    m_loading = true;
    m_failed = false;
    Q_EMIT changed();
    m_tasks.start([this, append]() { return loadSteps(append); }, "Private room members");
}

QCoro::Task<void> PrivateRoomMembersController::loadSteps(bool append) {
    const auto shown = aliveCheck(m_alive);
    std::optional<std::string> cursor;
    // The last shown member's signing key marks where the next page starts; with an empty list, an
    // append reads from the beginning.
    if (append && !m_members.empty()) cursor = m_members.back().signingKey;
    const std::shared_ptr<PrivateRoomService> service = m_service;
    try {
        auto reading = service->members(m_roomId, cursor);
        std::optional<std::vector<PrivateRoomMembership>> page = co_await reading;
        if (shown()) {
            // An answer without a page empties the list and marks it unreadable until a later load
            // succeeds. A thrown error takes the other path: it sets m_failed and keeps the
            // members shown.
            m_unreadable = !page.has_value();
            if (!page) {
                m_members.clear();
            } else if (append) {
                m_members.insert(m_members.end(), page->begin(), page->end());
            } else {
                m_members = *page;
            }
            m_hasMore = page && page->size() == kPrivateRoomPageSize;
        }
    } catch (...) {
        if (shown()) {
            qWarning() << "Room members unreadable:" << describeException(std::current_exception()).c_str();
            m_failed = true;
        }
    }
    if (!shown()) co_return;
    m_loading = false;
    Q_EMIT changed();
    // Runs after m_loading is cleared, or load would turn the call away. Several changes during
    // one load lead to a single reload.
    if (m_reloadPending) {
        m_reloadPending = false;
        load(false);
    }
}

void PrivateRoomMembersController::remove(const QString& signingKey) {
    if (m_removing || m_unreadable) return;
    const auto found = std::find_if(m_members.begin(), m_members.end(), [&](const PrivateRoomMembership& member) {
        return member.signingKey == signingKey.toStdString();
    });
    if (found == m_members.end()) return;
    // The member is copied into the task because the list may be replaced while the question is
    // open.
    m_tasks.start([this, member = *found]() { return removeSteps(member); }, "Private room removal");
}

QCoro::Task<void> PrivateRoomMembersController::removeSteps(PrivateRoomMembership member) {
    const auto shown = aliveCheck(m_alive);
    // Without a way to ask, nothing is removed.
    if (!m_ports.confirmRemoval) co_return;
    auto asking = m_ports.confirmRemoval(QString::fromStdString(member.name));
    const bool confirmed = co_await asking;
    // m_removing is set only after the answer, so two questions can be open at once; the second
    // one confirmed while a removal runs ends here.
    if (!confirmed || !shown() || m_removing) co_return;
    // Captured after the confirmation, so it covers the time from the answer on and not the time
    // the question was open.
    const auto gesture = m_ports.capture(true);
    m_removing = true;
    Q_EMIT changed();
    const std::shared_ptr<PrivateRoomService> service = m_service;
    try {
        auto removing = service->removeMember(m_roomId, member.signingKey, gesture);
        co_await removing;
        if (shown() && gesture()) m_ports.haptic();
        if (shown()) {
            // The list as the removal left it; a load running meanwhile
            // reloads once it ends.
            if (m_loading) {
                m_reloadPending = true;
            } else {
                // Set by hand since loadSteps is awaited directly instead of through load(). That
                // way m_removing stays set until the list has been read again, and the buttons
                // remain disabled throughout.
                m_loading = true;
                Q_EMIT changed();
                auto loading = loadSteps(false);
                co_await loading;
            }
        }
    } catch (...) {
        if (shown()) {
            qWarning() << "Room member not removed:" << describeException(std::current_exception()).c_str();
            m_failed = true;
        }
    }
    if (!shown()) co_return;
    m_removing = false;
    Q_EMIT changed();
}

// --- the invitation page

PrivateRoomInviteController::PrivateRoomInviteController(std::shared_ptr<PrivateRoomService> service,
                                                         PrivateRoomRecord record, PrivateRoomScreenPorts ports,
                                                         AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_service(std::move(service)),
      m_record(std::move(record)),
      m_ports(std::move(ports)),
      m_texts(std::move(texts)) {
    m_subscription =
        QObject::connect(m_service.get(), &PrivateRoomService::changes, this, [this](const std::string& id) {
            // The page keeps the record it was opened with; a change only decides anew whether its
            // code may show.
            if (id == m_record.invitation.roomId) reread();
        });
    reread();
}

PrivateRoomInviteController::~PrivateRoomInviteController() {
    QObject::disconnect(m_subscription);
    m_alive.reset();
}

QVariantMap PrivateRoomInviteController::texts() const {
    const AppLocalizations& t = m_texts;
    return {{QStringLiteral("title"), t.roomInvite()},
            {QStringLiteral("copy"), t.roomCopyLink()},
            {QStringLiteral("code"), t.roomCodeDescription()},
            {QStringLiteral("error"), t.error_generic()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void PrivateRoomInviteController::reread() {
    // Only the latest read may finish the state, so m_reading stays true until that one ends,
    // however many changes arrive in between.
    const std::uint64_t generation = ++m_generation;
    m_reading = true;
    Q_EMIT changed();
    m_tasks.start([this, generation]() { return readSteps(generation); }, "Private room invitation");
}

QCoro::Task<void> PrivateRoomInviteController::readSteps(std::uint64_t generation) {
    const auto shown = aliveCheck(m_alive);
    const std::shared_ptr<PrivateRoomService> service = m_service;
    // Stays false when the read throws, so a failure hides the code.
    bool shows = false;
    try {
        auto reading = service->room(m_record.invitation.roomId);
        const std::optional<PrivateRoomRecord> stored = co_await reading;
        if (!shown()) co_return;
        shows =
            stored && stored->owner() && stored->invitation.link == m_record.invitation.link && service->available();
    } catch (...) {
        if (!shown()) co_return;
        qWarning() << "Room invitation unreadable:" << describeException(std::current_exception()).c_str();
    }
    // Both paths above have already left if the controller is gone, so m_generation can be read
    // here.
    if (generation != m_generation) co_return;
    m_reading = false;
    m_showsCode = shows;
    Q_EMIT changed();
}

void PrivateRoomInviteController::copyLink() {
    m_tasks.start([this]() { return copySteps(); }, "Private room link copy");
}

QCoro::Task<void> PrivateRoomInviteController::copySteps() {
    const auto shown = aliveCheck(m_alive);
    const auto gesture = m_ports.capture(true);
    const std::shared_ptr<PrivateRoomService> service = m_service;
    // Copied before the await, so the link compared and the link put on the clipboard are the same
    // one.
    const PrivateRoomInvitation invitation = m_record.invitation;
    auto reading = service->room(invitation.roomId);
    // The room is read again instead of relying on m_showsCode, which reflects the last finished
    // read. A link that has since been replaced is not copied.
    const std::optional<PrivateRoomRecord> stored = co_await reading;
    if (!shown() || !gesture() || !stored || stored->invitation.link != invitation.link || !service->available())
        co_return;
    if (!m_ports.copy) co_return;
    auto copying = m_ports.copy(QString::fromStdString(invitation.link));
    co_await copying;
    // The notice comes only after the copy has finished, and only if the screen and the captured
    // gesture still hold.
    if (shown() && gesture()) m_ports.showShort(m_texts.appInviteCopied());
}

}  // namespace ulvox

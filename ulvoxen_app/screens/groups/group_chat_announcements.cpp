/*
 * Each refresh enters through update, which settles which shown messages are announcements, what
 * is displayed and when that ends. Read passes are queued rather than run at once and start one
 * marking task per message that qualifies, while locate starts a coroutine that scrolls until the
 * message's text item exists. m_locating keeps the two apart, so texts passing by during a scroll
 * are not marked. Work that outlives a call tests the m_alive token before touching members, and
 * its conditions are kept as checks that can be asked again.
 */
#include "ulvoxen_app/screens/groups/group_chat_announcements.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>
#include <QMetaObject>
#include <QQuickItem>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/groups/group_gathering.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"
#include "ulvoxen_app/screens/groups/group_chat_rules.h"

namespace ulvox {

GroupChatAnnouncements::GroupChatAnnouncements(GroupAnnouncementPorts ports, GroupAnnouncementHost host,
                                               AppLocalizations texts, QObject* parent)
    : QObject(parent), m_ports(std::move(ports)), m_host(std::move(host)), m_texts(std::move(texts)) {
    if (m_ports.timers == nullptr) {
        // m_ownTimers is declared before m_timer, so the factory outlives the timer it made.
        m_ownTimers = std::make_unique<SystemTimerFactory>();
        m_ports.timers = m_ownTimers.get();
    }
}

GroupChatAnnouncements::~GroupChatAnnouncements() {
    dispose();
    // Expires the weak references held by queued calls and coroutines while the members still
    // exist.
    m_alive.reset();
}

void GroupChatAnnouncements::dispose() {
    if (m_disposed) return;
    // From here mounted() is false, so a queued pass does nothing and a running scroll stops at
    // its next check, even though it holds its own pointer to the list.
    m_disposed = true;
    m_timer.reset();
    m_list.reset();
}

void GroupChatAnnouncements::setList(std::shared_ptr<GroupAnnouncementList> list) {
    if (m_disposed) return;
    m_list = std::move(list);
    scheduleRead();
}

void GroupChatAnnouncements::setListView(QObject* listView) {
    auto* item = qobject_cast<QQuickItem*>(listView);
    if (item == nullptr) return;
    setList(std::make_shared<QuickAnnouncementList>(item, m_ports.uncovered));
}

void GroupChatAnnouncements::setAnchor(const QString& messageId, QObject* anchor) {
    auto* text = qobject_cast<QQuickItem*>(anchor);
    const std::string id = messageId.toStdString();
    // Null, or an object that is no QQuickItem, removes the entry.
    if (text == nullptr) {
        m_elements.erase(id);
        return;
    }
    // Kept for every id, announcement or not, because the item may arrive before update has put
    // its id into m_keys; element() does the filtering.
    m_elements[id] = text;
    // A text that comes near may be the one to mark.
    if (m_keys.count(id) != 0) scheduleRead();
}

// Null for a message that is not a shown announcement, has no registered item, or whose item was
// destroyed, which the QPointer turns into null.
QQuickItem* GroupChatAnnouncements::element(const std::string& messageId) const {
    if (m_keys.count(messageId) == 0) return nullptr;
    const auto found = m_elements.find(messageId);
    return found != m_elements.end() ? found->second.data() : nullptr;
}

bool GroupChatAnnouncements::painted(const std::string& messageId) const {
    QQuickItem* text = element(messageId);
    return text != nullptr && m_list && m_list->painted(text);
}

// Roomy gives the banner with its text, compact alone the banner with an empty text, and neither
// gives the pin.
void GroupChatAnnouncements::setLayout(bool compact, bool roomy) {
    if (compact == m_compact && roomy == m_roomy) return;
    m_compact = compact;
    m_roomy = roomy;
    Q_EMIT changed();
}

void GroupChatAnnouncements::update(const std::vector<GroupEntryMap>& shown, const GroupChatSnapshot& snapshot,
                                    bool available) {
    if (m_disposed) return;
    std::set<std::string> keys;
    for (const GroupEntryMap& message : shown) {
        if (message && message->get("gatheringAnnouncement").isTrue()) keys.insert(groupText(*message, "id"));
    }
    // Replaced before the display record is examined, since the banner depends on its message
    // being among these keys.
    m_keys = std::move(keys);
    for (auto it = m_elements.begin(); it != m_elements.end();) {
        it = it->second.isNull() ? m_elements.erase(it) : std::next(it);
    }

    const PrivateGroup* group = snapshot.group.get();
    std::optional<GroupAnnouncementDisplayRecord> record;
    if (available && group != nullptr && group->gathering() && m_ports.display) record = m_ports.display();
    std::optional<GroupAnnouncementDisplayRecord> displayed;
    // Only over its own message as shown here (one hidden by the policy
    // shows no banner), and only until its display time.
    if (record && m_keys.count(record->reference) != 0 && snapshot.nowMs < record->untilMs) displayed = record;
    // Takes the record rather than the displayed copy, so the end is timed even while the message
    // is hidden here.
    showUntil(record ? std::optional<std::int64_t>(record->untilMs) : std::nullopt,
              record ? std::optional<std::int64_t>(snapshot.nowMs) : std::nullopt);
    const bool pending =
        available && group != nullptr && snapshot.mayHost && m_ports.pending && m_ports.pending();

    // Equal has_value() results make the dereference of m_displayed sound. The end time is left
    // out, as no property exposes it; it has to be compared before the move below.
    const bool same = pending == m_pending && displayed.has_value() == m_displayed.has_value() &&
                      (!displayed || (displayed->reference == m_displayed->reference &&
                                      displayed->text == m_displayed->text));
    m_displayed = std::move(displayed);
    m_pending = pending;
    if (!same) Q_EMIT changed();
    if (!m_keys.empty()) scheduleRead();
}

void GroupChatAnnouncements::showUntil(std::optional<std::int64_t> until, std::optional<std::int64_t> now) {
    // Refreshes with an unchanged end leave the running timer alone. A new end replaces it: until
    // 5000 at 3000 waits 2000 ms.
    if (until == m_until) return;
    m_timer.reset();
    m_until = until;
    // A display already over waits for nothing: the banner is hidden, and
    // the next change asks the engine again.
    if (!until || !now || *until <= *now) return;
    m_timer = m_ports.timers->createSingleShot(std::chrono::milliseconds(*until - *now));
    connect(m_timer.get(), &Timer::fired, this, [this] {
        // Cleared before the rebuild; otherwise a record still carrying this end would return
        // early above and get no new timer.
        m_until.reset();
        if (mounted() && m_host.rebuild) m_host.rebuild();
    });
    m_timer->start();
}

// Reading ------------------------------------------------------------------

void GroupChatAnnouncements::scheduleRead() {
    if (!mounted() || m_readScheduled || m_locating || m_keys.empty()) return;
    m_readScheduled = true;
    const std::weak_ptr<const int> alive = m_alive;
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            if (alive.expired()) return;
            // Lowered before the pass, so that a request made during it can queue another.
            m_readScheduled = false;
            if (mounted()) readAnnouncements();
        },
        Qt::QueuedConnection);
}

void GroupChatAnnouncements::readAnnouncements() {
    if (!resumed() || !routeCurrent() || m_locating || !m_host.read || !m_ports.markRead) return;
    // The check is captured now and asked again later, so it can notice a change in between.
    // Without the port it answers false and nothing is marked.
    const Check visible = m_host.captureVisible ? m_host.captureVisible() : Check([] { return false; });
    if (!visible || !visible()) return;
    const GroupChatSnapshot present = m_host.read();
    if (!present.groupsReady) return;
    const Check engine = m_ports.captureEngine ? m_ports.captureEngine() : Check([] { return false; });
    if (!engine || !engine()) return;
    const PrivateGroup* group = present.group.get();
    if (group == nullptr || !group->accepted || !present.permitted) return;
    const std::weak_ptr<const int> alive = m_alive;
    for (const GroupEntryMap& message : group->messages) {
        if (!message) continue;
        const std::string id = groupText(*message, "id");
        if (m_keys.count(id) == 0) continue;
        if (groupText(*message, "author") == present.localId || message->get("read").isTrue()) continue;
        if (m_reads.count(id) != 0) continue;
        // Asked once here and handed to markRead, which can ask it again later. The token comes
        // first because the rest reads members. The message is captured as a shared pointer, so it
        // outlives this snapshot.
        Check current = [this, alive, visible, engine, id, message] {
            if (alive.expired() || !mounted() || !resumed() || m_locating || !routeCurrent()) return false;
            if (!visible() || !engine()) return false;
            if (m_host.shows && !m_host.shows(*message)) return false;
            return m_keys.count(id) != 0 && painted(id);
        };
        if (!current()) continue;
        // Keeps a later pass from starting the same message twice. It precedes the start because
        // markSteps erases the id when done; the other way round, a task finishing at once would
        // leave it behind.
        m_reads.insert(id);
        m_tasks.start([this, id, current] { return markSteps(id, current); }, "Gathering announcement read");
    }
}

// The parameters are taken by value so that they live in the coroutine's frame across the wait.
QCoro::Task<void> GroupChatAnnouncements::markSteps(std::string messageId, Check current) {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto marking = m_ports.markRead(messageId, std::move(current));
        co_await marking;
    } catch (...) {
        // Stays unread; a later pass tries again.
        if (alive.expired()) co_return;
        qDebug() << "Marking a gathering announcement read failed:"
                 << describeException(std::current_exception()).c_str();
    }
    if (alive.expired()) co_return;
    // Erased after success and failure alike; from then on the stored "read" flag decides whether
    // a pass skips the message.
    m_reads.erase(messageId);
}

// Locating -----------------------------------------------------------------

void GroupChatAnnouncements::locate() {
    if (m_locating || !m_displayed || !m_list || !m_list->hasPosition()) return;
    const std::string reference = m_displayed->reference;
    // The coroutine keeps this list alive even if setList or dispose drops it meanwhile.
    const std::shared_ptr<GroupAnnouncementList> list = m_list;
    m_tasks.start([this, reference, list] { return locateSteps(reference, list); }, "Gathering announcement locate");
}

void GroupChatAnnouncements::endLocating() {
    // Has to fall before scheduleRead, which refuses while it is set.
    m_locating = false;
    Q_EMIT changed();
    scheduleRead();
}

QCoro::Task<void> GroupChatAnnouncements::locateSteps(std::string reference,
                                                      std::shared_ptr<GroupAnnouncementList> list) {
    const std::weak_ptr<const int> alive = m_alive;
    const Check visible = m_host.captureVisible ? m_host.captureVisible() : Check([] { return false; });
    const Check engine = m_ports.captureEngine ? m_ports.captureEngine() : Check([] { return false; });
    const GroupChatSnapshot start = m_host.read ? m_host.read() : GroupChatSnapshot{};
    const std::size_t count = start.group ? start.group->messages.size() : 0;
    // Repeated before each step, because the wait for a frame lets the announcement, the screen or
    // the engine change. An absent active reference compares unequal and ends the scroll too.
    auto current = [this, alive, visible, engine, reference, list] {
        if (alive.expired() || !mounted() || !resumed() || !visible || !visible() || !routeCurrent()) return false;
        if (!list->hasPosition() || !engine || !engine()) return false;
        if (!m_ports.activeReference || m_ports.activeReference() != reference) return false;
        const GroupChatSnapshot present = m_host.read();
        if (!present.group) return false;
        return std::any_of(present.group->messages.begin(), present.group->messages.end(),
                           [this, &reference](const GroupEntryMap& message) {
                               return message && groupText(*message, "id") == reference &&
                                      (!m_host.shows || m_host.shows(*message));
                           });
    };
    if (!current()) co_return;
    m_locating = true;
    Q_EMIT changed();
    try {
        // Without a text item the message's place is unknown, so the search starts from offset 0.
        // An item that already exists is centred directly.
        if (element(reference) == nullptr) {
            list->jumpTo(0);
            auto laying = list->endOfFrame();
            co_await laying;
            if (alive.expired()) co_return;
        }
        // The bound ends the search even if the offset keeps moving: with 3 messages there are at
        // most 4 rounds.
        for (std::size_t step = 0; step < count + 1; ++step) {
            if (!current()) break;
            if (QQuickItem* text = element(reference)) {
                list->centre(text);
                auto scrolling = list->endOfFrame();
                co_await scrolling;
                break;
            }
            // One viewport towards older messages, which builds the
            // children that come near.
            const double offset = list->offset();
            // With offset 900, viewport 600 and maximum 1200 the target is 1200; the next round
            // yields 1200 again, equal to the offset, and the search stops at the end.
            const double target = std::clamp(offset + list->viewportHeight(), 0.0, list->maxOffset());
            if (target == offset) break;
            list->jumpTo(target);
            auto laying = list->endOfFrame();
            co_await laying;
            if (alive.expired()) co_return;
        }
    } catch (...) {
        // With the object gone no member may be touched, so the exception just passes on.
        // Otherwise m_locating is lowered first, or it would block every later read pass and
        // locate.
        if (alive.expired()) throw;
        endLocating();
        throw;
    }
    if (alive.expired()) co_return;
    endLocating();
}

}  // namespace ulvox

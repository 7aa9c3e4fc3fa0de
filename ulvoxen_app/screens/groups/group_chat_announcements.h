// GroupChatAnnouncements: the gathering announcement part of the group
// conversation's state. It shows the pinned announcement as a banner or a
// pin button until its display time ends (a timer on the injected timers),
// tells an organizer while its proposal still waits to reach the owner,
// scrolls the list to the announcement's message on a tap, and marks other
// members' announcements read only once a word of their text was painted,
// uncovered, inside the list while the screen was on top and the
// application in front. GroupChatController owns it and feeds it at each
// refresh; the page hands it the list and each bubble's text item.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/groups/group_announcement_list.h"

class QQuickItem;

namespace ulvox {

class Timer;
class TimerFactory;
struct GroupChatSnapshot;

// What the engine answers for the group's pinned announcement: the message
// that carries it, its text and the end of its display in protocol
// milliseconds.
struct GroupAnnouncementDisplayRecord {
    std::string reference;
    QString text;
    std::int64_t untilMs = 0;
};

struct GroupAnnouncementPorts {
    using Check = std::function<bool()>;

    std::function<std::optional<GroupAnnouncementDisplayRecord>()> display;
    // The reference of the group's active announcement, none without one.
    std::function<std::optional<std::string>()> activeReference;
    // This organizer's proposal of the present epoch still waits to be sent
    // to the owner.
    std::function<bool()> pending;
    // A check that holds while the transport and its group engine are the
    // ones of now.
    std::function<Check()> captureEngine;
    std::function<QCoro::Task<void>(std::string messageId, Check current)> markRead;
    // The ui's test of a window rectangle: content visible and not wholly
    // covered by an occluding overlay.
    UncoveredTest uncovered;
    // The display timer's; real timers when none.
    TimerFactory* timers = nullptr;
};

// What the announcements read of the conversation.
struct GroupAnnouncementHost {
    using Check = std::function<bool()>;
    std::function<GroupChatSnapshot()> read;
    std::function<bool(const ValueMap&)> shows;
    std::function<Check()> captureVisible;
    std::function<bool()> routeCurrent;
    std::function<bool()> resumed;
    std::function<bool()> mounted;
    // Reads the ports again and updates everything the screen shows.
    std::function<void()> rebuild;
};

class GroupChatAnnouncements : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group conversation's controller")
    Q_PROPERTY(bool showsBanner READ showsBanner NOTIFY changed)
    Q_PROPERTY(bool showsPin READ showsPin NOTIFY changed)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY changed)
    Q_PROPERTY(bool showsPending READ showsPending NOTIFY changed)
    Q_PROPERTY(bool locating READ locating NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString pendingText READ pendingText CONSTANT)
public:
    using Check = std::function<bool()>;

    GroupChatAnnouncements(GroupAnnouncementPorts ports, GroupAnnouncementHost host, AppLocalizations texts,
                           QObject* parent = nullptr);
    ~GroupChatAnnouncements() override;

    bool displayed() const { return m_displayed.has_value(); }
    bool showsBanner() const { return m_displayed && (m_roomy || m_compact); }
    bool showsPin() const { return m_displayed && !m_roomy && !m_compact; }
    QString bannerText() const { return m_displayed && m_roomy ? m_displayed->text : QString(); }
    bool showsPending() const { return m_pending; }
    bool locating() const { return m_locating; }
    QString title() const { return m_texts.gatheringAnnouncement(); }
    QString pendingText() const { return m_texts.groupPollSending(); }
    // The shown announcement messages, by id.
    const std::set<std::string>& keys() const { return m_keys; }
    const std::set<std::string>& readsInFlight() const { return m_reads; }
    bool readScheduled() const { return m_readScheduled; }
    std::optional<std::int64_t> displayUntil() const { return m_until; }

    // From the conversation's refresh: the shown messages and what the
    // ports read now.
    void update(const std::vector<GroupEntryMap>& shown, const GroupChatSnapshot& snapshot, bool available);
    void setLayout(bool compact, bool roomy);
    // One read pass after the frame (a queued call), at most one waiting.
    void scheduleRead();
    void setList(std::shared_ptr<GroupAnnouncementList> list);
    // The screen goes: the timer stops, late results drop.
    void dispose();

    // The page's ListView (a QQuickItem).
    Q_INVOKABLE void setListView(QObject* listView);
    // The text item (a QQuickItem) of the bubble of that message; null
    // when it goes.
    Q_INVOKABLE void setAnchor(const QString& messageId, QObject* text);
    // Scrolls the list to the displayed announcement's message.
    Q_INVOKABLE void locate();

Q_SIGNALS:
    void changed();

private:
    bool mounted() const { return !m_disposed && m_host.mounted && m_host.mounted(); }
    bool resumed() const { return m_host.resumed && m_host.resumed(); }
    bool routeCurrent() const { return m_host.routeCurrent && m_host.routeCurrent(); }
    QQuickItem* element(const std::string& messageId) const;
    bool painted(const std::string& messageId) const;
    void showUntil(std::optional<std::int64_t> until, std::optional<std::int64_t> now);
    void readAnnouncements();
    QCoro::Task<void> markSteps(std::string messageId, Check current);
    QCoro::Task<void> locateSteps(std::string reference, std::shared_ptr<GroupAnnouncementList> list);
    void endLocating();

    GroupAnnouncementPorts m_ports;
    GroupAnnouncementHost m_host;
    AppLocalizations m_texts;
    std::unique_ptr<TimerFactory> m_ownTimers;
    std::shared_ptr<GroupAnnouncementList> m_list;

    std::optional<GroupAnnouncementDisplayRecord> m_displayed;
    bool m_pending = false;
    bool m_compact = false;
    bool m_roomy = true;
    std::set<std::string> m_keys;
    std::map<std::string, QPointer<QQuickItem>> m_elements;
    std::set<std::string> m_reads;
    bool m_readScheduled = false;
    bool m_locating = false;
    std::optional<std::int64_t> m_until;
    std::unique_ptr<Timer> m_timer;
    bool m_disposed = false;

    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox

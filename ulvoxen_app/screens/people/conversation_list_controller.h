// ConversationListController: the conversation list (Chats tab) and the
// people list (area page) of one view. It reads one snapshot of the
// services per build (merged to one build per turn of the event loop),
// hands the rows to its ConversationListModel as single-row changes, and
// decides the search field, the List/Radar choice and the empty state with
// their final texts. It owns the view's contact-renewal scene, which it
// retires when the view stops being active, so feedback that lands late for
// a hidden tab is dropped.
#pragma once

#include <chrono>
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
#include <QPropertyNotifier>
#include <QVariantList>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/contact_renewal_scene.h"
#include "ulvoxen_app/screens/people/conversation_entries.h"
#include "ulvoxen_app/screens/people/conversation_list_model.h"
#include "ulvoxen_app/screens/people/conversation_requests.h"
#include "ulvoxen_app/screens/people/device_card_rules.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/identity_change_ports.h"
#include "ulvoxen_app/screens/people/private_room_list.h"

namespace ulvox {

class AccessibleNavigation;
class AppServices;
class DateWording;
class PrivateRoomService;
class Timer;
class TimerFactory;

// What a cancelled renewal's card under a listed person works through.
class ConversationRenewalPort {
public:
    virtual ~ConversationRenewalPort() = default;

    // The one-use retry the transport offers for the person now; none while
    // the person cannot be reached. Asked at each build, since the person
    // comes within reach and leaves it while the card stands.
    virtual std::function<QCoro::Task<bool>()> retry(const std::string& personId) = 0;
    // Shows the home's area tab, to meet the person again; nothing while
    // the home has not registered it.
    virtual void openPeople() = 0;
};

// What a build reads beside the entries' sources.

// An incoming introduction as the list reads it: the introduced person's
// name, the note, the presenter's identifier and the request's uid.
struct IntroductionCardSource {
    std::string name;
    std::optional<std::string> note;
    std::string presenter;
    std::string uid;
};

// A new contact's confirmation still outstanding: the device id shown in
// its request, the contact's name and the contact's identifier.
struct ConfirmationCardSource {
    std::string alias;
    std::string name;
    std::string person;

    bool operator==(const ConfirmationCardSource&) const = default;
};

struct ConversationDisplay {
    ConversationSources sources;
    // The contact confirmations still outstanding (conversation mode: a
    // card each, above the notices).
    std::vector<ConfirmationCardSource> contactConfirmations;
    // Pending introductions, and the names of the known contacts: a request
    // whose presenter is not among them shows no card.
    std::vector<IntroductionCardSource> introductionRequests;
    std::map<std::string, std::string> contactNames;
    // The person's identity-change notice, if any; none: no notice cards.
    std::function<std::optional<IdentityNoticeState>(const std::string& personId)> identityNotice;
    std::map<std::string, QString> previews;
    std::set<std::string> contactCards;
    std::map<std::string, std::int64_t> expressCodes;
    std::map<std::string, int> unreadCounts;
    std::map<std::string, DeviceStatus> statuses;
    // Contacts restricted to people added in person, and who those are.
    bool restricted = false;
    std::set<std::string> authorizedContacts;
    // Trusted peers and those with conversation consent (the person menu).
    std::set<std::string> trusted;
    std::set<std::string> consented;
    // People whose identity is verified.
    std::set<std::string> verified;
    bool supportsRadar = false;
    // The pending connection requests as the service lists them, and what
    // decides which of them are cards.
    std::vector<std::shared_ptr<PeerConnectionRequest>> connectionRequests;
    RequestCardInputs requestInputs;
    // Cards shown above the rows (conversation mode): any of them keeps the
    // empty state away.
    int requestCards = 0;
    int confirmations = 0;
    int contactNotices = 0;
    int introductions = 0;
    int groupInvitations = 0;
    // The transport could not restore some groups: the recovery row shows.
    bool groupsQuarantined = false;
    bool bitchatMatch = false;
};

// What the conversation list reads: the snapshot a build reads, the
// snapshot of some partners alone, and how the rows' times are worded. The
// graph's source reads the devices controller, the contact services, the
// transport and the dates controller; tests give their own.
class ConversationListSource {
public:
    virtual ~ConversationListSource() = default;

    virtual ConversationDisplay read() = 0;
    // The snapshot read for these partners alone (their people, their
    // conversations' summaries and state; no groups, no cards); none: the
    // source reads whole snapshots only, and a change of some partners is a
    // whole build.
    virtual std::optional<ConversationDisplay> readPartners(const std::vector<std::string>& partners) = 0;
    // The verbose wording of an activity's time and how long it keeps;
    // none: rows show no time.
    virtual std::shared_ptr<const DateWording> wording() const = 0;
};

// What the person menu's entries need beyond opening a person; an empty
// member leaves its entry out of the menu.
struct PersonMenuPorts {
    // A confirmation: the title, the message and the confirming button's
    // label; true only when confirmed.
    std::function<QCoro::Task<bool>(QString title, QString message, QString confirm)> confirm;
    std::function<QCoro::Task<void>(std::string deviceId)> disconnect;
    std::function<QCoro::Task<void>(std::string deviceId)> clearHistory;
    std::function<QCoro::Task<void>(std::string deviceId)> block;
    // Whether the person has a known identity: a block otherwise applies
    // to the current anonymous profile only.
    std::function<bool(const std::string& deviceId)> hasKnownIdentity;
    // A failed action, told with its title.
    std::function<void(const QString& title)> reportFailure;
    // The confirmed contact reset: revoking the pairing, or, with
    // `untrust`, the verification; it asks and reports its own failures.
    std::function<QCoro::Task<void>(std::string deviceId, bool untrust)> resetContact;
    // "View profile": offered while the person's profile may be opened.
    std::function<bool(const std::string& deviceId)> profileAvailable;
    std::function<void(const Device& person)> openProfile;
    // "Report": the community's report of the person's profile, while the
    // graph has one.
    std::function<QCoro::Task<void>(const Device& person)> report;
};

class ConversationListController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool peopleMode READ peopleMode WRITE setPeopleMode NOTIFY changed)
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY changed)
    Q_PROPERTY(QObject* model READ model CONSTANT)
    Q_PROPERTY(bool searchVisible READ searchVisible NOTIFY changed)
    Q_PROPERTY(bool emptyStateShown READ emptyStateShown NOTIFY changed)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY changed)
    Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY changed)
    Q_PROPERTY(QString emptyButtonText READ emptyButtonText NOTIFY changed)
    Q_PROPERTY(QString selfTestText READ selfTestText NOTIFY changed)
    Q_PROPERTY(QString searchLabel READ searchLabel NOTIFY changed)
    Q_PROPERTY(bool radarOffered READ radarOffered NOTIFY changed)
    Q_PROPERTY(bool radarShown READ radarShown NOTIFY changed)
    Q_PROPERTY(bool radarChosen READ radarChosen WRITE setRadarChosen NOTIFY changed)
    Q_PROPERTY(QString listText READ listText NOTIFY changed)
    // The row that opens the groups list while some groups cannot be opened.
    Q_PROPERTY(bool groupRecoveryShown READ groupRecoveryShown NOTIFY changed)
    Q_PROPERTY(QString groupRecoveryText READ groupRecoveryText NOTIFY changed)
    Q_PROPERTY(QString radarText READ radarText NOTIFY changed)
    // The request cards above the rows: maps of "request" (the
    // PeerConnectionRequest), "verificationOnly" and "title"; a hello's
    // also "wave", "outgoing", "name" and "waveText".
    Q_PROPERTY(QVariantList requests READ requests NOTIFY requestsChanged)
    // "Requests", the heading above the request cards while one of them is
    // a hello; empty otherwise.
    Q_PROPERTY(QString requestsHeading READ requestsHeading NOTIFY requestsChanged)
    // The identity-change cards above the request cards, in list order:
    // maps of "controller" (a ContactIdentityChangeCardController) and
    // "personId".
    Q_PROPERTY(QVariantList contactNotices READ contactNotices NOTIFY contactNoticesChanged)
    // The renewal-cancelled cards below them (while the list is active):
    // maps of "controller" (a ContactRenewalCancelledCardController) and
    // "personId".
    Q_PROPERTY(QVariantList renewalCancelledCards READ renewalCancelledCards NOTIFY contactNoticesChanged)
    // The introduction cards below the requests: maps of "request" (a
    // PeerConnectionRequest answering through answerIntroduction), "uid",
    // "introducer" and "note".
    Q_PROPERTY(QVariantList introductions READ introductions NOTIFY introductionsChanged)
    // The contact confirmation cards above the identity-change cards: maps
    // of "person" and "text" ("Waiting for {name} to confirm").
    Q_PROPERTY(QVariantList confirmations READ confirmations NOTIFY confirmationsChanged)
    // The private rooms above the person and group rows (conversation mode,
    // while the transport has a room service): a PrivateRoomListModel, or
    // null.
    Q_PROPERTY(QObject* rooms READ rooms NOTIFY roomsChanged)
    // Room rows, or a room page still loading, stand in for the empty state.
    Q_PROPERTY(bool roomsShown READ roomsShown NOTIFY changed)
    Q_PROPERTY(QString roomOlderText READ roomOlderText NOTIFY changed)
public:
    explicit ConversationListController(QObject* parent = nullptr);
    ~ConversationListController() override;


    void classBegin() override {}
    void componentComplete() override;
    // What the list reads, and the texts; the graph attaches its own source
    // when the list is mounted.
    void attach(std::shared_ptr<ConversationListSource> source, AppLocalizations texts,
                ContactRenewalScene::Host sceneHost = {});
    // Tests: a source of whole snapshots alone, with no worded times.
    void attach(std::function<ConversationDisplay()> read, AppLocalizations texts,
                ContactRenewalScene::Host sceneHost = {});

    bool peopleMode() const { return m_peopleMode; }
    void setPeopleMode(bool peopleMode);
    bool active() const { return m_active; }
    void setActive(bool active);
    QString search() const { return m_search; }
    void setSearch(const QString& search);
    QObject* model() { return &m_model; }
    ConversationListModel& rows() { return m_model; }
    ContactRenewalScene* scene() const { return m_scene.get(); }

    bool searchVisible() const { return m_searchVisible; }
    bool emptyStateShown() const { return m_emptyShown; }
    std::optional<ConversationEmptyTitle> emptyTitleKind() const { return m_emptyTitle; }
    QString emptyTitle() const;
    QString emptyHint() const;
    QString emptyButtonText() const;
    QString selfTestText() const;
    QString searchLabel() const;
    bool radarOffered() const { return m_radarOffered; }
    bool radarShown() const { return m_radarOffered && m_radarChosen; }
    bool radarChosen() const { return m_radarChosen; }
    void setRadarChosen(bool chosen);
    // The people the radar draws: the devices of the people list's entries
    // as the list shows them, searched and sorted; none in conversation
    // mode. radarPeopleChanged tells of every change.
    const std::vector<Device>& radarPeople() const { return m_radarPeople; }
    QString listText() const;
    bool groupRecoveryShown() const { return m_groupRecovery; }
    QString groupRecoveryText() const;
    QString radarText() const;
    QVariantList requests() const;
    QString requestsHeading() const;
    QVariantList contactNotices() const;
    QVariantList renewalCancelledCards() const;
    QVariantList introductions() const;
    QVariantList confirmations() const;
    // The introduction with this uid has a card now.
    bool showsIntroduction(const std::string& uid) const;
    // Answers an introduction (uid, accept) while `current` holds; after an
    // accepted answer, `waiting` tells the user the other person is asked.
    struct IntroductionPorts {
        std::function<QCoro::Task<void>(std::string uid, bool accept, std::function<bool()> current)> answer;
        std::function<void()> waiting;
    };
    void setIntroductionPorts(IntroductionPorts ports) { m_introductionPorts = std::move(ports); }
    // Makes the card of a person's identity-change notice.
    using NoticeCardFactory = std::function<std::unique_ptr<ContactIdentityChangeCardController>(
        const std::string& personId, const std::string& name)>;
    void setNoticeCardFactory(NoticeCardFactory factory) { m_makeNoticeCard = std::move(factory); }
    // What a cancelled renewal's card works through; none: no retry, and
    // the card's area button does nothing.
    void setRenewalPort(std::shared_ptr<ConversationRenewalPort> port) { m_renewalPort = std::move(port); }
    const std::vector<std::shared_ptr<PeerConnectionRequest>>& requestCards() const { return m_requests; }

    // The room service, asked at each build (the list is keyed by it: a new
    // service gives a fresh list), and the opening of a room's page by its
    // key.
    struct RoomPorts {
        std::function<std::shared_ptr<PrivateRoomService>()> service;
        std::function<void(std::string key)> open;
    };
    void setRoomPorts(RoomPorts ports) { m_roomPorts = std::move(ports); }
    QObject* rooms() const { return m_rooms.get(); }
    PrivateRoomListModel* roomList() const { return m_rooms.get(); }
    bool roomsShown() const { return m_roomsShown; }
    QString roomOlderText() const { return m_texts ? m_texts->roomOlder() : QString(); }
    // A tap on a room row: the room's page, for a room the list shows.
    Q_INVOKABLE void openRoom(const QString& key);

    // A tap on a hello card: the incoming hello's page, for an incoming
    // hello the list shows; an outgoing one does nothing.
    Q_INVOKABLE void openWave(QObject* request);
    void setWaveOpener(std::function<void(std::shared_ptr<PeerConnectionRequest>)> open) {
        m_openWave = std::move(open);
    }

    // A tap on a person row: the conversation, a connection request or the
    // "not reachable" message (openPersonConversation); a second tap while
    // one runs does nothing.
    Q_INVOKABLE void openPerson(const QString& id);
    void setOpeningPorts(PersonOpeningPorts ports) { m_opening = std::move(ports); }
    // An entry of a person's menu (people mode): one action at a time;
    // those that erase or block ask first.
    Q_INVOKABLE void choosePersonAction(const QString& id, const QString& value);
    void setMenuPorts(PersonMenuPorts ports) { m_menu = std::move(ports); }
    bool personActionBusy() const { return m_menuBusy; }

    // A value the list reads changed: one build at the next turn.
    void scheduleRebuild();
    void rebuildNow();
    // The conversations of these partners alone changed: their rows at the
    // next turn, merged with anything else that changes before it. With the
    // source's partner read their rows alone are read and updated; without
    // it, or when more than their rows changes (a partner comes or goes,
    // carries a card, people mode), it is a whole build.
    void schedulePartners(const std::vector<std::string>& partners);
    void updatePartnersNow();
    // The timers that reword a row's time when its wording goes stale
    // (without them the system's), set before attaching; kept for the
    // list's life.
    void setTimers(TimerFactory& timers);
    // Whether a screen reader drives the interface: the radar is not
    // offered then, and a change is a whole build. The graph's list follows
    // the desktop's; without one, nobody does.
    void setAccessibleNavigation(AccessibleNavigation* navigation);

Q_SIGNALS:
    void changed();
    void requestsChanged();
    void contactNoticesChanged();
    void introductionsChanged();
    void confirmationsChanged();
    void roomsChanged();
    void radarPeopleChanged();

private:
    // Follows the room service the ports answer now; answers whether the
    // rooms keep the empty state away.
    bool updateRooms();
    // Takes the people of this build's entries for the radar.
    void updateRadarPeople(const std::vector<ConversationEntry>& entries);
    void bindGraph(AppServices& services);
    ConversationRow rowOf(const ConversationEntry& entry, const ConversationDisplay& display) const;
    void queueFlush();
    // Arms the timer for the soonest stale time; rewords the rows whose
    // time went stale.
    void armWording();
    void rewordStale();
    // The latest read's wording of an activity's time; only while it has one.
    QString wordedTime(std::int64_t activity) const;
    std::optional<std::chrono::milliseconds> staleAt(std::int64_t activity) const;
    QVariantList menuOf(const PersonMenuInputs& inputs) const;
    QCoro::Task<void> runPersonAction(Device person, std::string value);

    std::shared_ptr<ConversationListSource> m_source;
    // The wording of the latest read.
    std::shared_ptr<const DateWording> m_wording;
    std::optional<AppLocalizations> m_texts;
    std::unique_ptr<ContactRenewalScene> m_scene;
    ConversationListModel m_model;
    ConversationNameCache m_names;
    bool m_peopleMode = false;
    bool m_active = true;
    QString m_search;
    bool m_searchVisible = false;
    bool m_emptyShown = false;
    bool m_restricted = false;
    std::optional<ConversationEmptyTitle> m_emptyTitle;
    bool m_radarOffered = false;
    bool m_radarChosen = false;
    std::vector<Device> m_radarPeople;
    QPointer<AccessibleNavigation> m_navigation;
    QMetaObject::Connection m_navigationConnection;
    bool m_groupRecovery = false;
    bool m_rebuildScheduled = false;
    bool m_flushQueued = false;
    std::set<std::string> m_pendingPartners;
    TimerFactory* m_timers = nullptr;
    std::unique_ptr<Timer> m_wordingTimer;
    std::chrono::milliseconds m_wordingDue{0};
    bool m_attached = false;
    std::vector<QPropertyNotifier> m_notifiers;
    PersonOpeningPorts m_opening;
    bool m_openingBusy = false;
    PersonMenuPorts m_menu;
    bool m_menuBusy = false;
    std::vector<std::shared_ptr<PeerConnectionRequest>> m_requests;
    std::function<void(std::shared_ptr<PeerConnectionRequest>)> m_openWave;
    struct NoticeCard {
        std::string personId;
        const void* notice = nullptr;
        std::unique_ptr<ContactIdentityChangeCardController> card;
    };
    // Answers whether the cards changed.
    bool updateContactNotices(const std::vector<ConversationEntry>& entries, const ConversationDisplay& display,
                              std::vector<NoticeCard>& dropped);
    NoticeCardFactory m_makeNoticeCard;
    std::vector<NoticeCard> m_noticeCards;
    // A renewal the other person cancelled, kept while its record holds.
    struct CancelledCard {
        std::string personId;
        std::function<bool()> current;
        std::unique_ptr<ContactRenewalCancelledCardController> card;
    };
    // Answers whether the cards changed; cards left behind go to `dropped`.
    bool updateCancelledRenewals(const std::vector<ConversationEntry>& entries,
                                 std::vector<CancelledCard>& dropped);
    std::vector<CancelledCard> m_cancelledCards;
    std::shared_ptr<ConversationRenewalPort> m_renewalPort;
    struct IntroductionCard {
        IntroductionCardSource source;
        QString introducer;
        std::shared_ptr<PeerConnectionRequest> request;
    };
    // Answers whether the cards changed; a request keeps its object while
    // the introduction stays, so a running answer keeps its busy state.
    bool updateIntroductions(const ConversationDisplay& display);
    std::shared_ptr<PeerConnectionRequest> introductionRequest(const IntroductionCardSource& source);
    IntroductionPorts m_introductionPorts;
    std::vector<IntroductionCard> m_introductions;
    std::vector<ConfirmationCardSource> m_confirmations;
    RoomPorts m_roomPorts;
    std::shared_ptr<PrivateRoomService> m_roomService;
    std::unique_ptr<PrivateRoomListModel> m_rooms;
    std::vector<QMetaObject::Connection> m_roomConnections;
    bool m_roomsShown = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox

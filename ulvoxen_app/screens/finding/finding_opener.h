// The three ways into the finding screens and the one opener they share.
// The opener waits until the registry's finding runtime is ready, asks
// whether the wanted screen may be entered now, and only then opens it as a
// full page over the calling screen, waiting until it closes. Whatever goes
// wrong stays here: the caller only ever sees the opener complete, and a
// short storage message appears only while the calling screen is still the
// one in front.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {

class AppServices;

// Whether each finding entry may be entered now; the composition binds it
// to the finding feature's own checks and registers it with the runtime.
class FindingEntryChecks {
public:
    virtual ~FindingEntryChecks() = default;
    virtual bool accessAvailable(AppServices& services) = 0;
    virtual bool lostAvailable(AppServices& services) = 0;
    virtual bool searchAvailable(AppServices& services, const std::string& peer) = 0;
};

// The notifications as the finding screens need them; the composition
// binds it to the notification controller.
class FindingNotifications {
public:
    virtual ~FindingNotifications() = default;
    // Completes once the notifications' one-time initialisation ran.
    virtual QCoro::Task<void> ready() = 0;
    // Whether the platform asks the user in a dialog of its own (which
    // makes the application inactive while it shows).
    virtual bool asksUser() = 0;
    // Whether notifications are ready and permitted, asked while `allowed`
    // holds; never fails.
    virtual QCoro::Task<bool> prepare(std::function<bool()> allowed) = 0;
};

// Asks whether notifications are ready and permitted for finding, while
// `allowed` holds; never fails towards the page.
using FindingNotificationPreparation = std::function<QCoro::Task<bool>(std::function<bool()> allowed)>;

// The calling screen: the part of it that asked (gone once unmounted), the
// registry of its place, and its route in the navigator (none when it is
// not inside one).
struct FindingCaller {
    QPointer<QObject> part;
    AppServices* services = nullptr;
    Navigator* navigator = nullptr;
    std::optional<Navigator::RouteId> route;

    // The caller of `part`: its registry from the graph that made it, the
    // root navigator and the route whose item holds it.
    static FindingCaller of(QObject* part);
};

using FindingEntryCheck = std::function<bool(AppServices& services)>;
// Opens the page and waits until it closes.
using FindingPageMaker = std::function<QCoro::Task<void>(AppServices& services, Navigator& navigator,
                                                         FindingNotificationPreparation prepare)>;

QCoro::Task<void> openFinding(FindingCaller caller, FindingEntryCheck entry, FindingPageMaker make);

// Whether a finding entry of another screen stands now: the runtime is
// registered and started and the entry's own check allows it.
bool findingSearchOffered(AppServices& services, const std::string& peer);
bool findingLostOffered(AppServices& services);

// The search screen for the contact; the conversation menu's entry.
QCoro::Task<void> showFindingSearch(FindingCaller caller, QString displayName, std::string peer);
// "Who can find me".
QCoro::Task<void> showFindingAccess(FindingCaller caller);
// "I am lost".
QCoro::Task<void> showFindingLost(FindingCaller caller);

// The pages the openers open until their screens exist: a page naming the
// screen.
inline constexpr const char* kFindingPlaceholderPageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Finding/FindingPlaceholderPage.qml";

}  // namespace ulvox

// The "I'm safe" screens around the safety status service: the whole flow
// (pending request, no group, the group choice, the send and its result
// message), the dialog that explains the notice of groups that could not be
// reached, and the rules both show, apart for their tests. The service
// decides what is sent and stored; these screens only ask and tell.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QString>

#include "ulvoxen_app/safety/status/safety_status_records.h"

namespace ulvox {

class AppLocalizations;
class AppServices;
class AppUi;

namespace safety {
class SafetyStatusService;
}

struct SafetyStatusOptions {
    // Only choose the groups (the groups list's "Choose my groups"), never
    // send.
    bool configureOnly = false;
    // Whether the calling screen is still shown; asked after every wait.
    std::function<bool()> shown;
    // Opens the private groups list (the no-group dialog's second button).
    std::function<void()> openGroups;
};

// The notice dialog's text: the expiry sentence, then the unreachable
// sentence with one line per non-empty group name, cleaned to 80 code
// units and isolated for bidirectional text.
QString safetyNoticeText(const safety::SafetyNotice& notice, const AppLocalizations& texts);

// The message after a send or a resume: the notice's sentence when the
// service holds a notice, the pending sentence while a request remains,
// otherwise the saved sentence with its count.
QString safetyResultText(bool hasNotice, bool hasPending, std::int64_t count, const AppLocalizations& texts);

// A group's joined members as the choice row's subtitle: each name
// isolated for bidirectional text, joined by ", ".
QString safetyMembersLine(const std::vector<std::string>& names);

// The flow over the service; failures end it with the generic message.
QCoro::Task<void> runSafetyStatus(AppUi& ui, AppLocalizations texts, safety::SafetyStatusService& service,
                                  SafetyStatusOptions options);
// True when there was no notice or the user closed its dialog with its
// button (then the shown notice is dismissed).
QCoro::Task<bool> runSafetyNotice(AppUi& ui, AppLocalizations texts, safety::SafetyStatusService& service,
                                  std::function<bool()> shown);

// The same over a service graph; nothing happens without a user interface
// or a safety status service.
QCoro::Task<void> showSafetyStatus(AppServices& services, SafetyStatusOptions options);
QCoro::Task<bool> showSafetyNotice(AppServices& services, std::function<bool()> shown = {});

inline constexpr const char* kSafetyGroupsDialogUrl = "qrc:/qt-project.org/imports/Ulvoxen/Safety/SafetyGroupsDialog.qml";

}  // namespace ulvox

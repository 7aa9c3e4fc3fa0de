// What a group message bubble does when the user asks for its actions: the
// actions sheet (after looking the attachment up, so stopping is offered
// only for a transfer that can stop), the message information dialog and
// the confirmed stop of a transfer. Each is a flow over the conversation's
// ports; after every wait it asks whether the bubble is still shown and
// otherwise ends silently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QString>
#include <QVariant>
#include <QUrl>
#include <QVariantMap>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/groups/group_bubble_presentation.h"

namespace ulvox {

class Navigator;

// The sheet of message actions (the shared one of the conversations).
inline constexpr const char* kGroupBubbleSheetUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/MessageActionsSheet.qml";
// The shared message information dialog.
inline constexpr const char* kGroupBubbleInfoUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/MessageInfoDialog.qml";

struct GroupBubbleMenuPorts {
    // The bubble is still in the conversation's list.
    std::function<bool()> shown;
    // The attachment as the group media service holds it; unset when no
    // service is registered. A failure counts as nothing known.
    std::function<QCoro::Task<std::optional<GroupBubbleFile>>(std::string groupId, std::string messageId)> file;
    std::function<QCoro::Task<void>(std::string groupId, std::string messageId)> stopFile;
    // The SOS sender still has a batch for the message.
    std::function<bool(const std::string& messageId)> sosBatchKnown;
    std::function<void(std::string messageId)> endSos;
    // The translation slot exists and can translate; choosing its source.
    std::function<bool()> canTranslate;
    std::function<void()> chooseTranslationSource;
    std::function<void(QString text)> copy;
    std::function<void(PeerProfile author)> report;
    std::function<void(PeerProfile author)> block;
    // The conversation's own callbacks; unset when not allowed.
    std::function<void(PrivateReactionChoice)> react;
    std::function<void()> quote;
    std::function<void()> closePoll;
    // Shows a route and gives what it closed with; none when nothing could
    // be shown.
    std::function<QCoro::Task<std::optional<QVariant>>(QUrl source, QVariantMap properties, bool sheet)> show;
    // The cancel and stop confirmation: true when stop was chosen.
    std::function<QCoro::Task<bool>(QString title, QString fileName, QString cancel, QString stop)> confirmStop;
    std::function<void(QString text)> showMessage;
};

// The conversation's binding of `show`: pushes the sheet or dialog and gives
// what it closed with; none when the navigator is not mounted. Ends at once
// when the navigator goes.
QCoro::Task<std::optional<QVariant>> showGroupBubbleRoute(Navigator& navigator, QUrl source, QVariantMap properties,
                                                          bool sheet);

// What the sheet offers for this bubble now; the attachment looked up when
// the message has one.
QCoro::Task<void> showGroupBubbleActions(GroupBubblePresentation bubble, std::shared_ptr<const PrivateGroup> group,
                                         GroupEntryMap message, GroupBubbleMenuPorts ports, AppLocalizations texts);
QCoro::Task<void> showGroupBubbleInfo(GroupBubblePresentation bubble, std::shared_ptr<const PrivateGroup> group,
                                      GroupEntryMap message, GroupBubbleMenuPorts ports, AppLocalizations texts);
QCoro::Task<void> stopGroupBubbleFile(GroupBubblePresentation bubble, std::shared_ptr<const PrivateGroup> group,
                                      GroupEntryMap message, GroupBubbleMenuPorts ports, AppLocalizations texts);

}  // namespace ulvox

/*
 * Runs the three flows behind a group bubble's menu as coroutines over the functions in
 * GroupBubbleMenuPorts. The actions flow gathers facts, lets groupBubbleActions decide what to
 * offer, shows the sheet, then turns the answer map back into one port call or into the
 * information or stop flow. Bubble, group, message and ports are taken by value, so each coroutine
 * frame keeps its own copies across the waits. The port `shown` is called without a test and must
 * be bound, while an unset optional port makes its action do nothing.
 */
#include "ulvoxen_app/screens/groups/group_bubble_menu.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvox_protocol/groups/private_reaction.h"

namespace ulvox {
namespace {

// Asks only for a map, which is looser than readsAsAttachment in the presentation: a descriptor of
// another version is still looked up here, although the bubble shows it as text.
bool hasAttachmentMap(const ValueMap& message) {
    const Value* attachment = message.find("attachment");
    return attachment != nullptr && attachment->map() != nullptr;
}

// Failures of the lookup count as nothing known; they are not reported.
QCoro::Task<std::optional<GroupBubbleFile>> lookUp(const GroupBubbleMenuPorts& ports, std::string groupId,
                                                   std::string messageId) {
    // An unset port and a failed lookup both end as nullopt, which groupBubbleStopOffered reads as
    // no stop row. `ports` is a reference, so the caller has to keep it alive until the task is
    // done; both callers await it within their own frame.
    if (!ports.file) co_return std::nullopt;
    try {
        auto asking = ports.file(std::move(groupId), std::move(messageId));
        std::optional<GroupBubbleFile> found = co_await asking;
        co_return found;
    } catch (const std::exception& error) {
        qDebug("The group attachment was not looked up: %s", error.what());
    }
    co_return std::nullopt;
}

}  // namespace

QCoro::Task<std::optional<QVariant>> showGroupBubbleRoute(Navigator& navigator, QUrl source, QVariantMap properties,
                                                          bool sheet) {
    const auto pushed = navigator.push(sheet ? RouteKind::bottomSheet : RouteKind::dialog, source, properties);
    // Without a pushed route there is no closing to wait for, so the caller gets none at once.
    if (!pushed) co_return std::nullopt;
    auto closing = navigator.routeClosed(*pushed);
    std::optional<QVariant> result = co_await closing;
    co_return result;
}

QCoro::Task<void> showGroupBubbleActions(GroupBubblePresentation bubble, std::shared_ptr<const PrivateGroup> group,
                                         GroupEntryMap message, GroupBubbleMenuPorts ports, AppLocalizations texts) {
    if (!group || !message || !ports.show) co_return;
    std::optional<GroupBubbleFile> file;
    if (hasAttachmentMap(*message)) {
        auto asking = lookUp(ports, group->id(), bubble.id.toStdString());
        file = co_await asking;
    }
    if (!ports.shown()) co_return;
    GroupBubbleMenuFacts facts;
    facts.stopOffered = groupBubbleStopOffered(bubble, file);
    facts.sosBatchKnown = ports.sosBatchKnown && ports.sosBatchKnown(bubble.id.toStdString());
    facts.canTranslate = ports.canTranslate && ports.canTranslate();
    // The picker and the rows as their own parts of the shared sheet.
    std::vector<GroupBubbleAction> offered = groupBubbleActions(bubble, facts);
    // The picker answers under its own key, `reaction`, so react is kept out of the rows. The same
    // filtered list later checks the answer, and a returned name `react` therefore matches
    // nothing.
    std::vector<GroupBubbleAction> rows;
    std::copy_if(offered.begin(), offered.end(), std::back_inserter(rows),
                 [](GroupBubbleAction action) { return action != GroupBubbleAction::react; });
    const QVariantMap properties{
        {QStringLiteral("actions"), groupBubbleActionRows(rows, texts)},
        {QStringLiteral("showPicker"), bubble.canReact},
        {QStringLiteral("current"), bubble.reaction ? static_cast<int>(*bubble.reaction) : -1},
    };
    auto showing = ports.show(QUrl(QString::fromLatin1(kGroupBubbleSheetUrl)), properties, true);
    const std::optional<QVariant> closed = co_await showing;
    if (!closed || !ports.shown()) co_return;
    const QVariantMap answer = closed->toMap();
    // A reaction ends the flow before any action name is read. The number is checked against the
    // choice count before the cast, so -1, which the sheet gets as `current` when there is no
    // reaction, never reaches the enum.
    if (answer.contains(QStringLiteral("reaction"))) {
        const int choice = answer.value(QStringLiteral("reaction")).toInt();
        if (bubble.canReact && ports.react && choice >= 0 && choice < static_cast<int>(kPrivateReactionChoiceCount))
            ports.react(static_cast<PrivateReactionChoice>(choice));
        co_return;
    }
    // A sheet closed without a choice gives an empty map and so an empty name, which no row
    // carries; the flow then ends at the check below.
    const QString name = answer.value(QStringLiteral("action")).toString();
    const auto chosen = std::find_if(rows.begin(), rows.end(),
                                     [&](GroupBubbleAction action) { return groupBubbleActionName(action) == name; });
    // Only what the sheet offered.
    if (chosen == rows.end()) co_return;
    const std::string author = bubble.authorId.toStdString();
    switch (*chosen) {
    case GroupBubbleAction::react: break;
    case GroupBubbleAction::reply:
        if (ports.quote) ports.quote();
        break;
    case GroupBubbleAction::closePoll:
        if (ports.closePoll) ports.closePoll();
        break;
    case GroupBubbleAction::stopTransfer: {
        // Everything is moved into the stop flow, so nothing after this case may read these
        // parameters. Awaiting it keeps the actions flow open until the stop is finished.
        auto stopping = stopGroupBubbleFile(std::move(bubble), std::move(group), std::move(message), std::move(ports),
                                            std::move(texts));
        co_await stopping;
        break;
    }
    case GroupBubbleAction::endSos:
        if (ports.endSos) ports.endSos(bubble.id.toStdString());
        break;
    case GroupBubbleAction::copy:
        if (ports.copy) ports.copy(bubble.copyText);
        break;
    case GroupBubbleAction::translate:
        if (ports.chooseTranslationSource) ports.chooseTranslationSource();
        break;
    case GroupBubbleAction::info: {
        auto informing = showGroupBubbleInfo(std::move(bubble), std::move(group), std::move(message),
                                             std::move(ports), std::move(texts));
        co_await informing;
        break;
    }
    case GroupBubbleAction::report:
        if (ports.report) ports.report(groupBubbleAuthorProfile(*group, author, bubble.author));
        break;
    case GroupBubbleAction::block:
        if (ports.block) ports.block(groupBubbleAuthorProfile(*group, author, bubble.author));
        break;
    }
}

QCoro::Task<void> showGroupBubbleInfo(GroupBubblePresentation bubble, std::shared_ptr<const PrivateGroup> group,
                                      GroupEntryMap message, GroupBubbleMenuPorts ports, AppLocalizations texts) {
    if (!group || !message || !ports.show) co_return;
    std::optional<GroupBubbleFile> file;
    if (hasAttachmentMap(*message)) {
        auto asking = lookUp(ports, group->id(), bubble.id.toStdString());
        file = co_await asking;
    }
    if (!ports.shown()) co_return;
    const GroupBubbleInfo info = groupBubbleInfo(*group, *message, bubble.author, file, texts);
    // The dialog takes plain strings: the author first, then one string per recipient with name
    // and status joined by a dot. The nameless line that groupBubbleInfo gives when there are no
    // recipients becomes the status alone.
    QStringList lines{info.author};
    for (const GroupBubbleInfoLine& line : info.lines)
        lines.push_back(line.name.isEmpty() ? line.status : line.name + QStringLiteral(" · ") + line.status);
    const QVariantMap properties{{QStringLiteral("title"), info.title},
                                 {QStringLiteral("lines"), lines},
                                 {QStringLiteral("closeText"), info.closeLabel}};
    auto showing = ports.show(QUrl(QString::fromLatin1(kGroupBubbleInfoUrl)), properties, false);
    co_await showing;
}

QCoro::Task<void> stopGroupBubbleFile(GroupBubblePresentation bubble, std::shared_ptr<const PrivateGroup> group,
                                      GroupEntryMap message, GroupBubbleMenuPorts ports, AppLocalizations texts) {
    // Both ports are required before anything is shown, so the user is not asked to confirm a stop
    // that has no function to carry it out.
    if (!group || !message || !ports.confirmStop || !ports.stopFile) co_return;
    QString fileName;
    if (const Value* attachment = message->find("attachment"); attachment != nullptr && attachment->map()) {
        try {
            fileName = QString::fromStdString(GroupAttachment::fromJson(*attachment->map()).fileName());
        } catch (const std::exception&) {
            // A descriptor that does not parse can still hold a readable name. If that is not text
            // either, the name stays empty and the confirmation is asked all the same.
            const Value& name = attachment->map()->get("fileName");
            if (name.text() != nullptr) fileName = QString::fromStdString(*name.text());
        }
    }
    auto confirming = ports.confirmStop(texts.fileStopAction(), fileName, texts.cancel(), texts.fileStopAction());
    const bool stop = co_await confirming;
    if (!stop || !ports.shown()) co_return;
    // Set only once the awaited stop has returned without throwing, so a failure leaves it false
    // and picks the unavailable message below.
    bool stopped = false;
    try {
        auto stopping = ports.stopFile(group->id(), bubble.id.toStdString());
        co_await stopping;
        stopped = true;
    } catch (const std::exception& error) {
        qDebug("A group transfer was not stopped: %s", error.what());
    }
    if (!ports.shown() || !ports.showMessage) co_return;
    ports.showMessage(stopped ? texts.fileStoppedLabel() : texts.attachmentUnavailable());
}

}  // namespace ulvox

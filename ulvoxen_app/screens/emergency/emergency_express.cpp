/*
 * Runs the quick-message flow against a port, so the same steps work over the real services or a
 * test's. expressTargets reduces contacts and groups to those that can be written to;
 * runEmergencyExpress offers them, asks for a message, sends it and reports the outcome. Each
 * dialog suspends the flow, so the conditions it rests on are checked again after waiting.
 */
#include "ulvoxen_app/screens/emergency/emergency_express.h"

#include <exception>

#include <QCoroTask>
#include <QDebug>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/utils/express_labels.h"

namespace ulvox {

std::vector<PrivateTarget> expressTargets(const std::vector<ExpressContactView>& contacts,
                                          const std::vector<ExpressGroupView>& groups) {
    std::vector<PrivateTarget> targets;
    for (const ExpressContactView& contact : contacts) {
        if (!contact.consent) continue;
        try {
            targets.emplace_back(contact.id, contact.name);
        } catch (const ArgumentError&) {
            // A contact no target can hold is not offered.
        }
    }
    for (const ExpressGroupView& group : groups) {
        // One missing condition drops the group: an accepted group that the local user has not
        // joined is not offered.
        if (!group.known || !group.permitted || !group.accepted || group.declined || !group.joinedByLocal) continue;
        if (!group.rosterHasLocal || !group.otherJoined) continue;
        try {
            targets.emplace_back(group.id, group.name, group.epoch);
        } catch (const ArgumentError&) {
            // Nor a group whose id, name or epoch none can.
        }
    }
    return targets;
}

QCoro::Task<void> runEmergencyExpress(EmergencyExpressPort& port, AppLocalizations texts) {
    if (!port.canCommunicate()) co_return;
    std::vector<PrivateTarget> targets = expressTargets(port.contacts(), port.groups());
    auto choosing = port.chooseTarget(targets);
    const std::optional<std::size_t> chosen = co_await choosing;
    // The dialog received its own copy of the list, so the index refers to the list kept here; one
    // past its end is treated like a cancel.
    if (!chosen || *chosen >= targets.size() || !port.screenShown()) co_return;
    const PrivateTarget target = targets[*chosen];
    auto picking = port.pickMessage(QString::fromStdString(target.name()));
    const std::optional<ExpressMessage> message = co_await picking;
    if (!message || !port.screenShown()) co_return;
    if (!port.canCommunicate()) co_return;
    const std::string body = LocalizedExpressMessage::text(*message, texts).toStdString();
    const std::int64_t code = expressMessageCode(*message);
    bool failed = false;
    try {
        if (target.isGroup()) {
            auto posting = port.postGroup(body, target, code);
            co_await posting;
        } else {
            // Consent was checked when the list was built and may have been withdrawn while the
            // dialogs were open.
            if (!port.hasConversationConsent(target.id())) throw StateError(kExpressConsentWithdrawn);
            auto sending = port.sendMessage(body, target, code);
            const std::optional<Message> sent = co_await sending;
            // No message and a message already marked failed both count as a failed send, handled
            // by the catch below.
            if (!sent || sent->status == MessageStatus::failed) throw StateError(kExpressNotQueued);
        }
    } catch (const std::exception& error) {
        qWarning() << "Quick message not sent:" << error.what();
        failed = true;
    }
    if (!port.screenShown()) co_return;
    port.showMessage(failed ? texts.error_generic() : texts.messagePendingLabel());
}

}  // namespace ulvox

/*
 * Carries out a single press on a notification and reports it as saved, refused or paused. call()
 * applies the checks common to all presses and then hands over to the contact, group or journey
 * path according to the scope. Each path looks up the present state again, because the
 * notification may be older than a change to the contact, group or trip. The exposure check is
 * captured once per press and passed down, so a screen lock during the work can still stop it.
 * Errors other than an admission cancelled by that lock leave as exceptions.
 */
#include "ulvoxen_app/safety/notification_actions/notification_action_executor.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::notification_actions {

namespace {

using Outcome = NotificationActionOutcome;

// For trips, and where no captureExposure is given, the check stays empty; the paths below rely on
// an empty check being admitted.
bool exposed(const AdmissionCheck& exposure) { return admits(exposure); }

}  // namespace

NotificationActionExecutor::NotificationActionExecutor(Inputs inputs) : m_inputs(std::move(inputs)) {}

// Derives the reply's ID from owner and token alone, so repeating a press yields the same ID and
// another owner a different one. For owner "a" and token "b" the hashed text is
// "ulvox/notification-reply/v1:a:b"; the result has 64 hex digits.
std::string NotificationActionExecutor::messageId(const std::string& owner, const std::string& token) {
    const std::string text = "ulvox/notification-reply/v1:" + owner + ":" + token;
    return hexEncode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

QCoro::Task<NotificationActionOutcome> NotificationActionExecutor::call(NotificationCommand command) {
    const auto scope = command.context().scope();
    AdmissionCheck exposure;
    // A trip's buttons show nothing of any conversation: they work locked.
    if (scope != NotificationScope::journey && m_inputs.captureExposure) {
        // Comes before the checks that refuse, so a press under a locked screen is paused and not
        // lost, whatever those checks would say.
        exposure = m_inputs.captureExposure();
        if (!exposed(exposure)) co_return Outcome::paused;
    }
    const auto owner = m_inputs.owner ? m_inputs.owner() : std::nullopt;
    const auto now = m_inputs.now();
    // The order matters: owner is dereferenced only after it is known to be set. A gesture later
    // than now is refused, while one at exactly now passes.
    if (!m_inputs.mayCommunicate || !m_inputs.mayCommunicate() || !owner ||
        !command.context().isCurrent(*owner, now) || command.gestureAt() > now) {
        co_return Outcome::refused;
    }
    bool cancelled = false;
    try {
        switch (scope) {
        case NotificationScope::contact: {
            auto running = contact(command, *owner, exposure);
            co_return co_await running;
        }
        case NotificationScope::group: {
            auto running = group(command, exposure);
            co_return co_await running;
        }
        case NotificationScope::journey: {
            auto running = journey(command);
            co_return co_await running;
        }
        }
    } catch (const MessageAdmissionCancelled&) {
        // If the exposure still stands, the cancellation had another cause and goes on to the
        // caller. Only a lapsed exposure turns it into paused.
        if (exposed(exposure)) throw;
        cancelled = true;
    } catch (const GroupAdmissionCancelled&) {
        if (exposed(exposure)) throw;
        cancelled = true;
    }
    // The screen locked while the press was being carried out: it waits.
    if (cancelled) co_return Outcome::paused;
    // Reached only if the scope matches none of the three cases.
    co_return Outcome::refused;
}

// Tells whether the contact is still the one the notification was made for. contact() asks before
// and after its database read.
bool NotificationActionExecutor::contactStands(const NotificationCommand& command) const {
    const auto& context = command.context();
    const auto& conversations = *m_inputs.conversations;
    const auto fingerprint = conversations.contactFingerprint(context.target());
    // The notification's fingerprint must be present before the two are compared: two empty
    // optionals are equal, and a contact without a fingerprint would otherwise match a
    // notification without one.
    return context.targetFingerprint() && fingerprint == context.targetFingerprint() &&
           !conversations.blacklisted(context.target()) && conversations.hasConversationConsent(context.target());
}

std::string NotificationActionExecutor::text(const NotificationCommand& command) const {
    if (command.kind() == NotificationActionKind::reply) return command.input();
    const auto express = command.express();
    if (!express) return {};
    // The label shown on the button wins over the current catalogue, so the message says what the
    // user pressed even if the language has changed since.
    for (const auto& [label, code] : command.context().choices()) {
        if (code == *express) return label;
    }
    // Empty when no text function is set; both callers refuse an empty body.
    return m_inputs.expressText ? m_inputs.expressText(*express) : std::string();
}

QCoro::Task<NotificationActionOutcome> NotificationActionExecutor::contact(NotificationCommand command,
                                                                           std::string owner,
                                                                           AdmissionCheck exposure) {
    auto& conversations = *m_inputs.conversations;
    // The command is a by-value parameter held in the coroutine frame, so context stays valid
    // across the waits below.
    const auto& context = command.context();
    if (!contactStands(command)) co_return Outcome::refused;
    auto reading = conversations.readMessage(context.reference());
    const auto message = co_await reading;
    // The screen may have locked during the read. Nothing has been changed yet, so the press can
    // simply wait.
    if (!exposed(exposure)) co_return Outcome::paused;
    // The message must be one received on this device from this contact, still visible, and with
    // the same SOS flag as the notification. An SOS that has ended can no longer be answered from
    // it.
    if (!message || message->sent || message->fromDeviceId != context.target() ||
        message->toDeviceId != conversations.localDeviceId() || message->messageType != MessageType::text ||
        !conversations.showsPrivateMessage(*message) || message->sos != context.sos() ||
        (message->sos && message->sosEnded())) {
        co_return Outcome::refused;
    }
    // The read took a while: the contact may have changed meanwhile.
    if (!m_inputs.mayCommunicate() || !contactStands(command)) co_return Outcome::refused;
    if (command.kind() == NotificationActionKind::read) {
        // Marked first, acknowledged second: if marking fails, the exception ends the press and
        // the sender is not told that the message was read.
        auto marking = conversations.markRead(message->uniqueId, exposure);
        co_await marking;
        auto acknowledging = conversations.sendReadAck(*message);
        co_await acknowledging;
        co_return Outcome::saved;
    }
    const auto body = text(command);
    // The limit applies to the JSON form, where quotes and escapes count: "hi" takes four bytes,
    // and a line break inside the text takes two.
    if (body.empty() || toJsonText(Value(body)).size() > kMaxPrivateTextBytes) co_return Outcome::refused;
    Message reply;
    // The time of the press, which may lie well before the moment the reply is queued.
    reply.dateTime = command.gestureAt();
    reply.fromDeviceId = conversations.localDeviceId();
    reply.fromDisplayName = conversations.userName();
    reply.sent = true;
    reply.toDeviceId = context.target();
    reply.toDisplayName = message->fromDisplayName;
    reply.message = body;
    reply.messageType = MessageType::text;
    if (const auto express = command.express()) reply.express = expressMessageCode(*express);
    // The same press always gives this same ID, so a repeated attempt does not create a second,
    // unrelated message.
    reply.uniqueId = messageId(owner, command.token());
    auto queueing = conversations.queueNotification(std::move(reply), exposure, command.gestureAt());
    co_await queueing;
    co_return Outcome::saved;
}

QCoro::Task<NotificationActionOutcome> NotificationActionExecutor::group(NotificationCommand command,
                                                                         AdmissionCheck exposure) {
    auto& groups = *m_inputs.groups;
    const auto& context = command.context();
    // Storage that is not ready says nothing about the press itself, so this is an error and not a
    // refusal.
    if (!groups.ready()) throw StateError("Group storage unavailable");
    const auto group = groups.group(context.target());
    // The notification's revision is the group's epoch at that time. If it says 4 and the group is
    // now at 5, the press is refused even though the member still belongs to the group.
    if (!group || !group->permitted || !group->accepted || group->declined || !group->joinedByLocal ||
        group->epoch != context.revision()) {
        co_return Outcome::refused;
    }
    const auto post = groups.receivedPost(context.target(), context.reference());
    // Own posts, hidden posts and those of blocked authors are refused. Of the final SOS statuses
    // only info leaves the post open to an answer.
    if (!post || post->author == groups.localMemberId() || groups.blacklisted(post->author) ||
        !groups.showsGroupMessage(context.reference(), post->author) || post->sos != context.sos() ||
        (post->sosFinalStatus && *post->sosFinalStatus != AuthorUpdateStatus::info)) {
        co_return Outcome::refused;
    }
    // No co_await stands between the checks and this point, so they are not repeated as in
    // contact().
    if (command.kind() == NotificationActionKind::read) {
        auto marking = groups.markRead(context.target(), context.reference(), exposure);
        co_await marking;
        co_return Outcome::saved;
    }
    const auto body = text(command);
    // Measured in raw bytes, unlike the private text: "hi" counts as two here.
    if (body.empty() || body.size() > kMaxGroupTextBytes) co_return Outcome::refused;
    auto posting = groups.post(context.target(), body, group->epoch, command.express(), command.token(),
                               command.gestureAt(), exposure);
    co_await posting;
    co_return Outcome::saved;
}

QCoro::Task<NotificationActionOutcome> NotificationActionExecutor::journey(NotificationCommand command) {
    auto& journey = *m_inputs.journey;
    const auto& context = command.context();
    auto loading = journey.loaded();
    // The plan is read only after loading; earlier, a stored trip could be mistaken for none and
    // the press refused.
    co_await loading;
    const auto plan = journey.plan();
    if (!plan || plan->watch().update().id() != context.reference()) co_return Outcome::refused;
    const auto& checkIn = plan->watch().update();
    // True if this press has already made its change and is being repeated. With a reminder for
    // revision 3 and a plan at 4, the press continues if the plan carries its token and is refused
    // otherwise.
    const bool ours = plan->notificationToken() == command.token();
    // Another revision than the reminder's: only this very press made it.
    if (checkIn.revision() != context.revision() && !ours) co_return Outcome::refused;
    // One target without an issue is enough to go on. An empty target list also ends here, since
    // all_of is true for it.
    if (std::all_of(plan->targets().begin(), plan->targets().end(),
                    [&](const PrivateTarget& target) { return journey.targetHasIssue(target); })) {
        co_return Outcome::refused;
    }
    const auto now = m_inputs.now();
    // A repeated press skips these checks: its own first run may have ended the trip, and it would
    // then be refused for its own success.
    if (!ours) {
        if (checkIn.state() != ArrivalState::active) co_return Outcome::refused;
        if (command.kind() == NotificationActionKind::extend) {
            const auto seconds = command.extensionSeconds().value_or(0);
            // Time left at the press, plus the extension, minus the delay since. With 60 seconds
            // left and 300 added, a delay of 100 leaves 260 and passes; a delay of 400 gives -40
            // and is refused, as is exactly zero.
            const auto left = plan->watch().remaining(command.gestureAt()) + std::chrono::seconds(seconds) -
                              (now - command.gestureAt());
            if (left < std::chrono::microseconds(1)) co_return Outcome::refused;
        }
    }
    // Reference and revision come from the notification and not from the plan, so a repeated press
    // describes the same change as the first.
    const ActionJourney::Change change{command.token(), context.reference(), context.revision(), command.gestureAt()};
    if (command.kind() == NotificationActionKind::confirm) {
        auto confirming = journey.confirm(m_inputs.arrivalText, change);
        co_await confirming;
        co_return Outcome::saved;
    }
    if (command.kind() == NotificationActionKind::extend) {
        // An extension without a duration falls through to the refusal at the end.
        if (const auto seconds = command.extensionSeconds()) {
            auto extending = journey.extend(std::chrono::seconds(*seconds), m_inputs.arrivalText, change);
            co_await extending;
            co_return Outcome::saved;
        }
    }
    co_return Outcome::refused;
}

}  // namespace ulvox::notification_actions

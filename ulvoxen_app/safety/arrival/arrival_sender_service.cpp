/*
 * Keeps the outgoing check-in and its deliveries in memory and in the store, and drives each
 * delivery towards an end state. A user operation takes a turn on the ordered chain, commits the
 * new plan with its pending deliveries, and then starts a resume pass. That pass admits pending
 * deliveries to the carrier and asks it about queued ones; message updates and a periodic timer
 * lead to the same refresh code. Changes are written to the store before the table and the
 * published properties follow, so a failed write leaves memory as it was. onInit starts this work,
 * and onClose saves a last checkpoint before it shuts the chain.
 */
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"

#include <type_traits>
#include <utility>

#include <QtGlobal>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/transport_service/ports/private_message_stream.h"

namespace ulvox::arrival {

namespace {

using std::chrono::microseconds;

// A plan that has been finished still sits in m_currentPlan, so having a plan is not enough to
// count as active.
bool planIsActive(const std::optional<OutgoingArrival>& plan) {
    return plan && plan->watch().update().state() == ArrivalState::active;
}

bool messageDelivered(const Message& message) {
    return message.isDelivered || message.status == MessageStatus::delivered || message.status == MessageStatus::read;
}

// These two issues turn a pending delivery into a failed one in the resume pass. Other issues from
// targetIssue leave it pending, to be tried again on a later pass.
bool refusingIssue(const std::optional<ArrivalDeliveryIssue>& issue) {
    return issue == ArrivalDeliveryIssue::changed || issue == ArrivalDeliveryIssue::consent;
}

}  // namespace

ArrivalSenderService::ArrivalSenderService(Inputs inputs) : m_inputs(std::move(inputs)) {
    if (!m_inputs.newToken) m_inputs.newToken = [] { return newToken(); };
}

ArrivalSenderService::~ArrivalSenderService() = default;

std::string ArrivalSenderService::token() { return newToken(); }

ProtocolTime ArrivalSenderService::now() const { return m_inputs.reach->now(); }

void ArrivalSenderService::warn(const std::string& text) const {
    if (m_inputs.warn) {
        m_inputs.warn(text);
    } else {
        qWarning("%s", text.c_str());
    }
}

// --- the table -------------------------------------------------------------------

std::vector<ArrivalDelivery> ArrivalSenderService::table() const {
    std::vector<ArrivalDelivery> values;
    values.reserve(m_order.size());
    for (const auto& token : m_order) values.push_back(m_table.at(token));
    return values;
}

const ArrivalDelivery* ArrivalSenderService::find(const std::string& token) const {
    // The pointer refers to the row inside m_table. It dangles once the row is erased, and
    // replace() overwrites what it points to, so copy the delivery before using it across such a
    // change.
    const auto found = m_table.find(token);
    return found == m_table.end() ? nullptr : &found->second;
}

void ArrivalSenderService::put(ArrivalDelivery delivery) {
    // The token is copied first because the delivery is moved in the next statement. Only a token
    // new to the table is added to m_order, so an updated delivery keeps its place in the list.
    const auto token = delivery.token();
    if (m_table.insert_or_assign(token, std::move(delivery)).second) m_order.push_back(token);
}

// Bound screens see the copy in m_deliveries, not m_table, so a change to the table stays
// invisible until this runs.
void ArrivalSenderService::publish() { m_deliveries = table(); }

// --- ordered work and loading ------------------------------------------------------

template <typename Action>
SharedResult<detail::OperationResultT<Action>> ArrivalSenderService::ordered(Action action) {
    using R = detail::OperationResultT<Action>;
    // Runs the action as one turn of the chain, after the first load. Actions call plain helpers
    // such as replace() and do not await ordered() again, since a nested turn would wait for the
    // very turn it is in.
    return m_chain.run([this, action = std::move(action)]() mutable -> QCoro::Task<R> {
        auto loaded = ready();
        co_await loaded;
        if (m_closed) throw StateError(kSenderClosed);
        // m_loaded is set at the end of a successful load(), so after a failed first load the next
        // turn tries again here. If that fails too, the exception goes to the caller and the
        // action does not run.
        if (!m_loaded) co_await load();
        if constexpr (std::is_void_v<R>) {
            co_await action();
        } else {
            co_return co_await action();
        }
    });
}

SharedResult<void> ArrivalSenderService::ready() {
    // The first result is kept and handed to later callers, so the first load is started once
    // however often this is called.
    if (!m_ready) m_ready = m_tasks.run([this] { return firstLoad(); }, "arrival sender load");
    return *m_ready;
}

QCoro::Task<void> ArrivalSenderService::firstLoad() {
    bool failed = false;
    // The failure is swallowed so that ready() still completes. Otherwise ordered() would throw at
    // its wait for ready() and never reach its own second attempt.
    try {
        co_await load();
    } catch (const std::exception& error) {
        warn(std::string("Arrival sender records did not load: ") + error.what());
        failed = true;
    }
    if (failed) m_workFailed = true;
}

QCoro::Task<void> ArrivalSenderService::load() {
    auto records = co_await m_inputs.store->list();
    const auto owner = m_inputs.reach->localMemberId();
    auto loaded = readArrivalRecords(records, owner, now());
    for (const auto& [id, reason] : loaded.refused) warn("Arrival sender record " + id + " not loaded: " + reason);
    // Memory is cleared after the records have been listed and read, so a failing store leaves the
    // earlier table in place. Nothing is awaited from here to publish(), so no other coroutine on
    // this thread sees a half-filled table.
    m_order.clear();
    m_table.clear();
    for (auto& delivery : loaded.deliveries) put(std::move(delivery));
    m_currentPlan = std::move(loaded.plan);
    m_planUnreadable = loaded.planInvalid;
    m_unreadableRecords = static_cast<std::int64_t>(loaded.refused.size());
    // The checkpoint interval starts at the load, so the first periodic save falls due one
    // interval later, not on the first pass.
    m_lastCheckpoint = now();
    m_loaded = true;
    m_workFailed = false;
    publish();
}

// --- resume --------------------------------------------------------------------------

SharedResult<void> ArrivalSenderService::resume() {
    // A pause does not queue the request; pauseWhile() starts a fresh pass itself when the last
    // pause ends.
    if (m_pauseDepth > 0) return SharedResult<void>::completed();
    return m_resume.run([this]() -> QCoro::Task<void> {
        auto pass = ordered([this] { return resumePass(); });
        std::exception_ptr error;
        try {
            co_await pass;
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // Covers what resumePass() does not catch itself, such as a failed load or a failed
            // checkpoint write. Callers that share this flight receive the same exception.
            m_workFailed = true;
            std::rethrow_exception(error);
        }
    });
}

void ArrivalSenderService::startResume() {
    if (m_closing) return;
    // Detached start for callers that cannot await, such as the timer. The failure ends in a
    // warning here, as nobody else would receive it.
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto pass = resume();
            try {
                co_await pass;
            } catch (const std::exception& error) {
                warn(std::string("Arrival resume failed: ") + error.what());
            }
        },
        "arrival resume");
}

QCoro::Task<void> ArrivalSenderService::resumePass() {
    // The loop walks a copy because replace() changes the table while the pass is running.
    const auto snapshot = table();
    bool passFailed = false;
    for (const auto& delivery : snapshot) {
        // Checked before each delivery, so closing waits for the delivery in hand but not for the
        // rest of the list.
        if (m_closing) break;
        const auto state = delivery.state();
        if (state != ArrivalDeliveryState::pending && state != ArrivalDeliveryState::queued) continue;
        // The error text is carried out of the handler because marking the delivery needs
        // co_await, which C++ does not allow inside a catch block.
        std::string failure;
        try {
            if (state == ArrivalDeliveryState::queued) {
                co_await refreshQueued(delivery);
            } else {
                const auto age = now() - delivery.created();
                // The valid range is from zero up to, but not including, kDeliveryLifetime. A
                // negative age, when the clock reads earlier than the creation time, also ends the
                // delivery as expired.
                if (age < microseconds(0) || age >= kDeliveryLifetime) {
                    co_await replace(delivery.copyWith(ArrivalDeliveryState::failed, ArrivalDeliveryIssue::expired));
                } else if (const auto issue = targetIssue(delivery.target()); !issue) {
                    auto messageId = co_await admit(delivery, false);
                    // The carrier's message id is stored when it gives one; an empty answer keeps
                    // the id the delivery already had. refreshQueued() falls back to the token if
                    // there is none.
                    co_await replace(
                        delivery.copyWith(ArrivalDeliveryState::queued, std::nullopt,
                                          messageId.empty() ? delivery.messageId() : std::optional(messageId)));
                } else if (issue != delivery.issue()) {
                    // Written only when the issue differs from the stored one. A pending delivery
                    // whose target becomes unavailable is saved once with that issue, and later
                    // passes that find the same issue write nothing.
                    co_await replace(delivery.copyWith(
                        refusingIssue(issue) ? ArrivalDeliveryState::failed : ArrivalDeliveryState::pending, issue));
                }
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure.empty()) continue;
        warn("Arrival delivery " + delivery.token() + " failed: " + failure);
        passFailed = true;
        m_workFailed = true;
        // Looked up again, as the row may have changed since the snapshot. A row already marked
        // with the storage issue is skipped, so a lasting fault does not cause another write on
        // each pass.
        const auto* current = find(delivery.token());
        if (current == nullptr || current->issue() == ArrivalDeliveryIssue::storage) continue;
        const auto marked = current->copyWith(std::nullopt, ArrivalDeliveryIssue::storage);
        bool markFailed = false;
        try {
            co_await replace(marked);
        } catch (const std::exception&) {
            markFailed = true;
        }
        if (markFailed) warn("Arrival delivery " + delivery.token() + " could not be marked");
    }
    // With a pass every 30 seconds and an interval of 300, roughly every tenth pass saves the
    // watch. An unset m_lastCheckpoint counts as due.
    if (m_currentPlan.value() && (!m_lastCheckpoint || now() - *m_lastCheckpoint >= kCheckpointInterval)) {
        co_await saveCheckpoint();
    }
    // Overwrites the flag with this pass's result, so a pass without failures clears a failure
    // left by earlier work.
    m_workFailed = passFailed;
}

// The order of the checks decides which issue is reported: general reachability comes first, then
// consent, then the state of the group. Since unavailable keeps a delivery pending, a connection
// that is down does not fail a delivery that would otherwise be refused.
std::optional<ArrivalDeliveryIssue> ArrivalSenderService::targetIssue(const PrivateTarget& target) const {
    const auto& reach = *m_inputs.reach;
    if (!reach.canCommunicate()) return ArrivalDeliveryIssue::unavailable;
    if (!target.isGroup()) {
        if (reach.contactBlocked(target.id()) || !reach.hasConversationConsent(target.id()))
            return ArrivalDeliveryIssue::consent;
        return std::nullopt;
    }
    // A group list that is not ready yet must give unavailable here; going on to the lookup could
    // report changed and fail the delivery for good.
    if (!reach.groupsReady() || reach.groupQuarantined(target.id())) return ArrivalDeliveryIssue::unavailable;
    if (!reach.groupPermitted(target.id())) return ArrivalDeliveryIssue::consent;
    const auto group = reach.group(target.id());
    // The target is tied to the group epoch it was chosen at: a target with epoch 4 gets changed
    // once the group is at epoch 5. A group target must therefore carry an epoch.
    if (!group || !group->accepted || group->declined || group->epoch != *target.epoch() || !group->joinedByLocal ||
        !group->rosterHasLocal || !group->reachableMember)
        return ArrivalDeliveryIssue::changed;
    return std::nullopt;
}

// The delivery is taken by value so that the coroutine owns it while suspended; target refers into
// that copy. The return value is the carrier's message id, which may be empty.
QCoro::Task<std::string> ArrivalSenderService::admit(ArrivalDelivery delivery, bool retryFailed) {
    const auto& target = delivery.target();
    if (target.isGroup()) {
        co_return co_await m_inputs.carrier->postGroup(target.id(), delivery.text(), *target.epoch(), delivery.update(),
                                                       delivery.token());
    }
    Message message;
    message.sent = true;
    // The creation time is sent, not the time of admission, so a delivery that waited still shows
    // when it was made.
    message.dateTime = delivery.created();
    message.fromDeviceId = m_inputs.reach->localMemberId();
    message.fromDisplayName = delivery.authorName();
    message.toDeviceId = target.id();
    message.toDisplayName = target.name();
    // The delivery token doubles as the message id. This is how messageUpdated() finds the row
    // again from a changed message.
    message.uniqueId = delivery.token();
    message.message = delivery.text();
    message.arrival = delivery.update();
    co_return co_await m_inputs.carrier->queueControl(std::move(message), retryFailed);
}

QCoro::Task<void> ArrivalSenderService::replace(ArrivalDelivery delivery) {
    // Store first, memory second: if this write throws, the table and the published list still
    // show the previous state.
    co_await m_inputs.store->put(delivery.token(), savedJob(delivery, m_inputs.reach->localMemberId()));
    put(std::move(delivery));
    publish();
}

// Taken by value because callers pass a row of the table, which replace() overwrites while this
// coroutine still uses it.
QCoro::Task<void> ArrivalSenderService::refreshQueued(ArrivalDelivery delivery) {
    const auto& target = delivery.target();
    const auto messageId = delivery.messageId().value_or(delivery.token());
    if (!target.isGroup()) {
        // A message that is missing fails the delivery; one that is neither delivered nor failed
        // changes nothing, and the delivery stays queued for a later look.
        const auto message = co_await m_inputs.carrier->readMessage(messageId);
        if (!message) {
            co_await replace(delivery.copyWith(ArrivalDeliveryState::failed, ArrivalDeliveryIssue::storage));
        } else if (messageDelivered(*message)) {
            co_await replace(delivery.copyWith(ArrivalDeliveryState::delivered));
        } else if (message->status == MessageStatus::failed) {
            co_await replace(delivery.copyWith(ArrivalDeliveryState::failed, ArrivalDeliveryIssue::expired));
        }
        co_return;
    }
    const auto& reach = *m_inputs.reach;
    // Without a ready group list nothing can be concluded, so the delivery stays queued instead of
    // failing as changed.
    if (!reach.groupsReady()) co_return;
    const auto group = reach.group(target.id());
    if (!group || group->declined || !group->joinedByLocal) {
        co_await replace(delivery.copyWith(ArrivalDeliveryState::failed, ArrivalDeliveryIssue::changed));
        co_return;
    }
    const auto statuses = m_inputs.carrier->groupPostStatuses(target.id(), messageId);
    if (!statuses) {
        co_await replace(delivery.copyWith(ArrivalDeliveryState::failed, ArrivalDeliveryIssue::storage));
        co_return;
    }
    bool anyFailed = false;
    // An empty list must not count as delivered, hence the start value. For example, "delivered"
    // and "read" give delivered, "delivered" and "failed" give failed because that is tested
    // first, and "delivered" with some other status leaves the delivery queued.
    bool allDelivered = !statuses->empty();
    for (const auto& status : *statuses) {
        if (status == "failed") anyFailed = true;
        if (status != "delivered" && status != "read") allDelivered = false;
    }
    if (anyFailed) {
        co_await replace(delivery.copyWith(ArrivalDeliveryState::failed, ArrivalDeliveryIssue::unavailable));
    } else if (allDelivered) {
        co_await replace(delivery.copyWith(ArrivalDeliveryState::delivered));
    }
}

QCoro::Task<void> ArrivalSenderService::saveCheckpoint() {
    // A copy is taken, so the plan being saved does not depend on the property while the write is
    // awaited.
    const auto plan = m_currentPlan.value();
    if (!plan) co_return;
    co_await m_inputs.store->put(kPlanRecord, savedPlan(*plan, m_inputs.reach->localMemberId(), now()));
    m_lastCheckpoint = now();
}

// --- the user's operations -----------------------------------------------------------

QCoro::Task<void> ArrivalSenderService::gesture(Operation operation) {
    // A gesture is refused during a pause, not delayed, so the user's change cannot slip in behind
    // an erasure.
    if (m_pauseDepth > 0) throw StateError(kHistoryBeingCleared);
    // Gestures can overlap while they wait for their turn. With two running, the first to end
    // brings the count to 1 and busy stays true until the second ends.
    ++m_gestures;
    m_busy = true;
    auto run = ordered(std::move(operation));
    std::exception_ptr error;
    try {
        co_await run;
    } catch (...) {
        error = std::current_exception();
    }
    --m_gestures;
    m_busy = m_gestures > 0;
    if (error) std::rethrow_exception(error);
    // This pass is what hands the pending deliveries written by stage() to the carrier. It is
    // skipped when the operation threw.
    if (!m_closing) startResume();
}

QCoro::Task<void> ArrivalSenderService::create(microseconds duration, std::string note,
                                               std::vector<PrivateTarget> targets, TextFor textFor) {
    Operation operation = [this, duration, note = std::move(note), targets = std::move(targets),
                           textFor = std::move(textFor)]() -> QCoro::Task<void> {
        // Checked inside the turn, not at the call: of two quick create calls, the second sees the
        // active plan of the first and is refused. An unreadable stored plan also blocks, since
        // staging would overwrite its record.
        if (m_planUnreadable || planIsActive(m_currentPlan.value())) throw StateError(kAttentionRequired);
        checkSelection(m_inputs.reach->canCommunicate(), duration, targets,
                       [this](const PrivateTarget& target) { return targetIssue(target); });
        ArrivalCheckIn checkIn(m_inputs.newToken(), 0, ArrivalState::active, secondsRoundedUp(duration),
                               std::string(trimWhiteSpace(note)));
        OutgoingArrival plan(ArrivalWatch::receive(std::move(checkIn), now()), targets);
        co_await stage(std::move(plan), textFor, std::nullopt);
    };
    co_await gesture(std::move(operation));
}

QCoro::Task<void> ArrivalSenderService::extend(microseconds duration, TextFor textFor, NotificationContext context) {
    Operation operation = [this, duration, textFor = std::move(textFor),
                           context = std::move(context)]() -> QCoro::Task<void> {
        // Same spelling as the action list in the record reader: 15 minutes gives "extend:900".
        const auto action = "extend:" + std::to_string(secondsRoundedUp(duration));
        if (notificationDone(m_currentPlan.value(), context, action, now())) co_return;
        auto plan = extendedPlan(m_currentPlan.value(), duration, context, now());
        co_await stage(std::move(plan), textFor, context.activityAt);
    };
    co_await gesture(std::move(operation));
}

QCoro::Task<void> ArrivalSenderService::finish(ArrivalState state, TextFor textFor, NotificationContext context) {
    Operation operation = [this, state, textFor = std::move(textFor),
                           context = std::move(context)]() -> QCoro::Task<void> {
        // A notification may only confirm. Other end states are accepted without a notification
        // token.
        if (context.notificationToken && state != ArrivalState::confirmed)
            throw ArgumentError(kInvalidNotificationFinish);
        if (notificationDone(m_currentPlan.value(), context, "confirm", now())) co_return;
        auto plan = finishedPlan(m_currentPlan.value(), state, context, now());
        co_await stage(std::move(plan), textFor, context.activityAt);
    };
    co_await gesture(std::move(operation));
}

QCoro::Task<void> ArrivalSenderService::stage(OutgoingArrival plan, TextFor textFor,
                                              std::optional<ProtocolTime> activityAt) {
    const auto& reach = *m_inputs.reach;
    // Checks that can refuse the operation come before any write, so a refused change leaves the
    // stored plan alone.
    if (!reach.canCommunicate()) throw StateError(kCommunicationUnavailable);
    const auto text = textFor(plan.watch().update());
    checkFallbackText(text, plan.targets());
    for (const auto& target : plan.targets()) {
        // Group targets, and contacts that have an issue at this moment, are left out of this
        // step.
        if (!target.isGroup() && !targetIssue(target))
            co_await m_inputs.carrier->recordLocalMessage(target.id(), activityAt);
    }
    // Taken after the awaits above, so staging works from the latest table. The inputs hold a
    // pointer to it, so it has to outlive the stagePlan() call.
    const auto current = table();
    StagingInputs inputs;
    inputs.table = &current;
    inputs.unreadableRecords = m_unreadableRecords.value();
    inputs.text = text;
    inputs.created = activityAt.value_or(now());
    inputs.authorName = reach.userName();
    inputs.issueOf = [this](const PrivateTarget& target) { return targetIssue(target); };
    inputs.newToken = m_inputs.newToken;
    auto staged = stagePlan(plan, inputs);
    const auto owner = reach.localMemberId();
    // The plan, its new deliveries and the removal of superseded ones go into one commit call, so
    // that the stored plan and its deliveries change together.
    FeatureUpserts upserts{{kPlanRecord, savedPlan(plan, owner, now())}};
    for (const auto& delivery : staged.added) upserts.emplace_back(delivery.token(), savedJob(delivery, owner));
    std::exception_ptr error;
    try {
        co_await m_inputs.store->commit(std::move(upserts), staged.superseded);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        m_workFailed = true;
        std::rethrow_exception(error);
    }
    m_workFailed = false;
    // Reached only after the commit succeeded. Old rows go first and new ones are appended, so the
    // new deliveries end up last in the published order.
    for (const auto& token : staged.superseded) {
        m_table.erase(token);
        std::erase(m_order, token);
    }
    for (auto& delivery : staged.added) put(std::move(delivery));
    m_currentPlan = std::move(plan);
    m_lastCheckpoint = now();
    publish();
}

QCoro::Task<void> ArrivalSenderService::abandon(std::string token) {
    // Goes straight to ordered(), so abandoning neither sets busy nor starts a pass. An unknown
    // token or a delivered one is left alone without an error.
    auto run = ordered([this, token = std::move(token)]() -> QCoro::Task<void> {
        const auto* delivery = find(token);
        if (delivery == nullptr || delivery->state() == ArrivalDeliveryState::delivered) co_return;
        co_await replace(delivery->copyWith(ArrivalDeliveryState::abandoned));
    });
    co_await run;
}

QCoro::Task<void> ArrivalSenderService::retry(std::string token) {
    Operation operation = [this, token = std::move(token)]() -> QCoro::Task<void> {
        const auto* found = find(token);
        if (found == nullptr || found->state() == ArrivalDeliveryState::abandoned ||
            found->state() == ArrivalDeliveryState::delivered)
            co_return;
        // A copy, because the pointer from find() refers to the row that replace() changes further
        // down.
        const ArrivalDelivery delivery = *found;
        if (targetIssue(delivery.target())) throw StateError(kRecipientUnavailable);
        // There is no age check here, so a delivery that failed as expired can be retried. Once it
        // is queued, the resume pass does not apply the lifetime to it either.
        const auto messageId = co_await admit(delivery, true);
        const auto& target = delivery.target();
        if (!target.isGroup()) {
            const auto message = co_await m_inputs.carrier->readMessage(messageId);
            if (!message) throw StateError(kMessageUnavailable);
            if (message->status == MessageStatus::failed) co_await m_inputs.carrier->retryMessage(*message);
        } else {
            co_await m_inputs.carrier->retryGroupArrival(target.id(), messageId, *target.epoch());
        }
        const auto queued = delivery.copyWith(ArrivalDeliveryState::queued, std::nullopt, messageId);
        co_await replace(queued);
        // Reads the carrier's state at once, so a result that is already known shows without
        // waiting for the next pass.
        co_await refreshQueued(queued);
    };
    co_await gesture(std::move(operation));
}

std::vector<PrivateTarget> ArrivalSenderService::availableTargets() const {
    const auto& reach = *m_inputs.reach;
    std::vector<PrivateTarget> targets = reach.knownContacts();
    if (reach.groupsReady()) {
        for (const auto& group : reach.groups()) {
            // A group that cannot form a valid target is skipped with a warning, so it does not
            // empty the whole list.
            try {
                targets.emplace_back(group.id, group.name, group.epoch);
            } catch (const ArgumentError&) {
                warn("Arrival target skipped: group " + group.id + " has no valid target form");
            }
        }
    }
    std::erase_if(targets, [this](const PrivateTarget& target) { return targetIssue(target).has_value(); });
    return targets;
}

// --- erasure and pausing ---------------------------------------------------------------

QCoro::Task<ArrivalSenderService::Erasure> ArrivalSenderService::prepareHistoryErasure(
    std::optional<std::string> messageId, std::optional<std::string> peerId) {
    // Runs as a turn, so the share is computed from a table that no other turn is changing.
    // Nothing is erased yet: the caller gets the steps to run before, inside and after its
    // transaction.
    auto run = ordered([this, messageId = std::move(messageId), peerId = std::move(peerId)]() -> QCoro::Task<Erasure> {
        std::vector<std::string> storedIds;
        // With neither a message nor a peer given, everything is to go. The ids are then listed
        // from the store, because refused records do not appear in the table.
        if (!messageId && !peerId) {
            const auto records = co_await m_inputs.store->list();
            for (const auto& record : records) storedIds.push_back(record.id);
        }
        const bool unreadable = m_unreadableRecords.value() > 0 || m_planUnreadable;
        auto share = erasureShare(m_currentPlan.value(), table(), messageId, peerId, storedIds, unreadable,
                                  m_inputs.reach->localMemberId(), now());
        const auto updated = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
        Erasure erasure;
        // The captures are copies, so the step does not touch the service while the transaction
        // runs. It uses the transaction's own database, which ties these changes to the fate of
        // the rest of the deletion.
        erasure.plan.apply = [upserts = share.upserts, deletes = share.deletes, updated](SqlTransaction& transaction) {
            for (const auto& id : deletes)
                FeatureStore::removeInJob(transaction.database(), ArrivalRecordStore::kNameSpace, id);
            for (const auto& [id, data] : upserts)
                FeatureStore::putInJob(transaction.database(), ArrivalRecordStore::kNameSpace, id, data, updated);
        };
        // The returned plan may outlive the service. The completion step tests this weak pointer
        // before it touches any member.
        std::weak_ptr<int> alive = m_lifetime;
        erasure.plan.complete = [this, alive, removed = share.removedTokens, full = share.full,
                                 surviving = share.survivingPlan] {
            if (alive.expired()) return;
            for (const auto& token : removed) {
                m_table.erase(token);
                std::erase(m_order, token);
            }
            m_currentPlan = surviving;
            // A partial erasure leaves the refused records stored, so their count and the plan
            // flag are reset for a full one only.
            if (full) {
                m_unreadableRecords = 0;
                m_planUnreadable = false;
            }
            publish();
        };
        erasure.prepare = m_beforeHistoryErasure;
        co_return erasure;
    });
    co_return co_await run;
}

QCoro::Task<void> ArrivalSenderService::pauseWhile(Operation operation) {
    // Raised before waiting for the chain, so new gestures and passes are turned away while the
    // work already queued runs out.
    ++m_pauseDepth;
    std::exception_ptr error;
    try {
        auto drained = m_chain.drained();
        co_await drained;
        co_await operation();
    } catch (...) {
        error = std::current_exception();
    }
    // Lowered before startResume(), since resume() does nothing while the depth is above zero.
    // With nested pauses, only the outermost one restarts the work.
    --m_pauseDepth;
    if (m_pauseDepth == 0 && !m_closing) startResume();
    if (error) std::rethrow_exception(error);
}

// --- message updates and life ----------------------------------------------------------

QCoro::Task<void> ArrivalSenderService::messageUpdated(Message message) {
    // Only the token is carried into the turn. The delivery is looked up when the turn comes, as
    // it may have been superseded or may have left the queued state by then.
    auto run = ordered([this, token = message.uniqueId]() -> QCoro::Task<void> {
        if (m_pauseDepth > 0) co_return;
        const auto* delivery = find(token);
        if (delivery == nullptr || delivery->state() != ArrivalDeliveryState::queued) co_return;
        co_await refreshQueued(*delivery);
    });
    bool failed = false;
    try {
        co_await run;
    } catch (const std::exception& error) {
        warn(std::string("Arrival delivery refresh failed: ") + error.what());
        failed = true;
    }
    if (failed) m_workFailed = true;
}

void ArrivalSenderService::onInit() {
    // A second call would connect the stream again and replace the timer, so it ends here.
    if (m_initialized) return;
    m_initialized = true;
    if (m_inputs.updatedMessages) {
        m_subscription =
            connect(m_inputs.updatedMessages, &PrivateMessageStream::published, this, [this](const Message& message) {
                // Cheap filters on the signal keep most updates off the chain: the message must be
                // sent by this side, be delivered or failed, and belong to a contact delivery.
                // Group deliveries are followed by the resume pass.
                if (m_closing || !message.sent) return;
                if (!messageDelivered(message) && message.status != MessageStatus::failed) return;
                const auto* delivery = find(message.uniqueId);
                if (delivery == nullptr || delivery->target().isGroup()) return;
                m_tasks.start([this, message] { return messageUpdated(message); }, "arrival message update");
            });
    }
    if (m_inputs.timers) {
        m_timer = m_inputs.timers->createPeriodic(kResumeInterval);
        connect(m_timer.get(), &Timer::fired, this, [this] { startResume(); });
        m_timer->start();
    }
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            // ready() completes even after a failed load, so the pass starts regardless and its
            // turn loads the records again.
            auto loaded = ready();
            co_await loaded;
            startResume();
        },
        "arrival sender start");
}

QCoro::Task<void> ArrivalSenderService::onClose() {
    if (m_closing) {
        co_await AppLifecycle::onClose();
        co_return;
    }
    // Set before anything is awaited: startResume() refuses from now on, and a running pass stops
    // before its next delivery.
    m_closing = true;
    if (m_timer) m_timer->stop();
    disconnect(m_subscription);
    // Queued behind the turns already waiting. m_closed must still be false at this point, or
    // ordered() would throw and the last checkpoint would be lost.
    auto checkpoint = ordered([this] { return saveCheckpoint(); });
    std::exception_ptr error;
    try {
        co_await checkpoint;
    } catch (...) {
        error = std::current_exception();
    }
    // The chain is closed before the tasks are awaited, so that none of them can begin another
    // turn.
    m_closed = true;
    m_chain.close(kSenderClosed);
    co_await m_tasks.close();
    co_await AppLifecycle::onClose();
    // Rethrown last, so a failed checkpoint does not keep the chain, the tasks and the base class
    // from closing.
    if (error) std::rethrow_exception(error);
}

}  // namespace ulvox::arrival

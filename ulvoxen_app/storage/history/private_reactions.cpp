// PrivateReactions: reactions, quote targets and contact cards of private
// message rows.
#include "ulvoxen_app/storage/history/private_reactions.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/history/private_reaction_state.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/storage_errors.h"

namespace ulvox {

namespace {

// Turns a refused admission into an exception. Within a job it is called ahead of
// transaction.commit(), so a refusal leaves the job with nothing committed.
void requireReactionAdmission(const AdmissionCheck& canAdmit) {
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
}

}  // namespace

PrivateReactionChoices PrivateReactions::reactionProjection(const SqlRow& row) { return privateReactionChoicesOf(row); }

std::optional<SqlRow> PrivateReactions::privateQuoteRow(SqlDatabase& database, const std::string& uniqueId,
                                                        const std::string& deviceA, const std::string& deviceB) {
    // The OR takes the pair in either direction, so callers may pass the two devices in any order.
    // A NULL message drops out along with blank ones, because in SQL a comparison with NULL is not
    // true.
    auto statement = database.prepare(
        "SELECT * FROM messages WHERE uniqueId = :uniqueId AND conversationId IS NULL "
        "AND messageType IN ('text', 'chat') AND trim(message) != '' AND ((fromDeviceId = :deviceA "
        "AND toDeviceId = :deviceB) OR (fromDeviceId = :deviceB AND toDeviceId = :deviceA)) LIMIT 1");
    statement.bindNamed(":uniqueId", uniqueId).bindNamed(":deviceA", deviceA).bindNamed(":deviceB", deviceB);
    if (!statement.step()) return std::nullopt;
    return statement.row();
}

QCoro::Task<std::optional<Message>> PrivateReactions::getPrivateQuoteTarget(std::string uniqueId, std::string deviceA,
                                                                            std::string deviceB) {
    // The job owns its strings, so it does not depend on this coroutine's parameters while it
    // runs.
    auto job = [uniqueId = std::move(uniqueId), deviceA = std::move(deviceA),
                deviceB = std::move(deviceB)](SqlDatabase& db) -> std::optional<Message> {
        const auto row = privateQuoteRow(db, uniqueId, deviceA, deviceB);
        if (!row) return std::nullopt;
        return MessageRows::mapRow(*row);
    };
    auto running = m_service.runQuick(std::move(job));
    co_return co_await running;
}

// Runs one read, change and write of a row's reaction state as a single job in a single
// transaction. The row is looked up afresh, change edits the decoded state in place, and its
// boolean says whether the state has to be written back. writePrivateReaction and
// reservePrivateReaction differ only in the change they pass, so the row and admission tests here
// cover both.
template <typename Result>
QCoro::Task<Result> PrivateReactions::changePrivateReactions(Message message, std::string localDevice,
                                                             std::string peerDevice, AdmissionCheck canAdmit,
                                                             ReactionChange<Result> change) {
    // Held in the coroutine frame, so it lasts until the awaited job has ended, also when that job
    // throws.
    const DatabaseService::MessageMutation mutation(m_service);
    // The caller's check is kept here in shared ownership until the job is done. The job itself
    // calls only the wrapper made by checkOnLoop, not the check directly.
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    auto job = [message = std::move(message), localDevice = std::move(localDevice), peerDevice = std::move(peerDevice),
                change = std::move(change), canAdmit = m_service.checkOnLoop(check)](SqlDatabase& db) -> Result {
        SqlTransaction transaction(db);
        requireReactionAdmission(canAdmit);
        const auto row = privateQuoteRow(db, message.uniqueId, localDevice, peerDevice);
        // A matching uniqueId is not enough: the stored row must also have the id that the message
        // carries. A message with id 7 is cancelled if the row found is 9, and so is a message
        // without an id.
        if (!row || !message.id || row->get("id").optionalInteger() != message.id) throw MessageAdmissionCancelled();
        if (!MessageRows::mapRow(*row).hasOrdinaryText()) throw MessageAdmissionCancelled();
        requireReactionAdmission(canAdmit);
        const auto text = [&row](std::string_view name) {
            const auto* value = row->get(name).text();
            return value == nullptr ? std::string_view() : std::string_view(*value);
        };
        // A damaged state throws here and ends the job before any update, so this path does not
        // replace it with a fresh one. That is stricter than reactionProjection, which shows such
        // a state as empty.
        auto state = PrivateReactionState::read(row->get("privateReactions"), text("uniqueId"), text("fromDeviceId"),
                                                text("toDeviceId"));
        auto [result, changed] = change(state);
        // When nothing changed, the update is skipped but the transaction still commits and the
        // result is returned in the normal way.
        if (changed) {
            auto update = db.prepare("UPDATE messages SET privateReactions = ?1 WHERE id = ?2");
            update.bindAll(state.encode(), *message.id).run();
            // Admission may have ended since the last test, so it is asked once more after the
            // update; a refusal here keeps the new state from being committed.
            requireReactionAdmission(canAdmit);
        }
        transaction.commit();
        // A structured binding is not moved implicitly on return, so without std::move the result
        // would be copied.
        return std::move(result);
    };
    auto running = m_service.run(std::move(job));
    co_return co_await running;
}

QCoro::Task<std::optional<PrivateReactionChoices>> PrivateReactions::writePrivateReaction(
    Message message, std::string localDevice, std::string peerDevice, PrivateReaction reaction, AdmissionCheck canAdmit,
    bool own) {
    using Result = std::optional<PrivateReactionChoices>;
    // Runs on the worker: it holds its own copies.
    ReactionChange<Result> change = [reaction, own, uniqueId = message.uniqueId, localDevice,
                                     peerDevice](PrivateReactionState& state) -> std::pair<Result, bool> {
        // An own reaction must carry exactly the revision reserved last: if reservePrivateReaction
        // has handed out 4 and then 5, a write with 4 is cancelled. A peer's reaction is not tied
        // to reserved and only has to lie between 1 and kMaxRevision.
        if (reaction.message != uniqueId || reaction.revision < 1 ||
            reaction.revision > PrivateReaction::kMaxRevision || (own && reaction.revision != state.reserved)) {
            throw MessageAdmissionCancelled();
        }
        const std::string& device = own ? localDevice : peerDevice;
        if (auto* stored = state.find(device)) {
            // An equal revision counts as old, which makes a repeated reaction harmless. With 5
            // stored, an incoming 4 or 5 answers nullopt and writes nothing, while 6 replaces the
            // entry.
            if (stored->revision >= reaction.revision) return {std::nullopt, false};
            *stored = reaction;
        } else {
            state.values.emplace_back(device, reaction);
        }
        // The choices are taken after the edit, so they include the new reaction, and they reach
        // the caller only once the transaction has committed.
        return {state.choices(), true};
    };
    auto changing = changePrivateReactions(std::move(message), std::move(localDevice), std::move(peerDevice),
                                           std::move(canAdmit), std::move(change));
    co_return co_await changing;
}

QCoro::Task<std::int64_t> PrivateReactions::reservePrivateReaction(Message message, std::string localDevice,
                                                                   std::string peerDevice, AdmissionCheck canAdmit) {
    ReactionChange<std::int64_t> change = [](PrivateReactionState& state) -> std::pair<std::int64_t, bool> {
        // Tested before the increment, so reserved cannot pass kMaxRevision, the same upper limit
        // that read enforces when the state is loaded again.
        if (state.reserved >= PrivateReaction::kMaxRevision) throw StateError("Reaction revision exhausted");
        // The raised counter is stored even if no reaction follows, so a number once returned is
        // not handed out again for this row. From a null column the first call stores and returns
        // 1, the next one 2.
        ++state.reserved;
        return {state.reserved, true};
    };
    auto changing = changePrivateReactions(std::move(message), std::move(localDevice), std::move(peerDevice),
                                           std::move(canAdmit), std::move(change));
    co_return co_await changing;
}

// Stores a contact card at most once per unique id. A repeat of the same card answers with the row
// already there, a different card under the same id is cancelled, and otherwise a new row is
// inserted. Lookup and insert share one transaction, so the decision and the write belong
// together.
QCoro::Task<PrivateCardInsert> PrivateReactions::insertPrivateContactCard(std::string localDevice,
                                                                          std::string localName, ContactCard card,
                                                                          AdmissionCheck canAdmit,
                                                                          std::string peerDevice, std::string peerName,
                                                                          bool sent) {
    const DatabaseService::MessageMutation mutation(m_service);
    // These refusals happen before any job is started. Equal device ids are refused too, since a
    // card needs two distinct ends.
    if (localDevice.empty() || peerDevice.empty() || localDevice == peerDevice) throw MessageAdmissionCancelled();
    if (!admits(canAdmit)) throw MessageAdmissionCancelled();
    // sent settles the direction: when true the local device is the sender, otherwise the peer is.
    // These are references to the coroutine's parameters, and the job's captures copy the strings
    // behind them.
    const std::string& fromDevice = sent ? localDevice : peerDevice;
    const std::string& fromName = sent ? localName : peerName;
    const std::string& toDevice = sent ? peerDevice : localDevice;
    const std::string& toName = sent ? peerName : localName;
    // The id is made from the sender and the card's uid, not from the receiver or the card's other
    // content. That is why the job compares those separately when a row with this id exists.
    const std::string uniqueId = privateContactCardId(fromDevice, card.uid());
    const Bytes encoded = card.encode();
    const auto check = std::make_shared<const AdmissionCheck>(std::move(canAdmit));
    try {
        auto job = [fromDevice, fromName, toDevice, toName, uniqueId, encoded, sent,
                    timestamp = m_service.messageCreationTimestamp(),
                    canAdmit = m_service.checkOnLoop(check)](SqlDatabase& db) -> PrivateCardInsert {
            SqlTransaction transaction(db);
            requireReactionAdmission(canAdmit);
            std::optional<SqlRow> existing;
            {
                // The inner scope ends the lookup statement before the job goes on to commit or
                // insert.
                auto lookup = db.prepare(
                    "SELECT id, fromDeviceId, toDeviceId, messageType, contactCard, conversationId FROM messages "
                    "WHERE uniqueId = ?1 LIMIT 1");
                lookup.bind(1, uniqueId);
                if (lookup.step()) existing = lookup.row();
            }
            requireReactionAdmission(canAdmit);
            if (existing) {
                const auto* storedCard = existing->get("contactCard").blob();
                const auto* from = existing->get("fromDeviceId").text();
                const auto* to = existing->get("toDeviceId").text();
                const auto* type = existing->get("messageType").text();
                // The stored row is the same card only if sender, receiver, type and encoded bytes
                // all agree and it is no group row. Display names are not compared, so a repeat
                // under a new name still counts as the same card and the stored name stays.
                const bool sameCard = from != nullptr && *from == fromDevice && to != nullptr && *to == toDevice &&
                                      type != nullptr && *type == "contactCard" &&
                                      existing->get("conversationId").isNull() && storedCard != nullptr &&
                                      *storedCard == encoded;
                if (!sameCard) throw MessageAdmissionCancelled();
                transaction.commit();
                // A repeat succeeds with inserted false, which lets the caller tell it from a new
                // message.
                return {existing->get("id").optionalInteger().value_or(0), false};
            }
            auto insert = db.prepare(
                "INSERT INTO messages (sent, fromDeviceId, fromDisplayName, toDeviceId, toDisplayName, messageType, "
                "contactCard, isDelivered, isRead, status, uniqueId, dateTime, createdAt, updatedAt) "
                "VALUES (:sent, :fromDeviceId, :fromDisplayName, :toDeviceId, :toDisplayName, 'contactCard', "
                ":contactCard, 1, :isRead, 'delivered', :uniqueId, :timestamp, :timestamp, :timestamp)");
            // sent also fills isRead: a card sent from here is stored as read, a received one as
            // unread.
            insert.bindNamed(":sent", std::int64_t{sent ? 1 : 0})
                .bindNamed(":fromDeviceId", fromDevice)
                .bindNamed(":fromDisplayName", fromName)
                .bindNamed(":toDeviceId", toDevice)
                .bindNamed(":toDisplayName", toName)
                .bindNamed(":contactCard", encoded)
                .bindNamed(":isRead", std::int64_t{sent ? 1 : 0})
                .bindNamed(":uniqueId", uniqueId)
                .bindNamed(":timestamp", timestamp);
            insert.run();
            // Read straight after the insert, because another insert on this connection would
            // replace the value.
            const std::int64_t id = db.lastInsertRowId();
            requireReactionAdmission(canAdmit);
            transaction.commit();
            return {id, true};
        };
        auto running = m_service.run(std::move(job));
        co_return co_await running;
    } catch (const MessageAdmissionCancelled&) {
        // Cancellations are caught ahead of the std::exception handler so that they keep their
        // type and are not reported as a storage failure.
        throw;
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        // Only the type name of the failure goes into the message; the text of error.what() is
        // left out.
        throw DatabaseException("Failed to store a private card (" + failureTypeName(error) + ")");
    }
}

}  // namespace ulvox

// PrivateReactions: the content of a private message row written only
// through these operations: its reactions (with the revisions reserved for
// own reactions), its use as a quote target, and contact cards. Each
// operation is a job of the history connection (message_rows.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <QCoroFwd>

#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/database_service.h"

namespace ulvox {

class SqlDatabase;
class SqlRow;
struct PrivateReactionState;

struct PrivateCardInsert {
    std::int64_t id = 0;
    bool inserted = false;
};

class PrivateReactions {
public:
    explicit PrivateReactions(DatabaseService& database) : m_service(database) {}

    // The visible reactions of a row; empty for group rows and damaged states.
    static PrivateReactionChoices reactionProjection(const SqlRow& row);
    // The private, non-blank text row with this id between the two devices
    // (either direction), if stored.
    static std::optional<SqlRow> privateQuoteRow(SqlDatabase& database, const std::string& uniqueId,
                                                 const std::string& deviceA, const std::string& deviceB);

    // Stores a reaction when it is newer than the device's stored one and
    // answers the new projection, or none when it was not newer.
    QCoro::Task<std::optional<PrivateReactionChoices>> writePrivateReaction(Message message, std::string localDevice,
                                                                            std::string peerDevice,
                                                                            PrivateReaction reaction,
                                                                            AdmissionCheck canAdmit, bool own);
    // Reserves the next revision for an own reaction. StateError "Reaction
    // revision exhausted" past 2^53 - 1.
    QCoro::Task<std::int64_t> reservePrivateReaction(Message message, std::string localDevice, std::string peerDevice,
                                                     AdmissionCheck canAdmit);
    QCoro::Task<std::optional<Message>> getPrivateQuoteTarget(std::string uniqueId, std::string deviceA,
                                                              std::string deviceB);
    // Stores the card's frame as a delivered contact-card message under its
    // private card id. DatabaseException "Failed to store a private card
    // (<type>)".
    QCoro::Task<PrivateCardInsert> insertPrivateContactCard(std::string localDevice, std::string localName,
                                                            ContactCard card, AdmissionCheck canAdmit,
                                                            std::string peerDevice, std::string peerName, bool sent);

private:
    // A change of a row's reaction state: its result and whether it changed.
    // Runs on the storage worker.
    template <typename Result>
    using ReactionChange = std::function<std::pair<Result, bool>(PrivateReactionState&)>;

    template <typename Result>
    QCoro::Task<Result> changePrivateReactions(Message message, std::string localDevice, std::string peerDevice,
                                               AdmissionCheck canAdmit, ReactionChange<Result> change);

    DatabaseService& m_service;
};

}  // namespace ulvox

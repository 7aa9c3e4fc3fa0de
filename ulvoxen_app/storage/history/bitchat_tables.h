// BitchatTables: the Bitchat history's tables in the history database (peers,
// public posts, private message parts and their media) and the schema steps
// the database service runs for them on creation and upgrade. Their
// definitions belong to the history schema, so opening the database never
// depends on the Bitchat feature; Bitchat code builds on these tables.
#pragma once

#include <string>

namespace ulvox {

class SqlDatabase;
class SqlTransaction;

class BitchatTables {
public:
    // The feature-record namespace of an account's hidden public posts is
    // this prefix followed by the account.
    static constexpr const char* kPublicHiddenPrefix = "bitchat_public_hidden:";

    // Creates the tables and indexes that are missing; harmless when present.
    static void create(SqlDatabase& database);
    // Adds message_type to the public and private message tables of an older
    // schema; existing rows become text rows.
    static void upgradeVoice(SqlDatabase& database);
    // Within the caller's transaction: deletes the account's image and voice
    // media whose owning message row (same persona, peer, identifier,
    // direction and kind) is gone.
    static void pruneMedia(SqlTransaction& transaction, const std::string& account);
    // The Bitchat part of erasing all history, inside its transaction: the
    // hidden-post markers of every account and every public, private and
    // media row. The peers, with their mute and block choices, stay.
    static void eraseHistory(SqlTransaction& transaction);
};

}  // namespace ulvox

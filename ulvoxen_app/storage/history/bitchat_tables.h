// BitchatTables: the Bitchat history's tables in the history database (peers,
// public posts, private message parts and their media) and the schema steps
// the database service runs for them on creation and upgrade. Their
// definitions belong to the history schema, so opening the database never
// depends on the Bitchat feature; Bitchat code builds on these tables.
#pragma once

namespace ulvox {

class SqlDatabase;

class BitchatTables {
public:
    // Creates the tables and indexes that are missing; harmless when present.
    static void create(SqlDatabase& database);
    // Adds message_type to the public and private message tables of an older
    // schema; existing rows become text rows.
    static void upgradeVoice(SqlDatabase& database);
};

}  // namespace ulvox

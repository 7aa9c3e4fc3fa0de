// What the area voice store and service tests share: voice posts signed by
// a mesh identity, over a real AAC clip, and reads of the database's rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "test_support/async_test.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_descriptor.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::test {

inline constexpr std::int64_t kVoiceBlock = AreaVoiceDescriptor::kBlockSize;

// 24 base64url characters, distinct per index.
inline std::string voicePostId(int index) {
    std::string id = "public-voice-post-000000";
    id[id.size() - 1] = static_cast<char>('a' + index % 26);
    id[id.size() - 2] = static_cast<char>('a' + index / 26 % 26);
    id[id.size() - 3] = static_cast<char>('a' + index / 676 % 26);
    return id;
}

// The body of a voice post as its author signs it: reach close, a lifetime
// of three hours, the clip's descriptor.
inline ValueMap voicePostBody(const MeshIdentity& author, const std::string& id, ByteView clip) {
    return ValueMap{{"version", 4},
                    {"kind", "public"},
                    {"id", id},
                    {"profile", ValueMap{{"id", author.id()}, {"name", "Ana"}, {"identity", author.publicKeys()}}},
                    {"text", "listen"},
                    {"alert", false},
                    {"reach", 1},
                    {"lifetimeMs", 10800000},
                    {"areaVoice", AreaVoiceDescriptor::fromClip(clip).toJson()}};
}

inline AreaPost signedVoicePost(const MeshIdentity& author, const std::string& id, ByteView clip,
                                ProtocolTime receivedAt, ProtocolTime deadline) {
    return AreaPost::parse(voicePostBody(author, id, clip), receivedAt, deadline);
}

// The frame text the mesh stores for an own voice post.
inline std::string storedVoiceFrame(const MeshIdentity& author, const std::string& id, ByteView clip,
                                    ProtocolTime deadline) {
    ValueMap frame = MeshWire::sign(voicePostBody(author, id, clip), author);
    frame.set("_localReceivedAt", isoTimeText(deadline - std::chrono::hours(3)));
    frame.set("_localDeadline", isoTimeText(deadline));
    return MeshWire::storedText(frame);
}

inline std::int64_t countRows(DatabaseService& service, std::string sql) {
    return runTask(service.run([sql](SqlDatabase& db) {
        auto statement = db.prepare(sql);
        statement.step();
        return statement.integer(0);
    }));
}

inline void execute(DatabaseService& service, std::string sql) {
    runTask(service.run([sql](SqlDatabase& db) { db.execute(sql); }));
}

}  // namespace ulvox::test

// The body of a public area post as its author writes it, shared by the
// area tests: version 4, public, text "news", no alert, reach 3 and an
// hour's lifetime, under the writer's profile; `extra` adds or replaces
// keys.
#pragma once

#include <string>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/value.h"

namespace ulvox::test {

inline ValueMap areaPublicPostBody(const MeshIdentity& writer, const std::string& id, ValueMap extra = {}) {
    ValueMap body{{"version", 4},
                  {"kind", "public"},
                  {"id", id},
                  {"profile", ValueMap{{"id", writer.id()}, {"name", "Ana"}, {"identity", writer.publicKeys()}}},
                  {"text", "news"},
                  {"alert", false},
                  {"reach", 3},
                  {"lifetimeMs", 3600000}};
    for (const auto& [key, value] : extra) body.set(key, value);
    return body;
}

}  // namespace ulvox::test

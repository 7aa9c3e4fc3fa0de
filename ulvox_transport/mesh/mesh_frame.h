// The router's own view of a mesh frame.
//
// MeshFrameKey names a frame by its signer and its "id". Frame ids are only
// unique per sender, and anybody who saw an id can sign a frame of their own
// under it, so every local table of the router (seen ids, receptions, expiries,
// deliveries, the transit queue, receipt waiters, admissions) and the store
// identifiers of queued frames use both: a forged frame under a known id never
// shadows the genuine one.
//
// MeshFrame is the wire map (plus the storable "_" keys) with the local state
// the router keeps beside it as typed fields: whether it may still be written,
// the limited-mode owner it was made under, its queue order and its local
// deadline. Functions and owner objects never go into the map, so the map is
// always storable as JSON and encodable for the wire.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// The owner of the limited (beacon) mode in force, compared by identity; none
// outside limited mode.
using MeshLimitedOwner = std::shared_ptr<const void>;
// Whether the purpose of a write or a frame still holds.
using MeshCurrency = std::function<bool()>;

struct MeshFrameKey {
    // The signer: the identifier of the body's profile keys.
    std::string sender;
    std::string id;

    auto operator<=>(const MeshFrameKey&) const = default;

    // The identifier under which a store keeps the frame. The sender is a
    // fixed-length digest, so the joined text is unambiguous.
    std::string storeId() const { return sender + ":" + id; }

    // The key of a body: its "id" and the identifier of its profile's
    // identity keys. FormatError "Invalid mesh profile" without them.
    static MeshFrameKey ofBody(const ValueMap& body);
};

struct MeshFrame {
    ValueMap map;
    MeshFrameKey key;
    // False once the frame may no longer be written; none means always.
    MeshCurrency current;
    MeshLimitedOwner limitedOwner;
    std::optional<std::int64_t> queueOrder;
    std::optional<ProtocolTime> localDeadline;
    // The decoded "body" of the map, when the router has read it: a queued
    // frame is asked for its body again at each of its receipts, retries and
    // custody steps. A signed body never changes, so it stays true for every
    // copy whose routing fields change.
    std::shared_ptr<const ValueMap> body;

    bool isCurrent() const { return !current || current(); }
    // The kept body, else the map's body read now (FormatError as MeshWire::body).
    std::shared_ptr<const ValueMap> decodedBody() const;
    // The map with the typed storable fields as "_localQueueOrder" and
    // "_localDeadline", as JSON text.
    std::string storedText() const;
};

}  // namespace ulvox

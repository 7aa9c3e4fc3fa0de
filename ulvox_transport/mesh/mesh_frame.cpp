/*
 * Derives a frame's key from its signed body, renders a frame as text for the store and supplies
 * its decoded body.
 */
#include "ulvox_transport/mesh/mesh_frame.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_store.h"

namespace ulvox {

MeshFrameKey MeshFrameKey::ofBody(const ValueMap& body) {
    const auto* id = body.get("id").text();
    const auto* profile = body.get("profile").map();
    const auto* keys = profile == nullptr ? nullptr : profile->get("identity").map();
    if (id == nullptr || keys == nullptr) throw FormatError("Invalid mesh profile");
    // publicId's own error is replaced, so callers get the same FormatError for missing keys and
    // for unusable ones.
    try {
        return {MeshIdentity::publicId(*keys), *id};
    } catch (const Error&) {
        throw FormatError("Invalid mesh profile");
    }
}

std::string MeshFrame::storedText() const {
    // The typed fields are added to a copy; the frame's own map stays as it was.
    ValueMap stored = map;
    if (queueOrder) stored.set("_localQueueOrder", *queueOrder);
    if (localDeadline) stored.set("_localDeadline", isoTimeText(*localDeadline));
    return MeshWire::storedText(stored);
}

std::shared_ptr<const ValueMap> MeshFrame::decodedBody() const {
    if (body) return body;
    // The body read here is not kept in the frame: while body is unset, each call parses the map
    // again.
    return std::make_shared<const ValueMap>(MeshWire::body(map));
}

std::string MeshStoredFrame::text() const { return m_frame->storedText(); }

QCoro::Task<void> MeshStore::putFrame(std::string id, MeshStoredFrame frame) {
    // Rendered before the store's own work begins, from the frame as it is now.
    return put(std::move(id), frame.text());
}

QCoro::Task<void> MeshStore::removeReceipted(std::string id) { return remove(std::move(id)); }

}  // namespace ulvox

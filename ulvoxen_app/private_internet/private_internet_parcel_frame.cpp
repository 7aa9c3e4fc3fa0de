/*
 * Sorts an application frame into text or receipt and throws FormatError for the rest, checking
 * the frame type before it decodes the map.
 */
#include "ulvoxen_app/private_internet/private_internet_parcel_frame.h"

#include <string>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/value.h"

namespace ulvox::private_internet {

ParcelFrame classifyParcelFrame(ByteView frame) {
    const ParsedFrame parsed = BinaryCodec::parse(frame);
    if (parsed.type != static_cast<int>(BinaryFrameType::applicationFrame)) throw FormatError(kExpectsApplication);
    const ValueMap map = decodeApplicationFrame(frame);
    const std::string* kind = map.get("type").text();
    // A deferred frame with another operation, or one that operation() rejects, falls through to
    // the last throw, so both end as kOutsideDelivery.
    if (kind != nullptr && *kind == "deferred") {
        try {
            if (DeferredPrekeys::operation(frame) == DeferredPrekeyOperation::text) return ParcelFrame::text;
        } catch (const FormatError&) {
        }
    }
    // The size check refuses a receipt with a third key beside type and payload.
    if (kind != nullptr && *kind == "ack" && map.size() == 2 && map.get("payload").isMap()) return ParcelFrame::receipt;
    throw FormatError(kOutsideDelivery);
}

}  // namespace ulvox::private_internet

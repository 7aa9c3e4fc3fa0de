// The loopback radio's reading and writing of the air's frames: JSON lines,
// values in base64, service lists. Everything the air or a peer sends is
// read here, within bounds: a line longer than its bound is refused, a
// value longer than the caller's bound or not valid base64 is refused, and
// lists keep at most their bound of entries, each a UUID of at most
// kLoopbackUuidLength characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/links/ble/ble_radio.h"

namespace ulvox::loopback_frames {

// A UUID's text (36 characters) with room to spare; longer ones are dropped.
inline constexpr std::size_t kLoopbackUuidLength = 64;

struct TakenFrames {
    // The complete lines that were JSON objects, in order.
    std::vector<QJsonObject> frames;
    // Lines that were not JSON objects (dropped).
    std::size_t malformed = 0;
    // A line, complete or not, went past the bound: the link must end.
    bool overflow = false;
};

// Takes every complete line out of `buffer`, leaving the incomplete rest.
TakenFrames takeFrames(QByteArray& buffer, std::size_t lineBytes);

QByteArray frameLine(const QJsonObject& frame);

QString encodeValue(const Bytes& value);
// None when not a string of valid base64, or longer than `limit` bytes.
std::optional<Bytes> decodeValue(const QJsonValue& value, std::size_t limit);

// Lower-case UUIDs of a list, at most `limit` of them.
std::vector<std::string> readUuids(const QJsonValue& value, std::size_t limit);
// A lower-case UUID, or empty when missing or too long.
std::string readUuid(const QJsonValue& value);

QJsonObject serviceJson(const BleServiceInfo& service);
// At most `services` services of at most `characteristics` characteristics;
// entries without a UUID are dropped.
std::vector<BleServiceInfo> readServices(const QJsonValue& value, std::size_t services, std::size_t characteristics);

}  // namespace ulvox::loopback_frames

// The air's frames, read within bounds.
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_frames.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox::loopback_frames {

using namespace Qt::StringLiterals;

// Walks the buffer line by line and cuts the read part off once at the end. A buffer holding one
// whole line and the first half of another gives one frame and keeps the half for the next call.
TakenFrames takeFrames(QByteArray& buffer, std::size_t lineBytes) {
    TakenFrames taken;
    qsizetype start = 0;
    for (;;) {
        const auto end = buffer.indexOf('\n', start);
        if (end < 0) break;
        const auto length = end - start;
        // The rest of the buffer goes with the oversize line; frames taken before it are still
        // returned.
        if (static_cast<std::size_t>(length) > lineBytes) {
            taken.overflow = true;
            buffer.clear();
            return taken;
        }
        QJsonParseError error{};
        const auto document = QJsonDocument::fromJson(buffer.mid(start, length), &error);
        // Moved on before the check, so that a malformed line is skipped and not read again. An
        // empty line counts as malformed.
        start = end + 1;
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            ++taken.malformed;
            continue;
        }
        taken.frames.push_back(document.object());
    }
    buffer.remove(0, start);
    // An unfinished line past the bound can no longer become an acceptable one, so it ends here
    // instead of growing with each read.
    if (static_cast<std::size_t>(buffer.size()) > lineBytes) {
        taken.overflow = true;
        buffer.clear();
    }
    return taken;
}

// Compact JSON holds no raw line break, since those inside strings are escaped; the newline added
// here is thus the only one and marks the frame's end.
QByteArray frameLine(const QJsonObject& frame) {
    QByteArray line = QJsonDocument(frame).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

QString encodeValue(const Bytes& value) {
    const QByteArray raw(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
    return QString::fromLatin1(raw.toBase64());
}

std::optional<Bytes> decodeValue(const QJsonValue& value, std::size_t limit) {
    if (!value.isString()) return std::nullopt;
    const QString text = value.toString();
    // Four characters carry three bytes: a longer text cannot fit the bound.
    if (static_cast<std::size_t>(text.size()) > (limit + 2) / 3 * 4) return std::nullopt;
    // By default Qt skips characters that are not base64; this option makes it fail on them
    // instead.
    const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The length test above is rounded up: a limit of 20 allows 22 / 3 * 4 = 28 characters, which
    // can carry 21 bytes, so the decoded size is checked too.
    if (!decoded || static_cast<std::size_t>(decoded.decoded.size()) > limit) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(decoded.decoded.constData());
    return Bytes(data, data + decoded.decoded.size());
}

// Checks length and lowers the case but not the form, so a text of 1 to 64 characters passes
// whatever it says.
std::string readUuid(const QJsonValue& value) {
    if (!value.isString()) return {};
    const QString text = value.toString();
    if (text.isEmpty() || static_cast<std::size_t>(text.size()) > kLoopbackUuidLength) return {};
    return bleLowerCase(text.toStdString());
}

std::vector<std::string> readUuids(const QJsonValue& value, std::size_t limit) {
    std::vector<std::string> result;
    // A value that is not an array reads as an empty one. The limit counts kept entries, so
    // dropped ones do not use it up.
    for (const auto& each : value.toArray()) {
        if (result.size() == limit) break;
        if (auto uuid = readUuid(each); !uuid.empty()) result.push_back(std::move(uuid));
    }
    return result;
}

// The keys must stay those that readServices looks up; a flag under another name would be read
// there as false.
QJsonObject serviceJson(const BleServiceInfo& service) {
    QJsonArray characteristics;
    for (const auto& each : service.characteristics) {
        characteristics.append(QJsonObject{{u"uuid"_s, QString::fromStdString(each.uuid)},
                                           {u"notify"_s, each.notify},
                                           {u"write"_s, each.write},
                                           {u"writeWithoutResponse"_s, each.writeWithoutResponse}});
    }
    return QJsonObject{{u"uuid"_s, QString::fromStdString(service.uuid)}, {u"characteristics"_s, characteristics}};
}

std::vector<BleServiceInfo> readServices(const QJsonValue& value, std::size_t services, std::size_t characteristics) {
    std::vector<BleServiceInfo> result;
    for (const auto& each : value.toArray()) {
        if (result.size() == services) break;
        const auto object = each.toObject();
        BleServiceInfo service{readUuid(object.value(u"uuid"_s)), {}};
        // A service without a usable UUID is dropped together with its characteristics.
        if (service.uuid.empty()) continue;
        for (const auto& entry : object.value(u"characteristics"_s).toArray()) {
            if (service.characteristics.size() == characteristics) break;
            const auto characteristic = entry.toObject();
            auto uuid = readUuid(characteristic.value(u"uuid"_s));
            if (uuid.empty()) continue;
            // A flag that is missing or not a boolean reads as false, so the peer is taken to
            // offer less, not more.
            service.characteristics.push_back(BleCharacteristicInfo{std::move(uuid),
                                                                    characteristic.value(u"notify"_s).toBool(),
                                                                    characteristic.value(u"write"_s).toBool(),
                                                                    characteristic.value(u"writeWithoutResponse"_s).toBool()});
        }
        // A service is kept even when none of its characteristics were.
        result.push_back(std::move(service));
    }
    return result;
}

}  // namespace ulvox::loopback_frames

// Feeds arbitrary bytes, as the loopback Bluetooth air would send them, to
// the loopback radio's frame reader: the lines, then in every frame the
// advertised services, a discovery's services and a value. Whatever comes
// in, the reader keeps to its bounds: no line past the bound is read, the
// incomplete rest stays within it, lists keep at most their bound of short
// lower-case UUIDs, and a value decodes only within its limit and encodes
// back to what it read.
//
// Input: one byte picks the line bound (64 to 16,384 bytes), one the value
// limit (0 to 255 bytes, or 514); the rest arrives in two reads split at
// its middle.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QJsonValue>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/platform/ble_loopback/loopback_ble_frames.h"

namespace {

using ulvox::fuzz::require;
namespace frames = ulvox::loopback_frames;

void requireUuids(const std::vector<std::string>& uuids, std::size_t limit) {
    require(uuids.size() <= limit);
    for (const auto& uuid : uuids) {
        require(!uuid.empty() && uuid.size() <= frames::kLoopbackUuidLength * 3);
        for (const char c : uuid) require(!(c >= 'A' && c <= 'Z'));
    }
}

void readFrames(QByteArray& buffer, std::size_t lineBytes, std::size_t valueLimit) {
    const auto taken = frames::takeFrames(buffer, lineBytes);
    require(static_cast<std::size_t>(buffer.size()) <= lineBytes);
    require(!buffer.contains('\n'));
    if (taken.overflow) require(buffer.isEmpty());
    for (const auto& frame : taken.frames) {
        requireUuids(frames::readUuids(frame.value(QLatin1StringView("services")), 8), 8);
        for (const auto& service : frames::readServices(frame.value(QLatin1StringView("services")), 4, 4)) {
            require(service.characteristics.size() <= 4);
            requireUuids({service.uuid}, 1);
            for (const auto& characteristic : service.characteristics) requireUuids({characteristic.uuid}, 1);
        }
        if (const auto value = frames::decodeValue(frame.value(QLatin1StringView("v")), valueLimit)) {
            require(value->size() <= valueLimit);
            require(frames::decodeValue(QJsonValue(frames::encodeValue(*value)), valueLimit) == value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::FuzzInput input(data, size);
    const std::size_t lineBytes = 64 + static_cast<std::size_t>(input.byte()) * 64;
    const int pick = input.byte();
    const std::size_t valueLimit = pick == 255 ? 514 : static_cast<std::size_t>(pick);
    const auto rest = input.rest();
    const std::size_t half = rest.size() / 2;
    QByteArray buffer(reinterpret_cast<const char*>(rest.data()), static_cast<qsizetype>(half));
    readFrames(buffer, lineBytes, valueLimit);
    buffer.append(reinterpret_cast<const char*>(rest.data()) + half, static_cast<qsizetype>(rest.size() - half));
    readFrames(buffer, lineBytes, valueLimit);
    return 0;
}

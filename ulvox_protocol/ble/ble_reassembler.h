// BleReassembler: collects the Bluetooth fragments of one link (format in
// ble_framing.h), checks them strictly and hands back each complete frame
// once. Fragments of several frames may interleave (a sender's queue lets an
// urgent frame overtake a half-written one); their sequences keep them apart.
//
// Every fragment comes from whoever is in radio range, so the reader bounds
// everything it keeps: at most 8 frames in collection, each at most 23552
// payload bytes and 3365 fragments, and 256 keys of recently completed
// frames, each remembered for 30 seconds so that a frame sent again whole by
// a restarted sender is not delivered twice. A frame in collection is
// dropped 30 seconds after its first fragment.
//
// Refusals: FormatError "Empty BLE fragment", "Update required: incompatible
// BLE framing", "Invalid BLE fragment length", "Invalid BLE fragment
// header", "Conflicting BLE fragment", "Conflicting compact final fragment",
// "Conflicting BLE fragment bytes", "BLE frame too large"; StateError "BLE
// reassembly limit". A conflict discards the whole frame of that key. A
// fragment of another connection (when one is expected) and a repeat of a
// frame completed in the last 30 seconds are dropped without an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

inline constexpr const char* kEmptyBleFragment = "Empty BLE fragment";
inline constexpr const char* kIncompatibleBleFraming = "Update required: incompatible BLE framing";
inline constexpr const char* kInvalidBleFragmentLength = "Invalid BLE fragment length";
inline constexpr const char* kInvalidBleFragmentHeader = "Invalid BLE fragment header";
inline constexpr const char* kConflictingBleFragment = "Conflicting BLE fragment";
inline constexpr const char* kConflictingCompactFinalFragment = "Conflicting compact final fragment";
inline constexpr const char* kConflictingBleFragmentBytes = "Conflicting BLE fragment bytes";
inline constexpr const char* kBleFrameTooLarge = "BLE frame too large";
inline constexpr const char* kBleReassemblyLimit = "BLE reassembly limit";

// A complete frame.
struct BleFrame {
    int kind = 0;
    std::uint32_t nonce = 0;
    Bytes bytes;
    // From the arrival of its first fragment to its completion: the receive
    // path takes it off a mesh envelope's remaining lifetime.
    std::chrono::microseconds age{0};
};

class BleReassembler {
public:
    static constexpr std::size_t kMaximumAssemblies = 8;
    static constexpr std::size_t kMaximumCompleted = 256;
    static constexpr std::chrono::seconds kLifetime{30};

    explicit BleReassembler(ProtocolClockFunction now);

    // Takes one fragment; the frame it completes, if any. `expectedNonce` is
    // the opening nonce the link accepts (none: any).
    std::optional<BleFrame> receive(ByteView fragment, std::optional<std::uint32_t> expectedNonce = std::nullopt);
    // Forgets frames whose 30 seconds have run out and completed keys whose
    // time has come. receive() runs it first; the transport also runs it
    // on every link every second.
    void expire();

    std::size_t openFrames() const { return m_assemblies.size(); }
    std::size_t rememberedFrames() const { return m_completed.size(); }

private:
    struct Key {
        std::uint32_t nonce = 0;
        std::uint32_t sequence = 0;
        bool operator==(const Key&) const = default;
    };
    // Where a stored payload lies in its assembly's arena.
    struct Slot {
        std::uint32_t offset = 0;
        std::uint16_t length = 0;
        bool present = false;
    };
    struct Assembly {
        Key key;
        std::uint8_t kind = 0;
        std::optional<std::size_t> total;
        ProtocolTime deadline;
        // Payloads in arrival order; slots index them by fragment index.
        Bytes arena;
        std::vector<Slot> slots;
        std::size_t stored = 0;
        // Every payload so far arrived in index order from 0, so the arena
        // is the frame as it stands.
        bool inOrder = true;
    };
    struct Completed {
        Key key;
        ProtocolTime until;
    };

    void expireAt(ProtocolTime now);
    std::optional<BleFrame> store(std::size_t position, std::size_t index, ByteView payload, ProtocolTime now);
    void discard(std::size_t position);
    bool completedRecently(const Key& key) const;

    ProtocolClockFunction m_now;
    // In insertion order; at most kMaximumAssemblies.
    std::vector<Assembly> m_assemblies;
    // In insertion order, so in order of their times too.
    std::deque<Completed> m_completed;
};

}  // namespace ulvox

// Reassembly of the own mesh protocol's Bluetooth fragments.
#include "ulvox_protocol/ble/ble_reassembler.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/ble/ble_framing.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

std::uint32_t reassemblerReadBigEndian32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
           static_cast<std::uint32_t>(in[2]) << 8 | static_cast<std::uint32_t>(in[3]);
}

}  // namespace

BleReassembler::BleReassembler(ProtocolClockFunction now) : m_now(std::move(now)) {}

void BleReassembler::expire() { expireAt(m_now()); }

void BleReassembler::expireAt(ProtocolTime now) {
    // An assembly is dropped as soon as the clock equals its deadline, whether or not fragments
    // are still arriving for it.
    std::erase_if(m_assemblies, [now](const Assembly& assembly) { return assembly.deadline <= now; });
    // The clock is monotonic, so the oldest entries come due first.
    while (!m_completed.empty() && m_completed.front().until <= now) m_completed.pop_front();
}

bool BleReassembler::completedRecently(const Key& key) const {
    return std::any_of(m_completed.begin(), m_completed.end(),
                       [&key](const Completed& completed) { return completed.key == key; });
}

// Erasing shifts later assemblies down and ends the life of the one at this position, so
// references into m_assemblies must not be used after the call.
void BleReassembler::discard(std::size_t position) {
    m_assemblies.erase(m_assemblies.begin() + static_cast<std::ptrdiff_t>(position));
}

std::optional<BleFrame> BleReassembler::receive(ByteView fragment, std::optional<std::uint32_t> expectedNonce) {
    // One clock read serves the expiry and the fragment.
    const auto now = m_now();
    // Expiry comes before the checks, so even a fragment that is then refused frees the places of
    // overdue frames.
    expireAt(now);
    if (fragment.empty()) throw FormatError(kEmptyBleFragment);
    // Tested before the length, so a short packet in a foreign format is reported as incompatible
    // framing and not as a bad length.
    if ((fragment[0] & BleFraming::kMarker) == 0) throw FormatError(kIncompatibleBleFraming);
    if (fragment.size() < BleFraming::kMinimumFragmentSize || fragment.size() > BleFraming::kMaximumFragmentSize) {
        throw FormatError(kInvalidBleFragmentLength);
    }
    const std::uint8_t kind = fragment[0] & 0x7f;
    const Key key{reassemblerReadBigEndian32(fragment.data() + 1), reassemblerReadBigEndian32(fragment.data() + 5)};
    // This comes before the kind and index checks, so a fragment of another connection with a bad
    // kind is dropped quietly instead of raising an error.
    if (expectedNonce && key.nonce != *expectedNonce) return std::nullopt;
    if (kind < 1 || kind > 3 || key.nonce == 0) throw FormatError(kInvalidBleFragmentHeader);
    const auto indexField = static_cast<std::uint16_t>(fragment[9] << 8 | fragment[10]);
    const std::size_t index = indexField & 0x7fff;
    const bool last = (indexField & BleFraming::kLastFlag) != 0;
    if (index >= BleFraming::kMaximumFragments) throw FormatError(kInvalidBleFragmentHeader);
    // Only the last fragment reveals the size of the frame: 0x8001 gives index 1 and a total of 2.
    // Until it arrives the total stays unknown.
    const std::optional<std::size_t> count = last ? std::optional<std::size_t>(index + 1) : std::nullopt;
    if (count && *count > BleFraming::kMaximumFragments) throw FormatError(kInvalidBleFragmentHeader);

    // A key in collection is never among the completed ones: a completed key
    // is refused before an assembly could open for it again.
    auto found = std::find_if(m_assemblies.begin(), m_assemblies.end(),
                              [&key](const Assembly& assembly) { return assembly.key == key; });
    if (found == m_assemblies.end()) {
        if (completedRecently(key)) return std::nullopt;
        // Only a new key is refused at the limit; the frames already in collection can still be
        // completed.
        if (m_assemblies.size() >= kMaximumAssemblies) throw StateError(kBleReassemblyLimit);
        Assembly assembly;
        assembly.key = key;
        assembly.kind = kind;
        assembly.total = count;
        // Set once by the first fragment to arrive and not extended by later ones. store() also
        // works back from it to that arrival time.
        assembly.deadline = now + kLifetime;
        m_assemblies.push_back(std::move(assembly));
        found = m_assemblies.end() - 1;
    }
    // discard() and store() take a position rather than a reference, because the erase would
    // invalidate the reference.
    const auto position = static_cast<std::size_t>(found - m_assemblies.begin());
    Assembly& assembly = *found;
    if (assembly.kind != kind) {
        discard(position);
        throw FormatError(kConflictingBleFragment);
    }
    if (count) {
        if (assembly.total && *assembly.total != *count) {
            discard(position);
            throw FormatError(kConflictingBleFragment);
        }
        assembly.total = count;
    }
    // Slots reach exactly one past the highest index stored.
    if (assembly.total && (index >= *assembly.total || assembly.slots.size() > *assembly.total)) {
        // Two cases end here: an index at or past the known total, or a final fragment below one
        // already held. With index 4 stored there are 5 slots, so a last fragment at index 2
        // (total 3) conflicts.
        discard(position);
        throw FormatError(kConflictingCompactFinalFragment);
    }
    return store(position, index, fragment.subspan(BleFraming::kHeaderSize), now);
}

std::optional<BleFrame> BleReassembler::store(std::size_t position, std::size_t index, ByteView payload,
                                              ProtocolTime now) {
    Assembly& assembly = m_assemblies[position];
    if (index < assembly.slots.size() && assembly.slots[index].present) {
        const Slot& slot = assembly.slots[index];
        const ByteView stored(assembly.arena.data() + slot.offset, slot.length);
        // A repeat with the same bytes is ignored and not counted again; different bytes for a
        // filled slot cost the whole frame.
        if (stored.size() == payload.size() && std::equal(stored.begin(), stored.end(), payload.begin())) {
            return std::nullopt;
        }
        discard(position);
        throw FormatError(kConflictingBleFragmentBytes);
    }
    // The sum of stored payloads is tested before copying, so the arena stays within 23552 bytes
    // even while the total is unknown.
    if (assembly.arena.size() + payload.size() > BleFraming::kMaximumFrameSize) {
        discard(position);
        throw FormatError(kBleFrameTooLarge);
    }
    // Fragments may arrive with gaps; the slots skipped here are created as not present and filled
    // later.
    if (index >= assembly.slots.size()) assembly.slots.resize(index + 1);
    // Compared before the count goes up: arrivals 0, 1, 2 keep the flag, while 0, 2 clears it (2
    // is not 1), and once cleared it stays so.
    assembly.inOrder = assembly.inOrder && index == assembly.stored;
    assembly.slots[index] =
        Slot{static_cast<std::uint32_t>(assembly.arena.size()), static_cast<std::uint16_t>(payload.size()), true};
    assembly.arena.insert(assembly.arena.end(), payload.begin(), payload.end());
    ++assembly.stored;
    // Each slot is counted once and indices at or past the total were refused in receive(), so
    // reaching the total means that no gap is left.
    if (!assembly.total || assembly.stored != *assembly.total) return std::nullopt;

    BleFrame frame;
    frame.kind = assembly.kind;
    frame.nonce = assembly.key.nonce;
    // The deadline less the lifetime is the arrival of the first fragment.
    frame.age = now - (assembly.deadline - kLifetime);
    if (assembly.inOrder) {
        frame.bytes = std::move(assembly.arena);
    } else {
        // The arena holds the payloads in arrival order, so the frame is rebuilt by walking the
        // slots in index order.
        frame.bytes.reserve(assembly.arena.size());
        for (const Slot& slot : assembly.slots) {
            const auto begin = assembly.arena.begin() + slot.offset;
            frame.bytes.insert(frame.bytes.end(), begin, begin + slot.length);
        }
    }
    // Copied out because discard() destroys the assembly that holds it.
    const Key key = assembly.key;
    discard(position);
    // At the limit the oldest key gives way, even if its time has not run out. Adding at the back
    // keeps the times in order, which expireAt() relies on when it stops at the first key still
    // due.
    if (m_completed.size() >= kMaximumCompleted) m_completed.pop_front();
    m_completed.push_back(Completed{key, now + kLifetime});
    return frame;
}

}  // namespace ulvox

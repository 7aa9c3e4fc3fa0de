// Drives the reader and watch rule of one LAN live-video session with a
// sequence of records, as the decrypted records of a watcher or a host
// arrive, mixed with signals this side sends.
//
// Input: one byte (bit 0: this side is the listener, bit 1: a group live
// video), then records, each a byte (bit 0: sent by this side) and a
// two-byte big-endian length. Reading a record raises only FormatError. A signal that
// passes names this live video; before a watch passed nothing else does;
// at most one watch passes, towards the listener and with a group proof
// exactly for a group live video; watching() tells whether it passed.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/lan_live_video_session.h"

namespace {

using ulvox::LanLiveVideoSession;
using ulvox::LiveVideoMethod;
using ulvox::LiveVideoSignal;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

constexpr const char* kLiveVideoId = "LiveVideoLiveVideoLive01";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::uint8_t shape = input.byte();
    const bool listener = (shape & 1) != 0;
    const bool group = (shape & 2) != 0;
    LanLiveVideoSession session(kLiveVideoId, listener, group);
    int watches = 0;
    while (!input.rest().empty()) {
        const bool outgoing = (input.byte() & 1) != 0;
        const std::size_t length = static_cast<std::size_t>(input.byte()) << 8 | input.byte();
        const ulvox::Bytes record = input.bytes(length);
        std::optional<LiveVideoSignal> signal;
        try {
            signal = LanLiveVideoSession::readRecord(record);
        } catch (const ulvox::FormatError&) {
            continue;
        }
        if (!signal) continue;
        const bool wasWatching = session.watching();
        const bool passed = outgoing ? session.admit(*signal, true) : session.receive(record).has_value();
        if (passed) {
            require(signal->session() == kLiveVideoId);
            if (signal->method() == LiveVideoMethod::watch) {
                require(!wasWatching && outgoing != listener && signal->groupProof().has_value() == group);
                ++watches;
            } else {
                require(wasWatching);
            }
        }
        require(watches <= 1);
        require(session.watching() == (watches == 1));
    }
    return 0;
}

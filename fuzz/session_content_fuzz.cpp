// Feeds arbitrary binary-codec maps to the readers of what a peer sends in
// a secure session: the session controls, the hello, and every content
// message of its Noise records. Each may refuse with the protocol's own
// errors; anything else (a crash, another exception type, or a message that
// does not read back the same after it was written, or a packed data record
// that the quick reader views differently from the codec) is a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session/session_content.h"
#include "ulvox_protocol/session/session_hello.h"

namespace {

template <typename Read>
void refuseSessionInputWithOwnErrors(Read read) {
    try {
        read();
    } catch (const ulvox::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A record the quick reader takes as application data decodes to exactly
    // that data through the codec.
    const auto view = ulvox::SessionData::viewPacked(ulvox::ByteView(data, size));
    ulvox::ValueMap map;
    try {
        map = ulvox::BinaryCodec::decodeMap(ulvox::ByteView(data, size));
    } catch (const ulvox::Error&) {
        if (view) std::abort();
        return 0;
    }
    if (view) {
        const auto read = ulvox::readSessionContent(map);
        const auto* packet = std::get_if<ulvox::SessionData>(&read);
        if (!packet || !std::equal(packet->data.begin(), packet->data.end(), view->begin(), view->end())) {
            std::abort();
        }
    }

    refuseSessionInputWithOwnErrors([&] { (void)ulvox::readSessionControl(map); });
    refuseSessionInputWithOwnErrors([&] {
        const auto hello = ulvox::SessionHello::read(map);
        if (ulvox::SessionHello::read(hello.write()).write() != hello.write()) std::abort();
    });
    refuseSessionInputWithOwnErrors([&] {
        const auto content = ulvox::readSessionContent(map);
        // What was read writes a message that reads and writes the same again.
        const auto written = ulvox::BinaryCodec::encodeMap(ulvox::writeSessionContent(content));
        const auto again = ulvox::readSessionContent(ulvox::BinaryCodec::decodeMap(written));
        if (again.index() != content.index() ||
            ulvox::BinaryCodec::encodeMap(ulvox::writeSessionContent(again)) != written) {
            std::abort();
        }
    });
    refuseSessionInputWithOwnErrors([&] {
        // No input can carry a proof over a transcript it cannot know.
        const auto identity = ulvox::SessionIdentity::read(map);
        bool verified = true;
        try {
            identity.verify("fuzz transcript");
        } catch (const ulvox::FormatError&) {
            verified = false;
        }
        if (verified) std::abort();
    });
    return 0;
}

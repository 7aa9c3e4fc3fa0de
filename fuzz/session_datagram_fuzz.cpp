// Feeds arbitrary bytes to the reader of secure-session datagrams, which
// arrive over links that anyone nearby can write to. It may refuse with the
// protocol's own errors; anything else, or a datagram that does not read back
// the same after it was written, is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/session/session_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto datagram = ulvox::SessionDatagram::read(ulvox::ByteView(data, size));
        const auto written = datagram.write();
        if (!(ulvox::SessionDatagram::read(written) == datagram)) std::abort();
        (void)ulvox::SessionDatagram::binding(datagram.session, datagram.sequence);
    } catch (const ulvox::Error&) {
    }
    return 0;
}

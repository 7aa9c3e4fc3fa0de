// Feeds arbitrary bytes to the reader of the packets a direct session
// delivers: every input is either refused with a FormatError or read as one
// form, and an application frame's map is either refused the same way or
// read whole.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/transport_service/core/direct_packet_form.h"

namespace {

using ulvox::fuzz::require;
namespace direct = ulvox::transport;

void checkPacket(ulvox::ByteView packet) {
    direct::DirectPacketForm form;
    try {
        form = direct::classifyDirectPacket(packet);
    } catch (const ulvox::FormatError&) {
        return;
    }
    require(form == direct::DirectPacketForm::group || form == direct::DirectPacketForm::mesh ||
            form == direct::DirectPacketForm::application);
    if (form != direct::DirectPacketForm::application) return;
    try {
        const ulvox::ValueMap map = direct::readDirectApplicationFrame(packet);
        (void)map.size();
    } catch (const ulvox::FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkPacket(ulvox::ByteView(data, size));
    return 0;
}

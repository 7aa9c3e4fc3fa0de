// Feeds arbitrary TXT records to the reader of what Avahi resolved, as a
// service on the local network announces them: any number of strings of
// any bytes and length (Avahi cuts each at 255 bytes). The reader never
// throws; it gives nothing for a record larger than a TXT record may be,
// and otherwise exactly what the one bounded reader of TXT records reads
// from the record's wire form.
//
// Input: strings, each a 2-byte big-endian length (at most 511) and that
// many bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <avahi-common/strlst.h>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/dns_sd_text.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/platform/dnssd/avahi_txt.h"

namespace {

using ulvox::Bytes;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

struct StringList {
    AvahiStringList* list = nullptr;
    ~StringList() { avahi_string_list_free(list); }
};

void checkRecord(FuzzInput& input) {
    StringList strings;
    while (!input.rest().empty()) {
        const std::size_t high = input.byte();
        const std::size_t length = (high << 8 | input.byte()) % 512;
        const Bytes text = input.bytes(length);
        strings.list = avahi_string_list_add_arbitrary(strings.list, text.data(), text.size());
        require(strings.list != nullptr);
    }
    const std::optional<ulvox::LanAttributes> read = ulvox::readAvahiAttributes(strings.list);

    Bytes record(avahi_string_list_serialize(strings.list, nullptr, 0));
    record.resize(avahi_string_list_serialize(strings.list, record.data(), record.size()));
    if (record.size() > ulvox::dns_sd_text::kMaximumRecordBytes) {
        require(!read.has_value());
        return;
    }
    std::optional<ulvox::LanAttributes> expected;
    try {
        expected = ulvox::dns_sd_text::read(record);
    } catch (const ulvox::FormatError&) {
    }
    require(read == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    checkRecord(input);
    return 0;
}

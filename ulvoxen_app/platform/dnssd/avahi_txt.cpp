// Reading a resolved service's TXT record out of Avahi's string list.
#include "ulvoxen_app/platform/dnssd/avahi_txt.h"

#include <avahi-common/strlst.h>

#include "ulvox_protocol/errors.h"

namespace ulvox {

std::optional<LanAttributes> readAvahiAttributes(AvahiStringList* list) {
    const std::size_t size = avahi_string_list_serialize(list, nullptr, 0);
    if (size > dns_sd_text::kMaximumRecordBytes) return std::nullopt;
    Bytes record(size);
    avahi_string_list_serialize(list, record.data(), record.size());
    try {
        return dns_sd_text::read(record);
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

}  // namespace ulvox

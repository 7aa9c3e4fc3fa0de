// The TXT record of a service Avahi resolved, as it came over the network,
// read by the one bounded reader of TXT records. Apart from the browser so
// that a fuzz target can take it with Avahi's string lists alone.
#pragma once

#include <optional>

#include "ulvox_protocol/dns_sd_text.h"

typedef struct AvahiStringList AvahiStringList;

namespace ulvox {

// The attributes; none when the record is larger than a TXT record may be
// or malformed.
std::optional<LanAttributes> readAvahiAttributes(AvahiStringList* list);

}  // namespace ulvox

// OrderedWriteWithdrawn now lives with the transport layer's other errors.
// FIXME: remove this header once the session files include
// ulvox_transport/transport_errors.h themselves.
#pragma once

#include "ulvox_transport/transport_errors.h"

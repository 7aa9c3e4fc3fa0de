// The social feature a test device's transport service carries, attached as
// the composition attaches it: a test that finds none fails with a
// StateError rather than reading through a null pointer.
#pragma once

#include "ulvoxen_app/social/transport/transport_social.h"

namespace ulvox {

namespace transport {
class TransportService;
}  // namespace transport

namespace test {

transport::TransportSocial& social(const transport::TransportService& service);

}  // namespace test
}  // namespace ulvox

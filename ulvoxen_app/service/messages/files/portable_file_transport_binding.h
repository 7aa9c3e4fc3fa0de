// The transport service's members that sending files reaches, bound to a
// transport service held weakly: once it is gone (or closed) every answer
// is the port's inert one and every send fails as unavailable. The file
// entries the transport does not have yet keep their inert answers.
#pragma once

#include <memory>

#include "ulvoxen_app/service/messages/files/portable_file_ports.h"

namespace ulvox {

namespace transport {
class TransportService;
}  // namespace transport

PortableFileTransport portableFileTransport(std::weak_ptr<transport::TransportService> transport);

}  // namespace ulvox

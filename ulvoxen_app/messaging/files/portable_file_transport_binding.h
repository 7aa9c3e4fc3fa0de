// The transport service's members that sending files reaches, bound to a
// transport service held weakly: once it is gone (or closed) every answer
// is the port's inert one and every send fails as unavailable. The file
// entries the transport does not have yet keep their inert answers.
#pragma once

#include <memory>

#include "ulvoxen_app/messaging/files/file_stream_ports.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/files/portable_file_ports.h"

namespace ulvox {

namespace transport {
class TransportService;
}  // namespace transport

class AttachmentStore;

PortableFileTransport portableFileTransport(std::weak_ptr<transport::TransportService> transport);
// The stream's transport entries; its members beside the stream are filled
// by the message service.
PortableFileStreamPorts fileStreamTransport(std::weak_ptr<transport::TransportService> transport,
                                            std::shared_ptr<AttachmentStore> attachments);
// The incoming files' store and route questions; the cancellation is the
// message service's own.
IncomingFilePorts incomingFileTransport(std::weak_ptr<transport::TransportService> transport,
                                        std::shared_ptr<AttachmentStore> attachments);

}  // namespace ulvox

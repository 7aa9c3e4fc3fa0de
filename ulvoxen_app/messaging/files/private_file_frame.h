// PrivateFileFrame: what the file road's companions (and the talkie clips
// built on it) reach of the private message service beyond its frame: the
// texts they store and send through, their sibling companions, the files
// being attempted, and the admission of a prepared file. The service
// implements it and hands it to the file road's shared state.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "ulvoxen_app/messaging/private_message_frame.h"

namespace ulvox {

class AttachmentSource;
class IncomingPortableFiles;
class PortableFileSending;
class PrivateFileControl;
class PrivateTexts;
struct PortableFileOptions;

class PrivateFileFrame : public PrivateMessageFrame {
public:
    virtual PrivateTexts& texts() = 0;
    virtual IncomingPortableFiles& incomingFiles() = 0;
    virtual PortableFileSending& fileSending() = 0;
    virtual PrivateFileControl& fileControl() = 0;
    // Unique ids of the files with an attempt running.
    virtual std::set<std::string>& attemptingFiles() = 0;
    virtual bool erasingFileHistory() const = 0;
    virtual void publishReadyTalkie(const Message& message) = 0;
    // The stored file message in its latest state.
    virtual QCoro::Task<Message> sendPortableFile(std::shared_ptr<const AttachmentSource> file, std::string peer,
                                                  std::string peerName, PortableFileOptions options) = 0;
};

}  // namespace ulvox

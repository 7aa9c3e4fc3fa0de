// The message service's file side as far as a fast lane asks it on the test
// bed: every peer may send, and every file is new.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"

namespace ulvox::test {

class BedFileSide final : public transport::TransportFileSide {
public:
    bool filePeerPermitted(const std::string&) const override { return true; }
    QCoro::Task<FileChunkInventory> incomingFileInventory(std::string fileHash, std::string, std::string, std::string,
                                                          std::int64_t fileSize) override {
        co_return FileChunkInventory::fromOffsets(fileHash, {}, fileSize, {.blockBytes = kFileChunkBytes});
    }
    QCoro::Task<void> resumeFileTransfers(std::optional<std::string>) override { co_return; }
};

}  // namespace ulvox::test

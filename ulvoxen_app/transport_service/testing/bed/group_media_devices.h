// Group media on the test bed: each device gets a group media transfer
// over its own group engine, the transport's member links and, in place of
// the group media service, the in-memory attachment files and work
// journal, which stay with the device's name across its restarts. The
// transfer is attached to the transport as its group media endpoint, so
// the transport hands it every group media parcel and flushes it from its
// connection maintenance.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ulvox {

class GroupMediaTransfer;
class TestbedDevice;

namespace test {
class InMemoryGroupMediaFiles;
class InMemoryGroupMediaJournal;
}  // namespace test

struct GroupMediaDevice {
    std::shared_ptr<test::InMemoryGroupMediaFiles> files;
    std::shared_ptr<test::InMemoryGroupMediaJournal> journal;
    // The transfer of the device's running transport; none before attach.
    std::shared_ptr<GroupMediaTransfer> transfer;
    // Failures of background work the transfer reported.
    std::shared_ptr<std::vector<std::string>> reports;
    // False keeps the transport's maintenance flushes from the transfer:
    // only its own kicks move it then.
    std::shared_ptr<bool> maintenanceFlushes;
};

class GroupMediaRoads {
public:
    // Builds the transfer of a started device and attaches it to its
    // transport; again after each restart, keeping the files and journal.
    GroupMediaDevice& attach(TestbedDevice& device);
    GroupMediaDevice& device(const std::string& name) { return m_devices.at(name); }

private:
    std::map<std::string, GroupMediaDevice> m_devices;
};

}  // namespace ulvox

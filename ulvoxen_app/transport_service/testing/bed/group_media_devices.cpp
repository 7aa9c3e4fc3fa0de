/*
 * Builds a group media transfer for a device and attaches it to the device's transport through an
 * endpoint that forwards parcels, flushes and closing. The files, journal, failure reports and
 * flush switch are kept by device name, while the transfer is made anew on each attach. The switch
 * and the reports are shared with the running transfer's side, so a test can change or read them
 * at any time.
 */
#include "ulvoxen_app/transport_service/testing/bed/group_media_devices.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// The transfer as the transport's endpoint, as the group media service
// attaches it.
class BedGroupMediaEndpoint final : public transport::GroupMediaEndpoint {
public:
    BedGroupMediaEndpoint(std::shared_ptr<GroupMediaTransfer> transfer, std::shared_ptr<bool> maintenance)
        : m_transfer(std::move(transfer)), m_maintenance(std::move(maintenance)) {}

    QCoro::Task<void> receive(GroupMediaLink link, Bytes parcel) override {
        auto receiving = m_transfer->receive(std::move(link), std::move(parcel));
        co_await receiving;
    }
    QCoro::Task<void> flush() override {
        // The switch is read on each flush, so changing it takes effect at the next one. Without a
        // switch, flushes go through.
        if (m_maintenance && !*m_maintenance) co_return;
        auto flushing = m_transfer->flush();
        co_await flushing;
    }
    QCoro::Task<void> close() override {
        auto closing = m_transfer->close();
        co_await closing;
    }

private:
    std::shared_ptr<GroupMediaTransfer> m_transfer;
    std::shared_ptr<bool> m_maintenance;
};

}  // namespace

GroupMediaDevice& GroupMediaRoads::attach(TestbedDevice& device) {
    GroupMediaDevice& side = m_devices[device.name()];
    // The files stand for all four shared parts: they are made together on the first attach for a
    // name and kept on later ones, which is how stored media outlives a restart.
    if (!side.files) {
        side.files = std::make_shared<test::InMemoryGroupMediaFiles>();
        side.journal = std::make_shared<test::InMemoryGroupMediaJournal>();
        side.reports = std::make_shared<std::vector<std::string>>();
        side.maintenanceFlushes = std::make_shared<bool>(true);
    }
    transport::TransportService& transport = device.transport();
    // The transport outlives the transfer: it closes its endpoint first.
    std::shared_ptr<PrivateGroupEngine> engine(&transport.groupEngine(), [](PrivateGroupEngine*) {});
    transport::TransportGroupEntries* entries = &transport.groupEntries();
    // The error handler shares the list itself and does not refer to the map entry.
    std::shared_ptr<std::vector<std::string>> reports = side.reports;
    side.transfer = std::make_shared<GroupMediaTransfer>(GroupMediaTransferInputs{
        engine, side.files, side.journal, [entries] { return entries->groupMediaLinks(); },
        [](const GroupMediaHeader&) { return true; },
        [reports](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& caught) {
                reports->emplace_back(caught.what());
            }
        },
        {}, {}, {}});
    // The endpoint gets the same switch object that the test sees in `side`, not a copy of its
    // value.
    entries->attachGroupMedia(std::make_shared<BedGroupMediaEndpoint>(side.transfer, side.maintenanceFlushes), {});
    return side;
}

}  // namespace ulvox

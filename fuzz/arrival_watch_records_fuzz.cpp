// Feeds arbitrary text to the readers of the watcher's stored forms: an
// ingress row that a received message queued, an inbox record (under the id
// its own origin and check-in give, and under another), and a desktop
// alarm's ledger entry. None throws; what they accept writes back to text
// that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_watch_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox::arrival;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ulvox::ProtocolTime now{std::chrono::seconds(1'800'000'000)};
    if (const auto entry = readIngressEntry(text)) {
        if (entry->origin.contentId.value_or("").empty()) std::abort();
        // The same check-in, as the inbox keeps it.
        const InboxRecord record{entry->origin, ulvox::ArrivalWatch::receive(entry->update, now), false};
        const auto key = inboxRecordKey(record.origin, record.watch.update().id());
        const auto again = readInboxRecord(key, inboxRecordData(record, now), now);
        if (!again || *again != record) std::abort();
    }
    if (const auto stored = StoredArrivalAlarm::fromData("key", text)) {
        const auto again = StoredArrivalAlarm::fromData("key", stored->toData());
        if (!again || *again != *stored) std::abort();
    }
    for (const std::string& id : {std::string(64, 'a'), std::string("key")}) {
        if (const auto record = readInboxRecord(id, text, now)) {
            const auto again = readInboxRecord(id, inboxRecordData(*record, now), now);
            if (!again || *again != *record) std::abort();
        }
    }
    // An inbox record under its own key: the origin and check-in it names.
    try {
        const auto value = ulvox::parseJson(text);
        if (const auto* map = value.map()) {
            const auto origin = ulvox::ArrivalOrigin::parse(map->get("origin"));
            const auto watch = ulvox::ArrivalWatch::restore(map->get("watch"), now);
            if (origin && watch) {
                const auto id = inboxRecordKey(*origin, watch->update().id());
                if (const auto record = readInboxRecord(id, text, now)) {
                    const auto again = readInboxRecord(id, inboxRecordData(*record, now), now);
                    if (!again || *again != *record) std::abort();
                }
            }
        }
    } catch (const std::exception&) {
        // Not JSON: the readers above refused it already.
    }
    return 0;
}

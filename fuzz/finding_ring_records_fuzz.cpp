// Feeds arbitrary bytes to the readers of the stored rings, as the JSON text
// of a feature record: the rung device's journal record, the ringing
// device's queued ring and its source counter. The first byte picks the
// reader. Only the readers' own errors may come out; an accepted record
// keeps its checks and its JSON text reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/finding/ring/finding_ring_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    using namespace ulvox::finding;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const ulvox::Value value = ulvox::parseJson(text);
        switch (data[0] % 3) {
            case 0: {
                const auto stored = StoredFindingRing::parse(value);
                require(ulvox::validFindingKey(stored.owner) && ulvox::validFindingKey(stored.key));
                require(ulvox::validFindingPeer(stored.peer) && findingRingCommand(stored.control.method()));
                require(StoredFindingRing::parse(ulvox::parseJson(stored.toJsonText())) == stored);
                break;
            }
            case 1: {
                const auto queued = QueuedFindingRing::parse(value);
                require(queued.remainingMs >= 0 && queued.remainingMs <= kFindingRingBudgetMs);
                require(queued.until >= queued.checkpoint);
                require(queued.remaining(queued.checkpoint) <= queued.remainingMs);
                require(QueuedFindingRing::parse(ulvox::parseJson(queued.toJsonText())) == queued);
                break;
            }
            default: {
                const std::string owner(64, 'a');
                const auto source = FindingRingSource::parse(value, owner, "bob");
                require(source.owner == owner && source.peer == "bob");
                require(FindingRingSource::parse(ulvox::parseJson(source.toJsonText()), owner, "bob") == source);
                break;
            }
        }
    });
    return 0;
}

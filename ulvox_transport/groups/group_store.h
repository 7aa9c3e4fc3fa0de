// GroupStore: where the private group engine keeps its whole state, as keyed
// text records ("group|", "message|", "queue|", "receipt|", "seen|"). The
// engine needs only two things of it: every record at once, and one
// all-or-nothing commit of upserts and deletes that can be refused by an
// admission check the engine hands over.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

// Records in the store's own order: key, text.
using GroupRecordList = std::vector<std::pair<std::string, std::string>>;

class GroupStore {
public:
    virtual ~GroupStore() = default;

    virtual QCoro::Task<GroupRecordList> load() = 0;
    // Writes every upsert and removes every delete in one transaction. When
    // canAdmit is set and answers false, throws GroupAdmissionCancelled and
    // writes nothing; any other failure also leaves the store as it was.
    virtual QCoro::Task<void> commit(GroupRecordList upserts, std::vector<std::string> deletes,
                                     std::function<bool()> canAdmit) = 0;
    // As commit, for a change whose loss in a power cut only has work done
    // again (a parcel marked sent goes again, a duplicate's seen record
    // keeps its older lifetime): the store may leave its sync to the next
    // commit. A killed process loses it no more than any other commit. By
    // default a commit like the others.
    virtual QCoro::Task<void> commitLeavingSync(GroupRecordList upserts, std::vector<std::string> deletes,
                                                std::function<bool()> canAdmit) {
        return commit(std::move(upserts), std::move(deletes), std::move(canAdmit));
    }
};

}  // namespace ulvox

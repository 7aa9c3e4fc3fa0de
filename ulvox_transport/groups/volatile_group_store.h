// VolatileGroupStore: a group store that keeps the records in memory only,
// for as long as the object lives. It commits all or nothing and honours the
// admission check like a store on disk, but nothing reaches the disk: groups
// kept in it are gone at the next start of the application.
//
// FIXME: the transport builds the group engine over this store only until
// the group records live in the history database. It never reads or writes
// the database, so records a database store keeps are left as they are.
#pragma once

#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox {

class VolatileGroupStore final : public GroupStore {
public:
    QCoro::Task<GroupRecordList> load() override;
    QCoro::Task<void> commit(GroupRecordList upserts, std::vector<std::string> deletes,
                             std::function<bool()> canAdmit) override;

private:
    MeshOrderedMap<std::string, std::string> m_records;
};

}  // namespace ulvox

// GroupMediaDatabaseJournal: the group media transfer's pending work kept
// durably as feature records of "group_media_network", one row per work
// entry under the transfer's work id, its JSON text stored and returned
// unchanged. A commit is one transaction on the storage worker whose check
// is asked on the loop before the deletes, before each write and after the
// writes; a false answer or any failure leaves nothing of the commit.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_transport/groups/media/group_media_ports.h"

namespace ulvox {

class DatabaseService;

class GroupMediaDatabaseJournal final : public GroupMediaJournal {
public:
    static constexpr const char* kNamespace = "group_media_network";

    explicit GroupMediaDatabaseJournal(DatabaseService& database) : m_database(database) {}

    // Every record, in ascending order of id.
    QCoro::Task<std::vector<std::pair<std::string, std::string>>> load() override;
    QCoro::Task<void> commit(std::map<std::string, std::string> writes, std::vector<std::string> deletes,
                             std::function<bool()> check) override;

private:
    QCoro::Task<void> openDatabase();

    DatabaseService& m_database;
};

}  // namespace ulvox

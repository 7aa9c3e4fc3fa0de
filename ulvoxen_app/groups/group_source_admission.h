// GroupSourceAdmission: a picked or recorded file that the group attachment
// source is about to adopt into the row of the post it is sending. The store
// holds it, under its group and post reference, while the source's post
// runs (GroupDatabaseStore::withSourceAdmission); only the commit that
// writes that post's row adopts it, inside its own transaction, so the post
// and its file land together or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ulvox_protocol/value.h"

namespace ulvox {

class SqlDatabase;

// The row of one group post as a commit writes it.
struct GroupPostRow {
    bool sent = false;
    std::string toDeviceId;
    std::string toDisplayName;
    std::string fromDeviceId;
    std::string fromDisplayName;
    std::string message;
    std::string dateTime;
    bool isDelivered = false;
    bool isRead = false;
    std::string status = "pending";
    std::string uniqueId;
    std::string messageType = "text";
    std::string conversationId;
    // The file columns: written only when set (by an adoption), kept otherwise.
    std::optional<std::string> filePath;
    std::optional<std::string> fileName;
    std::optional<std::int64_t> fileSize;
    std::optional<std::string> fileHash;
    std::optional<bool> ptt;
    std::optional<bool> pttPlayed;
};

class GroupSourceAdmission {
public:
    virtual ~GroupSourceAdmission() = default;

    virtual std::string groupId() const = 0;
    virtual std::string postReference() const = 0;
    // Asked on the event loop while the commit's job waits, before the
    // adoption is applied: whether the source still holds its work current.
    virtual bool holdsCurrent() const = 0;
    // Asked on the event loop after the writes, before the transaction ends.
    virtual bool canCommit() const = 0;
    // Taken on the event loop before the commit's job is submitted: what
    // adopting writes into the post and its row. It runs on the storage
    // worker inside the transaction (the database is the transaction's, so
    // what it reads and deletes lands or rolls back with the post) and may
    // use only its own copies.
    virtual std::function<void(SqlDatabase& db, ValueMap& post, GroupPostRow& row)> adoption() const = 0;
    // Called on the event loop once the transaction that adopted it committed.
    virtual void markAdopted() = 0;
};

}  // namespace ulvox

// What the group attachment tile asks of the group media service: how far
// a post's attachment has come on this device, a revision raised whenever
// a presentation may have changed, and the read mark of a saved post.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>

namespace ulvox {

struct GroupMediaPresentation {
    // The complete local file, once verified.
    std::optional<std::string> filePath;
    // The bytes of the attachment on this device (its size once complete).
    std::int64_t bytesHeld = 0;
    bool stopped = false;
    // The local user opened the received file.
    bool read = false;
};

// The group media service in this role is registered by the service graph.
class GroupMediaPresentations : public QObject {
    Q_OBJECT
public:
    ~GroupMediaPresentations() override = default;
    virtual int presentationRevision() const = 0;
    // None when the post has no attachment here.
    virtual QCoro::Task<std::optional<GroupMediaPresentation>> presentation(std::string groupId, std::string postId) = 0;
    virtual QCoro::Task<void> markRead(std::string groupId, std::string postId, std::function<bool()> current) = 0;

Q_SIGNALS:
    void presentationRevisionChanged();
};

}  // namespace ulvox

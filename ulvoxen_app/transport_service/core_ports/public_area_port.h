// PublicAreaPort: what the transport core asks of the feature that keeps
// the public area's board: the router hands it every post it admits and the
// relays' custody of own frames, asks it whether area voice is carried and
// whose author a public alias stands for, and a reset erases its history;
// the life hands it the router's flags when they change and the router's
// public history when the user may communicate again.
// The feature registers on the feature registration and implements this
// port too; the core finds it there (TransportFeatures::find), so it names
// no feature. Without one registered, posts and counts are dropped, area
// voice is not carried, and a reset erases the router's public history
// alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

struct AreaFlag;
struct AreaPost;

namespace transport {

class PublicAreaPort {
public:
    // A post or update the router admitted; `notify` raises its alert.
    virtual void receiveArea(AreaPost post, bool notify) = 0;
    // The author id of a public alias: the contact behind it, else the
    // alias itself.
    virtual std::string areaAuthorId(const std::string& alias) const = 0;
    // Area voice is permitted here, and an attached area-voice endpoint is
    // active.
    virtual bool areaVoicePermitted() const = 0;
    virtual bool areaVoiceActive() const = 0;
    // A relay took over a frame of the public area, with the router's
    // public history it may belong to.
    virtual void recordAreaRelayCount(const std::string& frameId, std::int64_t count,
                                      const std::vector<AreaPost>& history) = 0;
    // The router's public history, then the board, erased.
    virtual QCoro::Task<void> clearAreaHistory() = 0;
    // The router's current flags on area posts.
    virtual void setAreaFlags(std::vector<AreaFlag> flags) = 0;

protected:
    ~PublicAreaPort() = default;
};

}  // namespace transport
}  // namespace ulvox

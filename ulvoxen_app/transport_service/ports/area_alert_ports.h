// What the notifications read of the public area to announce its alerts and
// to withdraw them once they ended.
#pragma once

#include <string>
#include <vector>

namespace ulvox {

struct AreaPost;

// The public area's binding answers it over the area registered on the
// transport service and the community policy (TransportAreaAlertBinding);
// the graph registers it.
class AreaAlertSource {
public:
    virtual ~AreaAlertSource() = default;
    // The transport service's area posts, in arrival order, each with its
    // linked updates.
    virtual std::vector<AreaPost> areaPosts() const = 0;
    // The posts the area screens may show now.
    virtual std::vector<AreaPost> visibleAreaPosts() const = 0;
    // The discovery identity owns the post's author profile.
    virtual bool isOwnAreaPost(const AreaPost& post) const = 0;
    // The community policy hides the post.
    virtual bool areaPostHidden(const std::string& postId) const = 0;
};

}  // namespace ulvox

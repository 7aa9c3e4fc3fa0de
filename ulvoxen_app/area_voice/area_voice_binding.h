// AreaVoiceBinding: one public voice post as the area voice store serves it
// to this account: the post, the account and the service's validity check.
// Its metadata text ties a stored clip to one author and one descriptor; a
// row serves only a binding whose metadata is exactly the row's.
#pragma once

#include <functional>
#include <string>

#include "ulvox_transport/area/area_post.h"

namespace ulvox {

class AreaVoiceBinding {
public:
    static constexpr const char* kPostUnavailable = "Public voice post unavailable";
    static constexpr const char* kPartialPrefix = "public-voice:";

    // StateError kPostUnavailable for an empty account, a post without a
    // voice descriptor or one an update ended.
    AreaVoiceBinding(std::string account, AreaPost post, std::function<bool()> valid = {});

    const std::string& account() const { return m_account; }
    const AreaPost& post() const { return m_post; }
    const std::string& id() const { return m_post.id; }
    // False once the service no longer holds the binding valid.
    bool valid() const { return !m_valid || m_valid(); }
    // {"author", "identity" {"signing", "recipient"}, "voice", "voiceFastReach"
    // when above 0}, compact.
    const std::string& metadata() const { return m_metadata; }
    const std::string& partialId() const { return m_partialId; }

    // "public-voice:" and the hex SHA-256 of the JSON array [account, id].
    static std::string partialIdOf(const std::string& account, const std::string& postId);

private:
    std::string m_account;
    AreaPost m_post;
    std::function<bool()> m_valid;
    std::string m_metadata;
    std::string m_partialId;
};

}  // namespace ulvox

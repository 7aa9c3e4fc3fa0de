/*
 * Checks that a post can be bound to an account, then fixes two texts for the binding's lifetime:
 * the metadata, built from the author, identity entries and voice descriptor, and the partial ID.
 */
#include "ulvoxen_app/area_voice/area_voice_binding.h"

#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

Value identityEntry(const AreaPost& post, const char* key) {
    if (!post.author.identity) return nullptr;
    const Value* entry = post.author.identity->find(key);
    // An absent entry becomes null, so both identity keys are present in the metadata.
    return entry ? *entry : Value(nullptr);
}

}  // namespace

AreaVoiceBinding::AreaVoiceBinding(std::string account, AreaPost post, std::function<bool()> valid)
    : m_account(std::move(account)), m_post(std::move(post)), m_valid(std::move(valid)) {
    // The parameters have been moved from, so the members are read. The check also has to precede
    // the metadata, which dereferences voice.
    if (m_account.empty() || !m_post.voice || m_post.ended()) throw StateError(kPostUnavailable);
    ValueMap metadata{{"author", m_post.author.id},
                      {"identity", ValueMap{{"signing", identityEntry(m_post, "signing")},
                                            {"recipient", identityEntry(m_post, "recipient")}}},
                      {"voice", m_post.voice->toJson()}};
    if (m_post.voiceFastReach > 0) metadata.set("voiceFastReach", m_post.voiceFastReach);
    m_metadata = toJsonText(Value(std::move(metadata)));
    m_partialId = partialIdOf(m_account, m_post.id);
}

std::string AreaVoiceBinding::partialIdOf(const std::string& account, const std::string& postId) {
    // The array keeps the two strings apart: ["a","bc"] and ["ab","c"] hash differently, where
    // plain joining would give abc for both.
    const std::string array = toJsonText(Value(Value::List{Value(account), Value(postId)}));
    const auto* data = reinterpret_cast<const std::uint8_t*>(array.data());
    return std::string(kPartialPrefix) + hexEncode(crypto::sha256(ByteView(data, array.size())));
}

}  // namespace ulvox

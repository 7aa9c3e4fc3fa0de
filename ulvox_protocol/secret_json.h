// JSON text that carries secrets among ordinary members, such as the stored
// device identity with its discovery state. The secrets never become Value
// texts: a map holds null where a secret stands, and the secret itself is a
// SecretMember beside the map, in wiped memory. The writer and the reader
// keep every buffer that holds a secret's text in memory that is wiped when
// it is freed, so neither leaves copies behind.
//
// The text is the JSON that toJsonText writes and parseJson reads, member for
// member: a secret member is written as a JSON string in its place.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// Where a member stands: the map keys from the outermost map in, with list
// positions in decimal.
using SecretPath = std::vector<std::string>;

// A secret text and its place. Copies are secure copies.
struct SecretMember {
    SecretPath path;
    SecretBytes text;

    SecretMember(SecretPath memberPath, SecretBytes secret);
    SecretMember(const SecretMember& other);
    SecretMember& operator=(const SecretMember& other);
    SecretMember(SecretMember&&) noexcept = default;
    SecretMember& operator=(SecretMember&&) noexcept = default;
    ~SecretMember() = default;

    std::string_view view() const { return {reinterpret_cast<const char*>(text.data()), text.size()}; }
    // Same place and, in constant time, the same text.
    bool operator==(const SecretMember& other) const;
};

using SecretMembers = std::vector<SecretMember>;

// Whether the member at a path is secret when it is a text.
using SecretRule = std::function<bool(const SecretPath& path)>;

// The member at exactly this path, or null.
const SecretMember* findSecret(const SecretMembers& secrets, const SecretPath& path);
// The members under `prefix`, with the prefix taken off their paths.
SecretMembers secretsUnder(const SecretMembers& secrets, const SecretPath& prefix);
// The members with `prefix` put in front of their paths.
SecretMembers secretsAt(SecretMembers secrets, const SecretPath& prefix);
// Drops every member under `prefix` and adds `fresh` (paths already full).
void replaceSecretsUnder(SecretMembers& secrets, const SecretPath& prefix, SecretMembers fresh);

// The compact JSON text toJsonText writes for `value`, each secret member
// written in place of the member its path names, in wiped memory. Throws what
// toJsonText throws, and ArgumentError "Secret member without a place" for
// a secret whose path names no member of the value.
SecretBytes toSecretJsonText(const Value& value, const SecretMembers& secrets);

struct SecretJsonDocument {
    Value value;
    SecretMembers secrets;
};

// Reads what parseJson reads, with its errors (FormatError "Invalid JSON",
// the same depth bound). Every text member whose path `isSecret` names comes
// out as a secret member, null in its place. Object keys named twice keep
// the first place and the last value, as parseJson does.
SecretJsonDocument parseSecretJson(std::string_view text, const SecretRule& isSecret);

}  // namespace ulvox

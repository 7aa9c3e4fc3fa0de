/*
 * Turns a profile and its private messages into canonical CBOR records and reads them back under
 * matching rules. The profile record is a list ending in the captured account: encoding captures
 * it from the identity, decoding keeps it in the profile object, and restore rebuilds the identity
 * from it. The message record is a map of permitted JSON keys, and a received one passes one
 * shared check before a descriptor or message is built. Account wipes report to a single shared
 * observer, and a guard that refuses ends the work with a cancellation.
 */
#include "ulvoxen_app/migration/profile_migration_records.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/service/migration/profile_migration_account.h"

namespace ulvox {

namespace {

std::function<void(ByteView)>& wipeObserver() {
    static std::function<void(ByteView)> observer;
    return observer;
}

// An empty guard counts as a refusal, and testing it first keeps the call from throwing
// std::bad_function_call.
void requireRecord(const ProfileMigrationGuard& guard) {
    if (!guard || !guard()) throw FeatureAdmissionCancelled();
}

// Wipes, in place, every byte string of a tree this code built or decoded
// itself.
void wipeTree(Value& value) {
    // The accessors give const references, so the casts are valid only for a tree that is not
    // itself a const object. Texts are left as they are.
    if (value.isBytes()) {
        wipeProfileMigrationSecret(std::span<std::uint8_t>(const_cast<Bytes&>(value.asBytes())));
    } else if (value.isList()) {
        for (const Value& item : value.asList()) wipeTree(const_cast<Value&>(item));
    }
}

// Ties the wipe to scope exit, so a throw reaches it too. It holds only a reference: declare it
// after the tree, because locals are destroyed in reverse order.
class WipedTree {
public:
    explicit WipedTree(Value& value) : m_value(value) {}
    WipedTree(const WipedTree&) = delete;
    WipedTree& operator=(const WipedTree&) = delete;
    ~WipedTree() { wipeTree(m_value); }

private:
    Value& m_value;
};

// Keys taken from the message's JSON. The file keys are handled apart, and filePath is in neither
// set, so the sender's local path does not travel and a record that names one is refused.
constexpr std::array<std::string_view, 16> kCopiedKeys = {
    "sent",        "toDeviceId", "fromDeviceId", "fromDisplayName", "toDisplayName", "message",
    "replyTo",     "dateTime",   "isDelivered",  "isRead",          "status",        "uniqueId",
    "deliveredAt", "readAt",     "messageType",  "express"};

bool knownKey(std::string_view key) {
    if (key == "fileName" || key == "fileHash" || key == "fileSize") return true;
    return std::find(kCopiedKeys.begin(), kCopiedKeys.end(), key) != kCopiedKeys.end();
}

// Both sides use this set: the encoder writes any other status as cancelled, while the decoder
// refuses it.
bool transferredStatus(MessageStatus status) {
    return status == MessageStatus::sent || status == MessageStatus::delivered || status == MessageStatus::read ||
           status == MessageStatus::decrypted || status == MessageStatus::cancelled;
}

bool transferredType(MessageType type) {
    return type == MessageType::chat || type == MessageType::text || type == MessageType::file;
}

// The direction decides which end must be this device: the sender's for a sent message, the
// recipient's for a received one. A message to oneself fails because both ends are equal.
void requireOwnership(const Message& message, const std::string& ownDeviceId) {
    const std::string& own = message.sent ? message.fromDeviceId : message.toDeviceId;
    const std::string& other = message.sent ? message.toDeviceId : message.fromDeviceId;
    if (ownDeviceId.empty() || own != ownDeviceId || other.empty() || other == ownDeviceId ||
        message.uniqueId.empty() || !transferredType(message.messageType)) {
        throw FormatError(ProfileMigrationMessage::kForeignHistory);
    }
}

}  // namespace

void setProfileMigrationWipeObserver(std::function<void(ByteView wiped)> observer) {
    wipeObserver() = std::move(observer);
}

void wipeProfileMigrationSecret(std::span<std::uint8_t> bytes) {
    wipeMemory(bytes);
    if (wipeObserver()) wipeObserver()(ByteView(bytes.data(), bytes.size()));
}

// --- Profile record ---------------------------------------------------------

bool ProfileMigrationProfile::validHeader(const std::string& deviceId, const std::string& nickname) {
    // UTF-8 is checked before lengths are taken. These count UTF-16 units, so a character outside
    // the Basic Multilingual Plane counts as two and 64 of them fill the 128 allowed.
    if (!isValidUtf8(deviceId) || !isValidUtf8(nickname)) return false;
    const std::size_t idLength = utf16Length(deviceId);
    if (idLength < 1 || idLength > kMaxDeviceIdLength) return false;
    if (static_cast<std::int64_t>(utf16Length(nickname)) < kMinNicknameLength) return false;
    return sanitizeNickname(nickname, kNicknameBudget) == nickname;
}

Bytes ProfileMigrationProfile::encode(const MeshIdentity& identity, const ProfileMigrationGuard& guard,
                                      const std::string& deviceId, const std::string& nickname) {
    if (!validHeader(deviceId, nickname)) throw FormatError(kInvalidHeader);
    requireRecord(guard);
    SecretBytes account;
    try {
        account = ProfileMigrationAccount::capture(identity, guard);
    } catch (const StateError&) {
        // The account's own withdrawal is this transfer's cancellation.
        throw FeatureAdmissionCancelled();
    }
    Value tree(Value::List{Value(kVersion), Value(deviceId), Value(nickname), Value(Bytes(account.view().begin(),
                                                                                          account.view().end()))});
    // From here the tree's account bytes are wiped on return and on a throw. The returned record
    // is built before this destructor runs, so it is complete by then.
    const WipedTree wiping(tree);
    wipeProfileMigrationSecret(account.span());
    account.wipe();
    // The guard is asked again because the transfer may have been withdrawn while the account was
    // being captured; no record is then produced.
    requireRecord(guard);
    return CanonicalCbor::encode(tree);
}

ProfileMigrationProfile ProfileMigrationProfile::decode(ByteView record) {
    Value decoded = CanonicalCbor::decode(record);
    const WipedTree wiping(decoded);
    if (!decoded.isList()) throw FormatError(kInvalidHeader);
    const Value::List& items = decoded.asList();
    if (items.size() != 4 || !items[0].isInteger() || items[0].asInteger() != kVersion || !items[1].isText() ||
        !items[2].isText() || !items[3].isBytes()) {
        throw FormatError(kInvalidHeader);
    }
    if (!validHeader(items[1].asText(), items[2].asText())) throw FormatError(kInvalidHeader);
    const Bytes& account = items[3].asBytes();
    if (account.empty() || account.size() > static_cast<std::size_t>(ProfileMigrationLimits::kRecordBytes)) {
        throw FormatError(kInvalidKeyMaterial);
    }
    ProfileMigrationProfile profile;
    profile.m_deviceId = items[1].asText();
    profile.m_nickname = items[2].asText();
    profile.m_account = SecretBytes(ByteView(account));
    return profile;
}

MeshIdentity ProfileMigrationProfile::restore(const ProfileMigrationBinding& binding,
                                              const std::vector<ProfileMigrationContact>& contacts,
                                              const ProfileMigrationGuard& guard) const {
    requireRecord(guard);
    // Contacts are compared before the account is opened, so a list naming the profile's own
    // device fails without touching the seeds.
    for (const ProfileMigrationContact& contact : contacts) {
        if (contact.peerId() == m_deviceId) throw FormatError(kSelfContact);
    }
    if (m_account.empty()) throw StateError(kInvalidKeyMaterial);
    try {
        return ProfileMigrationAccount::restore(
            m_account.view(), binding, contacts, guard,
            [](ByteView signing, ByteView recipient) {
                if (wipeObserver()) {
                    wipeObserver()(signing);
                    wipeObserver()(recipient);
                }
            });
    } catch (const StateError& error) {
        // Compares characters, not pointers. Other StateErrors go on unchanged, whereas encode
        // turns each one from the capture into a cancellation.
        if (std::string_view(error.what()) == ProfileMigrationAccount::kWithdrawn) throw FeatureAdmissionCancelled();
        throw;
    }
}

void ProfileMigrationProfile::dispose() {
    if (m_account.empty()) return;
    wipeProfileMigrationSecret(m_account.span());
    m_account.wipe();
}

// --- Message record ---------------------------------------------------------

std::string ProfileMigrationMessage::baseName(const std::string& name) {
    // Both separators count, so "C:\docs\a.txt" gives "a.txt". A name without one comes back
    // unchanged, and a name that ends in one gives an empty string.
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const auto slash = slashed.rfind('/');
    return slash == std::string::npos ? slashed : slashed.substr(slash + 1);
}

bool ProfileMigrationMessage::validHash(const std::string& hash) {
    // Uppercase digits are refused, so that equal digests are also equal as text, which decode
    // relies on when it compares them.
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Bytes ProfileMigrationMessage::encode(const Message& message, const std::string& ownDeviceId,
                                      const std::optional<StoredAttachment>& attachment) {
    requireOwnership(message, ownDeviceId);
    const Value json = message.toJson();
    ValueMap map;
    for (const std::string_view key : kCopiedKeys) {
        const Value* value = json.asMap().find(key);
        if (value != nullptr && !value->isNull()) map.append(Value(key), *value);
    }
    // Overwrites the status that the loop copied, so a message in some other state arrives as
    // cancelled and passes the decoder's check.
    map.set(Value("status"),
            Value(messageStatusName(transferredStatus(message.status) ? message.status : MessageStatus::cancelled)));
    if (message.messageType == MessageType::file && message.fileName && !message.fileName->empty()) {
        map.append(Value("fileName"), Value(baseName(*message.fileName)));
    }
    if (attachment) {
        // The attachment must be the file this message points to, with a size from 0 to 2000000000
        // bytes. Without one, a file message travels with no digest or size.
        if (message.messageType != MessageType::file || message.filePath != attachment->path ||
            attachment->fileSize < 0 || attachment->fileSize > kMaxFileBytes || !validHash(attachment->fileHash)) {
            throw FormatError(kFileChanged);
        }
        map.append(Value("fileHash"), Value(attachment->fileHash));
        map.append(Value("fileSize"), Value(attachment->fileSize));
    }
    return CanonicalCbor::encode(Value(std::move(map)));
}

namespace {

// Returns a reference into the decoded value, so the caller must keep that value alive while it
// uses the map.
const ValueMap& checkedMap(const Value& decoded) {
    using M = ProfileMigrationMessage;
    if (!decoded.isMap()) throw FormatError(M::kInvalidMessage);
    const ValueMap& map = decoded.asMap();
    for (const auto& [key, value] : map) {
        if (!key.isText() || !knownKey(key.asText())) throw FormatError(M::kInvalidMessage);
    }
    if (!map.get("uniqueId").isText()) throw FormatError(M::kInvalidMessage);
    const Value& status = map.get("status");
    const auto statusValue = status.isText() ? messageStatusFromName(status.asText()) : std::nullopt;
    if (!statusValue || !transferredStatus(*statusValue)) throw FormatError(M::kInvalidMessage);
    const Value& type = map.get("messageType");
    const auto typeValue = type.isText() ? messageTypeFromName(type.asText()) : std::nullopt;
    if (!typeValue || !transferredType(*typeValue)) throw FormatError(M::kInvalidMessage);
    if (const Value* name = map.find("fileName")) {
        // A name equals its own base name only when it holds no slash or backslash: "a.txt" passes
        // and "docs/a.txt" does not.
        if (!name->isText() || M::baseName(name->asText()) != name->asText()) throw FormatError(M::kInvalidFileName);
    }
    const Value* hash = map.find("fileHash");
    const Value* size = map.find("fileSize");
    if (hash != nullptr || size != nullptr) {
        if (hash == nullptr || size == nullptr || !hash->isText() || !M::validHash(hash->asText()) ||
            !size->isInteger() || size->asInteger() < 0 || size->asInteger() > M::kMaxFileBytes) {
            throw FormatError(M::kInvalidDescriptor);
        }
    }
    return map;
}

}  // namespace

ProfileMigrationMessage::Descriptor ProfileMigrationMessage::descriptor(ByteView record) {
    const Value decoded = CanonicalCbor::decode(record);
    const ValueMap& map = checkedMap(decoded);
    Descriptor descriptor;
    if (const Value* name = map.find("fileName")) descriptor.fileName = name->asText();
    if (const Value* hash = map.find("fileHash")) descriptor.fileHash = hash->asText();
    if (const Value* size = map.find("fileSize")) descriptor.fileSize = size->asInteger();
    return descriptor;
}

Message ProfileMigrationMessage::decode(ByteView record, const std::string& ownDeviceId,
                                        const std::optional<ProfileMigrationInstalledFile>& installedFile) {
    Value decoded;
    try {
        decoded = CanonicalCbor::decode(record);
    } catch (const Error&) {
        throw FormatError(kInvalidMessage);
    }
    const ValueMap& checked = checkedMap(decoded);
    // Works on a copy, because filePath, which may be added below, is a key that the check refuses
    // in a record.
    ValueMap map = checked;
    const bool isFile = map.get("messageType").asText() == messageTypeName(MessageType::file);
    const Value* hash = map.find("fileHash");
    const Value* size = map.find("fileSize");
    // Only a file message may have these: for a text message, a fileName alone is enough to be
    // refused.
    if (!isFile && (installedFile || map.contains("fileName") || hash != nullptr || size != nullptr)) {
        throw FormatError(kInvalidPurpose);
    }
    if (installedFile) {
        // The installed file must match the record's digest and size, so a record without them
        // cannot be given a file.
        if (hash == nullptr || size == nullptr || hash->asText() != installedFile->fileHash ||
            size->asInteger() != installedFile->fileSize || installedFile->path.empty()) {
            throw FormatError(kFileChanged);
        }
        map.set(Value("filePath"), Value(installedFile->path));
    }
    // Keys left out for a null value read back as null.
    for (const std::string_view key : kCopiedKeys) {
        if (!map.contains(key)) map.append(Value(key), Value());
    }
    Message message;
    try {
        message = Message::fromJson(Value(std::move(map)));
    } catch (const Error&) {
        throw FormatError(kInvalidMessage);
    }
    // Runs last because it needs the finished message. The encoder applies the same test, so a
    // record for another device is caught on this side too.
    requireOwnership(message, ownDeviceId);
    return message;
}

}  // namespace ulvox

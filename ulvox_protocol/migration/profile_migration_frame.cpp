/*
 * Builds, writes and reads the frames that a profile transfer exchanges. Outgoing data enters
 * through a create function or constructor and leaves through encode as a list whose first item is
 * the kind number. Decode goes the other way: it matches the list against the known shapes and
 * hands the fields to the same create functions, so a received frame meets the same limits as one
 * built locally. The last two kinds wrap a separately encoded value as a single byte string.
 * Frames share no state, and their fields are set once, while they are being built.
 */
#include "ulvox_protocol/migration/profile_migration_frame.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

using Limits = ProfileMigrationLimits;

// Exact match, not an upper limit: a transfer id of 17 or 19 bytes is refused just as an empty one
// is.
void requireFrameLength(const Bytes& field, std::size_t size) {
    if (field.size() != size) throw FormatError(kInvalidProfileTransferLength);
}

// A segment holds 1 to 16384 bytes; an empty one is refused, so a record or file part carries at
// least one byte.
void requireSegment(const Bytes& bytes) {
    if (bytes.empty() || bytes.size() > Limits::kSegmentBytes) throw FormatError(kInvalidProfileTransferSegment);
}

Bytes encodeFrameList(Value::List items) { return CanonicalCbor::encode(Value(std::move(items))); }

enum class ItemKind { bytes, integer };

// A list of exactly that many items: the kind first, then items of the given kinds.
bool frameHasShape(const Value::List& items, std::int64_t kind, std::initializer_list<ItemKind> rest) {
    // Checked before any indexing: it guarantees that items[0] exists and that the loop below,
    // which reads one item per expected kind, stays inside the list.
    if (items.size() != 1 + rest.size()) return false;
    if (!items[0].isInteger() || items[0].asInteger() != kind) return false;
    std::size_t at = 1;
    for (const ItemKind expected : rest) {
        const Value& item = items[at++];
        if (expected == ItemKind::bytes ? !item.isBytes() : !item.isInteger()) return false;
    }
    return true;
}

}  // namespace

// Both lengths are checked before either field is moved, so an offer object exists only with valid
// fields.
ProfileMigrationOffer ProfileMigrationOffer::create(Bytes transferId, Bytes accountFingerprint) {
    requireFrameLength(transferId, Limits::kTransferIdBytes);
    requireFrameLength(accountFingerprint, Limits::kFingerprintBytes);
    ProfileMigrationOffer offer;
    offer.m_transferId = std::move(transferId);
    offer.m_accountFingerprint = std::move(accountFingerprint);
    return offer;
}

Bytes ProfileMigrationOffer::encode() const {
    return encodeFrameList({Value(0), Value(m_transferId), Value(m_accountFingerprint)});
}

ProfileMigrationRecordPart ProfileMigrationRecordPart::create(Bytes transferId, std::int64_t index,
                                                              ProfileMigrationRecordType type, std::int64_t total,
                                                              std::int64_t offset, Bytes bytes) {
    requireFrameLength(transferId, Limits::kTransferIdBytes);
    requireSegment(bytes);
    const auto segment = static_cast<std::int64_t>(Limits::kSegmentBytes);
    // The size must be the full segment or exactly what remains, so a total has one valid way to
    // be split: 40000 bytes go as 16384 at offset 0, 16384 at 16384 and 7232 at 32768. The range
    // checks on total and offset come first, which keeps total - offset at 1 or more when it is
    // compared.
    if (index < 0 || total < 1 || total > Limits::kRecordBytes || offset < 0 || offset >= total ||
        offset % segment != 0 || static_cast<std::int64_t>(bytes.size()) != std::min(segment, total - offset)) {
        throw FormatError(kInvalidProfileTransferRecordPart);
    }
    ProfileMigrationRecordPart part;
    part.m_transferId = std::move(transferId);
    part.m_index = index;
    part.m_type = type;
    part.m_total = total;
    part.m_offset = offset;
    part.m_bytes = std::move(bytes);
    return part;
}

// The item order here is the order in which decode picks the fields out again; changing one means
// changing the other.
Bytes ProfileMigrationRecordPart::encode() const {
    return encodeFrameList({Value(1), Value(m_transferId), Value(m_index), Value(static_cast<std::int64_t>(m_type)),
                            Value(m_total), Value(m_offset), Value(m_bytes)});
}

// Unlike a record part, a file part carries no total, so a short segment is accepted at any
// aligned offset and its size cannot be checked against the end of the file. The last aligned
// offset is 1999994880, where at most 5120 bytes still fit under the limit. The index starts at 1,
// while a record part may have index 0.
ProfileMigrationFilePart ProfileMigrationFilePart::create(Bytes transferId, std::int64_t index, std::int64_t offset,
                                                          Bytes bytes) {
    requireFrameLength(transferId, Limits::kTransferIdBytes);
    requireSegment(bytes);
    const auto segment = static_cast<std::int64_t>(Limits::kSegmentBytes);
    // Offsets beyond the file limit are refused before the sum is formed.
    if (index < 1 || offset < 0 || offset % segment != 0 || offset > Limits::kFileBytes ||
        offset + static_cast<std::int64_t>(bytes.size()) > Limits::kFileBytes) {
        throw FormatError(kInvalidProfileTransferFilePart);
    }
    ProfileMigrationFilePart part;
    part.m_transferId = std::move(transferId);
    part.m_index = index;
    part.m_offset = offset;
    part.m_bytes = std::move(bytes);
    return part;
}

Bytes ProfileMigrationFilePart::encode() const {
    return encodeFrameList({Value(2), Value(m_transferId), Value(m_index), Value(m_offset), Value(m_bytes)});
}

// The checks run in field order, so with several bad fields the error names the first: the id's
// length, then the entry count, then the digest's length.
ProfileMigrationPrepared ProfileMigrationPrepared::create(Bytes transferId, std::int64_t entries, Bytes digest) {
    requireFrameLength(transferId, Limits::kTransferIdBytes);
    if (entries < 1) throw FormatError(kInvalidProfileTransferEntryCount);
    requireFrameLength(digest, Limits::kDigestBytes);
    ProfileMigrationPrepared prepared;
    prepared.m_transferId = std::move(transferId);
    prepared.m_entries = entries;
    prepared.m_digest = std::move(digest);
    return prepared;
}

Bytes ProfileMigrationPrepared::encode() const {
    return encodeFrameList({Value(3), Value(m_transferId), Value(m_entries), Value(m_digest)});
}

// The binding is encoded by itself and embedded as one byte string, so a reader unpacks two
// layers: the frame first, then the binding.
Bytes ProfileMigrationRetirement::encode() const { return encodeFrameList({Value(4), Value(m_binding.encode())}); }

Bytes ProfileMigrationProof::encode() const { return encodeFrameList({Value(5), Value(m_activation.encode())}); }

// Each alternative writes its own kind number, and kind() reports the variant's index, so the
// order of the variant's types must stay in step with the numbers in the encode functions.
Bytes ProfileMigrationFrame::encode() const {
    return std::visit([](const auto& frame) { return frame.encode(); }, m_frame);
}

const Bytes& ProfileMigrationFrame::transferId() const {
    // The explicit return type matters: without it the lambda would return a copy, and this method
    // would hand out a reference to a destroyed temporary. The reference given is valid only as
    // long as this frame.
    return std::visit([](const auto& frame) -> const Bytes& { return frame.transferId(); }, m_frame);
}

ProfileMigrationFrame ProfileMigrationFrame::decode(ByteView bytes) {
    const Value decoded = CanonicalCbor::decode(bytes);
    if (!decoded.isList()) throw FormatError(kInvalidProfileTransferFrame);
    const Value::List& items = decoded.asList();
    using K = ItemKind;
    // Each shape asks for a different kind number, so at most one of these tests can match and
    // their order does not affect the result.
    if (frameHasShape(items, 0, {K::bytes, K::bytes})) {
        return ProfileMigrationOffer::create(items[1].asBytes(), items[2].asBytes());
    }
    if (frameHasShape(items, 1, {K::bytes, K::integer, K::integer, K::integer, K::integer, K::bytes})) {
        const std::int64_t type = items[3].asInteger();
        // The range is checked before the cast to the enum. A code such as 3 leaves this block,
        // fails the later tests, which want other kinds, and ends in the general frame error at
        // the bottom.
        if (type >= 0 && type <= 2) {
            return ProfileMigrationRecordPart::create(items[1].asBytes(), items[2].asInteger(),
                                                      static_cast<ProfileMigrationRecordType>(type),
                                                      items[4].asInteger(), items[5].asInteger(), items[6].asBytes());
        }
    }
    if (frameHasShape(items, 2, {K::bytes, K::integer, K::integer, K::bytes})) {
        return ProfileMigrationFilePart::create(items[1].asBytes(), items[2].asInteger(), items[3].asInteger(),
                                                items[4].asBytes());
    }
    if (frameHasShape(items, 3, {K::bytes, K::integer, K::bytes})) {
        return ProfileMigrationPrepared::create(items[1].asBytes(), items[2].asInteger(), items[3].asBytes());
    }
    // The outer shape only proves that there is one byte string; its content is checked by the
    // nested decode, whose errors pass to the caller unchanged.
    if (frameHasShape(items, 4, {K::bytes})) {
        return ProfileMigrationRetirement(ProfileMigrationBinding::decode(items[1].asBytes()));
    }
    if (frameHasShape(items, 5, {K::bytes})) {
        return ProfileMigrationProof(ProfileMigrationActivation::decode(items[1].asBytes()));
    }
    throw FormatError(kInvalidProfileTransferFrame);
}

}  // namespace ulvox

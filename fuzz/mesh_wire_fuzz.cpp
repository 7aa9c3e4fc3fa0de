// Feeds arbitrary bytes to the mesh envelope decoder, which reads every frame
// a neighbour writes on a link before anything else looks at it.
//
// Input: the bytes of one wire form. Only the protocol's own errors may come
// out. A decoded frame encodes to a wire form that decodes to the same frame,
// survives being stored and restored, and verifies without throwing.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"

namespace {

using ulvox::MeshWire;
using ulvox::ValueMap;
using ulvox::fuzz::require;

void checkMeshWireFrame(const ValueMap& frame) {
    // Keys of the payload that a peer sent as text come back as the codec's
    // own ids, in another canonical place: the entries must agree, not their order.
    const auto again = MeshWire::decode(MeshWire::encode(frame));
    require(ulvox::equalIgnoringKeyOrder(ulvox::Value(again), ulvox::Value(frame)));
    const auto restored = MeshWire::restore(MeshWire::storedText(frame));
    require(ulvox::equalIgnoringKeyOrder(ulvox::Value(restored), ulvox::Value(frame)));
    const auto keys = ulvox::fuzz::fuzzIdentity(ulvox::fuzz::FuzzParty::alice).publicKeys();
    (void)MeshWire::verify(frame, keys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ValueMap frame;
    try {
        frame = MeshWire::decode(ulvox::ByteView(data, size));
    } catch (const ulvox::Error&) {
        return 0;
    }
    checkMeshWireFrame(frame);
    return 0;
}

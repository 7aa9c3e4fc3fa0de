// The codec's memos of recently read frame bodies (mesh_wire.cpp): each
// thread keeps the last bodies it parsed and rendered, so a router reading
// the same frame again at its next step does no work twice.
#pragma once

namespace ulvox {

// Empties the calling thread's memos of parsed and rendered bodies: for a
// benchmark that runs several routers on one thread, where one router's
// memo would answer another's reading of the same frame, which two devices
// never share.
void forgetRecentMeshBodies();

}  // namespace ulvox

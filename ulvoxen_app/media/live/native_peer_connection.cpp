/*
 * Gives the connection types one home for their defaulted destructors, and maps each connection
 * state to its text, where `fresh` reads as "new".
 */
#include "ulvoxen_app/media/live/native_peer_connection.h"

namespace ulvox {

NativeTrackSource::~NativeTrackSource() = default;
NativePeerEvents::~NativePeerEvents() = default;
NativePeerConnection::~NativePeerConnection() = default;
NativeMediaStream::~NativeMediaStream() = default;

const char* nativeConnectionStateName(NativeConnectionState state) {
    switch (state) {
        case NativeConnectionState::fresh: return "new";
        case NativeConnectionState::connecting: return "connecting";
        case NativeConnectionState::connected: return "connected";
        case NativeConnectionState::disconnected: return "disconnected";
        case NativeConnectionState::failed: return "failed";
        case NativeConnectionState::closed: return "closed";
    }
    // Reached only by a value outside the enumerators, which C++ allows through a cast.
    return "new";
}

}  // namespace ulvox

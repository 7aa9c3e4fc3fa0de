// Binds the hooks of contact introductions to the transport service's
// members: its life and login flags, the contact book, the user interface
// probes, the fast lanes, the direct sessions' committed channels, the mesh
// private channel and router, the discovery identity and the conversation
// consents; and binds the transport's introduction hooks (life, mesh
// receive path) back to the companion.
#pragma once

namespace ulvox::transport {

class TransportService;
struct IntroductionTransportHooks;

// The service must outlive every hook.
IntroductionTransportHooks introductionTransportHooks(TransportService& service);
// The life's maintenance, withdrawal, pump and close, and the mesh receive
// path's introduction row.
void bindIntroductionsToTransport(TransportService& service);

}  // namespace ulvox::transport

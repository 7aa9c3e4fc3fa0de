// The WebRTC tests run inside a network namespace that holds nothing but lo:
// the binary runs the current test again in there, with the test sources
// ranked above any real microphone or camera, and reports its outcome.
#pragma once

namespace ulvox::test {

// True inside the namespace; outside, runs the current test in there and
// records its outcome.
bool enterWebRtcNamespace();

}  // namespace ulvox::test

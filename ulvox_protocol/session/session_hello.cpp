// The hello and the session control messages.
#include "ulvox_protocol/session/session_hello.h"

#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// The integer test comes first, so a missing version or one of another type is refused without
// reading through a null pointer.
bool isSessionVersion(const Value& value) { return value.integer() && *value.integer() == kSessionProtocolVersion; }

// A missing key or nonce is no error at this point. SessionHandshake::connect decodes both from
// the revealed map itself and refuses anything but 32 bytes.
std::string helloTextOrEmpty(const Value& value) { return value.text() ? *value.text() : std::string(); }

}  // namespace

SessionHello SessionHello::read(const ValueMap& hello) {
    // This check precedes the profile, so a peer with another protocol and an unreadable profile
    // still gets the update error.
    if (!isSessionVersion(hello.get("version")) || !hello.get("supportsNoiseXX").isTrue() ||
        !hello.get("supportsBinary").isTrue()) {
        throw FormatError(kIncompatibleSessionProtocol);
    }
    SessionHello read;
    read.initiator = hello.get("initiator").isTrue();
    read.verificationOnly = hello.get("verificationOnly").isTrue();
    if (const auto* type = hello.get("type").text()) read.type = *type;
    // Flags are assigned even when their key is missing, which overrides the defaults of the
    // struct: supportsGroups starts as true, but a hello without it reads as false.
    read.supportsSessionPolicy = hello.get("supportsSessionPolicy").isTrue();
    read.supportsConsent = hello.get("supportsConsent").isTrue();
    read.supportsGroups = hello.get("supportsGroups").isTrue();
    read.supportsGroupMedia = hello.get("supportsGroupMedia").isTrue();
    read.supportsSociable = hello.get("supportsSociable").isTrue();
    read.requestedConversation = hello.get("requestedConversation").isTrue();
    const auto* profile = hello.get("profile").map();
    if (!profile) throw FormatError("Invalid peer profile");
    read.profile = PeerProfile::fromJson(*profile);
    read.key = helloTextOrEmpty(hello.get("key"));
    read.nonce = helloTextOrEmpty(hello.get("nonce"));
    return read;
}

ValueMap SessionHello::write() const {
    ValueMap hello{
        {"version", kSessionProtocolVersion}, {"initiator", initiator}, {"verificationOnly", verificationOnly}};
    if (type) hello.append("type", *type);
    hello.append("supportsSessionPolicy", supportsSessionPolicy);
    hello.append("supportsConsent", supportsConsent);
    hello.append("supportsGroups", supportsGroups);
    hello.append("supportsGroupMedia", supportsGroupMedia);
    // Only a sociable side says so: older peers read every flag they see.
    if (supportsSociable) hello.append("supportsSociable", true);
    // Binary frames and Noise XX are fixed to true, not kept as fields, because read refuses a
    // hello without them.
    hello.append("supportsBinary", true);
    hello.append("supportsNoiseXX", true);
    // read tests "version" and does not look at this second number.
    hello.append("wireVersion", kSessionProtocolVersion);
    hello.append("requestedConversation", requestedConversation);
    hello.append("profile", profile.toJson());
    hello.append("key", key);
    hello.append("nonce", nonce);
    return hello;
}

ValueMap SessionCommit::write() const {
    ValueMap commit{{"type", "commit"}, {"version", kSessionProtocolVersion}, {"hash", hash}};
    // readSessionControl returns only the hash of a commit, so a receiver finds this proof in the
    // control map itself.
    if (lanAdmission) commit.append("lanAdmission", *lanAdmission);
    return commit;
}

// The bytes go out exactly as they were hashed for the commit; encoding them anew could change the
// digest, and acceptReveal would then refuse them.
ValueMap SessionRevealControl::write() const { return ValueMap{{"type", "reveal"}, {"hello", hello}}; }

SessionControl readSessionControl(const ValueMap& control) {
    const auto* type = control.get("type").text();
    if (type && *type == "commit") {
        if (!isSessionVersion(control.get("version"))) throw FormatError(kIncompatibleSessionProtocol);
        return ReceivedSessionCommit{control.get("hash")};
    }
    // A reveal has no version of its own at this level; SessionHello::read checks the one inside
    // the hello.
    if (type && *type == "reveal") return ReceivedSessionReveal{control.get("hello")};
    throw FormatError(kUnexpectedSessionControl);
}

}  // namespace ulvox

/*
 * Runs the curve operations on a context opened through the table of native functions. Each
 * operation checks the sizes, gathers its inputs in one CallBlock, calls its function with
 * pointers into that block and copies the result out before the block goes. The context is the
 * only state the calls share: the constructor opens it from a random seed and the destructor
 * closes it.
 */
#include "ulvox_protocol/private_internet/private_internet_curve.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::private_internet {

namespace {

// One block of secure memory: the inputs one after the other in the order
// the native function takes them, then the output area. Wiped and freed
// when the call is over, whether it succeeded or not.
class CallBlock {
public:
    // The first pass adds up the sizes, so the block is allocated once and never moves. For a
    // 32-byte message, sign puts its inputs at offsets 0, 32 and 64 and its 64 output bytes at 96,
    // 160 bytes in all.
    CallBlock(std::initializer_list<ByteView> inputs, std::size_t outputSize) {
        std::size_t total = outputSize;
        for (const ByteView input : inputs) total += input.size();
        m_block = SecretBytes(std::max<std::size_t>(total, 1));
        std::size_t at = 0;
        for (const ByteView input : inputs) {
            m_offsets.push_back(at);
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes. Its offset is still recorded, so the indexes keep matching the argument
            // order.
            if (!input.empty()) std::memcpy(m_block.data() + at, input.data(), input.size());
            at += input.size();
        }
        m_output = at;
        m_outputSize = outputSize;
    }

    const std::uint8_t* input(std::size_t index) const { return m_block.data() + m_offsets[index]; }
    std::uint8_t* output() { return m_block.data() + m_output; }
    ByteView outputView() const { return {m_block.data() + m_output, m_outputSize}; }

private:
    SecretBytes m_block;
    std::vector<std::size_t> m_offsets;
    std::size_t m_output = 0;
    std::size_t m_outputSize = 0;
};

void requireSize(ByteView bytes, std::size_t size) {
    if (bytes.size() != size) throw FormatError(kInvalidCurveInputLength);
}

void requireDerived(int result) {
    if (result != 1) throw FormatError(kInvalidCurveInput);
}

}  // namespace

NativeCurve::NativeCurve(const NativeCurveFunctions& functions, const CurveRandomSource& random)
    : m_functions(functions) {
    // The table is checked before a seed is drawn or a context opened, so this failure leaves
    // nothing to close.
    if (!functions.open || !functions.close || !functions.publicKey || !functions.sharedX || !functions.sign ||
        !functions.verify) {
        throw ArgumentError("Private curve function is missing");
    }
    SecretBytes seed(32);
    if (random) {
        // One byte at a time, as the secure source gives them.
        for (std::size_t i = 0; i < seed.size(); ++i) random(seed.span().subspan(i, 1));
    } else {
        crypto::randomFill(seed.span());
    }
    m_context = m_functions.open(seed.data());
    // The seed is wiped before the result is examined, so a failed open does not skip it.
    seed.wipe();
    if (m_context == nullptr) throw StateError(kPrivateCurveUnavailable);
}

NativeCurve::~NativeCurve() {
    if (m_context != nullptr) m_functions.close(m_context);
}

Bytes NativeCurve::publicKey(ByteView secret) const {
    requireSize(secret, 32);
    CallBlock block({secret}, 32);
    requireDerived(m_functions.publicKey(m_context, block.input(0), block.output()));
    const ByteView out = block.outputView();
    return Bytes(out.begin(), out.end());
}

SecretBytes NativeCurve::sharedX(ByteView secret, ByteView publicKey) const {
    requireSize(secret, 32);
    requireSize(publicKey, 32);
    CallBlock block({secret, publicKey}, 32);
    requireDerived(m_functions.sharedX(m_context, block.input(0), block.input(1), block.output()));
    // The shared coordinate is secret and goes straight into SecretBytes. Public keys and
    // signatures are public and leave as plain Bytes.
    return SecretBytes(block.outputView());
}

Bytes NativeCurve::sign(ByteView message, ByteView secret, ByteView auxiliary) const {
    requireSize(secret, 32);
    requireSize(auxiliary, 32);
    CallBlock block({message, secret, auxiliary}, 64);
    requireDerived(m_functions.sign(m_context, block.input(0), message.size(), block.input(1), block.input(2),
                                    block.output()));
    const ByteView out = block.outputView();
    return Bytes(out.begin(), out.end());
}

// Wrong sizes give false here, where the other operations throw. The block holds the key before
// the signature, as the native function takes them, which is the reverse of this method's
// parameters.
bool NativeCurve::verify(ByteView message, ByteView signature, ByteView publicKey) const {
    if (signature.size() != 64 || publicKey.size() != 32) return false;
    CallBlock block({message, publicKey, signature}, 0);
    return m_functions.verify(m_context, block.input(0), message.size(), block.input(1), block.input(2)) == 1;
}

std::shared_ptr<PrivateInternetCurve> makeNativeCurve(const NativeCurveFunctions& functions,
                                                      const CurveRandomSource& random) {
    // The random source runs inside this block too, so an ArgumentError or StateError that it
    // throws also gives a null pointer.
    try {
        return std::make_shared<NativeCurve>(functions, random);
    } catch (const ArgumentError&) {
        return nullptr;
    } catch (const StateError&) {
        return nullptr;
    }
}

}  // namespace ulvox::private_internet

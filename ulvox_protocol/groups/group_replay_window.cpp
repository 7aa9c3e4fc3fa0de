/*
 * Decides whether a sequence number is new and computes the window to store afterwards. advance
 * decodes the stored map into a highest number and a 1024-bit mask, tests or shifts the mask, and
 * encodes both again. The stored window is not modified, so a number counts as seen only once the
 * caller has saved the returned map.
 */
#include "ulvox_protocol/groups/group_replay_window.h"

#include <array>
#include <string>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {

// Sixteen words, lowest bits first: word 0 holds bits 0 to 63, and bit 0 stands for the maximum
// itself.
constexpr int kWindowWords = GroupReplayWindow::kWidth / 64;
using WindowMask = std::array<std::uint64_t, kWindowWords>;

[[noreturn]] void corruptWindow() { throw FormatError("Invalid group replay window"); }

int windowHexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// At most 256 lowercase digits: a longer mask can only come from a damaged
// record, since no window ever held more than 1024 bits.
WindowMask readWindowMask(const std::string& text) {
    if (text.empty() || text.size() > GroupReplayWindow::kWidth / 4) corruptWindow();
    WindowMask mask{};
    const std::size_t count = text.size();
    for (std::size_t i = 0; i < count; ++i) {
        // The text has its highest digit first, so it is read from the end. Digit 17 from the end
        // covers bits 68 to 71, which is word 1 shifted by 4.
        const int digit = windowHexDigit(text[count - 1 - i]);
        if (digit < 0) corruptWindow();
        mask[i / 16] |= static_cast<std::uint64_t>(digit) << ((i % 16) * 4);
    }
    return mask;
}

std::string writeWindowMask(const WindowMask& mask) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int i = GroupReplayWindow::kWidth / 4 - 1; i >= 0; --i) {
        const auto digit = (mask[static_cast<std::size_t>(i / 16)] >> ((i % 16) * 4)) & 0xF;
        if (digit == 0 && text.empty()) continue;
        text.push_back(kDigits[digit]);
    }
    // An empty mask is written as "0" because readWindowMask refuses an empty text.
    return text.empty() ? std::string("0") : text;
}

bool testWindowBit(const WindowMask& mask, std::int64_t bit) {
    return ((mask[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1U) != 0;
}

void setWindowBit(WindowMask& mask, std::int64_t bit) { mask[static_cast<std::size_t>(bit / 64)] |= std::uint64_t{1} << (bit % 64); }

// Shifted left by 1 to 1023 places; what moves past bit 1023 falls away.
WindowMask shiftWindow(const WindowMask& mask, std::int64_t by) {
    WindowMask out{};
    const auto words = static_cast<std::size_t>(by / 64);
    const auto bits = static_cast<unsigned>(by % 64);
    for (std::size_t i = kWindowWords; i-- > words;) {
        std::uint64_t word = mask[i - words] << bits;
        // A shift by 64 would be undefined, hence the test of bits; i > words keeps the index from
        // going below 0. For a shift by 70, out[2] is mask[1] << 6 joined with the top six bits of
        // mask[0].
        if (bits != 0 && i > words) word |= mask[i - words - 1] >> (64 - bits);
        out[i] = word;
    }
    return out;
}

}  // namespace

std::optional<ValueMap> GroupReplayWindow::advance(const ValueMap* window, std::int64_t sequence) {
    if (sequence < 1 || sequence > kMaxSequence) throw FormatError("Invalid group sequence");
    std::int64_t maximum = 0;
    WindowMask mask{};
    if (window != nullptr) {
        if (const Value* stored = window->find("maximum")) {
            const auto* number = stored->integer();
            if (number == nullptr || *number < 0 || *number > kMaxSequence) corruptWindow();
            maximum = *number;
        }
        if (const Value* stored = window->find("bits")) {
            if (stored->text() == nullptr) corruptWindow();
            mask = readWindowMask(*stored->text());
        }
    }
    // Both numbers lie between 0 and 2^53 - 1, so the difference cannot overflow. Without a stored
    // window the maximum is 0 and the first number takes the second branch.
    const std::int64_t distance = sequence - maximum;
    if (distance < 1) {
        const std::int64_t behind = -distance;
        // With maximum 100, number 97 is tested at bit 3. The width test must come first, since a
        // larger distance would index past the mask.
        if (behind >= kWidth || testWindowBit(mask, behind)) return std::nullopt;
        setWindowBit(mask, behind);
    } else {
        // With maximum 100, number 103 shifts by 3, so 100 moves to bit 3. From 1024 on no old bit
        // would remain, and shiftWindow does not take such a distance.
        mask = distance < kWidth ? shiftWindow(mask, distance) : WindowMask{};
        setWindowBit(mask, 0);
        maximum = sequence;
    }
    ValueMap next;
    next.set(Value("maximum"), Value(maximum));
    next.set(Value("bits"), Value(writeWindowMask(mask)));
    return next;
}

}  // namespace ulvox

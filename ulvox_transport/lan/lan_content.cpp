// Answers of the LAN host's content callbacks.
#include "ulvox_transport/lan/lan_content.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Holds the checks around a streamed LAN download: a negative length is refused when the answer is
// made, a missing stream when it is opened.
LanByteStream::~LanByteStream() = default;

QCoro::Task<void> LanByteStream::cancel() { co_return; }

LanStreamContent::LanStreamContent(std::int64_t length, Open open) : m_length(length), m_open(std::move(open)) {
    if (length < 0) throw ArgumentError("Invalid length: must not be negative");
}

std::unique_ptr<LanByteStream> LanStreamContent::open() const {
    // Calling an empty std::function would throw std::bad_function_call; this gives the same
    // ArgumentError as an opener that returns null.
    if (!m_open) throw ArgumentError("Local download requires a single input owner");
    auto stream = m_open();
    if (!stream) throw ArgumentError("Local download requires a single input owner");
    return stream;
}

}  // namespace ulvox

// Forwarding wrappers of handed-out readers and partials.
#include "ulvoxen_app/files/attachments/tracked_attachments.h"

#include <exception>
#include <utility>

#include "ulvoxen_app/files/attachments/encrypted_partial.h"

namespace ulvox {
namespace {

// The store is told that a handle is gone even when closing it failed: the
// handle cannot be used either way. The close's own failure is passed on.
QCoro::Task<void> closeThenNotify(QCoro::Task<void> close, std::function<void()>& onClosed) {
    // The failure is held back instead of being thrown at once, so a clean close and a failed one
    // both reach the notification below. onClosed refers to the wrapper's own member, so the
    // wrapper has to stay alive until this task has finished.
    std::exception_ptr failure;
    try {
        co_await std::move(close);
    } catch (...) {
        failure = std::current_exception();
    }
    // Emptied before it is called, so the callback runs at most once: a second close() still
    // reaches the inner object but finds nothing to call, and so does a close() made from within
    // the callback.
    if (onClosed) std::exchange(onClosed, nullptr)();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

TrackedReader::TrackedReader(std::shared_ptr<LocalFileRecords> inner, std::function<void()> onClosed)
    : m_inner(std::move(inner)), m_onClosed(std::move(onClosed)) {}

QCoro::Task<Bytes> TrackedReader::read(std::int64_t start, std::int64_t end) { return m_inner->read(start, end); }

QCoro::Task<void> TrackedReader::close() {
    co_await closeThenNotify(m_inner->close(), m_onClosed);
}

TrackedPartial::TrackedPartial(std::shared_ptr<PartialAttachment> inner, std::function<void()> onClosed)
    : m_inner(std::move(inner)), m_onClosed(std::move(onClosed)) {}

QCoro::Task<void> TrackedPartial::write(std::int64_t offset, Bytes bytes) {
    return m_inner->write(offset, std::move(bytes));
}

QCoro::Task<void> TrackedPartial::flush() { return m_inner->flush(); }

std::unique_ptr<ByteStream> TrackedPartial::read() { return m_inner->read(); }

QCoro::Task<std::int64_t> TrackedPartial::length() { return m_inner->length(); }

bool TrackedPartial::finalized() const { return m_inner->finalized(); }

QCoro::Task<bool> TrackedPartial::authenticates(FileChunkInventory inventory) {
    // When one tracked partial wraps another, the question passes down until the innermost wrapper
    // decides by the kind it holds.
    if (dynamic_cast<EncryptedPartial*>(m_inner.get()) == nullptr &&
        dynamic_cast<TrackedPartial*>(m_inner.get()) == nullptr) {
        co_return true;
    }
    co_return co_await m_inner->authenticates(std::move(inventory));
}

QCoro::Task<std::string> TrackedPartial::finish(std::int64_t size, std::string digest) {
    std::string path;
    std::exception_ptr failure;
    try {
        path = co_await m_inner->finish(size, std::move(digest));
    } catch (...) {
        failure = std::current_exception();
    }
    // A separate try, so a failed finish still closes the inner partial and notifies the store.
    try {
        co_await close();
    } catch (...) {
        // The first failure wins. A close failure surfaces only when finish succeeded, and the
        // caller then gets the exception instead of the path.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return path;
}

QCoro::Task<void> TrackedPartial::close() {
    co_await closeThenNotify(m_inner->close(), m_onClosed);
}

TrackedDigestPartial::TrackedDigestPartial(std::shared_ptr<PartialAttachment> inner, std::function<void()> onClosed,
                                           OwnedDigest ownedDigest)
    : TrackedPartial(std::move(inner), std::move(onClosed)), m_ownedDigest(std::move(ownedDigest)) {}

// The callback receives its own shared pointer, so the partial lives as long as the operation
// keeps that copy.
QCoro::Task<std::string> TrackedDigestPartial::digest(std::int64_t size) { return m_ownedDigest(m_inner, size); }

}  // namespace ulvox

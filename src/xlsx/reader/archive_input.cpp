/*
 * Takes a caller's view of an archive and gives back an owned copy paired with its SHA-256 digest,
 * or a single error kind for both an input over the limit and a failed allocation.
 */
#include "xlsx/reader/archive_input.hpp"

#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"

namespace gridmint::xlsx::reader {

Sha256Digest sha256(std::span<const unsigned char> bytes) {
    // Through the low-level digest: the library's one-shot SHA256() sets up its provider
    // machinery (see base/sha256.cpp).
    return base::Sha256::of(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<ArchiveInput, XlsxReadError> load_archive_bytes(
    std::span<const unsigned char> archive, const XlsxReadLimits& limits) {
    if (archive.size() > limits.max_archive_bytes)
        return std::unexpected(
            XlsxReadError(XlsxReadErrorKind::ArchiveTooLarge).with_detail(decimal(archive.size())));
    std::shared_ptr<std::vector<unsigned char>> copy;
    try {
        // Allocated inside the try as well, so that a failure here is reported the same way as one
        // in the reserve.
        copy = std::make_shared<std::vector<unsigned char>>();
        copy->reserve(archive.size());
    } catch (const std::bad_alloc&) {
        return std::unexpected(XlsxReadError(XlsxReadErrorKind::ArchiveTooLarge)
                                   .with_cause(AllocationFailure{archive.size()}));
    }
    copy->assign(archive.begin(), archive.end());  // within the reserved capacity: cannot fail
    ArchiveInput input;
    // Digests the copy, not the caller's span, so the digest describes the bytes that are kept; it
    // must run before the move below empties `copy`.
    input.sha256 = sha256(*copy);
    input.bytes = std::move(copy);
    return input;
}

}  // namespace gridmint::xlsx::reader

#pragma once

// Putting a finished package at its destination path so that the destination either keeps
// what it had or holds the complete package on stable storage: the bytes go to a sibling
// temporary file (".", the file name, ".gridmint-", the process id, "-", a process-wide
// counter, ".tmp"), created exclusively with up to 100 names tried, written
// and fsync'ed, then renamed over the destination (replace_existing) or hard-linked to it;
// the temporary file is removed on every failure and the directory is fsync'ed last. A
// save killed in between leaves its temporary file; the next save into the directory
// removes the temporary files of processes that no longer exist.
//
// Permissions: the temporary file, and so the destination, is created as any new file is,
// 0666 less the process's file-creation mask. A replaced destination is such a new file:
// its former bits are not carried over.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <span>

#include "xlsx/write/document_kind.hpp"
#include "xlsx/write/write_error.hpp"

namespace gridmint::xlsx::write {

// The counter that numbers temporary names: each name tried takes the current value and
// increments it in one atomic step.
class TemporaryNameCounter {
public:
    constexpr TemporaryNameCounter(std::uint64_t start = 0) : next_(start) {}
    std::uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> next_;
};

// The one counter of the process, zero when the process starts.
TemporaryNameCounter& process_temporary_name_counter();

WriteResult<void> save_to_destination(std::span<const unsigned char> archive, DocumentKind kind,
                                      const std::filesystem::path& destination,
                                      bool replace_existing);

// The same with the counter given, so that a test can know the names that will be tried.
WriteResult<void> save_to_destination(std::span<const unsigned char> archive, DocumentKind kind,
                                      const std::filesystem::path& destination,
                                      bool replace_existing, TemporaryNameCounter& counter);

// Flushes the directory that holds `destination` ("." for a bare file name).
WriteResult<void> sync_parent_directory(const std::filesystem::path& destination);

}  // namespace gridmint::xlsx::write

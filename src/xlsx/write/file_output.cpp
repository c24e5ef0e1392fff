#include "xlsx/write/file_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.hpp"

namespace gridmint::xlsx::write {

namespace {

constexpr std::size_t max_temporary_names = 100;
constexpr std::string_view allocation_detail = "could not allocate a sibling temporary output file";
constexpr std::string_view extension_detail =
    "destination extension does not match the document package kind";

XlsxWriteError io_error(int error_number) {
    return XlsxWriteError(XlsxWriteErrorKind::Io).with_cause(IoError::from_errno(error_number));
}

XlsxWriteError allocation_error() {
    return XlsxWriteError(XlsxWriteErrorKind::Io).with_detail(allocation_detail);
}

XlsxWriteError kind_error(XlsxWriteErrorKind kind, int error_number) {
    return XlsxWriteError(kind).with_cause(IoError::from_errno(error_number));
}

// The path split as the file services see it: the final component (trailing separators
// ignored) and the directory before it ("" when the path has none).
struct PathParts {
    std::string directory;
    std::optional<std::string> file_name;
};

PathParts split_path(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    PathParts parts;
    auto slash = trimmed.rfind('/');
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (slash != std::string::npos) parts.directory = slash == 0 ? "/" : trimmed.substr(0, slash);
    if (!name.empty() && name != "." && name != "..") parts.file_name = std::move(name);
    return parts;
}

bool extension_matches(const PathParts& parts, DocumentKind kind) {
    if (!parts.file_name) return false;
    const std::string& name = *parts.file_name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!base::unicode::is_valid_utf8(extension)) return false;
    std::string lower(extension);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == document_extension(kind);
}

std::string directory_or_dot(const PathParts& parts) {
    return parts.directory.empty() ? std::string(".") : parts.directory;
}

bool write_all(int fd, std::span<const unsigned char> bytes, int& error_number) {
    constexpr std::size_t max_piece = std::size_t{1} << 30;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t piece = std::min(bytes.size() - offset, max_piece);
        ssize_t n = ::write(fd, bytes.data() + offset, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_number = errno;
            return false;
        }
        if (n == 0) {  // the system accepts no more bytes
            error_number = EIO;
            return false;
        }
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

// fsync on Linux writes data and metadata to stable storage; macOS would need
// F_FULLFSYNC for the same promise.
bool full_flush(int fd, int& error_number) {
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        error_number = errno;
        return false;
    }
    return true;
}

void remove_ignoring_failure(const std::string& path) { (void)::unlink(path.c_str()); }

bool something_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

TemporaryNameCounter& process_temporary_name_counter() {
    static TemporaryNameCounter counter;
    return counter;
}

WriteResult<void> save_to_destination(std::span<const unsigned char> archive, DocumentKind kind,
                                      const std::filesystem::path& destination,
                                      bool replace_existing) {
    return save_to_destination(archive, kind, destination, replace_existing,
                               process_temporary_name_counter());
}

WriteResult<void> save_to_destination(std::span<const unsigned char> archive, DocumentKind kind,
                                      const std::filesystem::path& destination,
                                      bool replace_existing, TemporaryNameCounter& counter) {
    const std::string& target = destination.native();
    const PathParts parts = split_path(target);

    // 1. The extension must be the package kind's, compared without ASCII case.
    if (!extension_matches(parts, kind))
        return std::unexpected(
            XlsxWriteError(XlsxWriteErrorKind::OutputKindMismatch).with_detail(extension_detail));

    // 2. Anything at the destination (following links) refuses a save that may not
    //    replace it; a failed query counts as nothing there.
    struct stat existing {};
    const bool destination_found = ::stat(target.c_str(), &existing) == 0;
    if (destination_found && !replace_existing)
        return std::unexpected(XlsxWriteError(XlsxWriteErrorKind::DestinationExists));

    // 3. Directory and file name of the temporary file.
    if (!parts.file_name || !base::unicode::is_valid_utf8(*parts.file_name))
        return std::unexpected(allocation_error());
    const std::string directory = directory_or_dot(parts);
    const std::string prefix = directory + "/." + *parts.file_name + ".gridmint-" +
                               std::to_string(static_cast<long long>(::getpid())) + "-";

    // 4. Exclusive creation, at most 100 names.
    std::string temporary;
    int fd = -1;
    for (std::size_t attempt = 0; attempt < max_temporary_names && fd < 0; ++attempt) {
        temporary = prefix + std::to_string(counter.take()) + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::unexpected(io_error(errno));
    }
    if (fd < 0) return std::unexpected(allocation_error());

    // The replaced file's permission bits, never wider than its own, go to the new file
    // before any data does.
    int error_number = 0;
    if (replace_existing && destination_found && S_ISREG(existing.st_mode)) {
        if (::fchmod(fd, existing.st_mode & 0777) != 0) {
            error_number = errno;
            ::close(fd);
            remove_ignoring_failure(temporary);
            return std::unexpected(io_error(error_number));
        }
    }

    // 5. Write and flush; a failed close after a successful flush is ignored.
    if (!write_all(fd, archive, error_number) || !full_flush(fd, error_number)) {
        ::close(fd);
        remove_ignoring_failure(temporary);
        return std::unexpected(io_error(error_number));
    }
    ::close(fd);

    // 6. Publish.
    if (replace_existing) {
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            error_number = errno;
            auto failed_kind = something_exists(target) ? XlsxWriteErrorKind::AtomicReplaceFailed
                                                        : XlsxWriteErrorKind::Io;
            remove_ignoring_failure(temporary);
            return std::unexpected(kind_error(failed_kind, error_number));
        }
    } else if (::link(temporary.c_str(), target.c_str()) == 0) {
        remove_ignoring_failure(temporary);  // the destination holds the data either way
    } else if (errno == EEXIST) {
        error_number = errno;
        remove_ignoring_failure(temporary);
        return std::unexpected(kind_error(XlsxWriteErrorKind::DestinationExists, error_number));
    } else {
        // No hard links here: an exclusive placeholder claims the name, then the
        // temporary file is renamed over it.
        int placeholder = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (placeholder < 0) {
            error_number = errno;
            auto failed_kind = error_number == EEXIST ? XlsxWriteErrorKind::DestinationExists
                                                      : XlsxWriteErrorKind::Io;
            remove_ignoring_failure(temporary);
            return std::unexpected(kind_error(failed_kind, error_number));
        }
        ::close(placeholder);
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            error_number = errno;
            remove_ignoring_failure(target);
            remove_ignoring_failure(temporary);
            return std::unexpected(io_error(error_number));
        }
    }

    // 7. The directory entry itself reaches stable storage last.
    return sync_parent_directory(destination);
}

WriteResult<void> sync_parent_directory(const std::filesystem::path& destination) {
    const std::string directory = directory_or_dot(split_path(destination.native()));
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_error(errno));
    int error_number = 0;
    bool flushed = full_flush(fd, error_number);
    ::close(fd);
    if (!flushed) return std::unexpected(io_error(error_number));
    return {};
}

}  // namespace gridmint::xlsx::write

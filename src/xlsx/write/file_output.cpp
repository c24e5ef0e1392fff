#include "xlsx/write/file_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/unicode.hpp"

namespace gridmint::xlsx::write {

namespace {

constexpr std::size_t max_temporary_names = 100;
// A saved file gets the bits of any new file, those the process's file-creation mask
// leaves of 0666. A replaced destination is such a new file too: its old bits are not
// carried over.
constexpr mode_t new_file_mode = 0666;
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

void remove_ignoring_failure(const std::string& path) {
    (void)::unlink(path.c_str());
}

bool something_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The process id in a name this writer gives its temporary files ("." file name
// ".gridmint-" pid "-" counter ".tmp"); none for any other name.
std::optional<pid_t> temporary_file_owner(std::string_view name) {
    constexpr std::string_view marker = ".gridmint-";
    constexpr std::string_view suffix = ".tmp";
    if (name.size() < 2 || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const std::size_t at = name.rfind(marker);
    if (at == std::string_view::npos || at < 2) return std::nullopt;
    const std::string_view numbers = name.substr(at + marker.size());
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == numbers.size())
        return std::nullopt;
    auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(numbers.substr(0, dash)) || !digits(numbers.substr(dash + 1))) return std::nullopt;
    long long pid = 0;
    auto [end, ec] = std::from_chars(numbers.data(), numbers.data() + dash, pid);
    if (ec != std::errc{} || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A save killed between creating its temporary file and publishing it leaves the file
// behind. Such files in the destination's directory whose process no longer exists are
// removed: regular files of this user only, and a process that exists (or whose
// existence cannot be told) keeps its file. Nothing here can fail the save.
void remove_abandoned_temporary_files(const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    const pid_t own = ::getpid();
    const uid_t user = ::geteuid();
    while (const dirent* entry = ::readdir(listing)) {
        const auto owner = temporary_file_owner(entry->d_name);
        if (!owner || *owner == own) continue;
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != user) continue;
        (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
    }
    ::closedir(listing);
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

    remove_abandoned_temporary_files(directory);

    // 4. Exclusive creation, at most 100 names.
    std::string temporary;
    int fd = -1;
    for (std::size_t attempt = 0; attempt < max_temporary_names && fd < 0; ++attempt) {
        temporary = prefix + std::to_string(counter.take()) + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
        if (fd < 0 && errno != EEXIST) return std::unexpected(io_error(errno));
    }
    if (fd < 0) return std::unexpected(allocation_error());

    int error_number = 0;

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
        int placeholder =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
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

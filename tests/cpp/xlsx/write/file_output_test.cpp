/*
 * Exercises saving a finished package to disk: which destinations are accepted, what an existing
 * file does to a save, how temporary files are named and cleaned up, and which error each failure
 * carries. A fixture gives every test its own empty directory, and the tests pass a small fixed
 * package to save_to_destination, then check both the returned result and the state of that
 * directory. The checks compare full directory listings, because a leftover temporary file shows
 * up there and not in the result. Tests that change process-wide state, the file-creation mask or
 * the current directory, put it back before an assertion on the save can end them early.
 */
#include "xlsx/write/file_output.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace gridmint::xlsx::write;
namespace fs = std::filesystem;

// Holds 22 bytes, most of them zero, so comparisons must go by length; anything treating it as a C
// string would stop at the fifth byte.
const std::vector<unsigned char> package_bytes = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0,
                                                  0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0};

class FileOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running in parallel apart, and the test name
        // separates tests within one process.
        dir_ = fs::temp_directory_path() /
               ("gridmint-file-output-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an interrupted run with the same process id may have left, so that listings
        // start empty.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path at(const std::string& name) const { return dir_ / name; }

    // Returns every name in the directory, including dot files and dangling links, so temporary
    // files are seen too. Directory iteration has no defined order, hence the sort; expected lists
    // must be sorted the same way.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A file that cannot be opened reads as an empty string, so a missing file fails a comparison
    // with package_text() instead of throwing.
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    static void write_file(const fs::path& path, const std::string& text, mode_t mode = 0644) {
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // chmod runs. That lets a read-only mode such as 0444 be used, and chmod sets the exact
        // bits whatever the file-creation mask is.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
    }

    static mode_t permissions(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        // Keeps the set-user-ID, set-group-ID and sticky bits as well as the nine permission bits,
        // so a 04000 surviving a replacement would be noticed.
        return info.st_mode & 07777;
    }

    // Rebuilds the name the writer gives its temporary file: for out.xlsx, process 42 and counter
    // 0 it is ".out.xlsx.gridmint-42-0.tmp". It must stay in step with the writer, or the files
    // planted under these names would no longer collide with it.
    std::string temporary_name(const std::string& file, std::uint64_t counter) const {
        return "." + file + ".gridmint-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter) + ".tmp";
    }

    fs::path dir_;
};

std::string package_text() {
    return std::string(package_bytes.begin(), package_bytes.end());
}

TEST_F(FileOutputTest, ExtensionMustMatchThePackageKind) {
    struct Case {
        const char* name;
        DocumentKind kind;
        bool accepted;
    };
    // Letter case is ignored and only the last extension counts. ".xlsx" is refused because a name
    // whose only dot comes first has no extension, while "..xlsx" has the stem "." and the
    // extension ".xlsx".
    const Case cases[] = {
        {"Book.XLSX", DocumentKind::Xlsx, true},      {"book.Xlsm", DocumentKind::Xlsm, true},
        {"book.xlsm", DocumentKind::Xlsx, false},     {"book.xlsx", DocumentKind::Xlsm, false},
        {"book", DocumentKind::Xlsx, false},          {".xlsx", DocumentKind::Xlsx, false},
        {"book.xlsx.", DocumentKind::Xlsx, false},    {"book.xls", DocumentKind::Xlsx, false},
        {"book.xlsx.bak", DocumentKind::Xlsx, false}, {"book.xlsx.bak", DocumentKind::Xlsm, false},
        {"..xlsx", DocumentKind::Xlsx, true},      // the last dot is not the only one
        {"book.\xFF", DocumentKind::Xlsx, false},  // an extension that is not UTF-8
    };
    for (const auto& c : cases) {
        auto saved = save_to_destination(package_bytes, c.kind, at(c.name), false);
        if (c.accepted) {
            ASSERT_TRUE(saved) << c.name << ": " << saved.error().text();
            EXPECT_EQ(contents(at(c.name)), package_text());
            fs::remove(at(c.name));
        } else {
            ASSERT_FALSE(saved) << c.name;
            EXPECT_EQ(saved.error().kind(), XlsxWriteErrorKind::OutputKindMismatch);
            EXPECT_EQ(saved.error().detail(),
                      "destination extension does not match the document package kind");
        }
        // Accepted files were removed above, so anything listed here is a temporary file or the
        // output of a refused save.
        EXPECT_TRUE(listing().empty()) << c.name;
    }
    // A trailing separator is ignored when the extension is taken.
    auto trailing =
        save_to_destination(package_bytes, DocumentKind::Xlsx, dir_ / "dir.xls/", false);
    EXPECT_EQ(trailing.error().kind(), XlsxWriteErrorKind::OutputKindMismatch);
}

TEST_F(FileOutputTest, ExistingDestinationIsRefusedBeforeAnythingIsCreated) {
    write_file(at("out.xlsx"), "old");
    auto refused = save_to_destination(package_bytes, DocumentKind::Xlsx, at("out.xlsx"), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "xlsx.write.destination_exists");
    EXPECT_FALSE(refused.error().detail());
    // No cause means the refusal came from the check made up front, not from a failed system call;
    // the dangling link below takes the other path and does carry one.
    EXPECT_EQ(refused.error().cause(), nullptr);
    EXPECT_EQ(listing(), std::vector<std::string>{"out.xlsx"});
    EXPECT_EQ(contents(at("out.xlsx")), "old");

    // A link to an existing file counts as existing; a dangling link does not pass the
    // check, but the hard link cannot take its name either.
    fs::create_symlink(at("out.xlsx"), at("link.xlsx"));
    EXPECT_EQ(save_to_destination(package_bytes, DocumentKind::Xlsx, at("link.xlsx"), false)
                  .error()
                  .kind(),
              XlsxWriteErrorKind::DestinationExists);
    fs::create_symlink(at("missing"), at("dangling.xlsx"));
    auto dangling =
        save_to_destination(package_bytes, DocumentKind::Xlsx, at("dangling.xlsx"), false);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().kind(), XlsxWriteErrorKind::DestinationExists);
    ASSERT_NE(dangling.error().cause_as<IoError>(), nullptr);
    EXPECT_EQ(dangling.error().cause_as<IoError>()->code, std::errc::file_exists);
    // The temporary file written before the hard link failed is gone, and both links are still in
    // place.
    EXPECT_EQ(listing(), (std::vector<std::string>{"dangling.xlsx", "link.xlsx", "out.xlsx"}));
}

TEST_F(FileOutputTest, NewAndReplacedDestinationsLeaveNoTemporaryFile) {
    ASSERT_TRUE(save_to_destination(package_bytes, DocumentKind::Xlsx, at("new.xlsx"), false));
    EXPECT_EQ(contents(at("new.xlsx")), package_text());

    write_file(at("old.xlsx"), "old", 0644);
    ASSERT_TRUE(save_to_destination(package_bytes, DocumentKind::Xlsx, at("old.xlsx"), true));
    EXPECT_EQ(contents(at("old.xlsx")), package_text());
    EXPECT_EQ(listing(), (std::vector<std::string>{"new.xlsx", "old.xlsx"}));
}

// A save killed before it published leaves its temporary file; the next save into the
// directory removes those of processes that are gone, and only those.
TEST_F(FileOutputTest, TemporaryFilesOfProcessesThatAreGoneAreRemoved) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit so that it does not run the parent's exit handlers or flush
    // its copied output buffers.
    if (child == 0) ::_exit(0);
    // Reaping matters: until it is waited for, an exited child still holds its process id and
    // could pass for a running process.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string gone = std::to_string(child);
    const std::string own = std::to_string(::getpid());
    // The second name belongs to another file and package kind, so the cleanup is not limited to
    // leftovers of the destination being saved.
    const std::vector<std::string> removed{".book.xlsx.gridmint-" + gone + "-3.tmp",
                                           ".other.xlsm.gridmint-" + gone + "-0.tmp"};
    const std::vector<std::string> kept{
        ".a.xlsx.gridmint-" + own + "-9.tmp",        // this process is alive
        ".a.xlsx.gridmint-1-9.tmp",                  // so is process 1
        ".a.xlsx.gridmint-" + gone + "-x.tmp",       // not a name the writer gives
        "a.xlsx.gridmint-" + gone + "-1.tmp",        // no leading dot
        ".a.xlsx.gridmint-" + gone + "-1.tmp.keep",  // another suffix
        ".dir.gridmint-" + gone + "-1.tmp",          // a directory
        ".link.gridmint-" + gone + "-1.tmp",         // a link
    };
    for (const std::string& name : removed) write_file(at(name), "partial");
    for (const std::string& name : kept) {
        if (name.starts_with(".dir"))
            fs::create_directory(at(name));
        else if (name.starts_with(".link"))
            fs::create_symlink(at(kept[0]), at(name));
        else
            write_file(at(name), "partial");
    }
    ASSERT_TRUE(save_to_destination(package_bytes, DocumentKind::Xlsx, at("book.xlsx"), false));
    std::vector<std::string> expected = kept;
    expected.push_back("book.xlsx");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(), expected);
}

// A saved file, new or replacing another, has the bits of any new file: 0666 less the
// process's file-creation mask, whatever the replaced file had.
TEST_F(FileOutputTest, SavedFilesTakeTheFileCreationMask) {
    struct Case {
        mode_t mask;
        std::optional<mode_t> replaced;  // the bits of the file replaced, none for a new one
        mode_t after;
    };
    // For mask 027, 0666 less 027 gives 0640, even though the replaced file was 0444. The 04755
    // case shows that a set-user-ID bit is not carried over, and the 0600 one that the result can
    // be wider than before.
    const Case cases[] = {
        {022, std::nullopt, 0644}, {077, std::nullopt, 0600}, {022, 0600, 0644},
        {077, 0644, 0600},         {022, 04755, 0644},        {027, 0444, 0640},
    };
    // The mask can only be read by setting it, so the old value is captured here; the 022 is
    // replaced as soon as the loop starts.
    const mode_t process_mask = ::umask(022);
    for (const auto& c : cases) {
        ::umask(c.mask);
        if (c.replaced) write_file(at("book.xlsx"), "old", *c.replaced);
        const bool saved = bool(save_to_destination(package_bytes, DocumentKind::Xlsx,
                                                    at("book.xlsx"), c.replaced.has_value()));
        ::umask(process_mask);
        // The mask is restored before this line because a failed ASSERT returns from the test at
        // once.
        ASSERT_TRUE(saved) << std::oct << c.mask;
        EXPECT_EQ(permissions(at("book.xlsx")), c.after)
            << std::oct << "mask " << c.mask << " replacing " << c.replaced.value_or(0);
        EXPECT_EQ(contents(at("book.xlsx")), package_text());
        fs::remove(at("book.xlsx"));
    }
    ::umask(process_mask);
}

TEST_F(FileOutputTest, TakenTemporaryNamesAreSkippedUpToOneHundred) {
    // These names carry the id of this running process, so the cleanup of abandoned files leaves
    // them alone and they really do block the counter.
    write_file(at(temporary_name("out.xlsx", 0)), "someone else's");
    write_file(at(temporary_name("out.xlsx", 1)), "someone else's");
    TemporaryNameCounter counter(0);
    ASSERT_TRUE(
        save_to_destination(package_bytes, DocumentKind::Xlsx, at("out.xlsx"), false, counter));
    // take() hands out the current value and advances, so getting 3 proves that 0, 1 and 2 were
    // consumed.
    EXPECT_EQ(counter.take(), 3u) << "names 0 and 1 were taken, 2 was used";
    EXPECT_EQ(contents(at(temporary_name("out.xlsx", 0))), "someone else's");
    EXPECT_EQ(listing().size(), 3u);

    // Occupies exactly the hundred names 1000 to 1099 that the save will try.
    for (std::uint64_t i = 1000; i < 1100; ++i) write_file(at(temporary_name("full.xlsx", i)), "");
    TemporaryNameCounter full(1000);
    auto refused =
        save_to_destination(package_bytes, DocumentKind::Xlsx, at("full.xlsx"), false, full);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), XlsxWriteErrorKind::Io);
    EXPECT_EQ(refused.error().text(),
              "failed to write XLSX output: could not allocate a sibling temporary output file");
    EXPECT_EQ(refused.error().cause(), nullptr);
    EXPECT_FALSE(fs::exists(at("full.xlsx")));
    // The next value being 1100 shows that the save gave up after one hundred attempts.
    EXPECT_EQ(full.take(), 1100u);

    // With the 100th name free the save goes through.
    fs::remove(at(temporary_name("full.xlsx", 1099)));
    TemporaryNameCounter last(1000);
    EXPECT_TRUE(
        save_to_destination(package_bytes, DocumentKind::Xlsx, at("full.xlsx"), false, last));
}

TEST_F(FileOutputTest, ProcessCounterOnlyGrows) {
    auto before = process_temporary_name_counter().take();
    ASSERT_TRUE(save_to_destination(package_bytes, DocumentKind::Xlsx, at("a.xlsx"), false));
    (void)save_to_destination(package_bytes, DocumentKind::Xlsx, at("a.xlsx"), true);
    // If the first take gave 7, the new file used 8 and the replacement 9, so this one gives 10.
    // It also shows that saves without an explicit counter draw on the process-wide one.
    EXPECT_EQ(process_temporary_name_counter().take(), before + 3);
}

// A bare name has an empty parent path, which must be taken as the current directory when the
// temporary file is placed.
TEST_F(FileOutputTest, BareFileNameIsWrittenInTheCurrentDirectory) {
    auto previous = fs::current_path();
    fs::current_path(dir_);
    auto saved = save_to_destination(package_bytes, DocumentKind::Xlsx, "bare.xlsx", false);
    // Restored before any assertion, since the current directory is shared by the whole process
    // and TearDown is about to delete this one.
    fs::current_path(previous);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(listing(), std::vector<std::string>{"bare.xlsx"});
}

TEST_F(FileOutputTest, FailuresCarryTheSystemErrorAndLeaveNothingBehind) {
    auto missing =
        save_to_destination(package_bytes, DocumentKind::Xlsx, at("no/such/dir.xlsx"), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), XlsxWriteErrorKind::Io);
    EXPECT_FALSE(missing.error().detail());
    ASSERT_NE(missing.error().cause_as<IoError>(), nullptr);
    EXPECT_EQ(missing.error().cause_as<IoError>()->code, std::errc::no_such_file_or_directory);

    // A file cannot be renamed over a directory, so this save gets as far as the final replacement
    // and fails there, after the temporary file was written.
    fs::create_directory(at("out.xlsx"));
    auto over_directory =
        save_to_destination(package_bytes, DocumentKind::Xlsx, at("out.xlsx"), true);
    ASSERT_FALSE(over_directory);
    EXPECT_EQ(over_directory.error().code(), "xlsx.write.atomic_replace_failed");
    EXPECT_NE(over_directory.error().cause_as<IoError>(), nullptr);
    EXPECT_EQ(save_to_destination(package_bytes, DocumentKind::Xlsx, at("out.xlsx"), false)
                  .error()
                  .kind(),
              XlsxWriteErrorKind::DestinationExists);
    EXPECT_EQ(listing(), std::vector<std::string>{"out.xlsx"});
    EXPECT_TRUE(fs::is_empty(at("out.xlsx")));

    // A file name that is not UTF-8 cannot name the temporary file.
    auto not_utf8 = save_to_destination(package_bytes, DocumentKind::Xlsx, at("\xFF.xlsx"), false);
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().text(),
              "failed to write XLSX output: could not allocate a sibling temporary output file");
    EXPECT_EQ(listing(), std::vector<std::string>{"out.xlsx"});

    auto unsynced = sync_parent_directory(at("no/such/dir.xlsx"));
    ASSERT_FALSE(unsynced);
    EXPECT_EQ(unsynced.error().kind(), XlsxWriteErrorKind::Io);
    // Only the parent has to exist: x.xlsx is never created, yet syncing its directory succeeds.
    EXPECT_TRUE(sync_parent_directory(at("x.xlsx")));
}

}  // namespace

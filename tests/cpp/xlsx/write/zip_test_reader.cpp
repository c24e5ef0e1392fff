/*
 * Gives tests a second opinion on written archives. decode_zip works backwards from the end record
 * to the central directory, then follows each entry to its local header, compares the two, unpacks
 * the data and checks its CRC. The first disagreement ends the work with a failure text and no
 * archive. The Python helpers save the bytes to a temporary file, run a script on it and return
 * what it printed, or nothing if the interpreter or module cannot be used.
 */
#include "xlsx/write/zip_test_reader.hpp"

#include <zlib.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace gridmint::test {

namespace {

// Reads little-endian fields at a moving position. A read past the end returns zero or an empty
// string, leaves the position alone and clears ok for good, so a run of reads can be checked once
// at its end.
struct Cursor {
    std::span<const unsigned char> bytes;
    std::uint64_t at = 0;
    bool ok = true;

    std::uint64_t read(int width) {
        if (at + width > bytes.size()) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        // The lowest byte comes first: the bytes 50 4B 05 06 give 0x06054b50, the form in which
        // the signatures are compared below.
        for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
        at += width;
        return v;
    }
    std::string text(std::uint64_t length) {
        if (at + length > bytes.size()) {
            ok = false;
            return {};
        }
        std::string out(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
        return out;
    }
};

bool inflate_raw(std::span<const unsigned char> in, std::uint64_t expected, std::string& out) {
    z_stream z{};
    // Negative window bits select raw deflate data, without the zlib header and trailer, which is
    // how ZIP stores it; 15 allows the full 32 KiB window.
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.resize(expected);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    // The stream has to end, fill exactly the size stated in the headers and use up its input.
    // Spare bytes after the stream or a wrong stated size count as failures.
    bool done = rc == Z_STREAM_END && z.total_out == expected && z.avail_in == 0;
    inflateEnd(&z);
    return done;
}

}  // namespace

DecodeResult decode_zip(std::span<const unsigned char> bytes) {
    DecodeResult result;
    // Clears the archive whenever it sets a reason, so a failed result does not also carry
    // entries.
    auto fail = [&](std::string why) {
        result.failure = std::move(why);
        result.zip.reset();
        return result;
    };
    // 22 bytes is the end record without a comment, the smallest possible archive.
    if (bytes.size() < 22) return fail("too short");
    // Starts where the record lies if there is no comment and moves back a byte at a time, since a
    // comment pushes the record towards the front.
    std::uint64_t end = bytes.size() - 22;
    while (true) {
        Cursor c{bytes, end};
        if (c.read(4) == 0x06054b50) break;
        if (end == 0) return fail("no end record");
        --end;
    }
    DecodedZip zip;
    Cursor e{bytes, end + 4};
    e.read(2);
    e.read(2);
    std::uint64_t count = e.read(2);
    e.read(2);
    std::uint64_t directory_size = e.read(4);
    std::uint64_t directory_offset = e.read(4);
    std::uint64_t comment_length = e.read(2);
    zip.comment = e.text(comment_length);
    // The comment has to reach exactly to the last byte. With three stray bytes after it, the
    // position stops three short of the size and the archive is refused.
    if (!e.ok || e.at != bytes.size()) return fail("end record comment does not end the archive");

    // The ZIP64 locator is 20 bytes long and sits directly before the end record. If its signature
    // is not there, the values read above stand.
    if (end >= 20) {
        Cursor l{bytes, end - 20};
        if (l.read(4) == 0x07064b50) {
            l.read(4);
            // Follows the skipped disk number and gives the position of the ZIP64 end record.
            std::uint64_t record = l.read(8);
            Cursor z{bytes, record};
            if (z.read(4) != 0x06064b50) return fail("bad ZIP64 end record");
            z.read(8);
            z.read(2);
            z.read(2);
            z.read(4);
            z.read(4);
            z.read(8);
            // Once a locator is found, these wider values replace all three from the plain end
            // record.
            count = z.read(8);
            directory_size = z.read(8);
            directory_offset = z.read(8);
            zip.zip64_end = true;
        }
    }

    Cursor d{bytes, directory_offset};
    for (std::uint64_t i = 0; i < count; ++i) {
        DecodedZipEntry entry;
        if (d.read(4) != 0x02014b50) return fail("bad central header");
        entry.version_made_by = static_cast<std::uint16_t>(d.read(2));
        d.read(2);
        entry.flags = static_cast<std::uint16_t>(d.read(2));
        entry.method = static_cast<std::uint16_t>(d.read(2));
        entry.time = static_cast<std::uint16_t>(d.read(2));
        entry.date = static_cast<std::uint16_t>(d.read(2));
        entry.crc32 = static_cast<std::uint32_t>(d.read(4));
        entry.compressed_size = d.read(4);
        entry.uncompressed_size = d.read(4);
        std::uint64_t name_length = d.read(2);
        std::uint64_t extra_length = d.read(2);
        std::uint64_t entry_comment_length = d.read(2);
        d.read(2);
        d.read(2);
        entry.external_attributes = static_cast<std::uint32_t>(d.read(4));
        entry.local_header_offset = d.read(4);
        entry.name = d.text(name_length);
        // Extra data is a list of fields, each an id, a size and that many bytes.
        std::uint64_t extra_end = d.at + extra_length;
        while (d.ok && d.at < extra_end) {
            std::uint64_t id = d.read(2);
            std::uint64_t size = d.read(2);
            std::uint64_t field_end = d.at + size;
            if (id == 0x0001) {
                entry.central_zip64 = true;
                // The ZIP64 field holds a value just for those header fields that are filled with
                // 0xFFFFFFFF, in this fixed order. If the offset alone is filled that way, the
                // first eight bytes are the offset, so the three reads must not be reordered.
                if (entry.uncompressed_size == 0xFFFFFFFF) entry.uncompressed_size = d.read(8);
                if (entry.compressed_size == 0xFFFFFFFF) entry.compressed_size = d.read(8);
                if (entry.local_header_offset == 0xFFFFFFFF) entry.local_header_offset = d.read(8);
            }
            // Jumps to the stated end of the field, which skips unknown ids and any unread rest.
            d.at = field_end;
        }
        entry.comment = d.text(entry_comment_length);
        if (!d.ok) return fail("central directory runs past the archive");

        // The local header repeats much of the central one, and both copies have to agree. A local
        // header with zeros in place of its CRC or sizes is refused unless the central values are
        // zero too.
        Cursor h{bytes, entry.local_header_offset};
        if (h.read(4) != 0x04034b50) return fail("bad local header for " + entry.name);
        h.read(2);
        if (h.read(2) != entry.flags) return fail("local flags differ for " + entry.name);
        if (h.read(2) != entry.method) return fail("local method differs for " + entry.name);
        if (h.read(2) != entry.time || h.read(2) != entry.date) return fail("local date differs");
        if (h.read(4) != entry.crc32) return fail("local CRC differs for " + entry.name);
        std::uint64_t local_compressed = h.read(4);
        std::uint64_t local_uncompressed = h.read(4);
        std::uint64_t local_name_length = h.read(2);
        std::uint64_t local_extra_length = h.read(2);
        if (h.text(local_name_length) != entry.name) return fail("local name differs");
        std::uint64_t local_extra_end = h.at + local_extra_length;
        while (h.ok && h.at < local_extra_end) {
            std::uint64_t id = h.read(2);
            std::uint64_t size = h.read(2);
            std::uint64_t field_end = h.at + size;
            if (id == 0x0001 && local_compressed == 0xFFFFFFFF) {
                // In the local header the ZIP64 field holds both sizes, uncompressed first, so
                // they are read together.
                local_uncompressed = h.read(8);
                local_compressed = h.read(8);
            }
            h.at = field_end;
        }
        if (local_compressed != entry.compressed_size ||
            local_uncompressed != entry.uncompressed_size)
            return fail("local sizes differ for " + entry.name);
        // After the extra data the position is the start of the entry's data, which may end at the
        // directory but not reach into it. Failed reads in the local header are caught here as
        // well.
        if (!h.ok || h.at + entry.compressed_size > directory_offset)
            return fail("entry data runs past the central directory");
        auto data = bytes.subspan(h.at, entry.compressed_size);
        entry.compressed.assign(data.begin(), data.end());
        if (entry.method == 0) {
            entry.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
            // Method 0 stores the data as it is, so the two sizes have to be equal; method 8 is
            // deflate.
            if (entry.compressed_size != entry.uncompressed_size)
                return fail("stored sizes differ");
        } else if (entry.method == 8) {
            if (!inflate_raw(data, entry.uncompressed_size, entry.data))
                return fail("bad deflate data");
        } else {
            return fail("unknown method");
        }
        // The CRC covers the unpacked data, so it also confirms the result of inflating.
        auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size());
        if (crc != entry.crc32) return fail("CRC mismatch for " + entry.name);
        zip.entries.push_back(std::move(entry));
    }
    // Walking the stated number of entries has to end exactly where the stated size says; an entry
    // the count leaves out would show up as a difference.
    if (d.at != directory_offset + directory_size) return fail("central directory size differs");
    result.zip = std::move(zip);
    return result;
}

std::optional<std::string> python_output(std::span<const unsigned char> bytes,
                                         const std::string& module, const std::string& script,
                                         const std::string& flags) {
    // A trial import, so that an absent interpreter or module gives no value, which callers can
    // tell apart from a script that printed nothing.
    if (std::system(("python3 -c 'import " + module + "' >/dev/null 2>&1").c_str()) != 0)
        return std::nullopt;
    static int counter = 0;
    // The process id separates test programs running at the same time, the counter separates calls
    // within one.
    auto path = std::filesystem::temp_directory_path() /
                ("gridmint-python-test-" + std::to_string(::getpid()) + "-" +
                 std::to_string(++counter) + ".xlsx");
    {
        // The enclosing block closes the file, and so flushes it, before Python opens it.
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    // The script stands between single quotes for the shell and so must not contain one itself. It
    // finds the file in sys.argv[1] and the module already imported; error output is merged in, so
    // a traceback becomes part of the returned text.
    const std::string command = "python3 " + flags + " -c 'import sys, " + module + "\n" + script +
                                "' " + path.string() + " 2>&1";
    std::string output;
    // If the pipe cannot be opened, the result is an empty string, not a missing value.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    return output;
}

std::optional<std::string> python_zip_listing(std::span<const unsigned char> bytes) {
    // The first line gives the outcome of the CRC test and the archive comment, then comes one
    // line per entry. The upper 16 bits of the external attributes hold the Unix file mode, hence
    // the shift and the octal form.
    return python_output(bytes, "zipfile",
                         "z = zipfile.ZipFile(sys.argv[1])\n"
                         "bad = z.testzip()\n"
                         "print(\"bad\" if bad else \"ok\", repr(z.comment))\n"
                         "for i in z.infolist():\n"
                         "    print(i.filename, i.file_size, i.CRC, i.date_time, "
                         "oct(i.external_attr >> 16), i.compress_type)\n");
}

}  // namespace gridmint::test

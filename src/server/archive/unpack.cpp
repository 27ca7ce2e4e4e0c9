/*
 * Unpacks a gzip-compressed tar in one forward pass, without holding the archive in memory. A
 * stream class inflates the input and hands out exact byte counts; the main loop reads a header
 * block, checks it, works out the entry's name and then writes or skips the data. The loop has to
 * consume an entry's data and its padding in full, or the next read would not start at a header. A
 * name that arrives in an entry of its own is kept for the header after it. What has been charged
 * so far is compared with the limits before a file or directory is created.
 */
#include "server/archive/unpack.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "server/archive/entry_path.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// A tar archive is a row of such blocks: one for each header, then the data filled up to a whole
// block.
constexpr std::size_t block_size = 512;
using Block = std::array<unsigned char, block_size>;

// Long names beyond this are no project's file names.
constexpr std::uint64_t max_long_name = 64 * 1024;

constexpr std::uint64_t mib = 1024 * 1024;
// What a file system gives the smallest file: the unit in which the limit
// counts.
constexpr std::uint64_t disk_block = 4096;

// The gzip stream of the archive, inflated member after member: a writer
// may join several.
class GzipStream {
public:
    // Holds a reference, so the file must outlive the stream. Copying is ruled out because
    // `stream_` points into this object's own `input_`.
    explicit GzipStream(platform::InputFile& file) : file_(file) {}
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    ~GzipStream() {
        // inflateEnd() is due only once inflateInit2() has succeeded.
        if (started_) ::inflateEnd(&stream_);
    }

    // Refuses, before anything is unpacked, what is no gzip stream at all.
    Status start() {
        if (auto filled = fill(); !filled) return filled;
        if (stream_.avail_in == 0) return Error::message("The uploaded archive is empty");
        if (stream_.avail_in < 2 || input_[0] != 0x1f || input_[1] != 0x8b)
            return Error::message("The uploaded archive is not gzip-compressed: upload a .tar.gz");
        // 16: a gzip header and trailer around the deflate stream.
        if (::inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK)
            return Error::message("Cannot start decompressing the archive");
        // read() may be called from here on. The bytes looked at above are still unread in
        // `input_`, so inflating starts with the gzip header.
        started_ = true;
        return {};
    }

    // Exactly `size` bytes, or an error for a damaged or short stream.
    Status read(void* buffer, std::size_t size) {
        // Set once: inflate() moves next_out forward itself, so later rounds append to what is
        // there.
        stream_.next_out = static_cast<Bytef*>(buffer);
        while (size > 0) {
            // avail_out is a uInt, which may be narrower than size_t; a larger request is served
            // in pieces of at most 1 GiB.
            const uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
            stream_.avail_out = chunk;
            if (stream_.avail_in == 0 && !end_of_file_) {
                if (auto filled = fill(); !filled) return filled;
            }
            // Input has run out while bytes are still owed. The end of a member is no error by
            // itself, only when nothing follows it.
            if (stream_.avail_in == 0 && (end_of_file_ || member_ended_))
                return Error::message("The archive ends in the middle of an entry");
            if (member_ended_) {
                // Another member follows the one that ended.
                if (::inflateReset(&stream_) != Z_OK) return damaged("cannot start the next member");
                // inflateReset() leaves next_in and avail_in alone, so the next member goes on
                // with the bytes already in `input_`.
                member_ended_ = false;
            }
            const int code = ::inflate(&stream_, Z_NO_FLUSH);
            // What inflate() left of avail_out was not written: with a chunk of 512 and 112 left,
            // 400 bytes came out and 112 are still to come.
            size -= chunk - stream_.avail_out;
            produced_ += chunk - stream_.avail_out;
            if (code == Z_STREAM_END) {
                // Only noted here. The reset waits until more output is wanted, so an archive may
                // end with this member.
                member_ended_ = true;
            } else if (code == Z_BUF_ERROR && stream_.avail_in == 0) {
                continue;  // needs more input
            } else if (code != Z_OK) {
                return damaged(stream_.msg != nullptr ? stream_.msg : "cannot decompress");
            }
        }
        return {};
    }

    // How many bytes came out so far.
    std::uint64_t produced() const { return produced_; }

private:
    // Overwrites the whole buffer, so it must be called only when avail_in is 0; unread input
    // would be lost otherwise. A read of 0 bytes marks the end of the file.
    Status fill() {
        auto got = file_.read(std::span<char>(reinterpret_cast<char*>(input_.data()), input_.size()));
        if (!got) return std::move(got).error();
        end_of_file_ = *got == 0;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(*got);
        return {};
    }

    static Error damaged(std::string_view why) {
        return Error::message("The archive is damaged: " + std::string(why));
    }

    platform::InputFile& file_;
    std::array<Bytef, 256 * 1024> input_{};
    z_stream stream_{};
    // Counted over all members. It lets the caller tell an archive with nothing in it from one
    // that is cut short.
    std::uint64_t produced_ = 0;
    bool started_ = false;
    bool end_of_file_ = false;
    // Set between the end of one member and the reset that starts the next.
    bool member_ended_ = false;
};

// The text of a header field up to its first NUL, or the full width when it has none, since a
// field may be filled completely. The view points into `block` and must not outlive it.
std::string_view field(const Block& block, std::size_t offset, std::size_t width) {
    const char* begin = reinterpret_cast<const char*>(block.data()) + offset;
    return std::string_view(begin, strnlen(begin, width));
}

// Octal digits, or the base-256 form that writers use for large values.
std::optional<std::uint64_t> number(const Block& block, std::size_t offset, std::size_t width) {
    // The top bit of the first byte marks the base-256 form, with the value big-endian in the
    // bytes after it: a last pair of 0x02 0x00 gives 2 * 256 + 0 = 512.
    if (block[offset] & 0x80) {
        if (block[offset] != 0x80) return std::nullopt;  // negative or absurdly large
        std::uint64_t value = 0;
        for (std::size_t i = offset + 1; i < offset + width; ++i) {
            // Something in the top byte would be shifted out by the next step, so the value does
            // not fit in 64 bits.
            if (value >> 56) return std::nullopt;
            value = (value << 8) | block[i];
        }
        return value;
    }
    // Leading blanks are passed over, and the first NUL or blank after them ends the number:
    // "0000644" gives 6 * 64 + 4 * 8 + 4 = 420. A field with no digits counts as 0.
    std::uint64_t value = 0;
    bool digits = false;
    for (std::size_t i = offset; i < offset + width; ++i) {
        char c = static_cast<char>(block[i]);
        if (c == ' ' && !digits) continue;
        if (c == '\0' || c == ' ') break;
        if (c < '0' || c > '7') return std::nullopt;
        value = (value << 3) | static_cast<std::uint64_t>(c - '0');
        digits = true;
    }
    return value;
}

bool is_zero(const Block& block) {
    return std::all_of(block.begin(), block.end(), [](unsigned char c) { return c == 0; });
}

// The sum is taken over the header with the eight bytes of the checksum field itself counted as
// blanks, as the writer did before it filled the field in.
bool checksum_matches(const Block& block) {
    auto stored = number(block, 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
    return sum == *stored;
}

// Bytes from the end of an entry's data to the next block: 1000 leaves 488 in the last block and
// needs 24. The outer remainder turns 512 into 0 for sizes that fit exactly.
std::uint64_t padding(std::uint64_t size) { return (block_size - size % block_size) % block_size; }

// Compressed data cannot be jumped over, so the bytes are inflated and dropped.
Status skip(GzipStream& in, std::uint64_t size) {
    std::array<char, 64 * 1024> buffer;
    while (size > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        if (auto read = in.read(buffer.data(), chunk); !read) return read;
        size -= chunk;
    }
    return {};
}

Status make_directories(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Error::os(ec);
    return {};
}

// Set-id bits are dropped: a project's files are data and programs, never
// privileged ones.
Status extract_file(GzipStream& in, const fs::path& target, std::uint64_t size, std::uint64_t mode) {
    // An archive may hold a file without an entry for its directory, or list it later.
    if (auto made = make_directories(target.parent_path()); !made) return made;
    // Mode 04755 becomes 0755.
    const auto permissions = static_cast<unsigned>(mode & 0777);
    auto file = platform::OutputFile::create_exclusive_of_links(target, permissions);
    if (!file) return std::move(file).error();
    std::array<char, 64 * 1024> buffer;
    while (size > 0) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer.size()));
        if (auto read = in.read(buffer.data(), chunk); !read) return read;
        if (auto written = file->write(std::string_view(buffer.data(), chunk)); !written) return written;
        size -= chunk;
    }
    if (auto set = file->set_permissions(permissions); !set) return set;
    // Closing can still report a failure, and that fails the entry too.
    return file->close();
}

// The "path" record of a POSIX extended header ("LEN path=NAME\n" records),
// if it has one.
std::optional<std::string> pax_path(std::string_view records) {
    // LEN counts the whole record, its own digits, the blank and the line feed included. "16
    // path=src/a.c\n" has its blank at 2, so the record text starts at 3 and is 16 - 2 - 2 = 12
    // bytes long: "path=src/a.c". When several records give a path, the last one wins.
    std::optional<std::string> path;
    while (!records.empty()) {
        std::size_t space = records.find(' ');
        if (space == std::string_view::npos) break;
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(records.data(), records.data() + space, length);
        // The check against `space + 1` keeps the subtraction below from wrapping, and the one
        // against the size keeps the record inside the text. A malformed record ends the search
        // with what was found before it.
        if (ec != std::errc() || end != records.data() + space || length <= space + 1 ||
            length > records.size())
            break;
        std::string_view record = records.substr(space + 1, length - space - 2);
        if (record.substr(0, 5) == "path=") path = std::string(record.substr(5));
        records.remove_prefix(length);
    }
    return path;
}

Error refused(std::string_view name, std::string_view why) {
    return Error::message("Archive entry " + quote_message(std::string(name)) + " " + std::string(why));
}

Error cannot_unpack(std::string_view name, const Error& why) {
    return Error::message("Cannot unpack the archive entry " + quote_message(std::string(name)) + ": " +
                          (why.source() == ErrorSource::message ? why.text() : why.diagnostic()));
}

// A name made of "." components only.
bool is_the_top(std::string_view name) {
    // all_of() is true for an empty range, so the empty name is ruled out first and left for
    // checked_entry_path() to refuse.
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return c == '.' || c == '/'; }) &&
           name.find("..") == std::string_view::npos && name.front() != '/';
}

// Rounded up, so that a single byte shows as "1 MB" and not as "0 MB".
std::string in_mib(std::uint64_t bytes) { return std::to_string((bytes + mib - 1) / mib) + " MB"; }

// Checked before a byte of the entry is written.
Status check_limits(std::string_view name, std::uint64_t cost, std::uint64_t charged,
                    const fs::path& destination, const UnpackLimits& limits) {
    // Written as a subtraction because `charged + cost` could overflow; the first test keeps the
    // subtraction from wrapping. With a limit of 10000, 8192 charged and a cost of 4096, 8192 is
    // more than 5904 and the entry is refused.
    if (cost > limits.max_bytes || charged > limits.max_bytes - cost)
        return Error::message("The project unpacks to more than " + in_mib(limits.max_bytes) +
                              ", the most this server takes: stopped at " + quote_message(std::string(name)));
    // Directories and files of a single block go through without a query to the file system.
    if (cost <= disk_block) return {};
    std::error_code ec;
    const fs::space_info space = fs::space(destination, ec);
    if (ec) return Error::os(ec);
    // The same order again: `cost` is known to fit before it is subtracted.
    if (space.available < cost || space.available - cost < limits.reserve_bytes)
        return Error::message("Not enough free space on the server to unpack " +
                              quote_message(std::string(name)) + " (" + in_mib(cost) +
                              "): " + in_mib(space.available) + " free, and " + in_mib(limits.reserve_bytes) +
                              " must stay free");
    return {};
}

}  // namespace

Status unpack_project_archive(platform::InputFile& archive, const fs::path& destination,
                              const UnpackLimits& limits) {
    GzipStream in(archive);
    if (auto started = in.start(); !started) return started;
    // Outlives a round of the loop: set by a long-name entry, used up by the header that follows.
    std::optional<std::string> long_name;
    std::uint64_t charged = 0;
    for (;;) {
        Block block;
        if (auto read = in.read(block.data(), block.size()); !read) {
            // Not one byte was inflated, so this is an empty tar and not a damaged one.
            if (in.produced() == 0) return Error::message("The uploaded archive holds no files");
            return read;
        }
        // A block of zeros ends the archive. This must come before the checksum test, which such a
        // block fails: its blanks add up to 8 * 32 = 256 while the stored number reads as 0.
        if (is_zero(block)) return {};
        if (!checksum_matches(block))
            return Error::message("The archive is damaged: a header checksum is wrong");
        auto size = number(block, 124, 12);
        auto mode = number(block, 100, 8);
        if (!size || !mode) return Error::message("The archive is damaged: a header number is unreadable");
        const char type = static_cast<char>(block[156]);

        std::string name;
        if (long_name) {
            name = std::move(*long_name);
            // Moving the string out leaves the optional engaged; without the reset every later
            // entry would take this name.
            long_name.reset();
        } else {
            name = std::string(field(block, 0, 100));
            // POSIX ustar keeps the start of a long name in the prefix field.
            if (field(block, 257, 6) == "ustar" && block[262] == '\0') {
                // Other writers put other data at this offset, which is why the magic and its NUL
                // are tested first. Prefix "a/b" and name "c.txt" give "a/b/c.txt".
                std::string_view prefix = field(block, 345, 155);
                if (!prefix.empty()) name = std::string(prefix) + "/" + name;
            }
        }

        // A name for the next entry: GNU's long name, or the path of a POSIX
        // extended header; the global extended header names nothing we use.
        if (type == 'L' || type == 'x' || type == 'g') {
            // Checked before the allocation below, since the size comes from the archive.
            if (*size > max_long_name) return refused(name, "has a header that is too long");
            std::string text(static_cast<std::size_t>(*size), '\0');
            if (auto read = in.read(text.data(), text.size()); !read) return read;
            if (auto skipped = skip(in, padding(*size)); !skipped) return skipped;
            if (type == 'L') {
                // GNU writes a NUL after the name and counts it in the size; left in,
                // checked_entry_path() would refuse the name.
                text.resize(strnlen(text.c_str(), text.size()));
                long_name = std::move(text);
            } else if (type == 'x') {
                if (auto path = pax_path(text)) long_name = std::move(*path);
            }
            continue;
        }
        // "./", as `tar -C dir .` writes it first, is the release directory
        // itself, which is there already.
        if (type == '5' && is_the_top(name)) {
            if (auto skipped = skip(in, *size + padding(*size)); !skipped) return skipped;
            continue;
        }
        auto relative = checked_entry_path(name);
        if (!relative) return std::move(relative).error();
        const fs::path target = destination / *relative;
        switch (type) {
        // '0' is a regular file, NUL the same in old archives, and '7' a contiguous file, which is
        // unpacked like a regular one.
        case '0':
        case '\0':
        case '7': {
            // Rounded up to whole disk blocks, with one as the least: 5000 bytes cost 5000 + 3192
            // = 8192, and an empty file 4096.
            const std::uint64_t cost =
                std::max(disk_block, *size + (disk_block - *size % disk_block) % disk_block);
            if (auto fits = check_limits(name, cost, charged, destination, limits); !fits) return fits;
            // Added only after the check, so `charged` never passes the limit.
            charged += cost;
            if (auto done = extract_file(in, target, *size, *mode); !done)
                return cannot_unpack(name, done.error());
            // extract_file() has read exactly the data; the padding is still in the stream.
            if (auto skipped = skip(in, padding(*size)); !skipped) return skipped;
            break;
        }
        case '5':
            if (auto fits = check_limits(name, disk_block, charged, destination, limits); !fits) return fits;
            charged += disk_block;
            if (auto made = make_directories(target); !made) return cannot_unpack(name, made.error());
            if (auto skipped = skip(in, *size + padding(*size)); !skipped) return skipped;
            break;
        case '1':
        case '2': return refused(name, "is a link: refused");
        default: return refused(name, std::string("has an unsupported type '") + type + "': refused");
        }
    }
}

Status unpack_project_archive(const fs::path& archive, const fs::path& destination,
                              const UnpackLimits& limits) {
    auto file = platform::InputFile::open(archive);
    if (!file)
        return Error::message("Cannot open the archive " + display_path(archive) + ": " +
                              file.error().text());
    // `*file` lives until this call returns, as the stream's reference to it needs.
    return unpack_project_archive(*file, destination, limits);
}

}  // namespace wrenlift

#include "server/archive/unpack.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "server/archive/entry_path.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t block_size = 512;
using Block = std::array<unsigned char, block_size>;

// Long names beyond this are no project's file names.
constexpr std::uint64_t max_long_name = 64 * 1024;

class GzipReader {
public:
    explicit GzipReader(const fs::path& path) : file_(::gzopen(path.c_str(), "rbe")) {}
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;
    ~GzipReader() {
        if (file_ != nullptr) ::gzclose(file_);
    }

    bool is_open() const { return file_ != nullptr; }

    // Exactly `size` bytes, or an error for a damaged or short stream.
    Status read(void* buffer, std::size_t size) {
        auto* next = static_cast<unsigned char*>(buffer);
        while (size > 0) {
            unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20));
            int n = ::gzread(file_, next, chunk);
            if (n < 0) {
                int code = 0;
                const char* text = ::gzerror(file_, &code);
                return Error::message(std::string("The archive is damaged: ") + (text ? text : "read error"));
            }
            if (n == 0) return Error::message("The archive ends in the middle of an entry");
            next += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }

private:
    gzFile file_;
};

std::string_view field(const Block& block, std::size_t offset, std::size_t width) {
    const char* begin = reinterpret_cast<const char*>(block.data()) + offset;
    return std::string_view(begin, strnlen(begin, width));
}

// Octal digits, or the base-256 form that writers use for large values.
std::optional<std::uint64_t> number(const Block& block, std::size_t offset, std::size_t width) {
    if (block[offset] & 0x80) {
        if (block[offset] != 0x80) return std::nullopt;  // negative or absurdly large
        std::uint64_t value = 0;
        for (std::size_t i = offset + 1; i < offset + width; ++i) {
            if (value >> 56) return std::nullopt;
            value = (value << 8) | block[i];
        }
        return value;
    }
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

bool checksum_matches(const Block& block) {
    auto stored = number(block, 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block_size; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
    return sum == *stored;
}

std::uint64_t padding(std::uint64_t size) { return (block_size - size % block_size) % block_size; }

Status skip(GzipReader& in, std::uint64_t size) {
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
Status extract_file(GzipReader& in, const fs::path& target, std::uint64_t size, std::uint64_t mode) {
    if (auto made = make_directories(target.parent_path()); !made) return made;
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
    return file->close();
}

// The "path" record of a POSIX extended header ("LEN path=NAME\n" records),
// if it has one.
std::optional<std::string> pax_path(std::string_view records) {
    std::optional<std::string> path;
    while (!records.empty()) {
        std::size_t space = records.find(' ');
        if (space == std::string_view::npos) break;
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(records.data(), records.data() + space, length);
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

}  // namespace

Status unpack_project_archive(const fs::path& archive, const fs::path& destination) {
    GzipReader in(archive);
    if (!in.is_open()) return Error::last_os_or("Cannot open the archive " + display_path(archive));
    std::optional<std::string> long_name;
    for (;;) {
        Block block;
        if (auto read = in.read(block.data(), block.size()); !read) return read;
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
            long_name.reset();
        } else {
            name = std::string(field(block, 0, 100));
            // POSIX ustar keeps the start of a long name in the prefix field.
            if (field(block, 257, 6) == "ustar" && block[262] == '\0') {
                std::string_view prefix = field(block, 345, 155);
                if (!prefix.empty()) name = std::string(prefix) + "/" + name;
            }
        }

        // A name for the next entry: GNU's long name, or the path of a POSIX
        // extended header; the global extended header names nothing we use.
        if (type == 'L' || type == 'x' || type == 'g') {
            if (*size > max_long_name) return refused(name, "has a header that is too long");
            std::string text(static_cast<std::size_t>(*size), '\0');
            if (auto read = in.read(text.data(), text.size()); !read) return read;
            if (auto skipped = skip(in, padding(*size)); !skipped) return skipped;
            if (type == 'L') {
                text.resize(strnlen(text.c_str(), text.size()));
                long_name = std::move(text);
            } else if (type == 'x') {
                if (auto path = pax_path(text)) long_name = std::move(*path);
            }
            continue;
        }
        auto relative = checked_entry_path(name);
        if (!relative) return std::move(relative).error();
        const fs::path target = destination / *relative;
        switch (type) {
        case '0':
        case '\0':
        case '7':
            if (auto done = extract_file(in, target, *size, *mode); !done) return done;
            if (auto skipped = skip(in, padding(*size)); !skipped) return skipped;
            break;
        case '5':
            if (auto made = make_directories(target); !made) return made;
            if (auto skipped = skip(in, *size + padding(*size)); !skipped) return skipped;
            break;
        case '1':
        case '2': return refused(name, "is a link: refused");
        default: return refused(name, std::string("has an unsupported type '") + type + "': refused");
        }
    }
}

}  // namespace wrenlift

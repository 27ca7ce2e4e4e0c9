// The names the project walk gives the archive's entries: the input is one
// name as the walk makes it (any bytes but NUL, which no file name holds).
// Written into a tar stream as a file and as a directory, it reads back from
// the stream unchanged, short or long; the shown form of a name is UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "local/upload/tar_writer.hpp"

namespace {

using wrenlift::fuzz::require;

std::uint64_t octal(std::string_view field) {
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '7') break;
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::string field_text(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

struct ReadEntry {
    std::string name;
    char type = 0;
    std::uint64_t size = 0;
};

// One entry from `stream` at `offset`, following a long-name entry to the
// entry it names; every header's checksum must hold.
std::optional<ReadEntry> read_entry(std::string_view stream, std::size_t& offset) {
    std::optional<std::string> long_name;
    while (offset + 512 <= stream.size()) {
        const std::string_view header = stream.substr(offset, 512);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < header.size(); ++i)
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        require(sum == octal(header.substr(148, 8)), "every header's checksum holds");
        ReadEntry entry{field_text(header.substr(0, 100)), header[156], octal(header.substr(124, 12))};
        offset += 512;
        const std::size_t content = (entry.size + 511) / 512 * 512;
        require(offset + content <= stream.size(), "an entry's content is inside the stream");
        if (entry.type == 'L') {
            require(entry.size >= 1 && stream[offset + entry.size - 1] == '\0', "a long name ends with NUL");
            long_name = std::string(stream.substr(offset, entry.size - 1));
            offset += content;
            continue;
        }
        if (long_name) entry.name = *long_name;
        offset += content;
        return entry;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(wrenlift::fuzz::as_text(data, size));
    if (name.find('\0') != std::string::npos) return 0;

    const std::string shown = wrenlift::utf8_lossy(name);
    require(wrenlift::is_valid_utf8(shown), "a shown name is UTF-8");
    require(!wrenlift::is_valid_utf8(name) || shown == name, "a UTF-8 name is shown as it is");

    std::string stream;
    wrenlift::TarWriter writer([&](std::string_view bytes) {
        stream.append(bytes);
        return wrenlift::Status{};
    });
    wrenlift::TarEntry file{.name = name, .mode = 0644, .size = size % 1000};
    const std::string content(file.size, 'c');
    std::size_t given = 0;
    const auto read = [&](char* buffer, std::size_t capacity) -> wrenlift::Result<std::size_t> {
        const std::size_t n = content.copy(buffer, capacity, given);
        given += n;
        return n;
    };
    require(static_cast<bool>(writer.append_file(file, read)), "a file entry is written");
    require(static_cast<bool>(writer.append_directory({.name = name, .mode = 0755})),
            "a directory is written");
    require(static_cast<bool>(writer.finish()), "the stream ends");
    require(stream.size() % wrenlift::tar_record_size == 0, "the stream is whole records");

    std::size_t offset = 0;
    const auto read_file = read_entry(stream, offset);
    require(read_file && read_file->type == '0' && read_file->name == name && read_file->size == file.size,
            "the file reads back under its name");
    const auto read_directory = read_entry(stream, offset);
    const std::string directory_name = name.ends_with('/') ? name : name + "/";
    require(read_directory && read_directory->type == '5' && read_directory->name == directory_name,
            "the directory reads back under its name");
    return 0;
}

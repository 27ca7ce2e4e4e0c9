/*
 * Writes a GNU-format tar archive into a ByteSink as one forward pass, never going back to change
 * a header. append_path turns a file's metadata into a TarEntry and hands it to append_file or
 * append_directory; both go through write_header, which encodes the 512-byte block and puts a
 * long-name entry before it when needed. Every byte the sink accepts is added to written_, from
 * which finish works out the padding at the end. Sizes must therefore be known before the data is
 * read.
 */
#include "local/upload/tar_writer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/file_owner.hpp"
#include "platform/files.hpp"

namespace wrenlift {
namespace {

// The most that FunctionSink lends at a time, so file data reaches the function in pieces no
// larger than this.
constexpr std::size_t function_sink_room = 64 * 1024;

// Field offsets and widths of the header block.
struct Field {
    std::size_t offset;
    std::size_t width;
};
constexpr Field name_field{0, 100};
constexpr Field mode_field{100, 8};
constexpr Field uid_field{108, 8};
constexpr Field gid_field{116, 8};
constexpr Field size_field{124, 12};
constexpr Field mtime_field{136, 12};
constexpr Field checksum_field{148, 8};
constexpr std::size_t type_offset = 156;
constexpr Field magic_field{257, 8};
constexpr Field uname_field{265, 32};
constexpr Field gname_field{297, 32};

// The GNU magic and version together; plain ustar would be "ustar\0" "00".
constexpr char gnu_magic[] = "ustar  ";  // the terminating NUL is the eighth byte

constexpr std::string_view long_name_marker = "././@LongLink";

// Relies on the block being zeroed: shorter text is then followed by NULs, while text that fills
// the field has none. A name over 100 bytes is cut here, after write_header has already written it
// whole.
void put_text(TarHeaderBlock& block, Field field, std::string_view text) {
    std::memcpy(block.data() + field.offset, text.data(), std::min(text.size(), field.width));
}

// Fills from the last digit backwards, three bits each, with leading zeros: 420 in seven digits
// becomes "0000644". Higher bits that do not fit are dropped, so the caller must know that the
// value fits.
void put_octal(TarHeaderBlock& block, std::size_t offset, std::size_t digits, std::uint64_t value) {
    for (std::size_t i = digits; i-- > 0;) {
        block[offset + i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

// Octal digits and a NUL when the value fits, as every reader understands;
// otherwise the base-256 form: a marker byte, then the value big-endian in
// two's complement, so negative times survive as well.
void put_number(TarHeaderBlock& block, Field field, std::int64_t value) {
    const std::size_t digits = field.width - 1;
    // An 8-byte field holds 7 digits, 21 bits, so up to 2097151; a 12-byte field holds 11 digits,
    // 33 bits, so up to one byte short of 8 GiB. The test against 64 keeps the shift below the
    // width of the type, beyond which it is undefined.
    const bool fits_octal =
        value >= 0 && (digits * 3 >= 64 || static_cast<std::uint64_t>(value) >> (digits * 3) == 0);
    if (fits_octal) {
        put_octal(block, field.offset, digits, static_cast<std::uint64_t>(value));
        block[field.offset + digits] = '\0';
        return;
    }
    auto bits = static_cast<std::uint64_t>(value);
    const char fill = value < 0 ? '\xff' : '\0';
    // The low eight bytes come from the value and any before them from the sign. A size of 8 GiB,
    // 0x200000000, in 12 bytes becomes 80 00 00 00 00 00 00 02 00 00 00 00.
    for (std::size_t i = field.width; i-- > 0;) {
        if (field.width - 1 - i < 8) {
            block[field.offset + i] = static_cast<char>(bits & 0xff);
            bits >>= 8;
        } else {
            block[field.offset + i] = fill;
        }
    }
    // A negative value needs no marker: in the 12-byte time field its leading fill byte, 0xff,
    // already has the high bit set.
    if (value >= 0) block[field.offset] = '\x80';
}

// A plain cast would turn values above INT64_MAX negative, and put_number would then write them as
// such.
std::int64_t clamp_to_signed(std::uint64_t value) {
    constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
    return static_cast<std::int64_t>(std::min(value, max));
}

// Hands every piece on at once, lent room included, so that the function
// sees the stream exactly as it is written.
class FunctionSink final : public ByteSink {
public:
    explicit FunctionSink(TarWriter::Sink sink) : sink_(std::move(sink)) {}

    Status write(std::string_view bytes) override { return sink_(bytes); }
    Result<std::span<char>> room() override { return std::span<char>(room_); }
    // The same buffer is lent again by the next room(), so the bytes passed here last only until
    // it is refilled.
    Status commit(std::size_t count) override { return sink_({room_.data(), count}); }

private:
    TarWriter::Sink sink_;
    std::vector<char> room_ = std::vector<char>(function_sink_room);
};

}  // namespace

// Fields not set here stay NUL from the zeroed block. The checksum comes last because it covers
// all the others.
TarHeaderBlock encode_tar_header(const TarEntry& entry) {
    TarHeaderBlock block{};
    put_text(block, name_field, entry.name);
    put_number(block, mode_field, entry.mode);
    put_number(block, uid_field, clamp_to_signed(entry.uid));
    put_number(block, gid_field, clamp_to_signed(entry.gid));
    put_number(block, size_field, clamp_to_signed(entry.size));
    put_number(block, mtime_field, entry.mtime);
    block[type_offset] = static_cast<char>(entry.type);
    std::memcpy(block.data() + magic_field.offset, gnu_magic, magic_field.width);
    put_text(block, uname_field, entry.uname);
    put_text(block, gname_field, entry.gname);

    // The checksum is taken with its own field read as spaces.
    std::memset(block.data() + checksum_field.offset, ' ', checksum_field.width);
    std::uint64_t sum = 0;
    // char may be signed, and then the bytes of a non-ASCII name would be subtracted.
    for (char c : block) sum += static_cast<unsigned char>(c);
    // Six digits are enough: 512 bytes of 255 add up to 130560, below the limit of 262144.
    put_octal(block, checksum_field.offset, 6, sum);
    block[checksum_field.offset + 6] = '\0';
    block[checksum_field.offset + 7] = ' ';
    return block;
}

// sink_ points to what owned_sink_ holds, so owned_sink_ must be initialised first, which the
// order of their declarations decides.
TarWriter::TarWriter(Sink sink)
    : owned_sink_(std::make_unique<FunctionSink>(std::move(sink))), sink_(owned_sink_.get()) {}

// The sink is borrowed and has to outlive the writer.
TarWriter::TarWriter(ByteSink& sink) : sink_(&sink) {}

Status TarWriter::append_path(const std::string& name, const std::filesystem::path& source) {
    // One stat() gives everything the header needs.
    auto info = platform::file_info(source);
    if (!info) return std::move(info).error();
    return append_path(name, source, *info);
}

Status TarWriter::append_path(const std::string& name, const std::filesystem::path& source,
                              const platform::FileInfo& info) {
    auto owner = platform::owner_of(info.uid, info.gid);
    TarEntry entry;
    entry.name = name;
    entry.uid = owner.uid;
    entry.gid = owner.gid;
    entry.uname = std::move(owner.user);
    entry.gname = std::move(owner.group);
    entry.mode = info.permissions;
    entry.mtime = info.mtime;

    if (info.kind == platform::FileKind::directory) {
        entry.type = TarEntryType::directory;
        return append_directory(entry);
    }
    if (info.kind != platform::FileKind::regular)
        return Error::message(fmt::format("unsupported file type: {}", display_path(source)));

    entry.type = TarEntryType::file;
    entry.size = info.size;
    // Opened before any header is written, so a file that cannot be opened adds nothing to the
    // archive.
    auto file = platform::InputFile::open(source);
    if (!file) return std::move(file).error();
    return append_file(entry, [&file](char* buffer, std::size_t capacity) {
        return file->read({buffer, capacity});
    });
}

// Reads straight into the sink's room, without a buffer in between. An error after the header
// leaves an incomplete entry in the stream, so the archive cannot be continued from there.
Status TarWriter::append_file(const TarEntry& entry, const Reader& read) {
    if (auto status = write_header(entry); !status) return status;

    std::uint64_t remaining = entry.size;
    while (remaining > 0) {
        auto room = sink_->room();
        if (!room) return std::move(room).error();
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, room->size()));
        auto got = read(room->data(), wanted);
        if (!got) return std::move(got).error();
        // The source ended early; the check after the loop reports it.
        if (*got == 0) break;
        const std::size_t count = std::min(*got, wanted);
        if (auto status = sink_->commit(count); !status) return status;
        // These bytes bypass write(), so they are counted here.
        written_ += count;
        remaining -= count;
    }
    // Padding the gap would deploy a file that never existed in that form;
    // growth is harmless, as only the recorded size is read.
    if (remaining > 0)
        return Error::message(
            fmt::format("{} shrank by {} bytes while it was being archived", entry.name, remaining));
    // 1000 bytes leave 488 in the last block and need 24 zeros; the outer modulo makes an exact
    // multiple need none instead of a whole block.
    return write_zeros((tar_block_size - entry.size % tar_block_size) % tar_block_size);
}

Status TarWriter::append_directory(const TarEntry& entry) {
    TarEntry directory = entry;
    directory.type = TarEntryType::directory;
    directory.size = 0;
    // The slash counts towards the name's length, so a 100-byte directory name becomes 101 and
    // gets a long-name entry.
    if (directory.name.empty() || directory.name.back() != '/') directory.name += '/';
    return write_header(directory);
}

Status TarWriter::finish() {
    if (finished_) return {};
    // Two zero blocks mark the end of the archive. They are counted in written_ before the next
    // step fills up the last record.
    if (auto status = write_zeros(2 * tar_block_size); !status) return status;
    if (auto status = write_zeros((tar_record_size - written_ % tar_record_size) % tar_record_size); !status)
        return status;
    finished_ = true;
    return {};
}

Status TarWriter::write_header(const TarEntry& entry) {
    // Every append passes through here before writing anything, so this one check covers them all.
    if (finished_) return Error::message("tar archive written to after its end");
    // A name of exactly 100 bytes still fits, without a NUL.
    if (entry.name.size() > name_field.width) {
        TarEntry long_name;
        long_name.name = std::string(long_name_marker);
        long_name.type = TarEntryType::long_name;
        // The NUL counts as data: a 130-byte name gives size 131 and 381 zeros of padding.
        // std::string guarantees that NUL after its last character, so reading one byte past
        // size() is allowed.
        long_name.size = entry.name.size() + 1;
        const auto header = encode_tar_header(long_name);
        if (auto status = write({header.data(), header.size()}); !status) return status;
        // The name with its NUL, padded to whole blocks.
        if (auto status = write({entry.name.data(), entry.name.size() + 1}); !status) return status;
        if (auto status = write_zeros((tar_block_size - long_name.size % tar_block_size) % tar_block_size);
            !status)
            return status;
    }
    const auto header = encode_tar_header(entry);
    return write({header.data(), header.size()});
}

Status TarWriter::write(std::string_view bytes) {
    if (bytes.empty()) return {};
    if (auto status = sink_->write(bytes); !status) return status;
    written_ += bytes.size();
    return {};
}

Status TarWriter::write_zeros(std::uint64_t count) {
    while (count > 0) {
        auto room = sink_->room();
        if (!room) return std::move(room).error();
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(count, room->size()));
        // Lent room may still hold earlier data, so it has to be cleared each time.
        std::memset(room->data(), 0, chunk);
        if (auto status = sink_->commit(chunk); !status) return status;
        written_ += chunk;
        count -= chunk;
    }
    return {};
}

}  // namespace wrenlift

/*
 * Decides whether a byte string is a program of the wanted format and machine by reading header
 * fields at fixed offsets. The entry point picks one checker by format, and each checker first
 * makes sure the header is there, then compares its identifying fields. The ELF and PE checkers go
 * on to follow the tables to the data they describe. Offsets and sizes come from the file itself,
 * so each is held against the byte count before it is used.
 */
#include "local/update/executable_format.hpp"

namespace wrenlift {
namespace {

// Little-endian fields; the caller has checked that they lie within `bytes`.
std::uint64_t read_le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    // Goes from the highest byte down: the bytes 3e 00 give 0x00, then 0x003e, which is 62. The
    // cast keeps a byte above 0x7f from being sign-extended.
    for (std::size_t i = width; i > 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i - 1]);
    return value;
}

bool is_elf_executable(std::string_view bytes, std::uint32_t machine) {
    constexpr std::size_t header_size = 64;
    constexpr std::size_t program_header_size = 56;
    constexpr std::size_t section_header_size = 64;
    if (bytes.size() < header_size) return false;
    // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
    // escape.
    if (bytes.substr(0, 4) !=
        "\x7f"
        "ELF")
        return false;
    // 64-bit, little-endian, current version.
    if (bytes[4] != 2 || bytes[5] != 1 || bytes[6] != 1) return false;
    std::uint64_t type = read_le(bytes, 16, 2);
    if (type != 2 && type != 3) return false;  // ET_EXEC, ET_DYN
    if (read_le(bytes, 18, 2) != machine) return false;

    std::uint64_t table = read_le(bytes, 32, 8);
    std::uint64_t entry_size = read_le(bytes, 54, 2);
    std::uint64_t count = read_le(bytes, 56, 2);
    if (entry_size != program_header_size || count == 0) return false;
    // The offset is tested first so that the subtraction cannot wrap, and dividing avoids a
    // product that could overflow. With 200 bytes and a table at 64, 136 / 56 leaves room for 2
    // entries, so a count of 3 fails.
    if (table > bytes.size() || (bytes.size() - table) / program_header_size < count) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::size_t entry = static_cast<std::size_t>(table + i * program_header_size);
        std::uint64_t offset = read_le(bytes, entry + 8, 8);
        std::uint64_t file_size = read_le(bytes, entry + 32, 8);
        if (offset > bytes.size() || file_size > bytes.size() - offset) return false;
    }
    // The section headers, when there are any, usually come last: a
    // download cut off anywhere loses them.
    std::uint64_t sections = read_le(bytes, 40, 8);
    if (sections == 0) return true;
    std::uint64_t section_count = read_le(bytes, 60, 2);
    if (section_count == 0) section_count = 1;  // the real count is in the first entry
    if (read_le(bytes, 58, 2) != section_header_size) return false;
    return sections <= bytes.size() && (bytes.size() - sections) / section_header_size >= section_count;
}

bool is_pe_executable(std::string_view bytes, std::uint32_t machine) {
    constexpr std::size_t dos_header_size = 64;
    constexpr std::size_t signature_and_file_header = 24;
    constexpr std::uint64_t executable_image = 0x0002;
    // The 64 bytes also cover the four-byte field at 0x3c read next, which ends exactly at 64.
    if (bytes.size() < dos_header_size || bytes.substr(0, 2) != "MZ") return false;
    std::uint64_t pe_header = read_le(bytes, 0x3c, 4);
    if (pe_header > bytes.size() || bytes.size() - pe_header < signature_and_file_header) return false;
    std::size_t at = static_cast<std::size_t>(pe_header);
    // The length is given explicitly because the literal holds NUL bytes, at which a plain
    // conversion would stop.
    if (bytes.substr(at, 4) != std::string_view("PE\0\0", 4)) return false;
    if (read_le(bytes, at + 4, 2) != machine) return false;
    if ((read_le(bytes, at + 22, 2) & executable_image) == 0) return false;
    // The section table and every section's data, which take up the rest of
    // the file: a download cut off anywhere loses some of them.
    constexpr std::size_t section_header_size = 40;
    const std::uint64_t section_count = read_le(bytes, at + 6, 2);
    // The optional header's size varies, so it is read from the file: with the signature at 128
    // and a size of 240, the table starts at 128 + 24 + 240 = 392.
    const std::uint64_t table = at + signature_and_file_header + read_le(bytes, at + 20, 2);
    if (section_count == 0 || table > bytes.size() ||
        (bytes.size() - table) / section_header_size < section_count)
        return false;
    for (std::uint64_t i = 0; i < section_count; ++i) {
        const std::size_t entry = static_cast<std::size_t>(table + i * section_header_size);
        const std::uint64_t raw_size = read_le(bytes, entry + 16, 4);
        const std::uint64_t raw_offset = read_le(bytes, entry + 20, 4);
        // A section without data in the file has a raw size of 0, and its offset is then ignored.
        if (raw_size != 0 && (raw_offset > bytes.size() || raw_size > bytes.size() - raw_offset))
            return false;
    }
    return true;
}

bool is_mach_o_executable(std::string_view bytes, std::uint32_t cpu_type) {
    constexpr std::size_t header_size = 32;
    constexpr std::uint64_t magic_64 = 0xfeedfacf;
    constexpr std::uint64_t executable = 2;  // MH_EXECUTE
    if (bytes.size() < header_size) return false;
    // A universal binary begins with a different magic number and is therefore refused, even if it
    // contains the wanted CPU type.
    return read_le(bytes, 0, 4) == magic_64 && read_le(bytes, 4, 4) == cpu_type &&
           read_le(bytes, 12, 4) == executable;
}

}  // namespace

bool is_executable_of(std::string_view bytes, ExecutableKind kind) {
    switch (kind.format) {
    case BinaryFormat::elf: return is_elf_executable(bytes, kind.machine);
    case BinaryFormat::pe: return is_pe_executable(bytes, kind.machine);
    case BinaryFormat::mach_o: return is_mach_o_executable(bytes, kind.machine);
    }
    // Reached only by a value outside the enumerators, which matches no format.
    return false;
}

}  // namespace wrenlift

// Whether downloaded bytes are a complete program for a given machine, judged
// from the headers that the system's loader reads first.
#pragma once

#include <cstdint>
#include <string_view>

namespace wrenlift {

enum class BinaryFormat {
    elf,     // Linux
    pe,      // Windows
    mach_o,  // macOS
};

struct ExecutableKind {
    BinaryFormat format;
    // The header's machine field: e_machine for ELF, the COFF Machine for PE,
    // cputype for Mach-O.
    std::uint32_t machine;
};

inline constexpr ExecutableKind elf_x86_64{BinaryFormat::elf, 62};
inline constexpr ExecutableKind elf_aarch64{BinaryFormat::elf, 183};
inline constexpr ExecutableKind pe_amd64{BinaryFormat::pe, 0x8664};
inline constexpr ExecutableKind mach_o_x86_64{BinaryFormat::mach_o, 0x01000007};
inline constexpr ExecutableKind mach_o_arm64{BinaryFormat::mach_o, 0x0100000C};

// ELF: a 64-bit little-endian executable or position-independent executable
// for the machine, whose program headers, the segments they describe and the
// section headers all lie within the bytes (so a cut-off download fails). PE:
// an executable image for the machine whose section table and section data
// lie within the bytes, for the same reason. Mach-O: a 64-bit executable for
// the CPU type.
bool is_executable_of(std::string_view bytes, ExecutableKind kind);

}  // namespace wrenlift

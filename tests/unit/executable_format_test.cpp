/*
 * Builds tiny ELF, PE and Mach-O images in memory and checks which of them is_executable_of
 * accepts for a given kind of program. The builders write only the header fields set here and
 * leave every other byte zero. The table takes an accepted image, changes a field or cuts the end
 * off, and states the expected verdict, so a builder's offsets and sizes must stay in step with
 * the edits that use them. A last test puts the running test binary itself through the same check,
 * whole and halved.
 */
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "local/update/executable_format.hpp"
#include "local/update/target.hpp"
#include "platform/paths.hpp"

namespace wrenlift {
namespace {

// Overwrites `width` bytes in place, lowest byte first: 0x8664 with width 2 becomes 64 86. It
// never grows the string, so `at + width` must lie within it, and `width` may be at most 8 to keep
// the shift below 64.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// A 64-bit little-endian ELF executable: header, two program headers, and
// 200 bytes that the second segment covers.
std::string elf(std::uint32_t machine) {
    // 376 bytes in all: the headers end at 64 + 112 = 176, where the second segment's 200 bytes
    // begin. That segment ends exactly at the end of the file, so losing a single byte cuts it
    // short.
    std::string bytes(64 + 2 * 56 + 200, '\0');
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one.
    bytes.replace(0, 4,
                  "\x7f"
                  "ELF");
    // Class 2 is 64-bit, data encoding 1 is little-endian, and the last 1 is the format version.
    // The 32-bit and big-endian cases flip the first two.
    bytes[4] = 2;
    bytes[5] = 1;
    bytes[6] = 1;
    put_le(bytes, 16, 2, 2);  // ET_EXEC
    put_le(bytes, 18, machine, 2);
    put_le(bytes, 32, 64, 8);  // program headers right after the header
    put_le(bytes, 52, 64, 2);
    put_le(bytes, 54, 56, 2);
    put_le(bytes, 56, 2, 2);
    put_le(bytes, 64 + 0, 6, 4);  // PT_PHDR
    put_le(bytes, 64 + 8, 64, 8);
    put_le(bytes, 64 + 32, 112, 8);
    // The second program header starts at 64 + 56 = 120, which is why the overflow case edits 120
    // + 32, this segment's size in the file.
    put_le(bytes, 120 + 0, 1, 4);  // PT_LOAD
    put_le(bytes, 120 + 8, 176, 8);
    put_le(bytes, 120 + 32, 200, 8);
    return bytes;
}

// Headers, a 240-byte optional header, one section header and its data,
// which ends the file.
std::string pe(std::uint32_t machine) {
    // The section table follows the 4-byte signature, the 20-byte file header and the optional
    // header: 128 + 24 + 240 = 392. One 40-byte section header then puts the data at 432 and the
    // end of the file at 944.
    constexpr std::size_t table = 0x80 + 24 + 240;
    constexpr std::size_t data = table + 40;
    std::string bytes(data + 0x200, '\0');
    bytes.replace(0, 2, "MZ");
    put_le(bytes, 0x3c, 0x80, 4);
    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    put_le(bytes, 0x84, machine, 2);
    put_le(bytes, 0x86, 1, 2);            // one section
    put_le(bytes, 0x80 + 20, 240, 2);     // size of the optional header
    put_le(bytes, 0x80 + 22, 0x0022, 2);  // executable image, large address aware
    put_le(bytes, table + 16, 0x200, 4);  // the section's size in the file
    put_le(bytes, table + 20, data, 4);   // and where it starts
    return bytes;
}

// A 64-bit Mach-O header followed by zeros, so its count of load commands is zero as well. The CPU
// type and the file type at byte 12 are what the cases vary.
std::string mach_o(std::uint32_t cpu_type) {
    std::string bytes(4096, '\0');
    put_le(bytes, 0, 0xfeedfacf, 4);
    put_le(bytes, 4, cpu_type, 4);
    put_le(bytes, 12, 2, 4);  // MH_EXECUTE
    return bytes;
}

// Points the header at `count` section headers after the second segment's start.
std::string with_section_headers(std::string bytes, std::uint64_t count) {
    // The table starts at 176 with 64 bytes an entry. Three entries end at 368, inside the
    // 376-byte file; four would end at 432, past it.
    put_le(bytes, 40, 176, 8);
    put_le(bytes, 58, 64, 2);
    put_le(bytes, 60, count, 2);
    return bytes;
}

using Edit = std::function<void(std::string&)>;

// One row of the table: an image, the kind it is checked against, and the expected verdict.
struct FormatCase {
    const char* name;
    std::string bytes;
    ExecutableKind kind;
    bool accepted;
};

// Takes the image by value, so an edit changes only this row's copy.
std::string edited(std::string bytes, const Edit& edit) {
    edit(bytes);
    return bytes;
}

// Text that begins with none of the formats' magic numbers.
std::string shell_script() { return "#!/bin/sh\necho 'definitely not a program'\n"; }
std::string html_page() { return "<!DOCTYPE html>\n<html><body><h1>Server error</h1></body></html>\n"; }

class ExecutableFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ExecutableFormat, AcceptsOnlyACompleteProgramForTheMachine) {
    const FormatCase& c = GetParam();
    EXPECT_EQ(is_executable_of(c.bytes, c.kind), c.accepted) << c.name;
}

// Offsets and sizes of all ones test the bounds arithmetic: 176 plus 2^64 - 1 wraps round to 175,
// which a check on the plain sum would take as inside the file.
INSTANTIATE_TEST_SUITE_P(
    Table, ExecutableFormat,
    ::testing::Values(
        FormatCase{"elf_x86_64", elf(62), elf_x86_64, true},
        FormatCase{"elf_aarch64", elf(183), elf_aarch64, true},
        FormatCase{"elf_pie", edited(elf(62), [](std::string& b) { put_le(b, 16, 3, 2); }), elf_x86_64, true},
        FormatCase{"elf_other_machine", elf(183), elf_x86_64, false},
        FormatCase{"elf_x86_64_on_arm", elf(62), elf_aarch64, false},
        FormatCase{"elf_32_bit", edited(elf(62), [](std::string& b) { b[4] = 1; }), elf_x86_64, false},
        FormatCase{"elf_big_endian", edited(elf(62), [](std::string& b) { b[5] = 2; }), elf_x86_64, false},
        FormatCase{"elf_shared_object_type_rel", edited(elf(62), [](std::string& b) { put_le(b, 16, 1, 2); }),
                   elf_x86_64, false},
        FormatCase{"elf_core_dump", edited(elf(62), [](std::string& b) { put_le(b, 16, 4, 2); }), elf_x86_64,
                   false},
        FormatCase{"elf_without_program_headers",
                   edited(elf(62), [](std::string& b) { put_le(b, 56, 0, 2); }), elf_x86_64, false},
        FormatCase{"elf_program_headers_past_the_end",
                   edited(elf(62), [](std::string& b) { put_le(b, 32, 300, 8); }), elf_x86_64, false},
        FormatCase{"elf_huge_program_header_offset",
                   edited(elf(62), [](std::string& b) { put_le(b, 32, ~std::uint64_t{0}, 8); }), elf_x86_64,
                   false},
        FormatCase{"elf_segment_cut_off", elf(62).substr(0, 64 + 2 * 56 + 199), elf_x86_64, false},
        FormatCase{"elf_segment_size_overflowing",
                   edited(elf(62), [](std::string& b) { put_le(b, 120 + 32, ~std::uint64_t{0}, 8); }),
                   elf_x86_64, false},
        FormatCase{"elf_with_section_headers", with_section_headers(elf(62), 3), elf_x86_64, true},
        FormatCase{"elf_section_headers_cut_off", with_section_headers(elf(62), 4), elf_x86_64, false},
        FormatCase{"elf_header_only", elf(62).substr(0, 64), elf_x86_64, false},
        FormatCase{"elf_truncated_header", elf(62).substr(0, 40), elf_x86_64, false},
        FormatCase{"elf_magic_only",
                   std::string("\x7f"
                               "ELF"),
                   elf_x86_64, false},
        FormatCase{"empty", std::string(), elf_x86_64, false},
        FormatCase{"shell_script", shell_script(), elf_x86_64, false},
        FormatCase{"html_page", html_page(), elf_x86_64, false},
        FormatCase{"pe_amd64", pe(0x8664), pe_amd64, true},
        FormatCase{"pe_i386", pe(0x014c), pe_amd64, false},
        FormatCase{"pe_dll_without_executable_flag",
                   edited(pe(0x8664), [](std::string& b) { put_le(b, 0x80 + 22, 0x2000, 2); }), pe_amd64,
                   false},
        FormatCase{"pe_signature_past_the_end",
                   edited(pe(0x8664), [](std::string& b) { put_le(b, 0x3c, 0xfffffff0, 4); }), pe_amd64,
                   false},
        FormatCase{"pe_cut_off_in_its_last_section", pe(0x8664).substr(0, pe(0x8664).size() - 1), pe_amd64,
                   false},
        FormatCase{"pe_cut_off_in_its_section_table", pe(0x8664).substr(0, 0x80 + 24 + 240 + 20), pe_amd64,
                   false},
        FormatCase{"mz_without_pe", edited(pe(0x8664), [](std::string& b) { b[0x80] = 'X'; }), pe_amd64,
                   false},
        FormatCase{"pe_on_linux", pe(0x8664), elf_x86_64, false},
        FormatCase{"html_for_windows", html_page(), pe_amd64, false},
        FormatCase{"mach_o_arm64", mach_o(0x0100000C), mach_o_arm64, true},
        FormatCase{"mach_o_x86_64", mach_o(0x01000007), mach_o_x86_64, true},
        FormatCase{"mach_o_other_cpu", mach_o(0x01000007), mach_o_arm64, false},
        FormatCase{"mach_o_library", edited(mach_o(0x0100000C), [](std::string& b) { put_le(b, 12, 6, 4); }),
                   mach_o_arm64, false},
        FormatCase{"mach_o_truncated", mach_o(0x0100000C).substr(0, 20), mach_o_arm64, false},
        FormatCase{"elf_for_mac", elf(183), mach_o_arm64, false}),
    [](const ::testing::TestParamInfo<FormatCase>& param_info) {
        // GoogleTest accepts only letters, digits and underscores here, and each name must be
        // unique within the suite.
        return std::string(param_info.param.name);
    });

// Binary mode matters on Windows, where text mode would alter line endings and change the size.
std::string this_program() {
    std::ifstream in(platform::current_exe().value(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TargetExecutable, ThisBuildsOwnProgramIsAcceptedWholeButNotCutOff) {
    std::string program = this_program();
    // Stops the test if the file could not be read, since an empty string would make the halved
    // check below pass for nothing.
    ASSERT_GT(program.size(), 64 * 1024u);
    EXPECT_TRUE(is_executable_of(program, target_executable_kind()));
    // The first half still has the right magic number, so the start of the file alone cannot give
    // the cut away.
    EXPECT_FALSE(is_executable_of(program.substr(0, program.size() / 2), target_executable_kind()));
}

}  // namespace
}  // namespace wrenlift

// The writer's workers started and stopped many times over, as a push on a
// machine with many processors does once. Every stop must wake every idle
// worker, or the join that follows waits for ever: a test that hangs here
// fails on ctest's timeout. Portable, so that the Windows build runs it too.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "inflate.hpp"
#include "local/upload/gzip_writer.hpp"
#include "platform/files.hpp"
#include "sample_data.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t block = 64 * 1024;
constexpr unsigned many_workers = 16;
constexpr int rounds = 60;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fewer blocks than workers, so that most workers are idle when told to stop.
std::string input_of(int round) {
    const auto n = static_cast<std::size_t>(round);
    return testing_support::text_like(block * (1 + n % 5) + n, static_cast<std::uint32_t>(round));
}

struct Ending {
    const char* name;
    bool finished;
};

class WorkersStop : public testing::TestWithParam<Ending> {};

TEST_P(WorkersStop, EveryTime) {
    auto dir = platform::PrivateTempDir::create();
    ASSERT_TRUE(dir) << dir.error().diagnostic();
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path path = dir->path() / ("r" + std::to_string(round) + ".gz");
        const std::string input = input_of(round);
        {
            auto writer = GzipWriter::create(path, "r.tar", many_workers, block);
            ASSERT_TRUE(writer) << writer.error().diagnostic();
            ASSERT_EQ(writer->workers(), many_workers);
            ASSERT_TRUE(writer->write(input));
            if (GetParam().finished) {
                ASSERT_TRUE(writer->finish());
            }
        }
        if (GetParam().finished) {
            const testing_support::Member member = testing_support::inflate_first_member(read_file(path));
            EXPECT_EQ(member.code, Z_STREAM_END);
            EXPECT_EQ(member.left_over, 0u);
            EXPECT_TRUE(member.data == input);
        } else {
            EXPECT_FALSE(fs::exists(path)) << "an abandoned archive was left behind";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(GzipWriter, WorkersStop,
                         testing::Values(Ending{"finished", true}, Ending{"abandoned", false}),
                         [](const testing::TestParamInfo<Ending>& ending) { return ending.param.name; });

}  // namespace
}  // namespace wrenlift

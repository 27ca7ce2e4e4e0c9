// The writer's workers started and stopped many times over, as a push on a
// machine with many processors does once. Every stop must wake every idle
// worker, or the join that follows waits for ever: a test that hangs here
// fails on ctest's timeout. Portable, so that the Windows build runs it too.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "local/upload/gzip_writer.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t block = 64 * 1024;
constexpr unsigned many_workers = 16;
constexpr int rounds = 60;

class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<unsigned> counter{0};
        path_ = fs::temp_directory_path() /
                ("gzip-stop-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole content of a gzip file, or what zlib made of it before failing.
std::string gunzip(const std::string& gz, bool& complete) {
    z_stream stream{};
    complete = false;
    if (inflateInit2(&stream, 16 + 15) != Z_OK) return {};
    std::string out;
    std::vector<char> buffer(1 << 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    stream.avail_in = static_cast<uInt>(gz.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    complete = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return out;
}

// Fewer blocks than workers, so that most workers are idle when told to stop.
std::string input_of(int round) {
    std::string text;
    const std::size_t size = block * (1 + static_cast<std::size_t>(round) % 5) + static_cast<std::size_t>(round);
    for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * 7919 + round) + "\n";
    text.resize(size);
    return text;
}

struct Ending {
    const char* name;
    bool finished;
};

class WorkersStop : public testing::TestWithParam<Ending> {};

TEST_P(WorkersStop, EveryTime) {
    ScratchDir dir;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path path = dir.path() / ("r" + std::to_string(round) + ".gz");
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
            bool complete = false;
            EXPECT_EQ(gunzip(read_file(path), complete), input);
            EXPECT_TRUE(complete);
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

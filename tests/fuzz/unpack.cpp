// The agent's reader of uploaded archives, which runs as root on bytes
// anyone with the server's login can send. The first input byte picks the
// layer: with bit 0 clear, the rest is a tar stream that the target gzips
// itself (so the mutations reach the tar headers), and with bit 1 also set
// each block carrying ustar's magic gets its checksum made right first (so
// that a mutated header is read rather than refused as damaged); with bit 0
// set, the rest is the uploaded file as it is (the gzip layer too).
// Whatever the input, the reader ends, and what it
// leaves is regular files and directories inside the release directory
// alone: no link, no file with a second name, nothing beside the release.
// Each run unpacks into a folder of this process's own, emptied after it.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_check.hpp"
#include "server/archive/unpack.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path* folder_in_use = nullptr;

// A broken property aborts the run, past every destructor: the folder goes
// first, so that no crash leaves a release behind in the temporary folder.
void require(bool holds, const char* property) {
    if (holds) return;
    if (folder_in_use != nullptr) {
        std::error_code ec;
        fs::remove_all(*folder_in_use, ec);
    }
    wrenlift::fuzz::require(false, property);
}

// mkdtemp's folder, made once (mode 0700: no other user's file can be in
// the way), removed with everything in it when the process ends.
class PrivateFolder {
public:
    PrivateFolder() {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "wrenlift-fuzz-unpack-XXXXXX").string();
        require(!ec && ::mkdtemp(pattern.data()) != nullptr, "a private folder can be made");
        path_ = pattern;
        folder_in_use = &path_;
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() {
        folder_in_use = nullptr;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string gzipped(const std::uint8_t* data, std::size_t size) {
    z_stream stream{};
    // 16: the gzip wrapper, as the local program writes it.
    require(::deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK,
            "zlib starts");
    std::string out(::deflateBound(&stream, static_cast<uLong>(size)), '\0');
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    require(::deflate(&stream, Z_FINISH) == Z_STREAM_END, "zlib compresses in one call");
    out.resize(stream.total_out);
    ::deflateEnd(&stream);
    return out;
}

constexpr std::size_t block_size = 512;

// The sum of the header's bytes with its checksum field as spaces, written
// there as six octal digits, a NUL and a space.
void fix_checksums(std::string& tar) {
    for (std::size_t at = 0; at + block_size <= tar.size(); at += block_size) {
        char* block = tar.data() + at;
        if (std::string_view(block + 257, 5) != "ustar") continue;
        std::fill(block + 148, block + 156, ' ');
        unsigned sum = 0;
        for (std::size_t i = 0; i < block_size; ++i) sum += static_cast<unsigned char>(block[i]);
        std::snprintf(block + 148, 8, "%06o", sum & 0777777);
        block[155] = ' ';
    }
}

void check_only_plain_entries(const fs::path& release) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(release, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        require(!ec, "what was unpacked can be looked at");
        require(status.type() == fs::file_type::regular || status.type() == fs::file_type::directory,
                "only regular files and directories are unpacked");
        if (status.type() == fs::file_type::regular)
            require(fs::hard_link_count(it->path(), ec) == 1 && !ec, "no unpacked file has a second name");
    }
    require(!ec, "the release directory can be walked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static PrivateFolder folder;
    if (size == 0) return 0;
    const fs::path archive = folder.path() / "upload.tar.gz";
    // Deep in the folder: a name that climbs out of the release by up to
    // four levels still lands where the check below sees it.
    const fs::path release = folder.path() / "a" / "b" / "c" / "release";
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        if ((data[0] & 2) != 0) fix_checksums(bytes);
        bytes = gzipped(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        require(static_cast<bool>(out), "the archive is written");
    }
    std::error_code ec;
    fs::create_directories(release, ec);
    require(!ec, "the release directory is made");

    // Bounded, so that a few bytes that inflate to gigabytes only cost a
    // refusal.
    wrenlift::UnpackLimits limits;
    limits.max_bytes = 16 * 1024 * 1024;
    (void)wrenlift::unpack_project_archive(archive, release, limits);

    check_only_plain_entries(release);
    const std::vector<fs::path> expected{archive, folder.path() / "a", folder.path() / "a" / "b",
                                         folder.path() / "a" / "b" / "c", release};
    for (fs::recursive_directory_iterator it(folder.path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path() == release) it.disable_recursion_pending();
        require(std::find(expected.begin(), expected.end(), it->path()) != expected.end(),
                "nothing lands outside the release directory");
    }
    require(!ec, "the private folder can be walked");
    fs::remove_all(release, ec);
    require(!ec, "the release directory is removed");
    fs::remove(archive, ec);
    return 0;
}

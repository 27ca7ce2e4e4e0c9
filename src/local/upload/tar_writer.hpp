// A tar stream in the GNU variant: 512-byte headers, long names carried by a
// preceding "././@LongLink" entry, numbers too large for their octal field in
// base-256. The stream goes to a sink, so the writer knows nothing of
// compression; file content is read straight into the room the sink lends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "local/upload/byte_sink.hpp"
#include "platform/files.hpp"

namespace wrenlift {

inline constexpr std::size_t tar_block_size = 512;
// The stream ends on a whole record of 20 blocks, as the common readers expect.
inline constexpr std::size_t tar_record_size = 20 * tar_block_size;

enum class TarEntryType : char {
    file = '0',
    directory = '5',
    long_name = 'L',
};

struct TarEntry {
    // "/"-separated; the writer adds the trailing "/" of a directory.
    std::string name;
    TarEntryType type = TarEntryType::file;
    std::uint32_t mode = 0;  // permission bits only
    std::uint64_t size = 0;  // content bytes; zero for a directory
    std::int64_t mtime = 0;  // seconds since 1970, may be negative
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::string uname;
    std::string gname;
};

using TarHeaderBlock = std::array<char, tar_block_size>;

// One header block for `entry`, checksum included. The name field takes the
// first 100 bytes of the name; longer names need the long-name entry too,
// which `TarWriter` writes by itself.
TarHeaderBlock encode_tar_header(const TarEntry& entry);

class TarWriter {
public:
    using Sink = std::function<Status(std::string_view bytes)>;
    // Fills `buffer` with up to `capacity` bytes; 0 means the content has ended.
    using Reader = std::function<Result<std::size_t>(char* buffer, std::size_t capacity)>;

    // Each piece of the stream goes to `sink` as soon as it is written.
    explicit TarWriter(Sink sink);
    // The stream goes to `sink`, which must outlive the writer.
    explicit TarWriter(ByteSink& sink);

    // Adds what `source` is once symbolic links are followed: a regular file
    // with its content, or a directory as a single entry without its
    // contents. Metadata comes from the file system; anything else is refused.
    Status append_path(const std::string& name, const std::filesystem::path& source);
    // The same, for a caller that has just looked `source` up itself.
    Status append_path(const std::string& name, const std::filesystem::path& source,
                       const platform::FileInfo& info);

    // Writes the header and then exactly `entry.size` content bytes: a source
    // that grows is cut off at the recorded size; one that ends before it is
    // an error, as its entry could only be completed with made-up bytes.
    Status append_file(const TarEntry& entry, const Reader& read);

    Status append_directory(const TarEntry& entry);

    // The two zero blocks that end the archive, padded to a whole record.
    Status finish();

private:
    Status write_header(const TarEntry& entry);
    Status write(std::string_view bytes);
    Status write_zeros(std::uint64_t count);

    std::unique_ptr<ByteSink> owned_sink_;
    ByteSink* sink_;
    std::uint64_t written_ = 0;
    bool finished_ = false;
};

}  // namespace wrenlift

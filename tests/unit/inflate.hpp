// Reading back what the compression tests wrote, with zlib's own inflate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <zlib.h>

namespace wrenlift::testing_support {

struct Member {
    int code = Z_DATA_ERROR;
    std::string data;
    std::size_t left_over = 0;  // bytes after the end of the first member
};

// Inflates `size` bytes with zlib's window bits (15 + 16: one gzip member;
// -15: raw deflate), up to the end of the first stream in them.
inline Member inflate_stream(const unsigned char* data, std::size_t size, int window_bits) {
    Member member;
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK) return member;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    std::vector<char> out(1 << 16);
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        member.code = inflate(&stream, Z_NO_FLUSH);
        member.data.append(out.data(), out.size() - stream.avail_out);
        if (member.code != Z_OK) break;
    }
    member.left_over = stream.avail_in;
    inflateEnd(&stream);
    return member;
}

inline Member inflate_first_member(const std::string& gz) {
    return inflate_stream(reinterpret_cast<const unsigned char*>(gz.data()), gz.size(), 15 + 16);
}

}  // namespace wrenlift::testing_support

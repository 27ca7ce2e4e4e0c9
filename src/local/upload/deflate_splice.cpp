#include "local/upload/deflate_splice.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace wrenlift {
namespace {

constexpr unsigned max_code_bits = 15;
// Codes this short are decoded with one look-up; longer ones, rare in
// practice, bit by bit.
constexpr unsigned lookup_bits = 10;
constexpr std::size_t max_litlen_symbols = 288;
constexpr std::size_t max_distance_symbols = 32;
constexpr unsigned end_of_block = 256;

// The base and extra bits of the 29 length and 30 distance symbols.
constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> distance_base = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distance_extra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the lengths of the code-length code.
constexpr std::array<std::uint8_t, 19> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

Error broken(const char* what) {
    return Error::message(std::string("compression failed: a compressed block ") + what);
}

// Deflate packs its bits from the least significant end of each byte.
class BitReader {
public:
    explicit BitReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    // Tops the buffer up to at least 56 bits; past the end it reads zeros,
    // which overran() then tells.
    void refill() {
        if (next_ + 8 <= bytes_.size()) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes_.data() + next_, sizeof word);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            bits_ |= word << available_;
            // Whole bytes only; the bits of a partly taken byte are read
            // again, with the same values, the next time.
            next_ += (63 - available_) / 8;
            available_ |= 56;
            return;
        }
        while (available_ <= 56) {
            const std::uint64_t byte = next_ < bytes_.size() ? bytes_[next_] : 0;
            bits_ |= byte << available_;
            available_ += 8;
            ++next_;
        }
    }

    unsigned available() const { return available_; }
    std::uint64_t peek() const { return bits_; }
    void drop(unsigned count) {
        bits_ >>= count;
        available_ -= count;
    }
    unsigned take(unsigned count) {
        const auto value = static_cast<unsigned>(bits_ & ((std::uint64_t{1} << count) - 1));
        drop(count);
        return value;
    }

    std::size_t position() const { return next_ * 8 - available_; }  // in bits
    bool overran() const { return position() > bytes_.size() * 8; }

    // Moves to the byte at `offset`, dropping what is buffered.
    void seek_byte(std::size_t offset) {
        next_ = offset;
        bits_ = 0;
        available_ = 0;
    }

private:
    std::span<const unsigned char> bytes_;
    std::size_t next_ = 0;
    std::uint64_t bits_ = 0;
    unsigned available_ = 0;
};

// A canonical Huffman code, as deflate defines it by its code lengths.
class HuffmanCode {
public:
    // False when the lengths describe more codes than there are bit
    // patterns. An incomplete code is allowed: a pattern it lacks fails
    // when it is met.
    bool build(std::span<const std::uint8_t> lengths) {
        counts_.fill(0);
        for (std::uint8_t length : lengths) ++counts_[length];
        counts_[0] = 0;
        int left = 1;
        for (unsigned length = 1; length <= max_code_bits; ++length) {
            left = left * 2 - counts_[length];
            if (left < 0) return false;
        }

        std::array<std::uint16_t, max_code_bits + 1> offsets{};
        std::array<unsigned, max_code_bits + 1> next_code{};
        unsigned code = 0;
        for (unsigned length = 1; length <= max_code_bits; ++length) {
            offsets[length] = static_cast<std::uint16_t>(offsets[length - 1] + counts_[length - 1]);
            code = (code + counts_[length - 1]) << 1;
            next_code[length] = code;
        }
        lookup_.fill(0);
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
            const unsigned length = lengths[symbol];
            if (length == 0) continue;
            symbols_[offsets[length]++] = static_cast<std::uint16_t>(symbol);
            const unsigned assigned = next_code[length]++;
            if (length > lookup_bits) continue;
            // The stream holds a code's first bit lowest: reverse it.
            unsigned reversed = 0;
            for (unsigned bit = 0; bit < length; ++bit)
                reversed |= ((assigned >> bit) & 1u) << (length - 1 - bit);
            const auto entry = static_cast<std::uint16_t>(symbol << 4 | length);
            for (unsigned index = reversed; index < lookup_.size(); index += 1u << length)
                lookup_[index] = entry;
        }
        return true;
    }

    // The next symbol, or -1 for a pattern the code lacks. The reader must
    // hold at least 15 bits.
    int decode(BitReader& in) const {
        const std::uint64_t bits = in.peek();
        if (const unsigned entry = lookup_[bits & (lookup_.size() - 1)]; entry != 0) {
            in.drop(entry & 15);
            return static_cast<int>(entry >> 4);
        }
        // Codes of each length are consecutive numbers, the shorter first.
        int code = 0;
        int first = 0;
        int index = 0;
        for (unsigned length = 1; length <= max_code_bits; ++length) {
            code |= static_cast<int>((bits >> (length - 1)) & 1);
            const int count = counts_[length];
            if (code - first < count) {
                in.drop(length);
                return symbols_[static_cast<std::size_t>(index + code - first)];
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    std::array<std::uint16_t, std::size_t{1} << lookup_bits>
        lookup_{};  // symbol << 4 | length; 0: look further
    std::array<std::uint16_t, max_code_bits + 1> counts_{};
    std::array<std::uint16_t, max_litlen_symbols> symbols_{};  // ordered by code
};

struct FixedCodes {
    HuffmanCode litlen;
    HuffmanCode distance;

    FixedCodes() {
        std::array<std::uint8_t, max_litlen_symbols> lengths{};
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol)
            lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
        litlen.build(lengths);
        std::array<std::uint8_t, max_distance_symbols> distances{};
        distances.fill(5);
        distance.build(distances);
    }
};

const FixedCodes& fixed_codes() {
    static const FixedCodes codes;
    return codes;
}

// Reads a dynamic block's code definitions into `litlen` and `distance`.
Status read_dynamic_codes(BitReader& in, HuffmanCode& litlen, HuffmanCode& distance) {
    in.refill();
    const unsigned litlen_count = in.take(5) + 257;
    const unsigned distance_count = in.take(5) + 1;
    const unsigned code_length_count = in.take(4) + 4;
    if (litlen_count > 286 || distance_count > 30) return broken("has too many codes");

    std::array<std::uint8_t, 19> code_length_lengths{};
    for (unsigned i = 0; i < code_length_count; ++i) {
        if (in.available() < 3) in.refill();
        code_length_lengths[code_length_order[i]] = static_cast<std::uint8_t>(in.take(3));
    }
    HuffmanCode code_lengths;
    if (!code_lengths.build(code_length_lengths)) return broken("has a broken code");

    std::array<std::uint8_t, max_litlen_symbols + max_distance_symbols> lengths{};
    const unsigned total = litlen_count + distance_count;
    for (unsigned i = 0; i < total;) {
        if (in.available() < max_code_bits + 7) in.refill();
        if (in.overran()) return broken("ends early");
        const int symbol = code_lengths.decode(in);
        if (symbol < 0) return broken("has a broken code");
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t repeated = 0;
        unsigned times = 0;
        if (symbol == 16) {
            if (i == 0) return broken("has a broken code");
            repeated = lengths[i - 1];
            times = 3 + in.take(2);
        } else if (symbol == 17) {
            times = 3 + in.take(3);
        } else {
            times = 11 + in.take(7);
        }
        if (times > total - i) return broken("has a broken code");
        for (; times > 0; --times) lengths[i++] = repeated;
    }
    if (lengths[end_of_block] == 0) return broken("has no end");
    const std::span<const std::uint8_t> all(lengths.data(), total);
    if (!litlen.build(all.first(litlen_count)) || !distance.build(all.subspan(litlen_count)))
        return broken("has a broken code");
    return {};
}

class StreamWalk {
public:
    StreamWalk(std::span<const unsigned char> stream, std::size_t head_size)
        : in_(stream), size_(stream.size()), head_size_(head_size), head_seen_(head_size == 0) {}

    Result<DeflateLayout> run() {
        for (bool final_block = false; !final_block;) {
            in_.refill();
            layout_.last_header_bit = in_.position();
            final_block = in_.take(1) == 1;
            const unsigned type = in_.take(2);
            Status block;
            if (type == 0) {
                block = stored_block();
            } else if (type == 1) {
                block = coded_block(fixed_codes().litlen, fixed_codes().distance);
            } else if (type == 2) {
                block = read_dynamic_codes(in_, litlen_, distance_);
                if (block) block = coded_block(litlen_, distance_);
            } else {
                return broken("has an unknown type");
            }
            if (!block) return std::move(block).error();
        }
        if (in_.overran()) return broken("ends early");
        const std::size_t end = in_.position();
        if ((end + 7) / 8 != size_) return broken("has bytes after its end");
        layout_.padding_bits = (8 - end % 8) % 8;
        layout_.decoded_size = decoded_;
        if (!head_seen_) layout_.head_cost = size_;
        return layout_;
    }

private:
    void note_head(std::size_t cost) {
        if (head_seen_ || decoded_ < head_size_) return;
        layout_.head_cost = cost;
        head_seen_ = true;
    }

    Status stored_block() {
        const std::size_t start = (in_.position() + 7) / 8;
        if (start + 4 > size_) return broken("ends early");
        in_.seek_byte(start);
        in_.refill();
        const unsigned length = in_.take(16);
        if (in_.take(16) != (~length & 0xffffu)) return broken("has a broken length");
        const std::size_t data = start + 4;
        if (length > size_ - data) return broken("ends early");
        const std::size_t before = decoded_;
        decoded_ += length;
        if (!head_seen_ && decoded_ >= head_size_) note_head(data + (head_size_ - before));
        in_.seek_byte(data + length);
        return {};
    }

    Status coded_block(const HuffmanCode& litlen, const HuffmanCode& distance) {
        for (;;) {
            // Enough for the longest length and distance with their extra bits.
            if (in_.available() < 48) {
                in_.refill();
                if (in_.overran()) return broken("ends early");
            }
            const int symbol = litlen.decode(in_);
            if (symbol < 0) return broken("has a broken code");
            if (symbol < static_cast<int>(end_of_block)) {
                ++decoded_;
            } else if (symbol == static_cast<int>(end_of_block)) {
                return in_.overran() ? broken("ends early") : Status{};
            } else {
                const auto length_symbol = static_cast<std::size_t>(symbol) - 257;
                if (length_symbol >= length_base.size()) return broken("has a broken code");
                const unsigned length = length_base[length_symbol] + in_.take(length_extra[length_symbol]);
                const int distance_symbol = distance.decode(in_);
                if (distance_symbol < 0 || distance_symbol >= static_cast<int>(distance_base.size()))
                    return broken("has a broken code");
                const auto index = static_cast<std::size_t>(distance_symbol);
                const unsigned back = distance_base[index] + in_.take(distance_extra[index]);
                if (back > decoded_) return broken("refers to bytes before its start");
                decoded_ += length;
            }
            if (!head_seen_) note_head((in_.position() + 7) / 8);
        }
    }

    BitReader in_;
    std::size_t size_;
    std::size_t head_size_;
    bool head_seen_;
    std::size_t decoded_ = 0;
    DeflateLayout layout_;
    HuffmanCode litlen_;
    HuffmanCode distance_;
};

}  // namespace

Result<DeflateLayout> walk_deflate_stream(std::span<const unsigned char> stream, std::size_t head_size) {
    return StreamWalk(stream, head_size).run();
}

std::size_t make_continuable(UnfilledBuffer<unsigned char>& bytes, std::size_t size,
                             const DeflateLayout& layout) {
    // Deflate packs bits from the least significant end of each byte; the
    // final mark is a block header's first bit.
    const std::size_t header = layout.last_header_bit;
    bytes[header / 8] = static_cast<unsigned char>(bytes[header / 8] & ~(1u << (header % 8)));
    // A stored block's header is three zero bits, then the rest of its byte
    // is skipped; the padding of the final byte, cleared, can hold it.
    if (layout.padding_bits > 0)
        bytes[size - 1] = static_cast<unsigned char>(bytes[size - 1] & (0xffu >> layout.padding_bits));
    std::size_t end = size;
    const std::size_t needed = end + 5;
    if (bytes.size() < needed) bytes.resize(needed);
    if (layout.padding_bits < 3) bytes[end++] = 0;
    // The stored block's length, zero, and its complement.
    for (unsigned char byte : {0x00, 0x00, 0xff, 0xff}) bytes[end++] = byte;
    return end;
}

}  // namespace wrenlift

// Generated inputs for the compression tests, the same for a seed on every
// run and machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wrenlift::testing_support {

// Words from a small vocabulary: compressible like source text, with
// matches at every distance.
inline std::string text_like(std::size_t size, std::uint32_t seed) {
    static const char* words[] = {"const ", "value", " = ",   "render(",  "props", ");\n",
                                  "  if (", "user",  ".name", " return ", "{\n",   "}\n",
                                  "cart",   "items", "[0]",   "total"};
    std::string out;
    while (out.size() < size) {
        seed = seed * 1664525u + 1013904223u;
        out += words[seed >> 28];
    }
    out.resize(size);
    return out;
}

inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    for (auto& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

}  // namespace wrenlift::testing_support

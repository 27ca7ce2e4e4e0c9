/*
 * Pins base64 in both directions against known pairs, then checks that decoding refuses malformed
 * text. An empty string is valid input and decodes to an empty string, which is a different result
 * from a refusal.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace wrenlift {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // RFC 4648, section 10, and a byte string with every high bit set.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes);
    }
}

TEST(Base64, RefusesTextThatIsNotCompletePaddedBase64) {
    // Missing padding, misplaced padding, a foreign character, data after the padding and a
    // leading space are each refused.
    for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm=v", " Zg="}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64_decode(text));
    }
}

}  // namespace
}  // namespace wrenlift

/*
 * Splits a complete response at the first blank line, takes the status from the first line and
 * scans the header fields for the two that decide where the body ends. The body is then unchunked,
 * cut to the stated length or taken whole. The parsing works on views into the caller's buffer,
 * and text is copied only into the resulting body, so the buffer must stay alive during the call
 * but not after it. Input that breaks a checked rule ends the parse with an error, without a
 * partial response.
 */
#include "base/http_response.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <optional>

namespace wrenlift {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes the length from `a` alone and would
    // read past the end of a shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

Error malformed(std::string_view what) {
    return Error::message("Malformed HTTP response: " + std::string(what));
}

// Takes chunks off the front of `rest` until one of size zero. For "5\r\nhello\r\n0\r\n\r\n" the
// first round drops the size line (3 bytes), appends "hello" and drops 7 more; the second reads 0
// and returns, leaving whatever follows unread.
Result<std::string> decode_chunked(std::string_view rest) {
    std::string body;
    for (;;) {
        std::size_t line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos) return malformed("chunk size line not terminated");
        std::string_view size_text = rest.substr(0, line_end);
        // Anything after ";" is a chunk extension and is ignored; without one, find gives npos and
        // the whole line stays.
        size_text = size_text.substr(0, size_text.find(';'));
        size_text = trim_spaces(size_text);
        std::size_t size = 0;
        auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty())
            return malformed("bad chunk size");
        rest.remove_prefix(line_end + 2);
        if (size == 0) return body;
        if (rest.size() < size + 2) return malformed("chunk cut short");
        body.append(rest.substr(0, size));
        rest.remove_prefix(size + 2);
    }
}

}  // namespace

Result<HttpResponse> parse_http_response(std::string_view raw) {
    std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return malformed("no end of header");
    std::string_view head = raw.substr(0, head_end);
    std::string_view rest = raw.substr(head_end + 4);

    std::size_t line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (status_line.substr(0, 5) != "HTTP/") return malformed("no status line");
    std::size_t space = status_line.find(' ');
    // Room for the space and three digits: in "HTTP/1.1 200" the space is at 8 and the size is
    // exactly 12, so a missing reason phrase is accepted.
    if (space == std::string_view::npos || status_line.size() < space + 4) return malformed("no status code");
    HttpResponse response;
    std::string_view code = status_line.substr(space + 1, 3);
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), response.status);
    // from_chars stops quietly at the first non-digit, so the end is compared too: "20x" would
    // otherwise pass as 20.
    if (ec != std::errc() || end != code.data() + code.size() || response.status < 100)
        return malformed("bad status code");

    bool chunked = false;
    std::optional<std::size_t> length;
    std::string_view fields =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!fields.empty()) {
        std::size_t next = fields.find("\r\n");
        std::string_view field = fields.substr(0, next);
        fields = next == std::string_view::npos ? std::string_view() : fields.substr(next + 2);
        std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trim_spaces(field.substr(0, colon));
        std::string_view value = trim_spaces(field.substr(colon + 1));
        if (equals_ignoring_case(name, "transfer-encoding") && equals_ignoring_case(value, "chunked")) {
            chunked = true;
        } else if (equals_ignoring_case(name, "content-length")) {
            std::size_t n = 0;
            auto [value_end, value_ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value_ec != std::errc() || value_end != value.data() + value.size())
                return malformed("bad content length");
            length = n;
        }
    }
    // Chunked coding goes before a stated length, since the chunks themselves mark where the body
    // ends.
    if (chunked) {
        auto body = decode_chunked(rest);
        if (!body) return std::move(body).error();
        response.body = std::move(*body);
    } else if (length) {
        if (rest.size() < *length) return malformed("body cut short");
        response.body = std::string(rest.substr(0, *length));
    } else {
        // With neither field the end of the connection marks the end of the body, so everything
        // that arrived belongs to it.
        response.body = std::string(rest);
    }
    return response;
}

}  // namespace wrenlift

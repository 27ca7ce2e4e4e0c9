/*
 * Builds the error values and turns them into the one line shown to the user. The factories store
 * a source, a number and a text; texts for operating-system errors are looked up when the error is
 * made, so a later change of errno does not affect them. diagnostic() then picks the wording by
 * source.
 */
#include "base/result.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace wrenlift {
namespace {

// A short, stable name for the common error numbers, so that the final line
// says what went wrong even where the system's own text is terse.
const char* os_kind(int code) {
    switch (code) {
    case ENOENT: return "not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "already exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EINVAL: return "invalid input";
    case EILSEQ: return "invalid data";
    case ENOSPC: return "storage full";
    case EROFS: return "read-only file system";
    case ELOOP: return "too many links";
    case ENAMETOOLONG: return "name too long";
    case EINTR: return "interrupted";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "timed out";
    case ECONNREFUSED: return "connection refused";
    case ENOMEM: return "out of memory";
    case EAGAIN: return "would block";
    default: return "other";
    }
}

std::string system_message(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

Error Error::message(std::string text) { return Error(ErrorSource::message, 0, std::move(text)); }

Error Error::os(int code) { return Error(ErrorSource::os, code, system_message(code)); }

Error Error::os(const std::error_code& code) {
    // Numbers from these categories go through os(int), so they read the same as a plain errno
    // value. Another category has its own numbering, so its own message is kept.
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return os(code.value());
    return Error(ErrorSource::os, code.value(), code.message());
}

// errno is read here and not earlier, so no other library call may come between the failed call
// and this one.
Error Error::last_os() { return os(errno); }

Error Error::last_os_or(std::string message) {
    if (errno != 0) return os(errno);
    return Error::message(std::move(message));
}

Error Error::json(std::string description) { return Error(ErrorSource::json, 0, std::move(description)); }

Error Error::http(int code, std::string description) {
    return Error(ErrorSource::http, code, std::move(description));
}

// On Linux, ENOENT reads: No such file or directory (os error 2, not found). Only the program's
// own messages are put in quotes.
std::string Error::diagnostic() const {
    switch (source_) {
    case ErrorSource::message: return quote_message(text_);
    case ErrorSource::os: return fmt::format("{} (os error {}, {})", text_, code_, os_kind(code_));
    case ErrorSource::json: return fmt::format("invalid JSON: {}", text_);
    case ErrorSource::http: return fmt::format("HTTP request failed: {} (code {})", text_, code_);
    }
    return text_;
}

std::string quote_message(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // The bytes must be unsigned: as negative chars, those of a UTF-8 character would compare
    // below 0x20 and be escaped, whereas now they pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                out += fmt::format("\\u{{{:x}}}", c);
            else
                out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace wrenlift

/*
 * Prepares an error for the terminal: errors with another source than a message use their own
 * diagnostic, while message text is filtered byte by byte.
 */
#include "server/main/error_text.hpp"

#include <cstdio>

namespace wrenlift {

std::string agent_error_text(const Error& error) {
    if (error.source() != ErrorSource::message) return error.diagnostic();
    std::string out;
    for (unsigned char c : error.text()) {
        if (c == '\r') continue;
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole; 0x1b becomes "\x1b".
        if ((c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

}  // namespace wrenlift

// The error value that every fallible operation returns, and Result<T>, which
// holds either a value or such an error. Nothing below the entry point prints
// an error: it travels back as a value and `main` shows it once.
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace wrenlift {

enum class ErrorSource {
    message,  // one of the program's own texts
    os,       // an operating-system error number
    json,     // the JSON reader's description, position included
    http,     // the HTTP client's error
};

class Error {
public:
    static Error message(std::string text);
    static Error os(int code);
    static Error os(const std::error_code& code);
    // The errno value of the failed call that was just made.
    static Error last_os();
    // last_os() when the failed call left an errno behind (the caller cleared
    // it before), else the message: library calls do not always set one.
    static Error last_os_or(std::string message);
    static Error json(std::string description);
    static Error http(int code, std::string description);

    ErrorSource source() const { return source_; }
    int code() const { return code_; }
    // The bare text: the message itself, the system's message for an OS
    // error, the reader's or client's description.
    const std::string& text() const { return text_; }
    // The form shown after "Error: " when the program ends.
    std::string diagnostic() const;

private:
    Error(ErrorSource source, int code, std::string text)
        : source_(source), code_(code), text_(std::move(text)) {}

    ErrorSource source_;
    int code_;
    std::string text_;
};

// Double quotes around the text, with quotes, backslashes and control
// characters escaped, so that a message can never forge a second line.
std::string quote_message(const std::string& text);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

private:
    Error error_ = Error::message({});
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace wrenlift

// WinHTTP behind `HttpClient`: the system's HTTP stack, which checks TLS
// against Windows' own certificate store.
#include <windows.h>

#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "local/update/http_client_transfer.hpp"
#include "platform/interrupt.hpp"
#include "platform/win32_support-win32.hpp"

namespace wrenlift {
namespace {

// As on other systems: a redirect loop ends, and a service that accepts and
// then says nothing does not hold the command up for ever.
constexpr DWORD max_redirects = 20;
constexpr int connect_timeout_ms = 30'000;
constexpr int stall_timeout_ms = 30'000;
constexpr auto interrupt_poll = std::chrono::milliseconds(100);

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() { close(); }
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void close() {
        if (HINTERNET handle = handle_.exchange(nullptr)) ::WinHttpCloseHandle(handle);
    }

private:
    // Closed either by the transfer or by the interrupt watcher.
    std::atomic<HINTERNET> handle_;
};

// Texts for the failures met most, where the system has none to give.
const char* known_text(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Could not resolve host";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "Could not connect to server";
    case ERROR_WINHTTP_TIMEOUT: return "Timeout was reached";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "Connection was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server's answer is not valid HTTP";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "The redirect could not be followed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "The server's certificate could not be verified";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "Only http and https addresses can be fetched";
    case ERROR_WINHTTP_INVALID_URL: return "The address is malformed";
    default: return nullptr;
    }
}

// WinHTTP's own text for its error codes.
Error winhttp_error(DWORD code) {
    if (const char* known = known_text(code)) return Error::http(static_cast<int>(code), known);
    std::string text;
    wchar_t* message = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                              FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                          reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    if (length > 0 && message != nullptr) {
        std::wstring_view view(message, length);
        while (!view.empty() &&
               (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ' || view.back() == L'.'))
            view.remove_suffix(1);
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, view.data(), static_cast<int>(view.size()),
                                               nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(size));
        ::WideCharToMultiByte(CP_UTF8, 0, view.data(), static_cast<int>(view.size()), text.data(), size,
                              nullptr, nullptr);
    }
    if (message != nullptr) ::LocalFree(message);
    if (text.empty()) text = "WinHTTP error " + std::to_string(code);
    return Error::http(static_cast<int>(code), std::move(text));
}

Error last_winhttp_error() { return winhttp_error(::GetLastError()); }

// Closes the request when the program is interrupted: that ends a call that
// waits on the network at once, with ERROR_WINHTTP_OPERATION_CANCELLED.
class InterruptWatch {
public:
    explicit InterruptWatch(InternetHandle& request)
        : thread_([this, &request] {
              std::unique_lock lock(mutex_);
              while (!done_) {
                  if (platform::pending_interrupt() != 0) {
                      interrupted_ = true;
                      request.close();
                      return;
                  }
                  wake_.wait_for(lock, interrupt_poll);
              }
          }) {}
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    ~InterruptWatch() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    bool interrupted() const { return interrupted_ || platform::pending_interrupt() != 0; }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> interrupted_{false};
    std::thread thread_;
};

bool is_redirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The answer's Location header; empty when there is none.
std::wstring location_of(HINTERNET request) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring location(size / sizeof(wchar_t) + 1, L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, location.data(),
                               &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    location.resize(size / sizeof(wchar_t));
    return location;
}

// Where a Location leads from the address `parts` came from: an absolute address, one without
// scheme, a path from the host's root, or a path beside the current one.
std::wstring resolve(const URL_COMPONENTS& parts, const std::wstring& location) {
    const std::size_t scheme_end = location.find(L"://");
    if (scheme_end != std::wstring::npos && location.find(L'/') > scheme_end) return location;
    const std::wstring scheme = parts.nScheme == INTERNET_SCHEME_HTTPS ? L"https:" : L"http:";
    if (location.starts_with(L"//")) return scheme + location;
    const std::wstring origin = scheme + L"//" + std::wstring(parts.lpszHostName, parts.dwHostNameLength) +
                                L":" + std::to_wstring(parts.nPort);
    if (location.starts_with(L"/")) return origin + location;
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.erase(path.rfind(L'/') == std::wstring::npos ? 0 : path.rfind(L'/') + 1);
    return origin + (path.empty() ? L"/" : path) + location;
}

// Redirects are followed here rather than by WinHTTP, which leaves some of
// them (303, 308) to the caller on some systems and would follow a Location
// of another scheme as a path on the same host.
Result<HttpResponse> transfer(const std::string& url, const HeadCallback& on_head) {
    InternetHandle session(::WinHttpOpen(L"wrenlift", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                         WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return last_winhttp_error();
    if (!::WinHttpSetTimeouts(session.get(), 0, connect_timeout_ms, stall_timeout_ms, stall_timeout_ms))
        return last_winhttp_error();

    std::wstring current = platform::win32::widen(url);
    for (DWORD redirects = 0;; ++redirects) {
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwSchemeLength = static_cast<DWORD>(-1);
        parts.dwHostNameLength = static_cast<DWORD>(-1);
        parts.dwUrlPathLength = static_cast<DWORD>(-1);
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
        // Only http and https are understood: nothing else is fetched, also
        // where a redirect points.
        if (!::WinHttpCrackUrl(current.c_str(), 0, 0, &parts)) return last_winhttp_error();
        if (parts.dwHostNameLength == 0) return winhttp_error(ERROR_WINHTTP_INVALID_URL);
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
        target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (target.empty()) target = L"/";
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

        InternetHandle connection(::WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
        if (!connection) return last_winhttp_error();
        InternetHandle request(::WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                    secure ? WINHTTP_FLAG_SECURE : 0));
        if (!request) return last_winhttp_error();
        DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
        if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                                sizeof no_redirects))
            return last_winhttp_error();

        InterruptWatch watch(request);
        auto failed = [&] { return watch.interrupted() ? platform::interrupted() : last_winhttp_error(); };
        if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                  0, 0))
            return failed();
        // Returns once the answer's head is in; interim answers are skipped.
        if (!::WinHttpReceiveResponse(request.get(), nullptr)) return failed();
        DWORD status_code = 0;
        DWORD size = sizeof status_code;
        if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &status_code, &size,
                                   WINHTTP_NO_HEADER_INDEX))
            return failed();
        if (is_redirect(status_code)) {
            if (std::wstring location = location_of(request.get()); !location.empty()) {
                if (redirects == max_redirects)
                    return Error::http(ERROR_WINHTTP_REDIRECT_FAILED,
                                       "Maximum (" + std::to_string(max_redirects) + ") redirects followed");
                current = resolve(parts, location);
                continue;
            }
        }

        const long status = static_cast<long>(status_code);
        try {
            if (on_head) on_head(status);
        } catch (const std::exception& error) {
            return Error::message(error.what());
        }

        std::string body;
        std::string buffer(64 * 1024, '\0');
        for (;;) {
            DWORD got = 0;
            if (!::WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got))
                return failed();
            if (got == 0) break;
            body.append(buffer.data(), got);
        }
        if (watch.interrupted()) return platform::interrupted();
        // WinHTTP reports a connection closed before the announced length as
        // a normal end: a cut-off executable must not pass for a whole one.
        DWORD announced = 0;
        size = sizeof announced;
        if (::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                  WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size, WINHTTP_NO_HEADER_INDEX) &&
            body.size() < announced)
            return Error::http(ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
                               "transfer closed with " + std::to_string(announced - body.size()) +
                                   " bytes remaining to read");
        return HttpResponse{status, std::string(reason_phrase(status)), std::move(body)};
    }
}

}  // namespace

// WinHTTP needs no process-wide setup.
Status prepare_transfers() { return {}; }

Result<HttpResponse> perform_get(const std::string& url, const HeadCallback& on_head) noexcept {
    try {
        return transfer(url, on_head);
    } catch (const std::exception& error) {
        return Error::message(error.what());
    }
}

}  // namespace wrenlift

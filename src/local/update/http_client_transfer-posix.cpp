#include "local/update/http_client_transfer.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include <curl/curl.h>

#include "base/text.hpp"
#include "platform/interrupt.hpp"

namespace wrenlift {
namespace {

// A redirect loop would otherwise be followed for ever: libcurl sets no limit.
constexpr long max_redirects = 20;

// The check before every deployment must not hang on a service that accepts
// and then says nothing, nor on one that cannot be reached. A transfer that
// keeps moving may take as long as it needs.
constexpr long connect_timeout_seconds = 30;
constexpr long stall_timeout_seconds = 30;
constexpr long stalled_below_bytes_per_second = 1;

struct EasyHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyHandleDeleter>;

// What libcurl's callbacks see of one transfer.
struct TransferState {
    CURL* handle;
    const HeadCallback& on_head;
    std::string body;
    // Of the head being received: the code from its status line and whether it
    // names a Location, which together tell whether libcurl will move on.
    long head_status = 0;
    bool head_has_location = false;
    bool head_reported = false;
    // An exception thrown inside a callback; it must not cross libcurl's C frames.
    std::optional<Error> callback_error;
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// "HTTP/1.1 302 Found" or "HTTP/2 200": the code after the first space.
long status_from_status_line(std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    std::string_view rest = line.substr(space + 1);
    long status = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), status);
    return status;
}

void report_head(TransferState& state, long status) {
    if (state.head_reported) return;
    state.head_reported = true;
    if (state.on_head) state.on_head(status);
}

// The end of a head: report it if it belongs to the answer whose body we keep.
void finish_head(TransferState& state) {
    long current = 0;
    curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &current);
    // A proxy's answer to CONNECT also arrives here but does not become the
    // response code; an interim 1xx answer is followed by the real one.
    bool from_proxy = current != state.head_status;
    bool interim = current < 200;
    bool followed = current >= 300 && current < 400 && state.head_has_location;
    if (!from_proxy && !interim && !followed) report_head(state, current);
}

std::size_t receive_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<TransferState*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    try {
        if (line.starts_with("HTTP/")) {
            state.head_status = status_from_status_line(line);
            state.head_has_location = false;
        } else if (starts_with_ignoring_case(line, "location:")) {
            state.head_has_location = true;
        } else if (trim(line).empty()) {
            finish_head(state);
        }
        return length;
    } catch (const std::exception& error) {
        state.callback_error = Error::message(error.what());
        return 0;  // anything but `length` aborts the transfer
    }
}

std::size_t receive_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<TransferState*>(user);
    std::size_t length = size * count;
    try {
        state.body.append(data, length);
        return length;
    } catch (const std::exception& error) {
        state.callback_error = Error::message(error.what());
        return 0;
    }
}

// Called by libcurl about once a second, also while nothing arrives, so that
// an interrupt (Ctrl-C) ends a stalled request at once.
int abort_when_interrupted(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    if (platform::pending_interrupt() == 0) return 0;
    static_cast<TransferState*>(user)->callback_error = platform::interrupted();
    return 1;
}

Error curl_error(CURLcode code, const char* detail) {
    std::string_view text = trim(detail);
    if (text.empty()) text = curl_easy_strerror(code);
    return Error::http(static_cast<int>(code), std::string(text));
}

Result<HttpResponse> transfer(const std::string& url, const HeadCallback& on_head) {
    if (Status ready = prepare_transfers(); !ready) return ready.error();

    EasyHandle handle(curl_easy_init());
    if (!handle) return Error::http(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* curl = handle.get();

    TransferState state{curl, on_head, {}};
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_write_callback header_callback = &receive_header;
    curl_write_callback body_callback = &receive_body;

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, max_redirects);
    // Nothing but HTTP(S), also where a redirect points: a Location of file://
    // must not read local files into the body.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl may otherwise use signals, which are not safe with other threads
    // running; it only needs them to limit a blocking name lookup, and the
    // system's libcurl resolves names on a thread of its own.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds);
    set(CURLOPT_LOW_SPEED_LIMIT, stalled_below_bytes_per_second);
    set(CURLOPT_LOW_SPEED_TIME, stall_timeout_seconds);
    set(CURLOPT_HEADERFUNCTION, header_callback);
    set(CURLOPT_HEADERDATA, &state);
    set(CURLOPT_WRITEFUNCTION, body_callback);
    set(CURLOPT_WRITEDATA, &state);
    curl_xferinfo_callback progress_callback = &abort_when_interrupted;
    set(CURLOPT_XFERINFOFUNCTION, progress_callback);
    set(CURLOPT_XFERINFODATA, &state);
    set(CURLOPT_NOPROGRESS, 0L);
    if (code != CURLE_OK) return curl_error(code, "");

    code = curl_easy_perform(curl);
    if (state.callback_error) return *std::move(state.callback_error);
    if (code != CURLE_OK) return curl_error(code, error_buffer);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A head that looked like a redirect but was not followed is the answer after all.
    report_head(state, status);
    return HttpResponse{status, std::string(reason_phrase(status)), std::move(state.body)};
}

}  // namespace

Status prepare_transfers() {
    // A function-local static gives the once-only, thread-safe call that
    // curl_global_init needs. It is never undone: the process's end releases
    // what it holds, and no client could still be running then.
    static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (status != CURLE_OK) return Error::http(static_cast<int>(status), curl_easy_strerror(status));
    return {};
}

Result<HttpResponse> perform_get(const std::string& url, const HeadCallback& on_head) noexcept {
    try {
        return transfer(url, on_head);
    } catch (const std::exception& error) {
        return Error::message(error.what());
    }
}

}  // namespace wrenlift

// A stand-in for the programs wrenlift.exe starts (ssh.exe, scp.exe,
// ssh-keyscan.exe, and the program an update downloads): it appends one JSON
// line with its name, its arguments as Windows itself splits them and its
// working directory to the file named by %WRENLIFT_RECORD%, and succeeds.
// For the platform tests it can also write %WRENLIFT_RECORDER_FLOOD% bytes to
// standard error and then to standard output, and stay running for
// %WRENLIFT_RECORDER_SLEEP_MS% milliseconds. Named timeout.exe it stands in
// for the command of that name, which Wine lacks: "timeout /t N" waits N
// seconds.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                             0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length,
                          nullptr, nullptr);
    return text;
}

std::wstring variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (args == nullptr) return 3;
    if (std::filesystem::path(args[0]).stem() == L"timeout") {
        for (int i = 1; i + 1 < count; ++i) {
            if (std::wstring_view(args[i]) == L"/t")
                ::Sleep(static_cast<DWORD>(std::stoul(args[i + 1]) * 1000));
        }
        return 0;
    }
    nlohmann::json line;
    line["program"] = narrow(std::filesystem::path(args[0]).stem().wstring());
    line["args"] = nlohmann::json::array();
    for (int i = 1; i < count; ++i) line["args"].push_back(narrow(args[i]));
    line["cwd"] = narrow(std::filesystem::current_path().wstring());
    line["restarted"] = narrow(variable(L"WRENLIFT_RESTARTED_BY_UPDATE"));
    const std::wstring record = variable(L"WRENLIFT_RECORD");
    if (!record.empty()) {
        std::ofstream out(std::filesystem::path(record), std::ios::app | std::ios::binary);
        out << line.dump() << '\n';
        if (!out) return 5;
    }
    if (const std::wstring flood = variable(L"WRENLIFT_RECORDER_FLOOD"); !flood.empty()) {
        // Standard error first: a reader that waits for standard output
        // alone would never see it start.
        const std::string bytes(std::stoul(flood), 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);
        std::fflush(stderr);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }
    if (const std::wstring sleep = variable(L"WRENLIFT_RECORDER_SLEEP_MS"); !sleep.empty())
        ::Sleep(static_cast<DWORD>(std::stoul(sleep)));
    return 0;
}

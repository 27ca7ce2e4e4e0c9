#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/win32_support-win32.hpp"

namespace wrenlift::platform {

struct FileHandle {
    win32::UniqueHandle handle;
};

void FileHandleDeleter::operator()(FileHandle* handle) const noexcept { delete handle; }

namespace {

namespace fs = std::filesystem;
using win32::UniqueHandle;

// Windows has no permission bits; archive entries and file_info report the
// modes that the files get when made on a Linux server.
constexpr std::uint32_t file_mode = 0644;
constexpr std::uint32_t directory_mode = 0755;
constexpr int max_name_attempts = 100;

// Eight random letters and digits, for names that must not be guessed.
std::wstring random_suffix() {
    static constexpr wchar_t alphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[8] = {};
    ::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    std::wstring suffix;
    for (unsigned char b : bytes) suffix += alphabet[b % 36];
    return suffix;
}

fs::path parent_or_current(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(L".") : dir;
}

// A temporary file that is deleted unless it has been put in its place.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        if (!committed_) ::DeleteFileW(path_.c_str());
    }
    void commit() { committed_ = true; }

private:
    fs::path path_;
    bool committed_ = false;
};

Status write_all(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file, content.data(), chunk, &written, nullptr)) return win32::last_error();
        content.remove_prefix(written);
    }
    return {};
}

Result<UniqueHandle> open_for_reading(const fs::path& path) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return win32::last_error();
    return file;
}

Result<UniqueHandle> create_new(const fs::path& path) {
    UniqueHandle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return win32::last_error();
    return file;
}

Status move_replacing(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return win32::last_error();
    return {};
}

// Moves `from` onto `target`. A running program's image cannot be replaced,
// only renamed: when the target is one, it is first moved aside to a name of
// its own beside it and deleted once that program has ended.
Status put_in_place(const fs::path& from, const fs::path& target) {
    if (::MoveFileExW(from.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return win32::error_from(error);
    fs::path aside = target;
    aside += L".replaced-" + random_suffix();
    if (!::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH))
        return win32::error_from(error);
    if (Status moved = move_replacing(from, target); !moved) {
        ::MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
        return moved;
    }
    if (!::DeleteFileW(aside.c_str())) discard_replaced_executable(aside);
    return {};
}

// Puts a new file at `target` through a temporary file beside it, filled by
// fill(handle), flushed, then moved over the target.
template <class Fill>
Status replace_file_with(const fs::path& target, Fill&& fill) {
    const fs::path dir = parent_or_current(target);
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        fs::path temp = dir / (L"." + target.filename().wstring() + L".tmp-" + random_suffix());
        auto file = create_new(temp);
        if (!file) {
            if (file.error().code() == EEXIST) continue;
            return std::move(file).error();
        }
        TempFileGuard guard(temp);
        if (Status filled = fill(file->get()); !filled) return filled;
        if (!::FlushFileBuffers(file->get())) return win32::last_error();
        file->reset();
        if (Status placed = put_in_place(temp, target); !placed) return placed;
        guard.commit();
        return {};
    }
    return Error::os(EEXIST);
}

Status copy_contents(HANDLE from, HANDLE to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return win32::last_error();
        if (got == 0) return {};
        if (Status written = write_all(to, std::string_view(buffer.data(), got)); !written) return written;
    }
}

// The current user's security identifier in its text form (S-1-5-…).
Result<std::wstring> current_user_sid() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return win32::last_error();
    UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return win32::last_error();
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return win32::last_error();
    std::wstring sid(text);
    ::LocalFree(text);
    return sid;
}

// Creates a new directory that only the current user can enter: its access
// list names that user alone and inherits nothing from the parent.
Result<fs::path> create_private_dir(const wchar_t* prefix) {
    auto sid = current_user_sid();
    if (!sid) return std::move(sid).error();
    const std::wstring descriptor_text = L"D:P(A;OICI;FA;;;" + *sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr))
        return win32::last_error();
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    Result<fs::path> made = Error::os(EEXIST);
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        fs::path dir = temp_dir() / (prefix + random_suffix());
        if (::CreateDirectoryW(dir.c_str(), &attributes)) {
            made = dir;
            break;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            made = win32::last_error();
            break;
        }
    }
    ::LocalFree(descriptor);
    return made;
}

// The batch file that deletes `path` once the program now running from it
// has ended: it waits three seconds first, keys ignored, output discarded.
// Batch files are read in the console's OEM code page, so the path is
// written in that; for the common ASCII path that changes nothing.
std::string cleanup_script(const fs::path& path) {
    const std::wstring wide = path.wstring();
    std::string encoded;
    const int length = ::WideCharToMultiByte(CP_OEMCP, 0, wide.c_str(), static_cast<int>(wide.size()),
                                             nullptr, 0, nullptr, nullptr);
    encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
    ::WideCharToMultiByte(CP_OEMCP, 0, wide.c_str(), static_cast<int>(wide.size()), encoded.data(), length,
                          nullptr, nullptr);
    return "timeout /t 3 /nobreak >nul 2>&1\ndel \"" + encoded + "\" >nul 2>&1";
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    auto file = open_for_reading(path);
    if (!file) return std::move(file).error();
    if (::GetFileType(file->get()) != FILE_TYPE_DISK)
        return Error::message(path.string() + " is not a regular file");
    const std::string too_large =
        path.string() + " is larger than " + std::to_string(max_whole_file_size / (1024 * 1024)) + " MiB";
    std::string content;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file->get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return win32::last_error();
        if (got == 0) break;
        if (content.size() + got > max_whole_file_size) return Error::message(too_large);
        content.append(buffer.data(), got);
    }
    return content;
}

Status write_file_atomically(const fs::path& path, std::string_view content) {
    return replace_file_with(path, [&](HANDLE file) { return write_all(file, content); });
}

Status write_file_like(const fs::path& path, std::string_view content, const fs::path& like) {
    // Windows decides what can run by the name, not by bits: the model only
    // has to exist, as on other systems.
    if (::GetFileAttributesW(like.c_str()) == INVALID_FILE_ATTRIBUTES) return win32::last_error();
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return win32::last_error();
    if (Status written = write_all(file.get(), content); !written) return written;
    if (!::FlushFileBuffers(file.get())) return win32::last_error();
    if (!::CloseHandle(file.release())) return win32::last_error();
    return {};
}

Status copy_file_atomically(const fs::path& from, const fs::path& to) {
    auto source = open_for_reading(from);
    if (!source) return std::move(source).error();
    return replace_file_with(to, [&](HANDLE file) { return copy_contents(source->get(), file); });
}

Status copy_file_atomically(const fs::path& from, const fs::path& to, unsigned /*mode*/) {
    return copy_file_atomically(from, to);
}

Status replace_with_symbolic_link(const fs::path&, const fs::path&) {
    return Error::message("symbolic links are not made on Windows");
}

Status rename_replacing(const fs::path& from, const fs::path& to) { return move_replacing(from, to); }

// The running image of a program cannot be deleted while it runs; a script in
// a directory of its own deletes it a few seconds after this process has
// ended. The directory keeps the script from replacing a file of the user's.
void discard_replaced_executable(const fs::path& path) noexcept {
    try {
        auto dir = create_private_dir(L"wrenlift-cleanup-");
        if (!dir) return;
        if (!write_file_atomically(*dir / L"cleanup.bat", cleanup_script(path))) return;
        // cmd shows each line of a batch file before running it: with its
        // output discarded nothing reaches the console the user goes on
        // with. Input stays the console's, which timeout needs.
        Command cleanup{"cmd", {"/C", "cleanup.bat"}, Stream::inherit, Stream::null, Stream::null};
        cleanup.working_dir = win32::narrow(dir->wstring());
        (void)spawn_detached(cleanup);
    } catch (...) {
        // Only allocation can throw; the file is then left behind.
    }
}

Result<PrivateTempDir> PrivateTempDir::create() {
    auto dir = create_private_dir(L"wrenlift-");
    if (!dir) return std::move(dir).error();
    return PrivateTempDir(std::move(*dir));
}

Result<FileInfo> file_info(const fs::path& path) {
    // Opened, not looked up by name, so that a link is followed to its target.
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return win32::last_error();
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(file.get(), &data)) return win32::last_error();
    FileInfo info;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        info.kind = FileKind::directory;
        info.permissions = directory_mode;
    } else if (::GetFileType(file.get()) == FILE_TYPE_DISK) {
        info.kind = FileKind::regular;
        info.permissions = file_mode;
        info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    // 100-nanosecond intervals since 1601.
    const std::int64_t ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                  data.ftLastWriteTime.dwLowDateTime);
    constexpr std::int64_t ticks_per_second = 10'000'000;
    constexpr std::int64_t seconds_from_1601_to_1970 = 11'644'473'600;
    std::int64_t seconds = ticks / ticks_per_second;
    info.mtime = seconds - seconds_from_1601_to_1970;
    info.identity = {data.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow};
    return info;
}

Result<InputFile> InputFile::open(const fs::path& path) {
    auto file = open_for_reading(path);
    if (!file) return std::move(file).error();
    return InputFile(FileHandlePtr(new FileHandle{std::move(*file)}));
}

Result<std::size_t> InputFile::read(std::span<char> into) {
    std::size_t filled = 0;
    while (filled < into.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(into.size() - filled, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle_->handle.get(), into.data() + filled, chunk, &got, nullptr))
            return win32::last_error();
        if (got == 0) break;
        filled += got;
    }
    return filled;
}

Result<OutputFile> OutputFile::create(const fs::path& path) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return win32::last_error();
    return OutputFile(FileHandlePtr(new FileHandle{std::move(file)}));
}

Result<OutputFile> OutputFile::create_exclusive_of_links(const fs::path& path, unsigned) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return Error::os(ELOOP);
    return create(path);
}

// Windows files have no permission bits to set.
Status OutputFile::set_permissions(unsigned) { return {}; }

Status OutputFile::write(std::span<const std::string_view> pieces) {
    for (auto piece : pieces) {
        if (Status written = write_all(handle_->handle.get(), piece); !written) return written;
    }
    return {};
}

Status OutputFile::close() {
    if (!::CloseHandle(handle_->handle.release())) return win32::last_error();
    return {};
}

}  // namespace wrenlift::platform

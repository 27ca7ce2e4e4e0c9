#include "local/upload/archive.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "local/upload/gzip_writer.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Matched anywhere in the relative path, so a fragment in a directory's name
// keeps the whole directory out, and ".env" keeps out every local env file.
constexpr std::array<std::string_view, 7> excluded_fragments{
    "node_modules", ".git", "target", "dist", ".next", "build", ".env",
};
constexpr std::string_view excluded_suffix = ".log";

// Wanted on the server although the fragments above exclude them.
constexpr std::string_view env_production_name = ".env.production";
constexpr std::string_view next_cache_name = ".next/cache";

bool is_excluded(std::string_view relative_text) {
    for (auto fragment : excluded_fragments) {
        if (relative_text.find(fragment) != std::string_view::npos) return true;
    }
    return relative_text.ends_with(excluded_suffix);
}

// The path with "/" separators, as UTF-8 where the platform knows the
// encoding and as the raw bytes where it does not.
std::string generic_bytes(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

// The directories that the walk must not enter: those it is inside of
// (entering one again through a link would never end) and the one left out.
// Compared by identity, which one stat() of each entry gives.
struct Barriers {
    std::vector<platform::FileIdentity> ancestors;
    std::optional<platform::FileIdentity> left_out;

    bool stop_at(const platform::FileIdentity& directory) const {
        return directory == left_out || std::ranges::find(ancestors, directory) != ancestors.end();
    }
};

Status walk(TarWriter& builder, const fs::path& dir, const fs::path& prefix, Barriers& barriers) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end;; it.increment(ec)) {
        if (ec) return Error::os(ec);
        if (it == end) break;
        if (platform::pending_interrupt() != 0) return platform::interrupted();

        const fs::path& entry = it->path();
        const fs::path relative = prefix.empty() ? entry.filename() : prefix / entry.filename();
        const std::string name = generic_bytes(relative);
        if (is_excluded(utf8_lossy(name))) continue;

        auto info = platform::file_info(entry);
        if (!info) return std::move(info).error();
        if (info->kind == platform::FileKind::directory) {
            if (barriers.stop_at(info->identity)) continue;
            barriers.ancestors.push_back(info->identity);
            auto walked = walk(builder, entry, relative, barriers);
            barriers.ancestors.pop_back();
            if (!walked) return walked;
            continue;
        }
        if (auto added = builder.append_path(name, entry, *info); !added) return added;
    }
    return {};
}

// Adds `relative` from the top of the project when it is there at all.
Status add_back(TarWriter& builder, const fs::path& project_dir, std::string_view relative) {
    const fs::path source = project_dir / path_from_utf8(relative);
    std::error_code ec;
    const bool present = fs::exists(source, ec);
    if (ec) return Error::os(ec);
    if (!present) return {};
    return builder.append_path(std::string(relative), source);
}

// Passes the stream on, but stops it once an interrupt has arrived: a large
// file is read in many pieces, and each is a chance to stop.
class InterruptibleSink final : public ByteSink {
public:
    explicit InterruptibleSink(ByteSink& next) : next_(next) {}

    Status write(std::string_view bytes) override {
        if (platform::pending_interrupt() != 0) return platform::interrupted();
        return next_.write(bytes);
    }
    Result<std::span<char>> room() override { return next_.room(); }
    Status commit(std::size_t count) override {
        if (platform::pending_interrupt() != 0) return platform::interrupted();
        return next_.commit(count);
    }

private:
    ByteSink& next_;
};

Result<fs::path> write_archive(const fs::path& project_dir, const std::string& project,
                               const fs::path& out_dir) {
    const fs::path archive_path = out_dir / path_from_utf8(project + ".tar.gz");
    auto gzip = GzipWriter::create(archive_path, project + ".tar");
    if (!gzip) return std::move(gzip).error();

    // The temporary directory may lie inside the project (TMPDIR set there):
    // the archive being written must not be packed into itself.
    InterruptibleSink sink(*gzip);
    TarWriter tar(sink);
    Status status = add_dir_contents(tar, project_dir, project_dir, out_dir);
    if (status) status = add_back(tar, project_dir, env_production_name);
    if (status) status = add_back(tar, project_dir, next_cache_name);
    if (status) status = tar.finish();
    if (status) status = gzip->finish();
    if (!status) return std::move(status).error();
    return archive_path;
}

// The file-system and string operations throw only for allocation failures
// and paths they cannot convert; those end the operation like any error.
Error error_from_exception(const std::exception& e) {
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e))
        return Error::os(fs_error->code());
    return Error::message(e.what());
}

}  // namespace

Status add_dir_contents(TarWriter& builder, const fs::path& dir, const fs::path& base,
                        const fs::path& left_out) {
    try {
        fs::path prefix;
        if (dir != base) {
            prefix = dir.lexically_relative(base);
            if (prefix == ".") prefix.clear();
        }
        auto top = platform::file_info(dir);
        if (!top) return std::move(top).error();
        Barriers barriers{{top->identity}, std::nullopt};
        // What cannot be looked up cannot be met in the walk either.
        if (!left_out.empty()) {
            if (auto out = platform::file_info(left_out)) barriers.left_out = out->identity;
        }
        return walk(builder, dir, prefix, barriers);
    } catch (const std::exception& e) {
        return error_from_exception(e);
    }
}

Result<fs::path> create_project_tar_gz(const fs::path& project_dir, const std::string& project,
                                       const fs::path& out_dir) {
    try {
        return write_archive(project_dir, project, out_dir);
    } catch (const std::exception& e) {
        return error_from_exception(e);
    }
}

}  // namespace wrenlift

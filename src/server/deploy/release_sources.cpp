#include "server/deploy/release_sources.hpp"

#include <system_error>

#include "server/archive/unpack.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1024 * 1024;
// Left free on the disk whatever the project: the server's other work needs
// room too.
constexpr std::uint64_t free_space_kept = 64 * mib;

Status make_root_only_directory(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Error::os(ec);
    return {};
}

// podman's build looks for these two at the top of the context.
bool has_build_file(const fs::path& release_dir) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(release_dir / "Dockerfile", ec)) ||
           fs::is_regular_file(fs::symlink_status(release_dir / "Containerfile", ec));
}

}  // namespace

Status unpack_release(platform::InputFile& upload, const fs::path& release_dir,
                      const ServerSettings& settings) {
    // Earlier releases' directories are made private along with the parent.
    if (auto made = make_root_only_directory(release_dir.parent_path()); !made) return made;
    if (auto made = make_root_only_directory(release_dir); !made) return made;
    const UnpackLimits limits{settings.unpack_limit_mb * mib, free_space_kept};
    if (auto unpacked = unpack_project_archive(upload, release_dir, limits); !unpacked) return unpacked;

    std::error_code ec;
    const fs::path secrets = release_dir / ".env.production";
    if (fs::is_regular_file(fs::symlink_status(secrets, ec))) {
        fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                        ec);
        if (ec) return Error::os(ec);
    }
    if (!has_build_file(release_dir))
        return Error::message(
            "The project has no Dockerfile (or Containerfile) at its top: there is nothing to build");
    return {};
}

}  // namespace wrenlift

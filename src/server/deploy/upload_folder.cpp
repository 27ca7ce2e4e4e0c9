/*
 * Settles which project an upload belongs to and opens its archive, refusing one that somebody
 * else could have tampered with. The folder argument is first reduced to a project name and must
 * match the path rebuilt from that name. The archive is then taken from that folder, with its
 * owner, kind, mode and link count judged through two callbacks. Both callbacks share one rule
 * function and one list of accepted owners, and each adds the command that clears the way for a
 * new push.
 */
#include "server/deploy/upload_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "platform/environment.hpp"
#include "platform/file_owner.hpp"
#include "server/deploy/names.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

// Whom an upload may come from: root, and the login user that started the
// agent through sudo (sudo sets SUDO_UID, which nobody else can give a
// process running as root). Anyone else's file could have been swapped, read
// or linked to by them.
std::vector<std::uint64_t> trusted_owners() {
    // Root is accepted in every case. SUDO_UID adds a second owner only if it is a whole number
    // other than 0: "1000" gives 0 and 1000, while "1000x" is ignored and leaves root alone.
    std::vector<std::uint64_t> owners{0};
    if (auto sudo_uid = platform::environment_variable("SUDO_UID")) {
        std::uint64_t uid = 0;
        const char* end = sudo_uid->data() + sudo_uid->size();
        auto [stop, error] = std::from_chars(sudo_uid->data(), end, uid);
        if (error == std::errc() && stop == end && !sudo_uid->empty() && uid != 0) owners.push_back(uid);
    }
    return owners;
}

// Falls back to the bare number when the uid has no user name, as after an account was deleted.
std::string user_text(std::uint64_t uid) {
    const std::string name = platform::owner_of(uid, 0).user;
    return name.empty() ? "uid " + std::to_string(uid) : name + " (uid " + std::to_string(uid) + ")";
}

std::string owners_text(const std::vector<std::uint64_t>& owners) {
    std::vector<std::string> names;
    for (std::uint64_t uid : owners) {
        std::string name = platform::owner_of(uid, 0).user;
        names.push_back(name.empty() ? "uid " + std::to_string(uid) : std::move(name));
    }
    return join(names, " or ");
}

std::string mode_text(std::uint32_t permissions) {
    char digits[8];
    // The mask leaves at most four octal digits, so the buffer of eight is enough and the
    // conversion cannot fail. Mode 0775 comes out as "775" and gets its leading zero below.
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, permissions & 07777, 8);
    (void)error;
    return "0" + std::string(digits, end);
}

// The one reason an upload folder or archive is not trusted, if any.
std::optional<std::string> distrust(const platform::FileInfo& info, platform::FileKind expected,
                                    const std::vector<std::uint64_t>& owners) {
    // The order decides which reason is given, as the first match wins. A link is named before its
    // kind is compared, so the message speaks of the link and its owner.
    if (info.symbolic_link) return "is a symbolic link owned by " + user_text(info.uid);
    if (info.kind != expected)
        return std::string(expected == platform::FileKind::directory ? "is not a directory"
                                                                     : "is not a regular file") +
               " (it is owned by " + user_text(info.uid) + ")";
    if (std::find(owners.begin(), owners.end(), info.uid) == owners.end())
        return "is owned by " + user_text(info.uid) + ", not by " + owners_text(owners);
    // 022 covers the write bits of group and others: 0775 leaves 020 and is refused, 0755 leaves 0
    // and passes.
    if ((info.permissions & 022) != 0)
        return "is writable by others than its owner (mode " + mode_text(info.permissions) + ")";
    // Only files are held to one link, because a directory commonly has several through its own
    // "." entry and its subfolders.
    if (expected == platform::FileKind::regular && info.links > 1)
        return "has " + std::to_string(info.links) + " hard links: another name leads to the same file";
    return std::nullopt;
}

}  // namespace

// run_server_rm spells out the same folder by itself when it deletes a project's upload, so the
// two have to change together.
const fs::path upload_root = "/tmp";

// Rebuilding the path from the name and comparing the text admits just two spellings, such as
// /tmp/shop and /tmp/shop/. A detour like /tmp/../tmp/shop is refused although it leads to the
// same place. With nothing given the text is empty and can match neither.
Result<std::string> upload_folder_project(const std::optional<std::string>& given) {
    const std::string text = given.value_or("");
    const fs::path directory(text);
    auto project = project_from_directory(directory);
    if (!project) return std::move(project).error();
    const std::string canonical = (upload_root / *project).string();
    if (text != canonical && text != canonical + "/")
        return Error::message("--project must be the upload folder " + canonical + ", not " +
                              quote_message(text));
    return project;
}

Result<std::shared_ptr<platform::InputFile>> take_upload(const std::string& project) {
    const fs::path folder = upload_root / project;
    const std::string name = project + ".tar.gz";
    // Determined once, so the folder and the archive are judged by the same list.
    const std::vector<std::uint64_t> owners = trusted_owners();
    // Refused before a byte is read: whoever else could write there could
    // have swapped the archive for their own, or be reading it.
    auto check_folder = [&](const platform::FileInfo& info) -> Status {
        if (auto reason = distrust(info, platform::FileKind::directory, owners))
            return Error::message("The upload folder " + display_path(folder) + " " + *reason +
                                  ". Remove it (rm -r " + display_path(folder) +
                                  ") and push again");
        return {};
    };
    // The archive is judged as well as its folder, because a file can have another owner or a
    // looser mode than the folder it lies in.
    auto check_file = [&](const platform::FileInfo& info) -> Status {
        if (auto reason = distrust(info, platform::FileKind::regular, owners))
            return Error::message("The uploaded archive " + display_path(folder / name) + " " + *reason +
                                  ". Remove it (rm -f " +
                                  display_path(folder / name) + ") and push again");
        return {};
    };
    auto taken = platform::InputFile::take(folder, name, check_folder, check_file);
    if (!taken) {
        // A missing file gets a plain message of its own. Errors that do not come from the system,
        // such as the refusals worded above, already name the path and pass through unchanged; the
        // remaining system errors get the path added.
        if (taken.error().source() == ErrorSource::os && taken.error().code() == ENOENT)
            return Error::message("No uploaded archive at " + display_path(folder / name));
        if (taken.error().source() != ErrorSource::os) return std::move(taken).error();
        return Error::message("Cannot take the uploaded archive " + display_path(folder / name) + ": " +
                              taken.error().diagnostic());
    }
    return std::make_shared<platform::InputFile>(std::move(*taken));
}

}  // namespace wrenlift

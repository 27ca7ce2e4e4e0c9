#include "server/deploy/upload_folder.hpp"

#include <cerrno>

#include "base/text.hpp"
#include "server/deploy/names.hpp"

namespace wrenlift {

namespace fs = std::filesystem;

const fs::path upload_root = "/tmp";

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
    auto taken = platform::InputFile::take(folder, name);
    if (!taken) {
        if (taken.error().source() == ErrorSource::os && taken.error().code() == ENOENT)
            return Error::message("No uploaded archive at " + display_path(folder / name));
        return Error::message("Cannot take the uploaded archive " + display_path(folder / name) + ": " +
                              taken.error().diagnostic());
    }
    return std::make_shared<platform::InputFile>(std::move(*taken));
}

}  // namespace wrenlift

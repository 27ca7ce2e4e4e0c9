// Writes a project's archive as `push` does, so that the archive made on
// Windows can be unpacked by GNU tar on Linux: archive_tool <project dir>
// <project name> <output dir>.
#include <cstdio>
#include <filesystem>

#include "local/upload/archive.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: archive_tool <project dir> <project name> <output dir>\n", stderr);
        return 2;
    }
    auto archive = wrenlift::create_project_tar_gz(argv[1], argv[2], argv[3]);
    if (!archive) {
        std::fprintf(stderr, "Error: %s\n", archive.error().diagnostic().c_str());
        return 1;
    }
    return 0;
}

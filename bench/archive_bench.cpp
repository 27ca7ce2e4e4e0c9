// Writes the project archive of a directory exactly as `push` does, for
// timing it against other archivers: scripts/bench-archive runs it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "local/upload/archive.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PROJECT_DIR PROJECT_NAME OUT_DIR\n", argv[0]);
        return 2;
    }
    auto archive = wrenlift::create_project_tar_gz(argv[1], argv[2], argv[3]);
    if (!archive) {
        std::fprintf(stderr, "Error: %s\n", archive.error().diagnostic().c_str());
        return 1;
    }
    return 0;
}

#include <string>
#include <vector>

#include "local/main/dispatch.hpp"
#include "local/main/runtime.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return wrenlift::run_on_runtime([&args] { return wrenlift::program_body(args); });
}

#include <string>
#include <vector>

#include "local/main/dispatch.hpp"
#include "local/main/runtime.hpp"
#include "platform/interrupt.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const int status = wrenlift::run_on_runtime([&args] { return wrenlift::program_body(args); });
    // Everything has been cleaned up on the way here; an interrupted run
    // now ends the way the interrupt asked.
    wrenlift::platform::end_by_pending_interrupt();
    return status;
}

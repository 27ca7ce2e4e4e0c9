#include <string>
#include <vector>

#include "local/main/dispatch.hpp"
#include "local/main/runtime.hpp"
#include "platform/environment.hpp"
#include "platform/interrupt.hpp"
#include "platform/terminal.hpp"

int main(int argc, char** argv) {
    wrenlift::platform::prepare_console();
    std::vector<std::string> args = wrenlift::platform::program_arguments(argc, argv);
    const int status = wrenlift::run_on_runtime([&args] { return wrenlift::program_body(args); });
    // Everything has been cleaned up on the way here; an interrupted run
    // now ends the way the interrupt asked.
    wrenlift::platform::end_by_pending_interrupt();
    return status;
}

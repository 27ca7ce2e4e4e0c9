// Defaults that the sanitizer runtimes ask for at start-up, before they read
// ASAN_OPTIONS and UBSAN_OPTIONS, which still override them. The runtimes
// share the log setting, so each names the same log; they append the process
// id to it, so the programs of one test run never write into each other's.

#define WRENLIFT_SANITIZER_LOG "log_path=" WRENLIFT_SANITIZER_LOG_DIR "/report"

extern "C" {

const char* __asan_default_options() { return "halt_on_error=1:" WRENLIFT_SANITIZER_LOG; }

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1:" WRENLIFT_SANITIZER_LOG; }

}  // extern "C"

// Defaults that the sanitizer runtimes ask for at start-up, before they read
// ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS, which still override them.
// The runtimes append the process id to each log name, so the programs of one
// test run never write into each other's report.

#define WRENLIFT_SANITIZER_LOG(name) "log_path=" WRENLIFT_SANITIZER_LOG_DIR "/" name

extern "C" {

const char* __asan_default_options() { return "halt_on_error=1:" WRENLIFT_SANITIZER_LOG("asan"); }

const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1:" WRENLIFT_SANITIZER_LOG("ubsan");
}

const char* __lsan_default_options() { return WRENLIFT_SANITIZER_LOG("lsan"); }

}  // extern "C"

// Linked into every program of a sanitizer build: a sanitizer's report ends
// the program with LUMSUM_SANITIZER_EXIT_CODE, never with 1, which is
// lumsum's and octify's success, so that an abort cannot pass for a
// completed run. Options given in ASAN_OPTIONS or UBSAN_OPTIONS are added to
// these, and win for the keys they name.
#define LUMSUM_QUOTED(text) #text
#define LUMSUM_EXIT_OPTION(code) "exitcode=" LUMSUM_QUOTED(code)

extern "C" const char* __asan_default_options() { return LUMSUM_EXIT_OPTION(LUMSUM_SANITIZER_EXIT_CODE); }
extern "C" const char* __ubsan_default_options() { return LUMSUM_EXIT_OPTION(LUMSUM_SANITIZER_EXIT_CODE); }
extern "C" const char* __lsan_default_options() { return LUMSUM_EXIT_OPTION(LUMSUM_SANITIZER_EXIT_CODE); }

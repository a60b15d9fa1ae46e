// Under LeakSanitizer (a CBT_SANITIZE build), what the test binaries' own libraries keep for the
// life of the process is not a leak of this code. libx265, which libvips uses to make the tests'
// HEIC pictures, keeps a few buffers of its encoder's per-process set-up that it never frees.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

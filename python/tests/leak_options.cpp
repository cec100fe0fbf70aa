// Leak checks of the programs that embed the interpreter (AddressSanitizer
// builds): an allocation keeps only the function that made it, so that the
// suppressions (scripts/lsan.supp) leave out just the blocks the interpreter
// or another extension module allocated itself. A block our code allocated is
// counted, whatever Python code led to it. LSAN_OPTIONS overrides this.
extern "C" [[gnu::visibility("default"), gnu::used]] const char* __lsan_default_options() {
  return "malloc_context_size=2";
}

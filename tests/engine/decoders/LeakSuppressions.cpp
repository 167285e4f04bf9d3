// LeakSanitizer reads these from the test program itself, so the decoder tests stay clean however
// they are started (tests/lsan.supp lists the same leak for the other programs).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    // libsndfile 1.2.0: when an Ogg Vorbis stream's headers are damaged, sf_open fails without
    // clearing the vorbis_info it initialised (nothing of it reaches the caller to free).
    return "leak:vorbis_info_init\n";
}

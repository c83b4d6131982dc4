// A library that gets its export table wrong on purpose, for the self-test of
// check_exports.sh: one of the fifteen names is missing, a helper is exported
// that should not be, and (built without -static) it needs the C++ runtime
// DLLs of the compiler.
#include <string>

// FIXTURE_EXPORT comes from the build: the export attribute of the system.

static std::string lastName;

extern "C" {
FIXTURE_EXPORT int kelva_com_init_c() { return 0; }
FIXTURE_EXPORT int kelva_com_write_c() { return 0; }
FIXTURE_EXPORT int kelva_com_getdata_c() { return 0; }
FIXTURE_EXPORT double kelva_com_gettime_c() { return 0.0; }
FIXTURE_EXPORT int kelva_com_read_c() { return 0; }
FIXTURE_EXPORT int kelva_plus_sync_nrun_c() { return 0; }
FIXTURE_EXPORT int kelva_com_teardown_c() { return 0; }
FIXTURE_EXPORT int kelva_plus_fileread() { return 0; }
FIXTURE_EXPORT int kelva_plus_loadip() { return 0; }
FIXTURE_EXPORT int kelva_plus_verify_mappings_c() { return 0; }
FIXTURE_EXPORT int cputime_spent() { return 0; }
FIXTURE_EXPORT int write_cputime() { return 0; }
FIXTURE_EXPORT void kelva_plus_write_callback() {}
FIXTURE_EXPORT void kelva_plus_write_callback_() {}
// kelva_synchronize is left out.

// Should have been internal.
FIXTURE_EXPORT int fixtureLeakedHelper(const char* name) {
    lastName = name;
    return static_cast<int>(lastName.size());
}
}

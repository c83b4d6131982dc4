// pack_fmu: the zip packer of the test FMUs, with libzip.
//
//   pack_fmu OUT.fmu ENTRY=FILE...
//
// Each ENTRY is the name inside the zip (taken as given, so that a test can
// also make an archive with a name that points outside it), FILE the file
// that becomes its content. Exit status 0 when the zip is written.
#include <stdio.h>
#include <string.h>

#include <string>

#include <zip.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: pack_fmu OUT.fmu ENTRY=FILE...\n");
        return 2;
    }
    remove(argv[1]);
    int error = 0;
    zip_t* archive = zip_open(argv[1], ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        fprintf(stderr, "pack_fmu: cannot make %s (libzip error %d)\n", argv[1], error);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const char* equals = strchr(argv[i], '=');
        if (equals == nullptr || equals == argv[i]) {
            fprintf(stderr, "pack_fmu: '%s' is no ENTRY=FILE\n", argv[i]);
            zip_discard(archive);
            return 2;
        }
        std::string name(argv[i], static_cast<size_t>(equals - argv[i]));
        zip_source_t* source = zip_source_file(archive, equals + 1, 0, -1);
        if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
            fprintf(stderr, "pack_fmu: cannot add %s as %s: %s\n", equals + 1, name.c_str(), zip_strerror(archive));
            if (source != nullptr) zip_source_free(source);
            zip_discard(archive);
            return 1;
        }
    }
    if (zip_close(archive) != 0) {
        fprintf(stderr, "pack_fmu: cannot write %s: %s\n", argv[1], zip_strerror(archive));
        zip_discard(archive);
        return 1;
    }
    return 0;
}

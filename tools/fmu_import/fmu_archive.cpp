// An FMU's zip read with libzip. Folders are made as the entries' names ask
// for them (a zip need not list its folders), files written with the C
// library's streams; a name is checked before anything is written for it.
#include "tools/fmu_import/fmu_archive.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <zip.h>

#include "platform/platform.h"

namespace {

// A name that stays below the folder: relative, no "." or ".." part, no
// backslash (which Windows would take as a separator), no empty part
// except a folder entry's trailing slash.
bool safeEntryName(const char* name) {
    // A null name is the caller's to catch, since the first test already reads name[0]. The colon
    // is refused along with the separators because Windows reads one as a drive letter, as in
    // "C:x".
    if (name[0] == '\0' || name[0] == '/' || strchr(name, '\\') != nullptr || strchr(name, ':') != nullptr)
        return false;
    const char* part = name;
    for (;;) {
        const char* slash = strchr(part, '/');
        size_t length = slash != nullptr ? static_cast<size_t>(slash - part) : strlen(part);
        // A slash with nothing after it ends the name too, so "dir/" is judged on "dir" alone,
        // while "a//b" goes on to an empty second part and is refused.
        bool last = slash == nullptr || slash[1] == '\0';
        if (length == 0 && !(slash == nullptr && part != name)) return false;
        // The lengths are compared exactly, so "..." and ".git" pass while "a/../b" fails on its
        // second part.
        if ((length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.')) return false;
        if (last) return true;
        part = slash + 1;
    }
}

// Makes every folder on the way to the entry (and the entry itself when it
// names a folder).
bool makeFoldersFor(const std::string& folder, const std::string& name) {
    // The path grows by one part each round: "a/b/c.txt" asks for "a", then "a/b", and a name with
    // no slash asks for nothing. Entries that share parents ask for them again, so folderMake has
    // to accept a folder that is already there.
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (!folderMake((folder + "/" + name.substr(0, slash)).c_str())) return false;
    }
    return true;
}

// Copies one entry's unpacked bytes to target in chunks, so its size does not matter to memory.
// Both streams are closed on every way out. A failure in mid-copy leaves the partial file behind.
bool writeEntry(zip_t* archive, zip_uint64_t index, const std::string& target, std::string* problem) {
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (entry == nullptr) {
        *problem = zip_strerror(archive);
        return false;
    }
    FILE* out = fopen(target.c_str(), "wb");
    if (out == nullptr) {
        zip_fclose(entry);
        *problem = "cannot write " + target;
        return false;
    }
    bool ok = true;
    char chunk[65536];
    for (;;) {
        zip_int64_t n = zip_fread(entry, chunk, sizeof chunk);
        if (n < 0) {
            *problem = zip_file_strerror(entry);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (fwrite(chunk, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            *problem = "cannot write " + target;
            ok = false;
            break;
        }
    }
    // The last buffered bytes may reach the disk only here, so a full disk can show up as a failed
    // fclose. The file is closed even after an earlier error, whose message is then kept.
    if (fclose(out) != 0 && ok) {
        *problem = "cannot write " + target;
        ok = false;
    }
    zip_fclose(entry);
    return ok;
}

zip_t* openArchive(const std::string& path, std::string* problem) {
    int error = 0;
    // With no archive to ask after a failure, the reason comes back as a plain code, which is
    // turned into text below. ZIP_CHECKCONS makes libzip test the archive's structure more
    // strictly on opening.
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, error);
        *problem = "it cannot be read as a zip archive (" + std::string(zip_error_strerror(&reason)) + ")";
        zip_error_fini(&reason);
    }
    return archive;
}

}  // namespace

bool unpackArchive(const std::string& path, const std::string& folder, std::string* problem) {
    zip_t* archive = openArchive(path, problem);
    if (archive == nullptr) return false;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    bool ok = true;
    // All names are checked before the first write, so a bad name in the very last entry still
    // leaves the folder untouched.
    for (zip_int64_t i = 0; ok && i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr || !safeEntryName(name)) {
            *problem = "its entry " + std::string(name != nullptr ? name : "(no name)") +
                       " would be written outside the folder it is unpacked into";
            ok = false;
            break;
        }
    }
    for (zip_int64_t i = 0; ok && i < count; ++i) {
        std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (!makeFoldersFor(folder, name)) {
            *problem = "cannot make the folders of " + name;
            ok = false;
        } else if (name.back() != '/') {
            ok = writeEntry(archive, static_cast<zip_uint64_t>(i), folder + "/" + name, problem);
        }
    }
    // Closes the archive without writing anything back to it.
    zip_discard(archive);
    return ok;
}

std::vector<std::string> archiveFoldersBelow(const std::string& path, const std::string& prefix) {
    std::vector<std::string> found;
    std::string problem;
    zip_t* archive = openArchive(path, &problem);
    // An unreadable archive gives the same empty list as one without such folders; the reason is
    // dropped.
    if (archive == nullptr) return found;
    zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // With prefix "binaries/" (9 characters), "binaries/x86_64-linux/m.so" has its next slash
        // at 21, so the 12 characters from 9 on are the folder. A file directly below the prefix
        // has no further slash and is skipped. The prefix must end in its slash: with "binaries"
        // the slash would be found at once and every entry skipped.
        size_t slash = name.find('/', prefix.size());
        if (slash == std::string::npos || slash == prefix.size()) continue;
        std::string folder = name.substr(prefix.size(), slash - prefix.size());
        if (std::find(found.begin(), found.end(), folder) == found.end()) found.push_back(folder);
    }
    zip_discard(archive);
    std::sort(found.begin(), found.end());
    return found;
}

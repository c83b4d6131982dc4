// An FMU's zip, unpacked into a folder with libzip: every entry written
// below the folder, none outside it.
#pragma once

#include <string>
#include <vector>

// Unpacks every entry of the zip at path into folder (which exists). False
// when the file is no zip or an entry cannot be written; problem then says
// why. An entry whose name would land outside the folder (an absolute
// name, a ".." part) is refused, and so is the whole archive.
bool unpackArchive(const std::string& path, const std::string& folder, std::string* problem);

// The names of the entries directly below prefix ("binaries/"), sorted:
// the platform folders that an FMU brings. From the unpacked zip's list.
std::vector<std::string> archiveFoldersBelow(const std::string& path, const std::string& prefix);

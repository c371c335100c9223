#include "Open.h"

#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"

namespace kest::cli {

bool OpenForReading(CKestArchive& archive, const std::string& path) {
    // A missing archive is an error, not a missing volume to ask the user for.
    if (!platform::PathExists(path)) {
        Error("cannot open " + Display(path) + ": no such file");
        return false;
    }
    const int s = archive.OpenArchiveFile(path.c_str(), 1);
    if (s == 0) {
        return true;
    }
    if (archive.IsOpen() != 0) {
        (void)archive.Close(); // read only: nothing to lose
    }
    StatusError("cannot open " + Display(path), s);
    return false;
}

void PutName(Json& object, const std::string& name) {
    object["name"] = Display(name);
    object["name_hex"] = Hex(name);
}

} // namespace kest::cli

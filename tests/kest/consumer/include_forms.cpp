// Built against an installed tree with pkg-config: both include forms reach the
// same headers, and the exported calls link.
#include <kest/archive/CKestArchive.h>
#include <kest/platform/LibraryInfo.h>

#include "packager/CFilePackager.h"
#include "platform/Status.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    kest::CKestArchive archive;
    const int s = archive.OpenArchiveFile(argv[1], 1);
    if (s != kest::KEST_OK) {
        std::printf("%s\n", kest::StatusText(s).c_str());
        return 1;
    }
    kest::CFilePackager packager(&archive);
    std::int64_t total = 0;
    if (packager.GetTotalFileDataSize(total) != 0 || total <= 0) {
        return 1;
    }
    (void)archive.Close(); // read only: nothing to lose
    std::printf("%s %lld\n", kest::LibraryVersion(), static_cast<long long>(total));
    return std::strlen(kest::LibraryVersion()) > 0 ? 0 : 1;
}

// Built against an installed tree with nothing but
//   c++ pkgconfig_consumer.cpp $(pkg-config --cflags --libs kest)
// so the flags carry the one include folder and the language standard the
// headers need, and the installed headers find each other as <kest/...>.
#include <kest/archive/CKestArchive.h>
#include <kest/packager/CFilePackager.h>
#include <kest/platform/LibraryInfo.h>
#include <kest/platform/Status.h>

#include <cstdio>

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
    const int t = packager.GetTotalFileDataSize(total);
    (void)archive.Close(); // read only: nothing to lose
    if (t != 0 || total <= 0) {
        return 1;
    }
    std::printf("%s %lld\n", kest::LibraryVersion(), static_cast<long long>(total));
    return 0;
}

// sfx-tool: makes self-extracting archives through the library, with the default
// stub this build embeds, and lists archives with the shared listing, so that the
// Windows stub's own output can be compared with the Linux build's.
//
//   sfx-tool create OUT.exe [-v VOLUME_SIZE] [-s KEY=VALUE]... -C BASE FILE...
//   sfx-tool list ARCHIVE
//
// create: FLAG_SELF_EXTRACTING (and FLAG_SPANNED with -v, the volumes beside OUT);
// each FILE (relative to BASE) is stored under its path below BASE; -s stamps a
// version string into the stub. Exit 0 on success, 1 on failure, 2 for bad usage.
#include "archive/CKestArchive.h"
#include "ops/Listing.h"
#include "packager/CFilePackager.h"
#include "platform/Resources.h"
#include "platform/Status.h"
#include "sfx/CVersionResource.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: sfx-tool create OUT.exe [-v VOLUME_SIZE] [-s KEY=VALUE]... "
                         "-C BASE FILE...\n"
                         "       sfx-tool list ARCHIVE\n");
    return 2;
}

int Create(int argc, char** argv) {
    if (argc < 3) {
        return Usage();
    }
    const std::string out = argv[2];
    kest::ARCHIVE_HEADER header{};
    header.flags = kest::FLAG_SELF_EXTRACTING;
    kest::EXE_VERSION_INFO info{};
    std::string base;
    std::vector<std::string> files;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-v" && i + 1 < argc) {
            header.flags |= kest::FLAG_SPANNED;
            header.volume_size = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "-s" && i + 1 < argc) {
            const std::string pair = argv[++i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos || info.count >= kest::kMaxVersionEntries) {
                return Usage();
            }
            auto& e = info.entries[info.count++];
            std::strncpy(e.key, pair.substr(0, eq).c_str(), sizeof e.key - 1);
            std::strncpy(e.value, pair.substr(eq + 1).c_str(), sizeof e.value - 1);
        } else if (a == "-C" && i + 1 < argc) {
            base = argv[++i];
        } else {
            files.push_back(a);
        }
    }
    if (base.empty() || files.empty()) {
        return Usage();
    }
    if (kest::platform::FindAppResource(kest::platform::kResourceTypeRcData, 3000).empty()) {
        std::fprintf(stderr, "sfx-tool: this build has no self-extracting stub (no mingw-w64)\n");
        return 1;
    }
    kest::CKestArchive archive;
    (void)archive.SetExeVersionInformation(&info); // always 0: the strings are kept for the stub
    int status = archive.CreateArchive(out.c_str(), &header);
    if (status != kest::KEST_OK) {
        std::fprintf(stderr, "sfx-tool: cannot create %s (status %d)\n", out.c_str(), status);
        return 1;
    }
    kest::CFilePackager packager(&archive);
    for (const std::string& f : files) {
        status = packager.AddFile((base + "/" + f).c_str(), base.c_str());
        if (status != kest::KEST_OK) {
            std::fprintf(stderr, "sfx-tool: cannot add %s (status %d)\n", f.c_str(), status);
            return 1;
        }
    }
    status = archive.Close();
    if (status != kest::KEST_OK) {
        std::fprintf(stderr, "sfx-tool: closing %s failed (status %d)\n", out.c_str(), status);
        return 1;
    }
    return 0;
}

int List(int argc, char** argv) {
    if (argc != 3) {
        return Usage();
    }
    kest::CKestArchive archive;
    int status = archive.OpenArchiveFile(argv[2], 1);
    if (status != kest::KEST_OK) {
        std::fprintf(stderr, "sfx-tool: cannot open %s (status %d)\n", argv[2], status);
        return 1;
    }
    kest::ArchiveListing listing;
    status = kest::ListArchive(archive, argv[2], false, listing);
    for (const std::string& line : kest::FormatListing(listing)) {
        std::printf("%s\n", line.c_str());
    }
    return status == kest::KEST_OK ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "create") == 0) {
        return Create(argc, argv);
    }
    if (argc >= 2 && std::strcmp(argv[1], "list") == 0) {
        return List(argc, argv);
    }
    return Usage();
}

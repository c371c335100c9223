// stamp-stub: copies a stub program and stamps a fixed set of version strings
// into the copy, the way creating a self-extracting archive does. The Linux
// and the Windows builds of this program make the same change through
// different resource writers (our own PE rewriter and the system's
// UpdateResourceA), so their outputs can be compared.
//
//   stamp-stub STUB OUT
//
// Exit 0 when OUT was written and stamped; 1 otherwise.
#include "sfx/CVersionResource.h"
#include "sfx/StubWriter.h"
#include "support/TestSupport.h"

#include <cstdio>
#include <cstring>

namespace {

void Set(kest::EXE_VERSION_INFO& info, const char* key, const char* value) {
    auto& e = info.entries[info.count++];
    std::strncpy(e.key, key, sizeof e.key - 1);
    std::strncpy(e.value, value, sizeof e.value - 1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stamp-stub STUB OUT\n");
        return 2;
    }
    const auto stub = kest::test::ReadFileBytes(argv[1]);
    if (stub.empty() || !kest::test::WriteFileBytes(argv[2], stub)) {
        std::fprintf(stderr, "stamp-stub: cannot copy %s to %s\n", argv[1], argv[2]);
        return 1;
    }
    kest::EXE_VERSION_INFO info{};
    Set(info, "FileVersion", "6.9.3.1204");
    Set(info, "ProductVersion", "6.9.3.1204");
    Set(info, "CompanyName", "Travik cross-check");
    Set(info, "FileDescription", "Self-extracting job archive");
    Set(info, "LegalCopyright", "(none)");
    Set(info, "Comments", "stamped by stamp-stub");
    if (kest::sfx::StampVersionInformation(argv[2], info) != 1) {
        std::fprintf(stderr, "stamp-stub: stamping %s failed\n", argv[2]);
        return 1;
    }
    return 0;
}

// Arbitrary bytes as a plain archive file opened for writing: an entry is added, or an
// entry found by the search is deleted, and the archive is closed and read again. The
// first input byte picks the change (and which entry, or the added entry's size).
// Proves that a hostile archive opened for writing is never written outside what the
// change needs: an added entry reads back exactly, a deleted one is no longer found,
// and an archive that verified sound before the change verifies sound after it.
#include "archive/ArchiveVerify.h"
#include "archive/CKestArchive.h"
#include "archive/CKestFindFile.h"
#include "fuzz/FuzzHelpers.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using kest::fuzz::Check;

struct Place {
    std::uint32_t block;
    std::uint8_t slot;
};

// The entries the search finds, at most `limit` of them.
std::vector<Place> Entries(kest::CKestArchive& archive, std::size_t limit) {
    std::vector<Place> places;
    kest::CKestFindFile finder(&archive);
    for (int s = finder.FindFirstFileA(nullptr); s == kest::KEST_OK && places.size() < limit;
         s = finder.FindNextFileA()) {
        places.push_back({finder.GetFoundBlockIndex(), finder.GetFoundSlot()});
    }
    return places;
}

bool Sound(kest::CKestArchive& archive) {
    kest::ArchiveVerifyReport report;
    return kest::VerifyArchive(&archive, report) == kest::KEST_OK;
}

// Adds `contents` as a new entry named `name`; true when every step succeeded.
bool Add(kest::CKestArchive& archive, const std::string& name, const std::vector<char>& contents) {
    kest::CLongFileDescriptor entry(&archive);
    if (entry.Create(name.c_str()) != kest::KEST_OK) {
        return false;
    }
    bool ok = true;
    for (std::size_t at = 0; ok && at < contents.size(); at += 16384) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(16384, contents.size() - at));
        ok = entry.WriteCompressedBlock(contents.data() + at, n) == kest::KEST_OK;
    }
    kest::LONG_FILE_DATA info{};
    ok = ok && entry.GetFileInfo(&info) == kest::KEST_OK;
    info.file_size = static_cast<std::uint32_t>(contents.size());
    ok = ok && entry.SetFileInfo(&info) == kest::KEST_OK;
    return entry.Close() == kest::KEST_OK && ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::DeclineEverything decline;
    static kest::test::ScratchDir dir;
    static const std::string path = dir / "input.bin";
    kest::platform::SetPromptHandler(&decline);
    if (size < 1 || size > (1u << 20)) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    if (!kest::test::WriteFileBytes(path, std::vector<std::uint8_t>(data + 1, data + size))) {
        kest::fuzz::Fail("cannot write the input file");
    }
    bool soundBefore = false;
    bool nameTaken = false;
    const std::string name = "fuzz\\added-" + std::to_string(size) + ".dat";
    std::vector<Place> before;
    {
        kest::CKestArchive archive;
        if (archive.OpenArchiveFile(path.c_str(), 1) != kest::KEST_OK) {
            return 0; // a writer refuses what does not open whole
        }
        soundBefore = Sound(archive);
        before = Entries(archive, 64);
        kest::CKestFindFile finder(&archive);
        nameTaken = finder.FindFirstFileA(name.c_str()) != kest::KEST_NO_MORE_ENTRIES;
        (void)archive.Close(); // read only: nothing to lose
    }
    const bool add = (choice & 1) == 0 || before.empty();
    if (add && nameTaken) {
        return 0; // the look-up afterwards would find the entry already there
    }
    std::vector<char> contents(static_cast<std::size_t>(choice >> 1) * 397);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        contents[i] = static_cast<char>(data[i % size] ^ (i / 7));
    }
    const Place target = add ? Place{} : before[(choice >> 1) % before.size()];
    bool changed = false;
    {
        kest::CKestArchive archive;
        if (archive.OpenArchiveFile(path.c_str(), 0) != kest::KEST_OK) {
            return 0;
        }
        if (add) {
            changed = Add(archive, name, contents);
        } else {
            kest::CLongFileDescriptor entry(&archive);
            changed = entry.Open(target.block, target.slot) == kest::KEST_OK &&
                      entry.Delete() == kest::KEST_OK;
        }
        changed = archive.Close() == kest::KEST_OK && changed;
    }
    if (!changed) {
        return 0;
    }
    kest::CKestArchive archive;
    Check(archive.OpenArchiveFile(path.c_str(), 1) == kest::KEST_OK,
          "the archive does not open after the change");
    if (soundBefore) {
        Check(Sound(archive), "Corruption! a sound archive is damaged by the change");
    }
    const std::vector<Place> after = Entries(archive, 65);
    if (add) {
        kest::CLongFileDescriptor entry(&archive);
        if (entry.Open(name.c_str()) == kest::KEST_OK) {
            std::vector<char> back;
            std::vector<char> block(32768);
            while (back.size() < contents.size()) {
                std::uint32_t produced = 0;
                Check(entry.ReadCompressedBlock(block.data(), 32768, produced) == kest::KEST_OK &&
                          produced != 0,
                      "Corruption! the added entry does not read");
                back.insert(back.end(), block.data(), block.data() + produced);
            }
            Check(back == contents, "Corruption! the added entry reads back other bytes");
            (void)entry.Close(); // read only: nothing to lose
        } else {
            // Only a damaged chain ahead of it can hide the new entry from the search.
            Check(!soundBefore, "the added entry is not found");
        }
    } else {
        for (const Place& p : after) {
            Check(p.block != target.block || p.slot != target.slot,
                  "the deleted entry is still found");
        }
    }
    (void)archive.Close(); // read only: nothing to lose
    return 0;
}

// Arbitrary bytes as a plain archive file, listed the way kest and the stub list it.
// Proves that the listing ends with a status on every file, agrees entry for entry with
// the entry search (names, places and sizes, in storage order, and the look-up of a name
// finds its first listed entry), lists every entry the test calls sound as sound, and
// prints no control byte of a name; and that the streamed test accounts for the bytes
// of every sound entry and names a problem for every damaged one.
#include "archive/CKestArchive.h"
#include "archive/CKestFindFile.h"
#include "fuzz/FuzzHelpers.h"
#include "ops/ArchiveTest.h"
#include "ops/Listing.h"
#include "platform/Prompt.h"
#include "platform/Status.h"
#include "support/DeclinePrompts.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using kest::fuzz::Check;

bool SameName(const std::string& a, const std::string& b) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

void CheckPrintable(const std::string& line) {
    for (char c : line) {
        Check(!(static_cast<unsigned char>(c) < 0x20 || c == 0x7f),
              "a listing line holds a control byte");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::DeclineEverything decline;
    static kest::test::ScratchDir dir;
    static const std::string path = dir / "input.bin";
    kest::platform::SetPromptHandler(&decline);
    if (!kest::test::WriteFileBytes(path, std::vector<std::uint8_t>(data, data + size))) {
        kest::fuzz::Fail("cannot write the input file");
    }
    kest::CKestArchive archive;
    if (archive.OpenArchiveFile(path.c_str(), 1) != kest::KEST_OK && archive.IsOpen() == 0) {
        return 0;
    }

    std::vector<kest::ListingEntry> listed;
    kest::ListingVisitor visitor;
    bool head = false;
    visitor.head = [&](const kest::ArchiveListing& h) {
        Check(!head && listed.empty(), "the head of a listing comes once, first");
        head = true;
        for (const std::string& line : kest::FormatListingHead(h)) {
            CheckPrintable(line);
        }
    };
    visitor.entry = [&](const kest::ListingEntry& e) {
        Check(head, "an entry before the head");
        CheckPrintable(kest::FormatListingEntry(e));
        if (!e.deleted) {
            listed.push_back(e);
        }
    };
    kest::ArchiveListing summary;
    const int listing = kest::ListArchive(archive, path, false, visitor, summary);
    Check(summary.entries.empty(), "a streamed listing kept its entries");
    Check(summary.totals.files == listed.size(), "the totals count other entries");
    CheckPrintable(kest::FormatListingTotals(summary.totals));

    // The entry search walks the chain on the media; the listing the blocks loaded at the
    // opening. Where both reach, they report the same entries in the same order.
    kest::CKestFindFile finder(&archive);
    int found = finder.FindFirstFileA(nullptr);
    for (std::size_t i = 0; i < listed.size() && found == kest::KEST_OK; ++i) {
        const kest::ListingEntry& e = listed[i];
        Check(e.name == finder.GetFoundName() && e.blockIndex == finder.GetFoundBlockIndex() &&
                  e.slot == finder.GetFoundSlot() && e.size == finder.GetFoundFileSize(),
              "the listing and the entry search disagree");
        found = finder.FindNextFileA();
    }
    // A name looked up finds the first entry of that name in any letter case.
    for (std::size_t i = 0; i < listed.size() && i < 4; ++i) {
        // "" and "*.*" select every entry.
        if (listed[i].name.empty() || listed[i].name == "*.*" ||
            finder.FindFirstFileA(listed[i].name.c_str()) != kest::KEST_OK) {
            continue; // the search stopped at damage before it
        }
        std::size_t first = 0;
        while (!SameName(listed[first].name, listed[i].name)) {
            ++first;
        }
        Check(finder.GetFoundBlockIndex() == listed[first].blockIndex &&
                  finder.GetFoundSlot() == listed[first].slot,
              "a look-up by name finds another entry than the first of that name");
    }

    std::map<std::pair<std::uint32_t, std::uint8_t>, const kest::ListingEntry*> byPlace;
    for (const kest::ListingEntry& e : listed) {
        byPlace.emplace(std::make_pair(e.blockIndex, e.slot), &e);
    }
    std::uint64_t soundBytes = 0;
    std::uint32_t sound = 0;
    kest::ArchiveTestVisitor test;
    test.entry = [&](const kest::ArchiveEntryInfo& e, const kest::ArchiveProblem* problem) {
        Check((problem == nullptr) == (e.status == kest::KEST_OK),
              "a damaged entry without its problem");
        if (problem != nullptr) {
            Check(!problem->text.empty() && problem->status == e.status,
                  "a problem without a text or with another status");
            return;
        }
        ++sound;
        soundBytes += e.fileSize;
        if (listing == kest::KEST_OK && e.blockIndex < archive.GetBlockCount()) {
            const auto it = byPlace.find({e.blockIndex, e.slot});
            Check(it != byPlace.end(), "a sound entry is not listed");
            Check(it->second->status == 0 && it->second->size == e.fileSize &&
                      it->second->name == e.name,
                  "a sound entry is listed as damaged or with another name or size");
        }
    };
    test.problem = [](const kest::ArchiveProblem& p) {
        Check(!p.text.empty(), "a problem without a text");
    };
    kest::ArchiveTestSummary counts;
    const int tested = kest::TestArchive(&archive, test, counts);
    if (tested == kest::KEST_OK || tested == kest::KEST_READ_FAILED) {
        Check((tested == kest::KEST_OK) == (counts.problemCount == 0),
              "status and problems disagree");
        Check(counts.entriesSound == sound, "the sound entries are miscounted");
        Check(counts.rawBytes + counts.decodedBytes == soundBytes,
              "the bytes of the sound entries are not accounted for");
    }
    (void)archive.Close(); // read only: nothing to lose
    return 0;
}

// kest compare: did a conversion keep every job table of the source?
//
// For each of the 40 tables, the entry a conversion takes from SOURCE (the first live
// entry of that name, as a look-up by name finds it) is extracted from both archives
// into a private folder and compared byte for byte, with its attributes and times.
#include "Kest.h"
#include "Open.h"

#include "packager/CFilePackager.h"
#include "packager/JobTables.h"
#include "packager/Listing.h"
#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"
#include "platform/RunLock.h"

#include <array>
#include <optional>

namespace kest::cli {

namespace {

struct Side {
    CKestArchive archive;
    ArchiveListing listing;
    // Per table: the index into listing.entries of the entry a look-up finds.
    std::array<std::optional<std::size_t>, kJobTableCount> table{};
};

bool Load(Side& side, const std::string& path, bool includeDeleted) {
    if (!OpenForReading(side.archive, path)) {
        return false;
    }
    if (int s = ListArchive(side.archive, path, includeDeleted, side.listing); s != 0) {
        (void)side.archive.Close(); // the failure reported is the one above
        StatusError("cannot read the entries of " + Display(path), s);
        return false;
    }
    for (std::size_t i = 0; i < side.listing.entries.size(); ++i) {
        const ListingEntry& e = side.listing.entries[i];
        const int t = JobTableIndex(e.name);
        if (!e.deleted && t >= 0 && !side.table[static_cast<std::size_t>(t)]) {
            side.table[static_cast<std::size_t>(t)] = i;
        }
    }
    return true;
}

// The entry's bytes, extracted into `dir` and read back; the file is removed again.
std::optional<std::vector<std::uint8_t>> Contents(Side& side, const ListingEntry& e,
                                                  const std::string& dir, int& status) {
    CFilePackager packager(&side.archive);
    status = packager.ExtractFileFromArchive(e.blockIndex, e.slot, dir.c_str());
    const std::string path = dir + platform::kPathSeparator + e.name;
    std::vector<std::uint8_t> bytes;
    const bool read = status == 0 && platform::ReadWholeFile(path, bytes, std::uint64_t{1} << 32);
    // A scratch copy: a read-only one must still be removable on Windows, and one that stays
    // goes with its run directory.
    (void)platform::SetAttributes(path, 0);
    (void)platform::RemoveFile(path);
    if (!read) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

int RunCompare(const Context&, const CompareOptions& o) {
    Side source;
    Side converted;
    if (!Load(source, o.source, true)) {
        return kExitNotArchive;
    }
    if (!Load(converted, o.converted, false)) {
        (void)source.archive.Close(); // the failure reported is the one above
        return kExitNotArchive;
    }
    const platform::TempDirectory temp = platform::GetTempDirectory();
    std::string dirs[2];
    if (temp.error.empty()) {
        dirs[0] = platform::MakeRunDirectory(temp.path, "kest-compare-");
        dirs[1] = platform::MakeRunDirectory(temp.path, "kest-compare-");
    }
    if (dirs[0].empty() || dirs[1].empty()) {
        Error("compare: no usable temporary directory" +
              (temp.error.empty() ? std::string() : " (" + temp.error + ")"));
        for (const auto& d : dirs) {
            if (!d.empty()) {
                (void)platform::RemoveRunDirectory(d); // what stays, a later run's cleanup removes
            }
        }
        return kExitFileError;
    }

    bool different = false;
    Json tables = Json::array();
    std::string text;
    for (std::size_t t = 0; t < kJobTableCount; ++t) {
        const std::string name(kJobTableNames[t]);
        const auto& si = source.table[t];
        const auto& ci = converted.table[t];
        Json row;
        PutName(row, name);
        std::vector<std::string> differences;
        std::string state;
        if (!si && !ci) {
            state = "not_in_source";
        } else if (!si) {
            state = "unexpected";
            differences.push_back("only in the converted archive");
        } else if (!ci) {
            state = "missing";
            differences.push_back("missing from the converted archive");
        } else {
            const ListingEntry& a = source.listing.entries[*si];
            const ListingEntry& b = converted.listing.entries[*ci];
            int sa = 0;
            int sb = 0;
            const auto ba = Contents(source, a, dirs[0], sa);
            const auto bb = Contents(converted, b, dirs[1], sb);
            if (!ba || !bb) {
                differences.push_back(!ba ? "cannot be extracted from the source: " + StatusText(sa)
                                          : "cannot be extracted from the converted archive: " +
                                                StatusText(sb));
            } else if (*ba != *bb) {
                differences.push_back("bytes differ");
            }
            if (a.attributes != b.attributes) {
                differences.push_back("attributes differ");
            }
            if (a.lastWriteTime != b.lastWriteTime) {
                differences.push_back("last-write time differs");
            }
            if (a.lastAccessTime != b.lastAccessTime) {
                differences.push_back("last-access time differs");
            }
            // Only where both sides keep a creation time: a file system without one gives 0,
            // or (Wine, some Linux file systems) the last-write time in its place.
            auto keeps = [](const ListingEntry& x) {
                return x.creationTime != 0 && x.creationTime != x.lastWriteTime;
            };
            if (keeps(a) && keeps(b) && a.creationTime != b.creationTime) {
                differences.push_back("creation time differs");
            }
            state = differences.empty() ? "same" : "different";
        }
        different = different || !differences.empty();
        row["state"] = state;
        row["differences"] = differences;
        tables.push_back(std::move(row));
        if (state != "not_in_source") {
            std::string line = (differences.empty() ? "same       " : "DIFFERENT  ") + name;
            for (std::size_t i = 0; i < differences.size(); ++i) {
                line += (i == 0 ? ": " : ", ") + differences[i];
            }
            text += line + "\n";
        }
    }

    // Entries of the source that a conversion leaves behind.
    Json notCarried = Json::array();
    for (std::size_t i = 0; i < source.listing.entries.size(); ++i) {
        const ListingEntry& e = source.listing.entries[i];
        const int t = JobTableIndex(e.name);
        const char* reason = nullptr;
        if (e.deleted) {
            reason = "deleted";
        } else if (t < 0) {
            reason = "not_job_table";
        } else if (source.table[static_cast<std::size_t>(t)] != i) {
            reason = "later_duplicate";
        }
        if (reason == nullptr) {
            continue;
        }
        Json j;
        PutName(j, e.name);
        j["reason"] = reason;
        notCarried.push_back(std::move(j));
        const std::string_view said = e.deleted ? "deleted"
                                      : t < 0   ? "not a job table"
                                                : "a later entry of the same name";
        text += "not carried over (" + std::string(said) + "): " + Display(e.name) + "\n";
    }
    // Entries of the converted archive that correspond to no table of the source.
    Json extra = Json::array();
    for (std::size_t i = 0; i < converted.listing.entries.size(); ++i) {
        const ListingEntry& e = converted.listing.entries[i];
        const int t = JobTableIndex(e.name);
        if (t >= 0 && converted.table[static_cast<std::size_t>(t)] == i) {
            continue;
        }
        different = true;
        Json j;
        PutName(j, e.name);
        extra.push_back(std::move(j));
        text += "DIFFERENT  extra entry in the converted archive: " + Display(e.name) + "\n";
    }
    (void)source.archive.Close();    // read only: nothing to lose
    (void)converted.archive.Close(); // read only: nothing to lose
    for (const auto& d : dirs) {
        (void)platform::RemoveRunDirectory(d); // what stays, a later run's cleanup removes
    }

    if (o.json) {
        Json doc;
        doc["schema"] = 1;
        doc["source"] = Display(o.source);
        doc["converted"] = Display(o.converted);
        doc["same"] = !different;
        doc["tables"] = std::move(tables);
        doc["not_carried"] = std::move(notCarried);
        doc["extra_in_converted"] = std::move(extra);
        PrintJson(doc);
    } else {
        text += different ? "the converted archive differs from the source\n"
                          : "the converted archive holds every job table of the source unchanged\n";
        Out(text);
    }
    return different ? kExitDamage : kExitOk;
}

} // namespace kest::cli

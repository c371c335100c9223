// kest list: the table of contents, through the listing the stub shares.
#include "Kest.h"
#include "Open.h"

#include "packager/JobTables.h"
#include "packager/Listing.h"

namespace kest::cli {

int RunList(const Context&, const ListOptions& o) {
    CKestArchive archive;
    if (!OpenForReading(archive, o.archive)) {
        return kExitNotArchive;
    }
    ArchiveListing listing;
    const int s = ListArchive(archive, o.archive, o.all, listing);
    (void)archive.Close(); // read only: nothing to lose

    if (o.json) {
        Json doc;
        doc["schema"] = 1;
        doc["archive"] = Display(o.archive);
        doc["form"] = StorageFormName(listing.form);
        Json entries = Json::array();
        for (const ListingEntry& e : listing.entries) {
            Json j;
            PutName(j, e.name);
            j["size"] = e.size;
            j["stored"] = e.storedBytes;
            j["attributes"] = e.attributes;
            j["creation_time"] = FiletimeIso(e.creationTime);
            j["access_time"] = FiletimeIso(e.lastAccessTime);
            j["write_time"] = FiletimeIso(e.lastWriteTime);
            // Decimal strings: FILETIME values exceed what a JSON number holds exactly.
            j["creation_time_filetime"] = std::to_string(e.creationTime);
            j["access_time_filetime"] = std::to_string(e.lastAccessTime);
            j["write_time_filetime"] = std::to_string(e.lastWriteTime);
            j["blocks"] = {
                {"current", e.currentBlocks}, {"legacy", e.legacyBlocks}, {"raw", e.rawBlocks}};
            j["job_table"] = IsJobTableName(e.name);
            j["deleted"] = e.deleted;
            j["descriptor"] = {e.blockIndex, e.slot};
            j["status"] = e.status;
            entries.push_back(std::move(j));
        }
        doc["entries"] = std::move(entries);
        doc["totals"] = {{"files", listing.totals.files},
                         {"deleted", listing.totals.deleted},
                         {"size", listing.totals.size},
                         {"stored", listing.totals.storedBytes},
                         {"blocks",
                          {{"current", listing.totals.currentBlocks},
                           {"legacy", listing.totals.legacyBlocks},
                           {"raw", listing.totals.rawBlocks}}}};
        doc["complete"] = s == 0;
        PrintJson(doc);
    } else {
        std::string out;
        for (const std::string& line : FormatListing(listing)) {
            out += Display(line);
            out += '\n';
        }
        Out(out);
    }
    if (s != 0) {
        StatusError("the listing of " + Display(o.archive) + " ends early", s);
        return kExitNotArchive;
    }
    return kExitOk;
}

} // namespace kest::cli

// kest info: what an archive's headers and descriptor chain say.
#include "Kest.h"
#include "Open.h"
#include "Output.h"
#include "Storage.h"

#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "platform/Bytes.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>

namespace kest::cli {

namespace {

// Prints an archive's header, sub-header, descriptor chain and volume files, either as text or as
// one JSON document. RunInfo opens the archive, reads both headers as records, and has the storage
// form worked out from the path, the volume name and the spanned flag. ReadBlocks then walks the
// chain and hands a BlockInfo per block to a callback, so both output forms share one walk and
// differ only in how they render a block. Failures before the walk go through InfoFailure; a chain
// that stops early is part of the normal output instead.
struct BlockInfo {
    std::uint32_t index = 0;
    std::int64_t offset = 0;
    std::uint32_t used = 0;
    std::int64_t next = 0;
    std::uint32_t files = 0;
    std::uint32_t deleted = 0;
    std::uint32_t other = 0;
};

// The field need not end in a NUL: strnlen stops at the first NUL or at `capacity`, whichever
// comes first. With a capacity of 4, "AB" followed by two NULs gives "AB", and four non-NUL bytes
// give all four without reading a fifth.
std::string Bounded(const char* field, std::size_t capacity) {
    return std::string(field, strnlen(field, capacity));
}

// Both bits set give "spanned,self-extracting", neither gives "-". Other bits get no name here;
// the text output prints the whole value in hex beside these names, so they still show.
std::string FlagNames(std::uint32_t flags) {
    std::string s;
    if ((flags & FLAG_SPANNED) != 0) {
        s += "spanned";
    }
    if ((flags & FLAG_SELF_EXTRACTING) != 0) {
        s += s.empty() ? "" : ",";
        s += "self-extracting";
    }
    return s.empty() ? "-" : s;
}

// Walks the chain from 2620 as the archive stores it, block_count blocks at most and
// never backwards (a link must lead past the block it leaves), telling `each` of every
// block as it is read. Returns where it stopped early, or an empty text.
std::string ReadBlocks(CKestArchive& archive, std::uint32_t blockCount,
                       const std::function<void(const BlockInfo&)>& each) {
    std::int64_t offset = FIRST_BLOCK_OFFSET;
    // A recorded count of 0 still reads the first block.
    const std::uint32_t wanted = blockCount == 0 ? 1 : blockCount;
    std::vector<char> buf(DESCRIPTOR_BLOCK_SIZE);
    for (std::uint32_t i = 0; i < wanted && i < MAX_DESCRIPTOR_BLOCKS; ++i) {
        // On a failed read the blocks before this one have already gone to `each`; this one is
        // told only through the returned text.
        if (int s = archive.RawRead(offset, buf.data(), DESCRIPTOR_BLOCK_SIZE); s != 0) {
            return "block " + std::to_string(i) + " at " + std::to_string(offset) +
                   " cannot be read: " + StatusText(s);
        }
        DESCRIPTOR_BLOCK_HEADER head{};
        LoadRecord(head, buf.data());
        BlockInfo b{i, offset, head.used_count, head.next_block_offset, 0, 0, 0};
        // Must come before the slot loop, which trusts used_count to stay inside the buffer. The
        // block is still passed on with its claimed count, but with files, deleted and other all
        // 0, since no slot was looked at.
        if (head.used_count > DESCRIPTORS_PER_BLOCK) {
            each(b);
            return "block " + std::to_string(i) + " claims " + std::to_string(head.used_count) +
                   " used slots";
        }
        for (std::uint32_t slot = 0; slot < head.used_count; ++slot) {
            DESCRIPTOR d{};
            // Slots follow the block header back to back: slot 2 starts two descriptors after it.
            // The record is loaded into a local copy instead of being read in place.
            LoadRecord(d, buf.data() + sizeof(DESCRIPTOR_BLOCK_HEADER) + slot * sizeof(DESCRIPTOR));
            if (d.type == DESCRIPTOR_TYPE_FILE) {
                ++b.files;
            } else if (d.type == DESCRIPTOR_TYPE_DELETED) {
                ++b.deleted;
            } else {
                // Whatever is neither a file nor deleted lands here, so the three counts add up to
                // `used`: 5 used slots with 3 files and 1 deleted leave 1 other.
                ++b.other;
            }
        }
        each(b);
        // The last wanted block's link is not checked, so a final link of 0 is no damage. With a
        // block count of 1 the walk ends here whatever the link says.
        if (i + 1 == wanted) {
            break;
        }
        // The next block may start right where this one ends, but no earlier. Offsets therefore
        // only grow, and a link back to an earlier block cannot make the walk loop.
        if (head.next_block_offset < offset + DESCRIPTOR_BLOCK_SIZE) {
            return "block " + std::to_string(i) + " links to " +
                   std::to_string(head.next_block_offset) + ", not past itself";
        }
        offset = head.next_block_offset;
    }
    return {};
}

// The message goes out through Error in both forms; with --json a short document with the caller's
// error object follows. The exit code is returned so that callers can end with this call.
int InfoFailure(const InfoOptions& o, const std::string& message, const Json& error) {
    Error(message);
    if (o.json) {
        JsonStream doc;
        doc.Field("schema", 1);
        doc.Field("archive", Display(o.archive));
        doc.Field("error", error);
    }
    return kExitNotArchive;
}

} // namespace

int RunInfo(const Context&, const InfoOptions& o) {
    ops::OpenedArchive opened;
    if (!ops::OpenArchive(ReadRequest(o.archive), opened)) {
        return InfoFailure(o, OpenFailureText(opened), OpenErrorObject(opened));
    }
    CKestArchive& archive = opened.archive;
    ARCHIVE_HEADER header{};
    ARCHIVE_SUB_HEADER sub{};
    std::vector<char> subBytes(sizeof sub);
    int s = archive.ReadArchiveHeader(&header);
    // Read only once the header came through, so `s` keeps the first failure and one check below
    // covers both reads.
    if (s == 0) {
        s = archive.RawRead(SUB_HEADER_OFFSET, subBytes.data(), sizeof sub);
    }
    if (s != 0) {
        opened.Close(); // the failure reported is the one below
        const std::string message =
            "cannot read the headers of " + Shown(o.archive) + ": " + StatusText(s);
        return InfoFailure(o, message,
                           {{"status", s}, {"message", message}, {"system_error", nullptr}});
    }
    LoadRecord(sub, subBytes.data());
    const std::string volumeName = Bounded(header.volume_name, VOLUME_NAME_CAPACITY);
    const StorageInfo storage =
        InspectStorage(o.archive, volumeName, (header.flags & FLAG_SPANNED) != 0);

    if (o.json) {
        // Fields of packed records go into the document as copies, never as references.
        auto copy = [](auto field) { return field; };
        JsonStream doc;
        doc.Field("schema", 1);
        doc.Field("archive", Display(o.archive));
        doc.Field("form", storage.form);
        doc.Field("header", {{"flags", copy(header.flags)},
                             {"version", copy(header.version)},
                             {"revision", copy(header.revision)},
                             {"volume_name", Display(volumeName)},
                             {"volume_name_hex", Hex(volumeName)},
                             {"volume_size", copy(header.volume_size)}});
        doc.Field("volume_set_id", storage.setId ? Json(*storage.setId) : Json(nullptr));
        doc.Field("sub_header", {{"block_count", copy(sub.block_count)},
                                 {"last_block_offset", copy(sub.last_block_offset)},
                                 {"end_offset", copy(sub.end_offset)},
                                 {"last_block_used", copy(sub.last_block_used)},
                                 {"last_block_index", copy(sub.last_block_index)}});
        doc.BeginArray("descriptor_blocks");
        // Each block becomes an array element as it is read, so the document does not collect the
        // chain first. Why the walk stopped is known only afterwards, hence chain_problem comes
        // after the array is ended.
        const std::string damage = ReadBlocks(archive, sub.block_count, [&doc](const BlockInfo& b) {
            doc.Element({{"index", b.index},
                         {"offset", b.offset},
                         {"used", b.used},
                         {"next", b.next},
                         {"files", b.files},
                         {"deleted", b.deleted},
                         {"other", b.other}});
        });
        (void)archive.Close(); // read only: nothing to lose
        doc.End();
        doc.Field("chain_problem", damage.empty() ? Json(nullptr) : Json(damage));
        Json vols = Json::array();
        for (const auto& v : storage.volumes) {
            vols.push_back({{"path", Display(v.path)},
                            {"role", v.role},
                            {"index", v.index},
                            {"size", v.size}});
        }
        doc.Field("volume_files", vols);
        // A damaged chain is told in chain_problem alone: "error" stays null and the exit code is
        // kExitOk.
        doc.Field("error", nullptr);
        return kExitOk;
    }

    // One buffer for every formatted line: each must be appended to `out` before the next snprintf
    // overwrites it. Archive name, volume name and paths can be long, so they are appended
    // directly and not cut at 512 bytes.
    char line[512];
    std::string out;
    out += "archive:        " + Shown(o.archive) + "\n";
    out += "storage form:   " + storage.form + "\n";
    std::snprintf(line, sizeof line, "flags:          0x%08" PRIx32 " (%s)\n", header.flags,
                  FlagNames(header.flags).c_str());
    out += line;
    std::snprintf(line, sizeof line, "version:        %" PRIu32 ".%" PRIu32 "\n", header.version,
                  header.revision);
    out += line;
    out += "volume name:    " + Shown(volumeName) + "\n";
    std::snprintf(line, sizeof line, "volume size:    %" PRIu32 "%s\n", header.volume_size,
                  header.volume_size == 0 ? " (one unlimited volume)" : "");
    out += line;
    if (storage.setId) {
        std::snprintf(line, sizeof line, "volume set id:  0x%08" PRIx32 "\n", *storage.setId);
        out += line;
    } else {
        out += "volume set id:  -\n";
    }
    std::snprintf(line, sizeof line,
                  "sub-header:     block_count %" PRIu32 ", last_block_offset %" PRId64
                  ", end_offset %" PRId64 ", last_block_used %" PRIu32 ", last_block_index %" PRIu32
                  "\n",
                  sub.block_count, sub.last_block_offset, sub.end_offset, sub.last_block_used,
                  sub.last_block_index);
    out += line;
    out += "descriptor blocks:\n";
    const std::string damage = ReadBlocks(archive, sub.block_count, [&](const BlockInfo& b) {
        std::snprintf(line, sizeof line,
                      "  %5" PRIu32 "  at %12" PRId64 "  used %3" PRIu32 "  next %12" PRId64
                      "  files %3" PRIu32 "  deleted %3" PRIu32 "  other %3" PRIu32 "\n",
                      b.index, b.offset, b.used, b.next, b.files, b.deleted, b.other);
        out += line;
        // Hands the text over once 65536 bytes have gathered, so a long chain does not pile up in
        // memory. The header lines leave with the first such piece, which keeps the order; the
        // rest goes with the last Out.
        if (out.size() >= (std::size_t{1} << 16)) {
            Out(out);
            out.clear();
        }
    });
    (void)archive.Close(); // read only: nothing to lose
    if (!damage.empty()) {
        out += "  chain ends early: " + damage + "\n";
    }
    out += "volume files:\n";
    for (const auto& v : storage.volumes) {
        std::snprintf(line, sizeof line, "  %-9s %5" PRIu32 "  %12" PRIu64 "  ", v.role.c_str(),
                      v.index, v.size);
        out += line + Shown(v.path) + "\n";
    }
    Out(out);
    return kExitOk;
}

} // namespace kest::cli

// ---- options ----
// What the command line gives this command (Command.h); the command-line library
// itself stays in Options.cpp.

#include "Command.h"

namespace kest::cli {

const Command kInfoCommand{"info",
                           "Storage form, header, sub-header, descriptor blocks and volume files",
                           [](OptionSet& set) -> Run {
                               // Shared because the options must outlive this function: the
                               // returned callable holds its own reference, and RunInfo reads the
                               // values when it is called later.
                               auto o = std::make_shared<InfoOptions>();
                               set.Value("ARCHIVE", o->archive, "The archive").Required();
                               set.Flag("--json", o->json, "One JSON document (schema 1)");
                               return [o](const Context& ctx) { return RunInfo(ctx, *o); };
                           }};

} // namespace kest::cli

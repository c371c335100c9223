// The physical storage of one archive.
//
// Everything above this class addresses an archive as one flat space of 64-bit
// offsets: the 2080-byte ARCHIVE_HEADER at 0, the 540-byte sub-header at 2080,
// then descriptor blocks and entry data. CArchiveMedia maps those offsets onto
// files. In the plain form the archive lives in a CVolumeSet opened on the
// archive file itself, so archive offset x lies at file offset 12 + x (with a
// volume size of 0) or in the numbered volumes that follow. The container form
// keeps the archive in the entry "KEDATA" of a container file, possibly behind
// an executable stub; creation picks the form from the header's flags, opening
// finds it from the file's own bytes.
//
// Offsets are accepted from 0 up to 2^32: a transfer that starts below 0, at
// or above 2^32, or would end beyond 2^32 is refused (7 for reads, 6 for
// writes), never wrapped onto the low 32 bits. Every operation returns a
// status code from platform/Status.h and throws nothing.
#pragma once

#include "media/ArchiveHeader.h"
#include "media/CVolumeSet.h"
#include "media/CZNAFileSystem.h"
#include "platform/Export.h"
#include "platform/Result.h"
#include "sfx/CVersionResource.h"

#include <cstdint>
#include <string>

namespace kest {

class KEST_API CArchiveMedia {
public:
    // Closed, read-only flag 1, end position 0.
    CArchiveMedia();
    // Closes the media if it is open.
    virtual ~CArchiveMedia();
    CArchiveMedia(const CArchiveMedia&) = delete;
    CArchiveMedia& operator=(const CArchiveMedia&) = delete;

    // Opens an existing archive, read-only when readOnly != 0. A file that
    // holds a container (at 0 or behind an "MZ" stub) is opened in container
    // form through its entry "KEDATA"; any other file in plain form. A missing
    // file opened read-only makes the volume set ask for it ("Find Media");
    // opened for writing, a missing file is created with only its volume
    // header and the header read fails. With FLAG_SPANNED in a container, the
    // external volume set named by `volume_name` is opened from the archive
    // file's own directory. Statuses, checked in this order: 5 already open;
    // 10 null name; 8 a container without "KEDATA", or the file cannot be
    // opened; 7 the header cannot be read; 8 wrong magic; 11 version not 1 or
    // revision not 0; 7 `volume_name` is not a bare file name (a separator, a
    // drive, "." or "..", empty or unterminated) or the external volume set
    // cannot be opened. Every failure leaves the media closed.
    [[nodiscard]] int OpenArchiveFile(const char* name, int readOnly);

    // Creates an archive: the same as the next with stub resource id 3000.
    [[nodiscard]] int CreateBasic(const char* name, ARCHIVE_HEADER* header);
    // Creates an archive and writes its first 2620 bytes: the header, with
    // magic, version and revision set in the caller's record, then 540 zero
    // bytes of sub-header. Plain form: `volume_name` gets the base name of
    // `name` (no directory, no extension) and the volume set is created with
    // the header's `volume_size`. With FLAG_SELF_EXTRACTING the file becomes
    // the stub resource `stubResourceId` (version strings stamped from
    // SetExeVersionInformation) followed by a container whose entry "KEDATA"
    // holds the archive; with FLAG_SPANNED as well, only the header stays in
    // the entry and the rest goes to the volume set "<base>.0" beside the
    // file, whose name is stored in `volume_name`. Statuses: 5 already open;
    // 10 null name or header; 1 the stub could not be written; 22 or 6 from
    // padding the stub and appending the container header; 3 the storage could
    // not be created (the volume set, the container, "KEDATA" or the external
    // set; also when the stub's version resource could not be rewritten); 6 a
    // write failed. A failure closes what was opened; partly written files stay.
    [[nodiscard]] int CreateBasic(const char* name, ARCHIVE_HEADER* header,
                                  std::uint32_t stubResourceId);

    // Reads count bytes at an archive offset. 4 not open; 10 null buffer with a
    // non-zero count; 7 positioning or reading failed, the data (in container
    // form: the entry "KEDATA") ends before offset + count, or the range lies
    // outside 0 .. 2^32 (in the entry: outside 0 .. 2^31 - 1).
    [[nodiscard]] int RawRead(std::int64_t offset, char* buffer, std::uint32_t count);
    // Writes count bytes at an archive offset and raises the end position to
    // offset + count. 4 not open; 12 read-only (before any positioning); 10
    // null buffer with a non-zero count; 6 positioning or writing failed (in
    // container form also: "KEDATA" would grow while another entry follows
    // it), or the range lies outside 0 .. 2^32 (in the entry: 0 .. 2^31 - 1).
    // A zero-byte write still raises the end position; in plain form it
    // changes no file, at the end of a container it sets the entry's length.
    [[nodiscard]] int RawWrite(std::int64_t offset, const char* buffer, std::uint32_t count);

    // RawRead / RawWrite of the 2080 header bytes at offset 0; 4 when not open
    // and 10 for a null pointer come first.
    [[nodiscard]] int ReadArchiveHeader(ARCHIVE_HEADER* header);
    [[nodiscard]] int WriteArchiveHeader(ARCHIVE_HEADER* header);

    // Releases the storage: 4 when not open, else 0. The read-only, form and
    // spanned flags and the end position keep their values.
    [[nodiscard]] int Close();

    [[nodiscard]] int IsOpen() const { return open_; }
    // 1 for a media that was never opened or created.
    [[nodiscard]] int IsReadOnly() const { return readOnly_; }
    // The largest offset + count of any successful RawWrite since construction;
    // it only grows, across Close and reuse as well.
    std::int64_t GetEndPosition() const { return endPosition_; }
    // The logical bytes the storage holds, where that can be told without
    // asking for further volumes: a plain archive in one file (its size less
    // the volume header), or "KEDATA" in container form (with an external set
    // of one unlimited volume: 2080 + that volume's data). 0 with `size` set;
    // 4 when not open; 7 when the data spans volumes that are not open.
    [[nodiscard]] int GetStorageSize(std::int64_t& size);

    // Keeps a copy of the record for every later self-extracting creation; a
    // null pointer is ignored. Always 0.
    [[nodiscard]] int SetExeVersionInformation(const EXE_VERSION_INFO* info);

    // The last failure of an operation above as the one result: where it happened (the
    // volume file, or the container), the system's error number when there is one, and
    // the action, under the status the operation returned. A success until one fails.
    [[nodiscard]] const platform::Result& LastResult() const { return lastResult_; }

protected:
    // Replaces `name` with the stub program, application resource RT_RCDATA
    // (3000 by default; the low 16 bits of the id). 0, or 1 when the resource
    // is missing or the file cannot be fully written.
    [[nodiscard]] int ExtractStubResource(const char* name);
    [[nodiscard]] int ExtractStubResource(const char* name, std::uint32_t stubResourceId);

private:
    // Records the failure `status` of `action`: the cause the volume set or the
    // container kept, or else this file with no system reason. Returns `status`.
    int Fail(int status, const char* action, bool viaVolumes);
    // Pads the stub to a multiple of 1024, records the container position at
    // offset 18 and appends the empty container header. 0; 22 open or seek
    // failed; 6 a write failed or the stub is too long to be recorded.
    [[nodiscard]] int WriteZNAHeader(const char* name);
    // The self-extracting creation up to an open "KEDATA" (and external set).
    [[nodiscard]] int CreateContainer(const char* name, ARCHIVE_HEADER* header,
                                      std::uint32_t stubResourceId);
    // Attaches the container and opens "KEDATA": 0 when done, 8 when the
    // container has no such entry, -1 when the file is not a container.
    [[nodiscard]] int OpenContainer(const char* name, int readOnly);
    [[nodiscard]] int OpenPlain(const char* name, int readOnly);
    [[nodiscard]] int CreatePlain(const char* name, ARCHIVE_HEADER* header);
    [[nodiscard]] int CheckHeaderAndAttachVolumes(const char* name, int readOnly);
    // Transfers through the set (plain form, or the external set from 2080 on)
    // or through the "KEDATA" entry; true when all count bytes were moved.
    bool VolumeTransfer(std::uint32_t position, char* readBuffer, const char* writeBuffer,
                        std::uint32_t count);
    bool EntryTransfer(std::uint32_t position, char* readBuffer, const char* writeBuffer,
                       std::uint32_t count);
    bool Transfer(std::int64_t offset, char* readBuffer, const char* writeBuffer,
                  std::uint32_t count);
    void ReleaseContainer();

    int open_ = 0;
    int readOnly_ = 1;
    int containerForm_ = 0;
    int externalVolumes_ = 0;
    CZNAFileSystem container_;
    int entry_ = -1;
    CVolumeSet volumes_;
    EXE_VERSION_INFO versionInfo_{};
    std::int64_t endPosition_ = 0;
    std::string name_;            // the file opened or created
    bool lastViaVolumes_ = false; // the last transfer went to the volume set
    platform::Result lastResult_;
};

} // namespace kest

// Resources of a Windows executable (PE) file, read and rewritten as data.
//
// The self-extracting stub is a PE file whose version resource is replaced
// before the archive is appended to it. The file is never run or loaded as
// code. On Windows the backend maps this interface onto the system's own
// resource calls: ReadPeResource is LoadLibraryExA with
// LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE, FindResourceExA,
// LoadResource, SizeofResource and FreeLibrary; PeResourceUpdater is
// BeginUpdateResourceA (keeping the other resources), UpdateResourceA and
// EndUpdateResourceA. The POSIX backend is our own reader and rewriter of the
// resource section: it parses the headers and the .rsrc directory tree
// (type / name / language) through the checked view of PeImage.h (internal,
// not installed), rebuilds the section with the changes, grows it
// when needed (moving the discardable sections that follow it, such as .reloc),
// and fixes the section, optional-header and data-directory sizes. It reads no
// byte outside the file, whatever its headers say, and refuses (false) any file
// it cannot rewrite safely; the rewritten file is written completely beside the
// old one before it replaces it.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kest::platform {

// Language argument meaning "whichever language FindResourceA would choose":
// the language-neutral resource, else US English (0x409), else the first one.
inline constexpr std::uint32_t kAnyResourceLanguage = 0xFFFFFFFFu;

// Copies the bytes of resource (type, id, language) of the PE file at `path`
// into `bytes`. Types and ids are integer identifiers (RT_VERSION is 16).
// False when the file cannot be read, is not a PE file with a readable resource
// tree, or has no such resource; `bytes` is then empty.
KEST_API bool ReadPeResource(const std::string& path, std::uint32_t type, std::uint32_t id,
                             std::uint32_t language, std::vector<std::uint8_t>& bytes);

// One pending resource update of one PE file: Begin, any number of Update
// calls, then Commit (or Discard). Nothing touches the file before Commit.
// Destroying an updater that was not committed discards its changes.
class KEST_API PeResourceUpdater {
public:
    PeResourceUpdater();
    ~PeResourceUpdater();
    PeResourceUpdater(const PeResourceUpdater&) = delete;
    PeResourceUpdater& operator=(const PeResourceUpdater&) = delete;

    // Starts an update of `path`, keeping its existing resources. False when
    // the file cannot be read or its resources cannot be rewritten (not a PE
    // file, no resource section, a layout this rewriter does not handle).
    bool Begin(const std::string& path);

    // Replaces or adds resource (type, id, language) with `data`; an empty span
    // deletes it. Other languages of the same (type, id) are kept. False when no
    // update was begun or the data is larger than a resource may be.
    bool Update(std::uint32_t type, std::uint32_t id, std::uint16_t language,
                std::span<const std::uint8_t> data);

    // Writes the file with its changed resources. True only when the new file
    // was completely written and has replaced the old one; on false the old
    // file is unchanged. The update is over either way.
    bool Commit();

    // Ends the update without touching the file.
    void Discard();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- image-level forms: the POSIX backend's own parser, also run directly by
// the fuzz targets. Not part of the Windows backend, whose system calls work on
// files only. ----

// One change of a resource rewrite: empty `data` deletes the resource.
struct PeResourceChange {
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    std::uint16_t language = 0;
    std::vector<std::uint8_t> data;
};

// ReadPeResource on a PE file held in memory.
KEST_API bool FindPeImageResource(std::span<const std::uint8_t> image, std::uint32_t type,
                                  std::uint32_t id, std::uint32_t language,
                                  std::vector<std::uint8_t>& bytes);

// Builds into `out` the PE file `image` with `changes` applied to its resources
// (in order). False, with `out` empty, when the image cannot be rewritten safely.
KEST_API bool RewritePeImageResources(std::span<const std::uint8_t> image,
                                      std::span<const PeResourceChange> changes,
                                      std::vector<std::uint8_t>& out);

} // namespace kest::platform

// Arbitrary volume files read as one volume set, with a media prompt handler
// whose answers (Yes/No, which file to choose) also come from the input.
// Proves that no volume header and no sequence of answers makes the set loop
// without end or read outside a buffer.
//
// Input: byte 0 picks the number of volume files (1..4); each file is a 16-bit
// little-endian length and that many bytes (volume 0 first, then the derived
// names, then one decoy that only the file dialog can reach); every byte after
// that drives the script: prompt answers, chosen files, seeks and reads.
#include "fuzz/FuzzHelpers.h"
#include "media/CVolumeSet.h"
#include "platform/Prompt.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t Le(int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        }
        return v;
    }
    std::vector<std::uint8_t> Take(std::size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Each answer uses up input, and an exhausted script answers No: the prompt
// loop must end by itself once the input is gone.
class ScriptedAnswers final : public kest::platform::PromptHandler {
public:
    ScriptedAnswers(Script& script, const std::vector<std::string>& files)
        : script_(script), files_(files) {}
    bool AskYesNo(std::string_view, std::string_view) override {
        if (++questions_ > 10000) {
            kest::fuzz::Fail("fuzz_volume_set: prompts do not end");
        }
        return !script_.Empty() && (script_.Byte() & 1) != 0;
    }
    void ShowMessage(std::string_view, std::string_view) override {}
    std::optional<std::string> ChooseFile(const kest::platform::OpenFileDialog&) override {
        const std::uint8_t pick = script_.Byte();
        if (pick % (files_.size() + 1) == files_.size()) {
            return std::nullopt;
        }
        return files_[pick % (files_.size() + 1)];
    }

private:
    Script& script_;
    const std::vector<std::string>& files_;
    int questions_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static kest::test::ScratchDir dir;
    const std::string base = dir / "set.bin";
    Script script(data, size);

    const std::size_t volumes = 1 + script.Byte() % 4;
    std::vector<std::string> files;
    for (std::size_t i = 0; i <= volumes; ++i) {
        const std::string name =
            i < volumes ? kest::VolumeFileName(base, static_cast<std::uint32_t>(i)) : dir / "decoy";
        const std::size_t length = std::min<std::size_t>(script.Le(2), 4096);
        kest::test::WriteFileBytes(name, script.Take(length));
        files.push_back(name);
    }
    // Names the set will derive but that were not written this time.
    for (std::size_t i = volumes; i < 4; ++i) {
        std::remove(kest::VolumeFileName(base, static_cast<std::uint32_t>(i)).c_str());
    }

    ScriptedAnswers answers(script, files);
    kest::platform::PromptHandler* previous = kest::platform::SetPromptHandler(&answers);
    {
        kest::CVolumeSet set;
        (void)set.SetFileName(base, 0); // the fuzzer only asks that the call stays in bounds
        if (set.Open(0, 1) != 0) {
            std::vector<char> buffer(8192);
            for (int step = 0; step < 16 && !script.Empty(); ++step) {
                const std::uint32_t position = script.Le(2) * (1 + script.Byte() % 4);
                const std::uint32_t count = script.Le(2) % buffer.size();
                if (set.Seek(position) != 0) {
                    (void)set.Read(buffer.data(),
                                   count); // the fuzzer only asks that the call stays in bounds
                }
            }
            (void)set.Close(); // the fuzzer only asks that the call stays in bounds
        }
    }
    kest::platform::SetPromptHandler(previous);
    return 0;
}

// travik's console over the library's conversion run: the lines it prints,
// byte for byte.
#include "app/Print.h"
#include "app/Travik.h"
#include "ops/JobConversion.h"
#include "platform/Console.h"

#include <string>

namespace travik {

namespace {

void Print(const kest::JobConversionEvent& e) {
    using Event = kest::JobConversionEvent;
    switch (e.kind) {
    case Event::WaitingForLock:
        kest::platform::WriteStderr("Waiting for another conversion to finish...\n");
        kest::platform::FlushStderr();
        break;
    case Event::ExtractStart:
        Printf("\nExtracting data from file '%s'...", e.path.c_str());
        break;
    case Event::PackageStart:
        Printf("\n\nPackaging data into file '%s'...", e.path.c_str());
        break;
    case Event::ExtractEntry:
    case Event::PackageEntry:
        Printf("\n   %s", e.path.c_str());
        break;
    case Event::CleanupStart:
        Out("\n");
        Out("Cleaning up temporary files...");
        break;
    case Event::Failure:
        switch (e.stage) {
        case kest::JobStage::Start:
            Printf("%s\n\a", e.message.c_str());
            break;
        case kest::JobStage::Open:
            Printf("\n%s\a\n", e.message.c_str());
            break;
        default:
            Printf("\n\n%s\a\n", e.message.c_str());
            break;
        }
        break;
    case Event::Interrupted:
        Printf("\n\n%s\n", e.message.c_str());
        kest::platform::FlushStdout();
        break;
    }
}

} // namespace

int RunConversion(const std::string& source, const std::string& destination,
                  const std::string& tempDir) {
    kest::JobConversionOptions options;
    options.source = source;
    options.destination = destination;
    options.tempDirectory = tempDir;
    return kest::ConversionExitCode(kest::ConvertJob(options, &Print));
}

} // namespace travik

#include "app/Console.h"
#include "app/Travik.h"

namespace travik {

int RunConversion(const std::string& source, const std::string& destination,
                  const std::string& tempDir) {
    (void)source;
    (void)destination;
    (void)tempDir;
    Out("\nThe conversion is not yet available in this build.\n");
    return 9;
}

} // namespace travik

// Commands built on interfaces of other layers that are not merged yet.
#include "Kest.h"

namespace kest::cli {

int RunList(const Context&, const ListOptions&) {
    Error("list: not available in this build");
    return kExitUsage;
}
int RunTest(const Context&, const TestOptions&) {
    Error("test: not available in this build");
    return kExitUsage;
}
int RunExtract(const Context&, const ExtractOptions&) {
    Error("extract: not available in this build");
    return kExitUsage;
}
int RunCompare(const Context&, const CompareOptions&) {
    Error("compare: not available in this build");
    return kExitUsage;
}
int RunConvert(const Context&, const ConvertOptions&) {
    Error("convert: not available in this build");
    return kExitUsage;
}

} // namespace kest::cli

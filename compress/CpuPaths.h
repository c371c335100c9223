// Run-time choice of a decoder loop compiled for the processor's shift instructions.
//
// The decoders keep their bit buffer in a register and shift it by a variable amount for
// every token. On x86 the original shift instructions take the count in CL and update the
// flags, which puts extra micro-operations on the loop's critical path; processors with
// BMI2 (Intel from Haswell, AMD from Excavator) have flag-free shifts by any register. A
// decoder's loop is therefore compiled twice, once for every x86 processor and once with
// BMI2, and the second is chosen at run time when the processor has it. The build flags
// stay portable; nothing depends on the processor the library was built on.
#pragma once

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define KEST_HAVE_BMI2_PATH 1
// A function compiled with BMI2; only called when ProcessorHasBmi2().
#define KEST_TARGET_BMI2 __attribute__((target("bmi2")))
// The loop body, inlined into both versions so that each is compiled for its target.
#define KEST_DECODER_LOOP __attribute__((always_inline)) inline
#else
#define KEST_HAVE_BMI2_PATH 0
#define KEST_DECODER_LOOP inline
#endif

namespace kest::detail {

#if KEST_HAVE_BMI2_PATH
inline bool ProcessorHasBmi2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi2") != 0;
    }();
    return has;
}
#else
inline bool ProcessorHasBmi2() {
    return false;
}
#endif

} // namespace kest::detail

// Export macro of the Kest archive library.
//
// The library is built with hidden symbols; every public class and free function
// is marked KEST_API so that exactly the documented interface is visible to
// programs that link the shared library (or, on Windows, the executable that
// exports the library's classes). The static library used by the tests needs no
// decoration.
//
// On Windows the library is linked into travik.exe, which exports it: the
// library's own objects are compiled with dllexport, and code linked into the
// same program (travik itself, the tests, the tools) needs no decoration. Only
// another module that uses the classes exported by travik.exe defines
// KEST_IMPORT to get dllimport.
#pragma once

#if defined(_WIN32)
#if defined(KEST_BUILDING_LIBRARY)
#define KEST_API __declspec(dllexport)
#elif defined(KEST_IMPORT) && !defined(KEST_STATIC)
#define KEST_API __declspec(dllimport)
#else
#define KEST_API
#endif
#elif defined(KEST_STATIC)
#define KEST_API
#else
#define KEST_API __attribute__((visibility("default")))
#endif

// Export macro of the Kest archive library.
//
// The library is built with hidden symbols; every public class and free function
// is marked KEST_API so that exactly the documented interface is visible to
// programs that link the shared library (or, on Windows, the executable that
// exports the library's classes). The static library used by the tests needs no
// decoration.
#pragma once

#if defined(KEST_STATIC)
#define KEST_API
#elif defined(_WIN32)
#if defined(KEST_BUILDING_LIBRARY)
#define KEST_API __declspec(dllexport)
#else
#define KEST_API __declspec(dllimport)
#endif
#else
#define KEST_API __attribute__((visibility("default")))
#endif

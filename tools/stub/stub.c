/* Test stub of the self-extracting archives: a minimal Windows console program.
 * It only says what it is; the archive behind it is read by the library, not by
 * this program. Built without the C runtime so that it stays small. */
#include <windows.h>

void __stdcall StubMain(void) {
    static const char text[] = "Kest self-extracting archive (test stub)\r\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, sizeof text - 1, &written, NULL);
    ExitProcess(0);
}

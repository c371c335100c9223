// travik: brings an exported job file up to the current archive format.
#include "app/Travik.h"

int main(int argc, char** argv) {
    return travik::RunTravik(argc, argv, travik::StartupHooks{});
}

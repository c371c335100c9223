// Creates an archive, adds a file and reads it back, through the installed
// library only.
#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "packager/CFilePackager.h"

#include <cstdio>
#include <fstream>
#include <string>

// Makes one round trip in the folder named by its argument: write a text file, pack it into
// out.bin, close, reopen, extract and compare the line. Returns 0 on a match, 1 when a step fails
// and 2 on wrong usage.
int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string dir = argv[1];
    { std::ofstream(dir + "/hello.txt") << "hello from a program that links libkest\n"; }
    kest::CKestArchive archive;
    kest::ARCHIVE_HEADER header{};
    if (int s = archive.CreateArchive((dir + "/out.bin").c_str(), &header); s != 0) {
        std::printf("CreateArchive: %d\n", s);
        return 1;
    }
    kest::CFilePackager packager(&archive);
    // The second argument is the root folder, so the entry is stored as hello.txt, the name used
    // to extract it below.
    if (int s = packager.AddFile((dir + "/hello.txt").c_str(), dir.c_str()); s != 0) {
        std::printf("AddFile: %d\n", s);
        return 1;
    }
    // Must come before the reader opens the same path.
    if (int s = archive.Close(); s != 0) {
        std::printf("Close: %d\n", s);
        return 1;
    }
    kest::CKestArchive reader;
    if (int s = reader.OpenArchiveFile((dir + "/out.bin").c_str(), 1); s != 0) {
        std::printf("OpenArchiveFile: %d\n", s);
        return 1;
    }
    kest::CFilePackager extractor(&reader);
    const std::string outDir = dir + "/extracted";
    if (int s = extractor.ExtractFileFromArchive("hello.txt", outDir.c_str()); s != 0) {
        std::printf("ExtractFileFromArchive: %d\n", s);
        return 1;
    }
    std::ifstream in(outDir + "/hello.txt");
    std::string line;
    std::getline(in, line);
    std::printf("%s\n", line.c_str());
    // getline drops the newline, and a file that is missing leaves the line empty, which also
    // returns 1.
    return line == "hello from a program that links libkest" ? 0 : 1;
}

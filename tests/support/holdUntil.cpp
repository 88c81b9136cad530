// A small program for tests that need a running process of a given name: copied under that
// name, it creates the file named by its first argument, then runs until the file named by its
// second argument exists, or until its first file is gone: a test that ends and removes its folder
// right after making the stop file must not leave it waiting for good.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: holdUntil READY_FILE STOP_FILE\n");
        return 2;
    }
    if (std::FILE* f = std::fopen(argv[1], "w")) std::fclose(f);
    std::error_code ec;
    while (!std::filesystem::exists(argv[2], ec) && std::filesystem::exists(argv[1], ec))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}

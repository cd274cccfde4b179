// The temporary folder of this test process: every file a test writes lies
// in it, so that tests run side by side (ctest -j, or another checkout's
// tests on the same machine) never share a name. Made on first use,
// removed with everything in it when the process ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

inline const std::filesystem::path& test_temp_dir()
{
    static const struct Folder {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("klangor-tests-" + std::to_string(::getpid()));
        Folder() { std::filesystem::create_directories(path); }
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } folder;
    return folder.path;
}

// A folder of its own in it for `name` (a test, a suite), made if need be.
inline std::filesystem::path test_temp_dir(const std::string& name)
{
    const std::filesystem::path dir = test_temp_dir() / name;
    std::filesystem::create_directories(dir);
    return dir;
}

#pragma once

// What the fuzz targets share: a check that stops the run where an invariant fails, and a private
// scratch folder removed at exit.
#include <boost/filesystem.hpp>

#include <cstdlib>

namespace Zandrel::Fuzz
{

// A fault that the fuzzer reports, with the input that led to it.
inline void Check(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

// Makes the process's scratch folder, once, and removes it with everything in it at exit. In
// memory when inMemory and the machine offers it: a target that writes a file at every input
// would otherwise spend more on the disk than on the reading.
inline boost::filesystem::path MakeScratchFolder(bool inMemory)
{
    static boost::filesystem::path folder;
    if (!folder.empty())
        return folder;
    boost::system::error_code error;
    const boost::filesystem::path base = inMemory && boost::filesystem::is_directory("/dev/shm", error)
                                             ? boost::filesystem::path("/dev/shm")
                                             : boost::filesystem::temp_directory_path();
    folder = base / boost::filesystem::unique_path("zandrel-fuzz-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(folder);
    std::atexit(
        []
        {
            boost::system::error_code ignored;
            boost::filesystem::remove_all(folder, ignored);
        });
    return folder;
}

} // namespace Zandrel::Fuzz

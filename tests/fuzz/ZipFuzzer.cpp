// Arbitrary bytes as a zip archive, taken as an extraction takes it: the end-record search, the
// match of the directory and the entries' headers both ways, and the zip reader over the view, led
// by the directory and by the headers in file order, reading every entry's data.
#include "updatemanager/src/install/ZipArchiveView.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace Zandrel::UpdateManager;

namespace
{
// Bytes of entry data read from one input before the rest is left: a few KiB can inflate to far
// more, and reading it proves nothing new.
constexpr std::int64_t kMostData = 64 << 20;

// The names of the entries that the reader yields, each entry's data read as far as it goes.
std::vector<std::string> ReadEntries(ZipArchiveView& view, bool byDirectory)
{
    std::string error;
    const ZipArchiveView::Reader reader = view.OpenReader(byDirectory, error);
    std::vector<std::string> names;
    if (!reader)
    {
        // A reader that cannot be made always says why.
        if (error.empty())
            __builtin_trap();
        return names;
    }
    std::int64_t read = 0;
    archive_entry* entry = nullptr;
    while (read < kMostData && archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK)
    {
        const char* name = archive_entry_pathname(entry);
        names.emplace_back(name ? name : "");
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (read < kMostData &&
               archive_read_data_block(reader.get(), &block, &size, &offset) == ARCHIVE_OK)
            read += static_cast<std::int64_t>(size);
    }
    return names;
}

// One file for every input, refilled each time: the view reads a descriptor by position.
int InputFile(const std::uint8_t* data, std::size_t size)
{
    static const int file = memfd_create("zip-fuzz-input", MFD_CLOEXEC);
    if (file < 0 || ftruncate(file, 0) != 0)
        __builtin_trap();
    for (std::size_t at = 0; at < size;)
    {
        const ssize_t written = pwrite(file, data + at, size - at, static_cast<off_t>(at));
        if (written <= 0)
            __builtin_trap();
        at += static_cast<std::size_t>(written);
    }
    return file;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ZipArchiveView view(InputFile(data, size));
    // As an extraction goes: an end record that lists no entries is never shown to the reader.
    if (!view.FindEnd() || view.ListsNoEntries())
        return 0;
    const std::vector<std::string> listed = ReadEntries(view, true);
    // The match's short answer, from what the directory's match read, must be the header reader's.
    if (view.MatchEntries(listed).empty() !=
        view.MatchEntries(listed, ZipArchiveView::HeaderMatch::ByReader).empty())
        __builtin_trap();
    ReadEntries(view, false);
    return 0;
}

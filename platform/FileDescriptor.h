#pragma once

#include <unistd.h>

#include <utility>

namespace Zandrel::Platform
{
// Sole owner of one file descriptor: closes it when destroyed or replaced. Movable, not copyable.
class FileDescriptor final
{
public:
    explicit FileDescriptor(int fd = -1) : mFd(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : mFd(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return mFd; }
    bool IsValid() const { return mFd >= 0; }
    explicit operator bool() const { return IsValid(); }

    // Closes the descriptor held (if any) and takes fd.
    void Reset(int fd = -1)
    {
        if (mFd >= 0 && mFd != fd)
            close(mFd);
        mFd = fd;
    }

    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(mFd, -1); }

private:
    int mFd;
};
} // namespace Zandrel::Platform

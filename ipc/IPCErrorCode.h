#pragma once

#include <string>

namespace Zandrel::IPC
{

// The outcome of every helper-channel operation: a code, and a text that this system's clients
// leave empty. Converts to true when it reports an error; compares by code alone. A value
// type, copied freely between threads.
class IPCErrorCode
{
public:
    enum Code : int
    {
        Success = 0,
        ReplyError = 1,
        ConnectionError = 2,
        Timeout = 3,
        RequestPending = 4,
        NoRequestPending = 5,
        BadFrame = 6,
    };

    IPCErrorCode(int code = Success) : mCode(code) {}
    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;
    virtual ~IPCErrorCode() = default;

    explicit operator bool() const { return mCode != Success; }
    bool operator==(const IPCErrorCode& other) const { return mCode == other.mCode; }
    bool operator!=(const IPCErrorCode& other) const { return mCode != other.mCode; }

    int mCode;
    std::string mMessage;
};

// What every successful operation returns a copy of.
extern const IPCErrorCode IPCSuccess;

} // namespace Zandrel::IPC

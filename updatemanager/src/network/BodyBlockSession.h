#pragma once

#include <ios>

namespace Zandrel::UpdateManager
{

// Reads a response body in blocks of the caller's size. Poco's body streams receive at most
// 4 KiB per system call; the session's own read hands out what it has buffered, then receives as
// much as asked for straight from the socket (one TLS record over HTTPS).
class IBodyBlockReader
{
public:
    virtual ~IBodyBlockReader() = default;
    // Up to length bytes of what follows the response header; waits for the first byte (up to
    // the receive time-out). 0 when the connection has ended; throws as the session's read does.
    virtual int ReadBodyBlock(char* buffer, std::streamsize length) = 0;
};

// A Poco client session (plain or TLS) that is also its own block reader.
template <class Session>
class CBodyBlockSession final : public Session, public IBodyBlockReader
{
public:
    using Session::Session;

    int ReadBodyBlock(char* buffer, std::streamsize length) override { return this->read(buffer, length); }
};

} // namespace Zandrel::UpdateManager

#include "updatemanager/src/network/FileChecks.h"

#include <array>
#include <fstream>
#include <vector>

#include <Poco/Crypto/DigestEngine.h>
#include <boost/filesystem.hpp>

namespace Zandrel::UpdateManager
{
namespace
{
constexpr std::size_t kBlockSize = 8192;
constexpr std::size_t kFileBufferSize = 256 * 1024;
} // namespace

std::int64_t GetFileSize(const std::string& path)
{
    boost::system::error_code error;
    if (!boost::filesystem::is_regular_file(path, error) || error)
    {
        return 0;
    }
    const auto size = boost::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

std::string ComputeFileMd5(const std::string& path)
{
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error) || error)
    {
        return {};
    }
    // The OpenSSL-backed engine gives the digest of Poco::MD5Engine at the speed of md5sum; fed
    // directly, blocks skip the copy a digest stream makes, and the larger file buffer saves reads.
    Poco::Crypto::DigestEngine engine("MD5");
    std::vector<char> fileBuffer(kFileBufferSize);
    std::ifstream file;
    file.rdbuf()->pubsetbuf(fileBuffer.data(), static_cast<std::streamsize>(fileBuffer.size()));
    file.open(path, std::ios::binary);
    std::array<char, kBlockSize> block;
    while (file.read(block.data(), block.size()) || file.gcount() > 0)
    {
        engine.update(block.data(), static_cast<std::size_t>(file.gcount()));
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace Zandrel::UpdateManager

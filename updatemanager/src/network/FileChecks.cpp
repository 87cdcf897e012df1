#include "updatemanager/src/network/FileChecks.h"

#include <array>
#include <fstream>

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <boost/filesystem.hpp>

namespace Zandrel::UpdateManager
{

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
    // The OpenSSL-backed engine: the same digest as Poco::MD5Engine at the speed of md5sum.
    Poco::Crypto::DigestEngine engine("MD5");
    {
        Poco::DigestOutputStream digest(engine);
        std::ifstream file(path, std::ios::binary);
        std::array<char, 8192> block;
        while (file.read(block.data(), block.size()) || file.gcount() > 0)
        {
            digest.write(block.data(), file.gcount());
        }
        digest.flush();
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

} // namespace Zandrel::UpdateManager

/*
 * Builds this process's TLS set-up once: a scratch folder holds a trusted test CA and empty
 * temporary and home folders. The CA is trusted before the product's initializer runs with those
 * folders as TMPDIR and HOME, and the debug lines logged during the set-up are kept.
 */
#include "network/ProcessTls.h"

#include "updatemanager/src/network/MyRejectCertificateHandler.h"
#include "updatemanager/src/network/SSLContextInitializer.h"

#include "support/LogLineRecorder.h"
#include "support/ScopedEnvironment.h"

#include <Poco/Net/PrivateKeyFactoryMgr.h>
#include <Poco/Net/SSLManager.h>

namespace Zandrel::Test
{

const ProcessTls& ProcessTls::Get()
{
    // A function-local static is built on the first call and kept until the process ends, so every
    // suite shares one CA and one context.
    static const ProcessTls tls;
    return tls;
}

ProcessTls::ProcessTls()
    : mFolder("process-tls"), mCa(std::make_unique<TestCa>(mFolder.MakeFolder("certificates"), "Trusted")),
      mTemp(mFolder.MakeFolder("temp")), mHome(mFolder.MakeFolder("home"))
{
    TrustForThisProcess(*mCa);
    // This is checked before the initializer is constructed, so it reports only a set-up made
    // elsewhere in the process before the first use.
    mSetUpHere = !TlsSetUpHasRun();
    LogLineRecorder log(mFolder.GetPath(),
                        {"init debug", Poco::Zandrel::MyRejectCertificateHandler::GetCategory() + " debug"});
    {
        const ScopedEnvironment temp("TMPDIR", mTemp.string());
        const ScopedEnvironment home("HOME", mHome.string());
        mInitializer = std::make_unique<Poco::Zandrel::SSLContextInitializer>();
    }
    mSetUpLines = log.GetLines();
}

ProcessTls::~ProcessTls() = default;

bool TlsSetUpHasRun()
{
    return Poco::Net::SSLManager::instance().privateKeyFactoryMgr().getFactory(
               Poco::Zandrel::SSLContextInitializer::kFactoryName) != nullptr;
}

} // namespace Zandrel::Test

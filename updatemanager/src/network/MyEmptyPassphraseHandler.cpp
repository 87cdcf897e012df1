#include "updatemanager/src/network/MyEmptyPassphraseHandler.h"

namespace Poco::Zandrel
{

MyEmptyPassphraseHandler::MyEmptyPassphraseHandler(bool onServerSide)
    : Poco::Net::PrivateKeyPassphraseHandler(onServerSide)
{
}

MyEmptyPassphraseHandler::~MyEmptyPassphraseHandler() = default;

void MyEmptyPassphraseHandler::onPrivateKeyRequested(const void*, std::string& privateKey)
{
    privateKey.clear();
}

} // namespace Poco::Zandrel

#pragma once

#include <Poco/Net/PrivateKeyPassphraseHandler.h>

#include <string>

namespace Poco::Zandrel
{

// Answers every private-key passphrase request with the empty text, so the user is never asked.
// Held by the SSL manager through a shared pointer; registered with Poco's event on construction.
class MyEmptyPassphraseHandler final : public Poco::Net::PrivateKeyPassphraseHandler
{
public:
    explicit MyEmptyPassphraseHandler(bool onServerSide);
    ~MyEmptyPassphraseHandler() override;

    // Poco::Net::PrivateKeyPassphraseHandler
    void onPrivateKeyRequested(const void* sender, std::string& privateKey) override;
};

} // namespace Poco::Zandrel

#pragma once

#include <string>

namespace Zandrel::Updater
{

// Built-in settings of the updater, kept enciphered in the program and built when asked for.

// Base URL of the maker's resources server, used when the command line gives no "--server".
std::string GetDefaultServerUrl();

// Name of the request header field that carries the "--affinity" value.
std::string GetAffinityHeaderName();

} // namespace Zandrel::Updater

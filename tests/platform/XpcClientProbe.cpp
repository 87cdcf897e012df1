// Sends one request to a privileged service of the XPC stand-in and tells by its exit status
// what came back, for tests of the client's trust checks that run it as another user:
//   xpc_client_probe NAME
// 10: the connection was refused before reaching the service (invalid); 11: the service was
// reached and closed the connection (interrupted); 12: a reply or any other event; 13: nothing
// within ten seconds; 2: bad arguments.
#include "platform/xpc.h"

#include <chrono>
#include <future>
#include <memory>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    xpc_connection_t connection =
        xpc_connection_create_mach_service(argv[1], nullptr, XPC_CONNECTION_MACH_SERVICE_PRIVILEGED);
    xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
    xpc_connection_resume(connection);
    auto outcome = std::make_shared<std::promise<int>>();
    std::future<int> seen = outcome->get_future();
    xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_data(message, "message", "GETVERSION", 10);
    xpc_connection_send_message_with_reply(connection, message, nullptr,
                                           [outcome](xpc_object_t reply)
                                           {
                                               outcome->set_value(reply == XPC_ERROR_CONNECTION_INVALID ? 10
                                                                  : reply == XPC_ERROR_CONNECTION_INTERRUPTED
                                                                      ? 11
                                                                      : 12);
                                           });
    xpc_release(message);
    const int status = seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? seen.get() : 13;
    _exit(status); // the connection's thread may still run; nothing needs tearing down
}

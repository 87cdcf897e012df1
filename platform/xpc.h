#pragma once

// XPC: named-service messaging between processes. Client and service side.
//
// Objects are reference counted handles: every *_create* call returns one reference that the
// caller gives back with xpc_release(). Objects handed to a handler are borrowed for the call
// only; xpc_retain() one to keep it. The error constants are permanent (retain/release do
// nothing to them) and are compared by address.
//
// Transport on this platform: one UNIX-domain stream socket per service, named after the
// service, in a services folder:
//   - privileged (system-domain) services: ZANDREL_XPC_SYSTEM_SERVICES when set, otherwise
//     "/var/run/zandrel-xpc". The folder must be owned by root (or, only when the variable
//     names it, by the effective user) and writable by its owner alone; clients also require
//     the service's socket file and its listening process to belong to root (or, with the
//     variable, the effective user). The socket itself is open to every local user: the service
//     decides whom it accepts (see xpc_connection_get_euid).
//   - other services: ZANDREL_XPC_USER_SERVICES when set, otherwise
//     "$XDG_RUNTIME_DIR/zandrel-xpc", or "/tmp/zandrel-xpc-<euid>" without XDG_RUNTIME_DIR.
//     Folder, socket and listening process must belong to the effective user (or root).
// The variables are read whenever a connection first reaches its socket.
//
// Client side:
//   xpc_connection_t c = xpc_connection_create_mach_service("com.Zandrel.X", nullptr,
//                                                           XPC_CONNECTION_MACH_SERVICE_PRIVILEGED);
//   xpc_connection_set_event_handler(c, [](xpc_object_t event) { ... });
//   xpc_connection_resume(c);
//   xpc_connection_send_message_with_reply(c, message, nullptr, [](xpc_object_t reply) { ... });
//   ...
//   xpc_connection_cancel(c);
//   xpc_release(c);
// The socket is reached lazily, when the first message goes out. A missing service (or one
// that fails the ownership checks) gives XPC_ERROR_CONNECTION_INVALID to the event handler and
// then to every reply handler, and the connection is dead from then on (later messages' reply
// handlers get the same). A service that closes the connection gives
// XPC_ERROR_CONNECTION_INTERRUPTED to every outstanding reply handler, then to the event
// handler; the next message reaches the service again. xpc_connection_cancel() gives
// XPC_ERROR_CONNECTION_INVALID to the event handler, then to every outstanding reply handler;
// the event handler is not called after that. Each reply handler is called exactly once. Handlers of
// one connection run one at a time on a thread of the connection, never on the caller's.
// Messages that the service sends on its own (not replies) reach the event handler as
// dictionaries.
//
// Service side:
//   xpc_connection_t listener = xpc_connection_create_mach_service(
//       "com.Zandrel.InstallHelper", nullptr,
//       XPC_CONNECTION_MACH_SERVICE_LISTENER | XPC_CONNECTION_MACH_SERVICE_PRIVILEGED);
//   xpc_connection_set_event_handler(listener, [](xpc_object_t peer) {
//       if (xpc_get_type(peer) != XPC_TYPE_CONNECTION) return;  // XPC_ERROR_CONNECTION_INVALID:
//                                                               // could not listen, or cancelled
//       if (xpc_connection_get_euid(peer) != 0 && xpc_connection_get_euid(peer) != allowedUid) {
//           xpc_connection_cancel(peer);  // refused: the client sees an interrupted connection
//           return;
//       }
//       xpc_connection_set_event_handler(peer, [peer](xpc_object_t message) {
//           if (xpc_get_type(message) != XPC_TYPE_DICTIONARY) return;  // INVALID: client gone
//           size_t length = 0;
//           const void* bytes = xpc_dictionary_get_data(message, "message", &length);
//           xpc_object_t reply = xpc_dictionary_create_reply(message);  // null: no reply wanted
//           if (reply) {
//               xpc_dictionary_set_data(reply, "message", "ok", 2);
//               xpc_connection_send_message(peer, reply);  // also allowed from another thread
//               xpc_release(reply);                        // (retain the message to reply later)
//           }
//       });
//       xpc_connection_resume(peer);
//   });
//   xpc_connection_resume(listener);  // binds the socket; INVALID to the handler on failure
//   ... xpc_connection_cancel(listener); xpc_release(listener);  // removes the socket file
// A peer passed to the listener's handler is borrowed: resume it (the connection then lives
// until it is cancelled or the client goes away) or xpc_retain() it; a peer that is neither
// is closed when the handler returns. A privileged listener creates its folder (mode 0755) and
// a socket that every local user may connect to; a non-privileged one a 0700 folder and a 0600
// socket. A stale socket file of a service that no longer runs is replaced; a live one makes
// the new listener fail. At most 16 connections wait to be accepted.
//
// Messages: a message travels as one frame of at most 16 MiB, read as its bytes arrive (never
// allocated ahead of them). A frame must arrive whole within 5 seconds of its first byte; a
// connection whose frame is larger or slower is ended (interrupted for a client, done for a
// peer).
//
// Lifetime: connection threads belong to a process-wide owner that joins them; a connection
// that is not cancelled keeps running until the process exits, when its handlers are no longer
// called. Dictionaries are not locked: use one from one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>

struct xpc_object_s;
struct xpc_type_s;

typedef xpc_object_s* xpc_object_t;
typedef xpc_object_t xpc_connection_t;
typedef const xpc_type_s* xpc_type_t;
typedef void* dispatch_queue_t; // Target queues are not supported: pass nullptr.

// Stands for a block: called with the event, reply or peer.
typedef std::function<void(xpc_object_t)> xpc_handler_t;

extern const xpc_type_s zandrel_xpc_type_connection;
extern const xpc_type_s zandrel_xpc_type_dictionary;
extern const xpc_type_s zandrel_xpc_type_error;
extern const xpc_type_s zandrel_xpc_type_string;
extern const xpc_type_s zandrel_xpc_type_data;
#define XPC_TYPE_CONNECTION (&zandrel_xpc_type_connection)
#define XPC_TYPE_DICTIONARY (&zandrel_xpc_type_dictionary)
#define XPC_TYPE_ERROR (&zandrel_xpc_type_error)
#define XPC_TYPE_STRING (&zandrel_xpc_type_string)
#define XPC_TYPE_DATA (&zandrel_xpc_type_data)

// Errors are dictionaries of type XPC_TYPE_ERROR with a text under XPC_ERROR_KEY_DESCRIPTION.
extern const xpc_object_t zandrel_xpc_error_connection_invalid;
extern const xpc_object_t zandrel_xpc_error_connection_interrupted;
extern const xpc_object_t zandrel_xpc_error_termination_imminent;
#define XPC_ERROR_CONNECTION_INVALID (zandrel_xpc_error_connection_invalid)
#define XPC_ERROR_CONNECTION_INTERRUPTED (zandrel_xpc_error_connection_interrupted)
#define XPC_ERROR_TERMINATION_IMMINENT (zandrel_xpc_error_termination_imminent)
#define XPC_ERROR_KEY_DESCRIPTION "XPCErrorDescription"

#define XPC_CONNECTION_MACH_SERVICE_LISTENER (UINT64_C(1) << 0)
#define XPC_CONNECTION_MACH_SERVICE_PRIVILEGED (UINT64_C(1) << 1)

// Objects.
xpc_object_t xpc_retain(xpc_object_t object);
void xpc_release(xpc_object_t object);
xpc_type_t xpc_get_type(xpc_object_t object);

xpc_object_t xpc_string_create(const char* string);
const char* xpc_string_get_string_ptr(xpc_object_t string); // null for another type
xpc_object_t xpc_data_create(const void* bytes, size_t length);
const void* xpc_data_get_bytes_ptr(xpc_object_t data); // null for another type
size_t xpc_data_get_length(xpc_object_t data);

// Dictionaries. Only string and data values cross a connection; values of other types are
// left out of the sent message. Setters retain or copy what they are given; a null value
// removes the key.
xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, size_t count);
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* string);
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length);
// Borrowed from the dictionary: valid while it holds the value.
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key);
const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key);
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length);
size_t xpc_dictionary_get_count(xpc_object_t dictionary);
// A new reply to a received message that asked for one; null for any other dictionary.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t original);
// The connection a received message came over (borrowed); null for a dictionary made here.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t message);

// Connections. flags: 0, XPC_CONNECTION_MACH_SERVICE_PRIVILEGED, or
// XPC_CONNECTION_MACH_SERVICE_LISTENER (with or without PRIVILEGED) for the service side.
// The connection is suspended until xpc_connection_resume(); messages sent meanwhile wait.
xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t targetq,
                                                    uint64_t flags);
void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler);
void xpc_connection_resume(xpc_connection_t connection);
void xpc_connection_cancel(xpc_connection_t connection);
void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message);
// replyq must be nullptr. handler is called exactly once, on a thread of the connection.
void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                            dispatch_queue_t replyq, xpc_handler_t handler);
const char* xpc_connection_get_name(xpc_connection_t connection);
// The other side's credentials, taken from the socket when it was connected or accepted;
// (uid_t)-1, (gid_t)-1 and 0 before that.
uid_t xpc_connection_get_euid(xpc_connection_t connection);
gid_t xpc_connection_get_egid(xpc_connection_t connection);
pid_t xpc_connection_get_pid(xpc_connection_t connection);

#include "platform/xpc_internal.h"

#include <cstring>
#include <memory>

// A type is identified by the address of one of these objects, and the checks below compare it as
// a pointer; mName only labels it.
const xpc_type_s zandrel_xpc_type_connection{"connection"};
const xpc_type_s zandrel_xpc_type_dictionary{"dictionary"};
const xpc_type_s zandrel_xpc_type_error{"error"};
const xpc_type_s zandrel_xpc_type_string{"string"};
const xpc_type_s zandrel_xpc_type_data{"data"};

namespace
{

// The error objects; the constants below are their addresses, fixed before any code runs.
ZandrelXpc::DictionaryObject gConnectionInvalid("Connection invalid");
// These are permanent, so retain and release leave them alone; their description strings live as
// long as the program.
ZandrelXpc::DictionaryObject gConnectionInterrupted("Connection interrupted");
ZandrelXpc::DictionaryObject gTerminationImminent("Termination imminent");

// A tag byte comes before each key/value entry in a frame body; DecodeMessage rejects every other
// tag value.
enum : unsigned char
{
    WireString = 1,
    WireData = 2
};

// The value is copied in host byte order with no conversion, so the encoder and the decoder must
// run on the same kind of host, as they do over a Unix socket.
void PutU32(std::vector<unsigned char>& out, uint32_t value)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void PutU64(std::vector<unsigned char>& out, uint64_t value)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// A length-prefixed field is a 32-bit count followed by the bytes. For example, the key "id"
// becomes a count of 2 and then 'i' 'd', which is 6 bytes.
void PutBytes(std::vector<unsigned char>& out, const void* bytes, size_t length)
{
    PutU32(out, static_cast<uint32_t>(length));
    const auto* begin = static_cast<const unsigned char*>(bytes);
    out.insert(out.end(), begin, begin + length);
}

// Bounds-checked reader over a received body.
class Reader final
{
public:
    explicit Reader(const std::vector<unsigned char>& body) : mBody(body) {}

    template <typename T>
    bool Get(T& value)
    {
        // The test is written as a subtraction because mAt never exceeds the body size, so the
        // difference cannot wrap, whereas mAt + sizeof could.
        if (mBody.size() - mAt < sizeof value)
        {
            return false;
        }
        std::memcpy(&value, mBody.data() + mAt, sizeof value);
        mAt += sizeof value;
        return true;
    }

    bool GetBytes(std::string& value)
    {
        uint32_t length = 0;
        // The declared length is checked against the bytes that remain before anything is copied.
        // A length of 100 in a body with 10 bytes left fails here instead of reading past the end.
        if (!Get(length) || mBody.size() - mAt < length)
        {
            return false;
        }
        value.assign(reinterpret_cast<const char*>(mBody.data() + mAt), length);
        mAt += length;
        return true;
    }

    // DecodeMessage uses this to reject bodies that carry bytes after the declared entries.
    bool AtEnd() const { return mAt == mBody.size(); }

private:
    const std::vector<unsigned char>& mBody;
    size_t mAt = 0;
};

} // namespace

// Callers recognise an error by comparing with these addresses; they never need to retain or
// release them.
const xpc_object_t zandrel_xpc_error_connection_invalid = &gConnectionInvalid;
const xpc_object_t zandrel_xpc_error_connection_interrupted = &gConnectionInterrupted;
const xpc_object_t zandrel_xpc_error_termination_imminent = &gTerminationImminent;

namespace ZandrelXpc
{

// A null bytes pointer gives empty data, whatever length says.
DataObject::DataObject(const void* bytes, size_t length) : xpc_object_s(XPC_TYPE_DATA, false)
{
    const auto* begin = static_cast<const unsigned char*>(bytes);
    if (begin != nullptr)
    {
        mBytes.assign(begin, begin + length);
    }
}

// The description is stored under XPC_ERROR_KEY_DESCRIPTION. xpc_dictionary_set_value refuses
// permanent dictionaries, so this constructor is the only place an error gains a value.
DictionaryObject::DictionaryObject(const char* errorDescription) : xpc_object_s(XPC_TYPE_ERROR, true)
{
    Set(XPC_ERROR_KEY_DESCRIPTION, xpc_string_create(errorDescription));
}

// Set's caller handed over exactly one reference per value, so exactly one is dropped for each.
// mRemote was retained when the message was received or the reply was made.
DictionaryObject::~DictionaryObject()
{
    for (auto& entry : mValues)
    {
        xpc_release(entry.second);
    }
    if (mRemote != nullptr)
    {
        xpc_release(mRemote);
    }
}

// Replacing a key first drops the old value's reference. A null value only removes the key, which
// is how an entry is deleted.
void DictionaryObject::Set(const std::string& key, xpc_object_t value)
{
    auto found = mValues.find(key);
    if (found != mValues.end())
    {
        xpc_release(found->second);
        mValues.erase(found);
    }
    if (value != nullptr)
    {
        mValues.emplace(key, value);
    }
}

// The function accepts errors as well as plain dictionaries, so the getters work on the error
// constants. Code that must not change an error checks mPermanent or mType itself.
DictionaryObject* AsDictionary(xpc_object_t object)
{
    if (object == nullptr || (object->mType != XPC_TYPE_DICTIONARY && object->mType != XPC_TYPE_ERROR))
    {
        return nullptr;
    }
    return static_cast<DictionaryObject*>(object);
}

// The header is an 8-byte id, an 8-byte reply id and a flag byte, followed by a 32-bit entry
// count. Only string and data values are counted and written; nested dictionaries or connections
// are left out, so the count is taken with the same filter first. Entries appear in key order
// because mValues is a std::map. For example, {"a":"b"} gives 17 + 4 + 1 + 5 + 5 = 32 bytes.
std::vector<unsigned char> EncodeMessage(const WireMessage& head, const DictionaryObject& values)
{
    std::vector<unsigned char> out;
    PutU64(out, head.mId);
    PutU64(out, head.mReplyTo);
    out.push_back(head.mWantsReply ? 1 : 0);
    uint32_t count = 0;
    for (const auto& entry : values.mValues)
    {
        if (entry.second->mType == XPC_TYPE_STRING || entry.second->mType == XPC_TYPE_DATA)
        {
            ++count;
        }
    }
    PutU32(out, count);
    for (const auto& entry : values.mValues)
    {
        if (entry.second->mType == XPC_TYPE_STRING)
        {
            const std::string& text = static_cast<const StringObject*>(entry.second)->mText;
            out.push_back(WireString);
            PutBytes(out, entry.first.data(), entry.first.size());
            PutBytes(out, text.data(), text.size());
        }
        else if (entry.second->mType == XPC_TYPE_DATA)
        {
            const auto& bytes = static_cast<const DataObject*>(entry.second)->mBytes;
            out.push_back(WireData);
            PutBytes(out, entry.first.data(), entry.first.size());
            PutBytes(out, bytes.data(), bytes.size());
        }
    }
    return out;
}

DictionaryObject* DecodeMessage(const std::vector<unsigned char>& body, WireMessage& head)
{
    Reader reader(body);
    unsigned char wantsReply = 0;
    uint32_t count = 0;
    // Any flag other than 0 or 1 makes the body malformed. The chain stops at the first field that
    // does not fit.
    if (!reader.Get(head.mId) || !reader.Get(head.mReplyTo) || !reader.Get(wantsReply) || wantsReply > 1 ||
        !reader.Get(count))
    {
        return nullptr;
    }
    head.mWantsReply = wantsReply == 1;
    // The unique_ptr frees the partly built dictionary, with its values, on every early return.
    auto dictionary = std::make_unique<DictionaryObject>();
    for (uint32_t i = 0; i < count; ++i)
    {
        unsigned char kind = 0;
        std::string key;
        std::string value;
        if (!reader.Get(kind) || !reader.GetBytes(key) || !reader.GetBytes(value))
        {
            return nullptr;
        }
        if (kind == WireString)
        {
            // A string with an embedded NUL could not pass through xpc_string_create's C string
            // intact, so it is rejected rather than silently cut short.
            if (value.find('\0') != std::string::npos)
            {
                return nullptr;
            }
            dictionary->Set(key, xpc_string_create(value.c_str()));
        }
        else if (kind == WireData)
        {
            // The bytes are copied into the new data object. If a key is repeated in the body, Set
            // keeps only the last value for it.
            dictionary->Set(key, xpc_data_create(value.data(), value.size()));
        }
        else
        {
            return nullptr;
        }
    }
    // Leftover bytes after the declared entries make the whole body invalid.
    if (!reader.AtEnd())
    {
        return nullptr;
    }
    return dictionary.release();
}

} // namespace ZandrelXpc

using ZandrelXpc::AsDictionary;

// A relaxed increment is enough because the caller already holds a reference, so the object cannot
// be freed in the meantime.
xpc_object_t xpc_retain(xpc_object_t object)
{
    if (object != nullptr && !object->mPermanent)
    {
        object->mRefs.fetch_add(1, std::memory_order_relaxed);
    }
    return object;
}

void xpc_release(xpc_object_t object)
{
    if (object == nullptr || object->mPermanent)
    {
        return;
    }
    // The acq_rel decrement makes every other holder's writes visible to the thread that deletes.
    // Deletion goes through the virtual destructor, so a dictionary also releases its values.
    if (object->mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
    {
        delete object;
    }
}

xpc_type_t xpc_get_type(xpc_object_t object)
{
    return object != nullptr ? object->mType : nullptr;
}

// A null string gives an empty string object; this function never returns null.
xpc_object_t xpc_string_create(const char* string)
{
    return new ZandrelXpc::StringObject(string != nullptr ? string : "");
}

const char* xpc_string_get_string_ptr(xpc_object_t string)
{
    if (string == nullptr || string->mType != XPC_TYPE_STRING)
    {
        return nullptr;
    }
    return static_cast<ZandrelXpc::StringObject*>(string)->mText.c_str();
}

xpc_object_t xpc_data_create(const void* bytes, size_t length)
{
    return new ZandrelXpc::DataObject(bytes, length);
}

const void* xpc_data_get_bytes_ptr(xpc_object_t data)
{
    if (data == nullptr || data->mType != XPC_TYPE_DATA)
    {
        return nullptr;
    }
    // Empty data still gives a usable pointer, so that "present but empty" differs from "absent".
    static const unsigned char empty = 0;
    const auto& bytes = static_cast<ZandrelXpc::DataObject*>(data)->mBytes;
    return bytes.empty() ? &empty : bytes.data();
}

// Returns 0 for null and for any object that is not data.
size_t xpc_data_get_length(xpc_object_t data)
{
    if (data == nullptr || data->mType != XPC_TYPE_DATA)
    {
        return 0;
    }
    return static_cast<ZandrelXpc::DataObject*>(data)->mBytes.size();
}

// Each value is retained, so the caller keeps its own references. Nothing is added unless both
// arrays are given. Entries with a null key are skipped, and a null value removes an earlier entry
// with the same key.
xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, size_t count)
{
    auto* dictionary = new ZandrelXpc::DictionaryObject();
    for (size_t i = 0; keys != nullptr && values != nullptr && i < count; ++i)
    {
        if (keys[i] != nullptr)
        {
            dictionary->Set(keys[i], xpc_retain(values[i]));
        }
    }
    return dictionary;
}

void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value)
{
    auto* target = AsDictionary(dictionary);
    // The error constants are shared by every caller, so writes to permanent dictionaries are
    // ignored.
    if (target != nullptr && !target->mPermanent && key != nullptr)
    {
        target->Set(key, xpc_retain(value));
    }
}

void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* string)
{
    // The dictionary takes its own reference through xpc_retain, so the creation reference is
    // dropped here. If the set is refused, this release frees the new string at once.
    xpc_object_t value = xpc_string_create(string);
    xpc_dictionary_set_value(dictionary, key, value);
    xpc_release(value);
}

void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length)
{
    xpc_object_t value = xpc_data_create(bytes, length);
    xpc_dictionary_set_value(dictionary, key, value);
    xpc_release(value);
}

// Returns a borrowed pointer without retaining it; the pointer stays valid only while the
// dictionary keeps that key.
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key)
{
    auto* source = AsDictionary(dictionary);
    if (source == nullptr || key == nullptr)
    {
        return nullptr;
    }
    auto found = source->mValues.find(key);
    return found != source->mValues.end() ? found->second : nullptr;
}

const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key)
{
    return xpc_string_get_string_ptr(xpc_dictionary_get_value(dictionary, key));
}

// *length is set to 0 whenever the value is absent or is not data, so callers may read it without
// testing the pointer first.
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length)
{
    xpc_object_t value = xpc_dictionary_get_value(dictionary, key);
    if (value == nullptr || value->mType != XPC_TYPE_DATA)
    {
        if (length != nullptr)
        {
            *length = 0;
        }
        return nullptr;
    }
    if (length != nullptr)
    {
        *length = xpc_data_get_length(value);
    }
    return xpc_data_get_bytes_ptr(value);
}

size_t xpc_dictionary_get_count(xpc_object_t dictionary)
{
    auto* source = AsDictionary(dictionary);
    return source != nullptr ? source->mValues.size() : 0;
}

// Only a plain dictionary that was received with the reply flag set and has a remote connection
// gets a reply; errors and locally built dictionaries give null. The reply records the request id
// in mReplyTo and holds its own reference to the connection.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t original)
{
    auto* source = AsDictionary(original);
    if (source == nullptr || source->mType != XPC_TYPE_DICTIONARY || !source->mWantsReply ||
        source->mRemote == nullptr)
    {
        return nullptr;
    }
    auto* reply = new ZandrelXpc::DictionaryObject();
    reply->mRemote = xpc_retain(source->mRemote);
    reply->mReplyTo = source->mMessageId;
    return reply;
}

// Returns a borrowed pointer, which is null for dictionaries that were neither received nor made
// as replies.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t message)
{
    auto* source = AsDictionary(message);
    return source != nullptr ? source->mRemote : nullptr;
}

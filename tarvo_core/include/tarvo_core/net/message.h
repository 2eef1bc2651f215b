#pragma once

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/base_object.h"
#include "tarvo_core/reflection/registration.h"

// The messages of the debug-net protocol. Every message is a reflected class derived from
// tarvo::net::Message, directly or through RequestMessage or ReplyMessage; on the wire it travels
// as its type id followed by the byte form of its reflected fields (message_serialization.h), so
// a message class's registered name, its fields and their types are the protocol.
//
// A message class declares the two overrides in its body and defines them next to its
// registration:
//     // header
//     struct PingRequest : tarvo::net::RequestMessage {
//         TARVO_NET_MESSAGE_OVERRIDES()
//         int64_t sendTimeNs = 0;
//     };
//     SR_DeclareTypeInfo(API, PingRequest)
//     // source
//     TARVO_NET_DEFINE_MESSAGE(PingRequest)
//     SR_BeginStruct(PingRequest)
//         SR_BaseClass(tarvo::net::RequestMessage)
//         SR_Field(sendTimeNs)
//     SR_EndStruct()

// The overrides every message class declares in its body.
#define TARVO_NET_MESSAGE_OVERRIDES()                                                                                  \
    const ::RIdidive::TypeInfo* GetTypeInfo() const override;                                                          \
    ::RIdidive::TypeId GetTypeId() const override;

// Defines them at global scope, after the class's SR_DeclareTypeInfo.
#define TARVO_NET_DEFINE_MESSAGE(...)                                                                                  \
    const ::RIdidive::TypeInfo* __VA_ARGS__::GetTypeInfo() const {                                                     \
        return &RIdidiveTypeTraits<__VA_ARGS__>::GetTypeInfo();                                                        \
    }                                                                                                                  \
    ::RIdidive::TypeId __VA_ARGS__::GetTypeId() const {                                                                \
        static const ::RIdidive::TypeId typeId = RIdidiveTypeTraits<__VA_ARGS__>::GetTypeInfo()._typeId;               \
        return typeId;                                                                                                 \
    }

namespace tarvo::net {

// The base of all messages; no data of its own.
class TARVO_CORE_API Message : public RIdidive::BaseObject {
public:
    Message() = default;
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    ~Message() override;

    // The registered description of the object's class, built on first use and kept for the life
    // of the process, and its id, read once.
    const RIdidive::TypeInfo* GetTypeInfo() const override;
    RIdidive::TypeId GetTypeId() const override;
};

// A message that asks for an answer; the answer carries the same requestId.
class TARVO_CORE_API RequestMessage : public Message {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    uint64_t requestId = 0;
};

// The answer to a request: requestId is the request's.
class TARVO_CORE_API ReplyMessage : public Message {
public:
    TARVO_NET_MESSAGE_OVERRIDES()

    uint64_t requestId = 0;
};

} // namespace tarvo::net

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::net::Message)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::net::RequestMessage)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::net::ReplyMessage)

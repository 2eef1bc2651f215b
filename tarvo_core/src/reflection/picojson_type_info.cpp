/*
 * Describes picojson::value to the reflection system as a single type of kind CT_other, built on
 * the first GetTypeInfo call and shared by later ones.
 */
#include <picojson.h>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/reflection/type_info_builder.h"

static_assert(sizeof(picojson::value) == 16 && alignof(picojson::value) == 8,
              "The dynamic JSON value is described as 16 bytes aligned to 8");

namespace RIdidive {

void PicojsonValueTypeInfoImpl::SetInner(const void* source, void* destination) const {
    // Assignment copies arrays, objects and strings deeply and releases what the destination held,
    // so the destination must already be a constructed value, not raw memory.
    if (source != destination) {
        *static_cast<picojson::value*>(destination) = *static_cast<const picojson::value*>(source);
    }
}

namespace detail {

TypeInfo* MakePicojsonValueTypeInfo() {
    auto* info = new PicojsonValueTypeInfoImpl();
    info->_coreType = CT_other;
    info->_alignment = alignof(picojson::value);
    info->_sizeInBytes = sizeof(picojson::value);
    info->_name = "picojson_value";
    info->_nameWithNamespace = "picojson_value";
    // The id is computed from the qualified name, so the name must be set first, and renaming the
    // type can change its id.
    info->_typeId = ComputeTypeId(info->_nameWithNamespace);
    InitTypeInfoFunctionPointers<picojson::value>(*info);
    VerifyTypeIdIsUnique(*info, typeid(picojson::value));
    return info;
}

} // namespace detail
} // namespace RIdidive

const RIdidive::TypeInfo& RIdidiveTypeTraits<picojson::value>::GetTypeInfo() {
    // Initialised once even when threads race on the first call; the object is never deleted here,
    // so the reference stays valid during static destruction.
    static const RIdidive::TypeInfo& info = *RIdidive::detail::MakePicojsonValueTypeInfo();
    return info;
}

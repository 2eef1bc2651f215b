#include "tarvo_core/reflection/debug_view_types.h"

#include "tarvo_core/reflection/attributes.h"

SR_BeginEnum(tarvo::LogChannel)
    SR_EnumItem(Verbose)
    SR_EnumItem(Info)
    SR_EnumItem(Warning)
    SR_EnumItem(Error)
SR_EndEnum()

// One table gives the items, their order and their display names, so that the reflected form
// and the converter's own list cannot drift apart.
const RIdidive::TypeInfo& RIdidiveTypeTraits<tarvo::CoordinateSpaceAxes>::GetTypeInfo() {
    static RIdidive::detail::TypeInfoSlot slot;
    return RIdidive::detail::GetTypeInfoOnce(slot, []() -> const RIdidive::TypeInfo& {
        RIdidive::detail::EnumRegistration<tarvo::CoordinateSpaceAxes> sr("tarvo::CoordinateSpaceAxes");
        for (const tarvo::CoordinateSpaceAxesItem& item : tarvo::GetCoordinateSpaceAxesItems()) {
            sr.Item(item.name, item.value);
            sr.Attr(new RIdidive::Attribute_DisplayName(item.displayName));
        }
        return sr.Finish();
    });
}

SR_BeginStruct(tarvo::CoordinateSpace)
    SR_Field(axes)
    SR_Field(unitsPerMeter)
SR_EndStruct()

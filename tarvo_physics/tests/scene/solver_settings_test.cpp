#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/type_info.h"

#include "scene/tarvo_solver_settings.h"

namespace tarvo {
namespace {

using RIdidive::EnumTypeInfo;
using RIdidive::FieldTypeInfo;
using RIdidive::StructTypeInfo;
using RIdidive::TypeInfo;

// A numeric or enumerated setting found by walking the reflected settings.
struct ReflectedSetting {
    std::string path;
    const TypeInfo* type;
    uint64_t offset;
};

void WalkSettings(const StructTypeInfo& type, const std::string& prefix, uint64_t offset,
                  std::vector<ReflectedSetting>& out) {
    for (const FieldTypeInfo* field : type._fields) {
        const std::string path = prefix.empty() ? std::string(field->_name) : prefix + "." + field->_name;
        const TypeInfo* inner = field->_innerType;
        if (inner->_coreType == RIdidive::CT_struct) {
            WalkSettings(static_cast<const StructTypeInfo&>(*inner), path, offset + field->_offset, out);
        } else if (inner->_coreType != RIdidive::CT_bool) {
            out.push_back({path, inner, offset + field->_offset});
        }
    }
}

std::vector<ReflectedSetting> ReflectedSettings() {
    std::vector<ReflectedSetting> settings;
    WalkSettings(static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<SolverParams>::GetTypeInfo()), "", 0,
                 settings);
    return settings;
}

// Writes value into the setting, converted to its type as a document's reader would store it.
void Write(const ReflectedSetting& setting, SolverParams& params, double value) {
    void* address = reinterpret_cast<unsigned char*>(&params) + setting.offset;
    switch (setting.type->_coreType) {
    case RIdidive::CT_int32: {
        const int32_t v = int32_t(value);
        std::memcpy(address, &v, sizeof(v));
        return;
    }
    case RIdidive::CT_float: {
        const float v = float(value);
        std::memcpy(address, &v, sizeof(v));
        return;
    }
    case RIdidive::CT_double:
        std::memcpy(address, &value, sizeof(value));
        return;
    case RIdidive::CT_enum:
        static_cast<const EnumTypeInfo*>(setting.type)->SetValue(address, uint64_t(int64_t(value)));
        return;
    default:
        FAIL() << setting.path << " has a kind the walk does not write";
    }
}

// The nearest value of the setting's type past `end`, going `down` or up; NaN when none exists.
double Beyond(const ReflectedSetting& setting, double end, bool down) {
    const bool integer = setting.type->_coreType != RIdidive::CT_float && setting.type->_coreType != RIdidive::CT_double;
    if (integer) {
        const double next = down ? end - 1.0 : end + 1.0;
        return next < double(std::numeric_limits<int32_t>::min()) || next > double(std::numeric_limits<int32_t>::max())
                   ? std::nan("")
                   : next;
    }
    if (std::isinf(end)) {
        return std::nan("");
    }
    if (setting.type->_coreType == RIdidive::CT_float) {
        return double(std::nextafter(float(end), down ? -INFINITY : INFINITY));
    }
    return std::nextafter(end, down ? -INFINITY : INFINITY);
}

const SolverSettingRange* FindRange(const std::string& path) {
    for (const SolverSettingRange& range : SolverSettingRanges()) {
        if (path == range.field) {
            return &range;
        }
    }
    return nullptr;
}

// The one refusal a change from the default settings gets, or "" when it is accepted.
std::string Refusal(const ReflectedSetting& setting, double value) {
    SolverParams params;
    Write(setting, params, value);
    Error error;
    CheckSolverParams(params, error);
    return error.GetMessage();
}

// Every numeric and enumerated setting has a range, and each range is what the check holds: its
// included ends pass it, its excluded ends, the nearest values past the ends and NaN are refused
// with the range's text.
// A setting added without a range fails here.
TEST(SolverSettingRanges, EverySettingHasARangeTheCheckHoldsAtItsEnds) {
    const std::vector<ReflectedSetting> settings = ReflectedSettings();
    ASSERT_GE(settings.size(), 30u);
    std::set<std::string> reflected;
    for (const ReflectedSetting& setting : settings) {
        SCOPED_TRACE(setting.path);
        reflected.insert(setting.path);
        const SolverSettingRange* range = FindRange(setting.path);
        ASSERT_NE(range, nullptr) << "no range for " << setting.path;

        const bool isEnum = setting.type->_coreType == RIdidive::CT_enum;
        EXPECT_EQ(range->pass == SolverSettingPass::Enumeration, isEnum);
        if (isEnum) {
            // The codes run from 0 to the last item, every one naming an item.
            const auto& items = static_cast<const EnumTypeInfo*>(setting.type)->_items;
            EXPECT_EQ(range->lowest, 0.0);
            EXPECT_EQ(range->highest, double(items.size() - 1));
            for (size_t code = 0; code < items.size(); ++code) {
                EXPECT_NE(static_cast<const EnumTypeInfo*>(setting.type)->FindItemByValue(code), nullptr) << code;
            }
        }
        // The text names the setting (the integration method's text predates the rule).
        const std::string leaf = setting.path.substr(setting.path.rfind('.') + 1);
        if (setting.path != "integrationMethod") {
            EXPECT_NE(std::string(range->refusal).find("::" + leaf + ")"), std::string::npos) << range->refusal;
        }

        const SolverParams defaults;
        const double lowest = range->lowestFrom != nullptr ? range->lowestFrom(defaults) : range->lowest;
        const bool lowestIncluded = range->lowestFrom == nullptr && range->lowestIncluded;
        struct End {
            double value;
            bool included;
            bool down;
        };
        for (const End& end : {End{lowest, lowestIncluded, true}, End{range->highest, range->highestIncluded, false}}) {
            // Inside, another setting's range may refuse the change (the second Wolfe coefficient
            // lies above the first), but never this one's.
            if (end.included) {
                EXPECT_NE(Refusal(setting, end.value), range->refusal) << "at " << end.value;
                const double past = Beyond(setting, end.value, end.down);
                if (!std::isnan(past)) {
                    EXPECT_EQ(Refusal(setting, past), range->refusal) << "at " << past;
                }
            } else {
                EXPECT_EQ(Refusal(setting, end.value), range->refusal) << "at " << end.value;
                EXPECT_NE(Refusal(setting, Beyond(setting, end.value, !end.down)), range->refusal)
                    << "inside " << end.value;
            }
        }
        if (!isEnum && setting.type->_coreType != RIdidive::CT_int32) {
            EXPECT_EQ(Refusal(setting, std::nan("")), range->refusal);
        }
    }
    // No range is left over from a setting that went.
    for (const SolverSettingRange& range : SolverSettingRanges()) {
        EXPECT_TRUE(reflected.count(range.field)) << range.field;
    }
}

} // namespace
} // namespace tarvo

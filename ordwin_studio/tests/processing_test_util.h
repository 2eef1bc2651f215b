#pragma once

#include <gtest/gtest.h>

#include <picojson.h>

#include <memory>
#include <string>

#include "meshing/processing_modifiers/processing_modifier.h"
#include "tarvo_core/reflection/json_form.h"

// What the mesh-processing tests share: JSON text parsed as the pipeline reader parses it, and
// modifiers set up as a pipeline entry would set them.

namespace ordwin::studio::testing {

inline picojson::value ParseJson(const std::string& text) {
    picojson::value value;
    EXPECT_EQ(RIdidive::detail::ParseJsonText(text, value), "") << text;
    return value;
}

// A modifier of the entry with the method selected and its properties read from the JSON text.
inline std::unique_ptr<MeshProcessingModifier> MakeModifier(const char* entry, const char* method,
                                                            const std::string& props = "{}") {
    std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier(entry);
    EXPECT_NE(modifier, nullptr) << entry;
    if (modifier == nullptr) {
        return modifier;
    }
    EXPECT_TRUE(modifier->SelectMethod(method)) << method;
    modifier->GetSelectedMethod()->LoadPropsJson(ParseJson(props));
    return modifier;
}

} // namespace ordwin::studio::testing

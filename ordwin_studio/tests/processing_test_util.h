#pragma once

#include <gtest/gtest.h>

#include <picojson.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "meshing/processing_modifiers/processing_modifier.h"
#include "meshing/processing_modifiers/processing_serialization.h"
#include "tarvo_core/reflection/json_form.h"

// What the mesh-processing tests share: JSON text parsed as the pipeline reader parses it, and
// modifiers set up as a pipeline entry would set them.

namespace ordwin::studio::testing {

inline picojson::value ParseJson(const std::string& text) {
    picojson::value value;
    EXPECT_EQ(RIdidive::detail::ParseJsonText(text, value), "") << text;
    return value;
}

// The method's properties as compact JSON text, as it saves them.
inline std::string SavedProps(const MeshProcessingMethod& method) {
    picojson::value out;
    method.SavePropsJson(out);
    return RIdidive::detail::WriteJsonText(out, false);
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

// Loads the pipeline file (its paths resolved against itself) and runs it top to bottom as the
// generation cascade will: each enabled modifier's selected method on the output above it, an export
// re-deriving its Auto path from the nearest source's file and then writing the stage's output.
// Returns the outputs in stack order (a disabled modifier passes its input on); stops at the first
// failure with the error set.
inline std::vector<tarvo::MeshData> RunPipelineFile(const std::filesystem::path& file, const ModifierRunContext& ctx,
                                                    tarvo::Error& error) {
    ProcessingPipeline pipeline;
    if (!LoadProcessingPipeline(file.string(), file, pipeline, error)) {
        return {};
    }
    std::vector<tarvo::MeshData> outputs;
    tarvo::MeshData mesh;
    std::string sourcePath;
    for (const std::unique_ptr<MeshProcessingModifier>& modifier : pipeline.modifiers) {
        MeshProcessingMethod* method = modifier->GetSelectedMethod();
        if (modifier->enabled && method != nullptr) {
            if (modifier->category == ModifierCategory::Source) {
                sourcePath = method->GetSourcePath(ctx);
            }
            EXPECT_TRUE(method->CanRun(ctx)) << modifier->GetDisplayName();
            method->UpdateDefaultOutputPath(sourcePath);
            mesh = method->Process(mesh, ctx, error);
            if (error.IsOK() && method->IsExport()) {
                method->Export(mesh, error);
            }
            if (!error.IsOK()) {
                return outputs;
            }
        }
        outputs.push_back(mesh);
    }
    return outputs;
}

} // namespace ordwin::studio::testing

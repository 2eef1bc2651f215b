#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meshing/processing_modifiers/processing_modifier.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"

// The processing-pipeline file ("<model>.StudioProcessing.json" in the model's intermediates
// folder, and every preset): the modifier stack with each modifier's selected method and its
// properties, the editor's placement of the CAD model and the reference models. One JSON object,
// keys in byte order at every level, two blanks of indent; file paths inside are stored relative to
// the pipeline file. Reading keeps what it does not understand where it can: unknown modifiers and
// methods survive a load and save, unknown keys are skipped. UI thread.

namespace ordwin::studio {

// The editor's transform of the CAD model, applied after tessellation.
struct ProcessingEditorState {
    tarvo::NdArray<float, 3> cadScale{{1.0f, 1.0f, 1.0f}};
    tarvo::Quaternion cadRotation = tarvo::Quaternion::Identity();
    tarvo::NdArray<float, 3> cadTranslation{{0.0f, 0.0f, 0.0f}};
};

// One reference model shown for comparison.
struct ReferenceModelState {
    // An asset-kind item name.
    tarvo::DynamicString type;
    tarvo::DynamicString path;
    tarvo::NdArray<float, 3> scale{{1.0f, 1.0f, 1.0f}};
    tarvo::Quaternion rotation = tarvo::Quaternion::Identity();
    tarvo::NdArray<float, 3> translation{{0.0f, 0.0f, 0.0f}};
    bool showSurface = true;
    bool showWireframe = false;
    double opacity = 1.0;
    tarvo::NdArray<float, 3> color{{0.75f, 0.55f, 0.85f}};
    bool overrideColor = false;
};

// What a modifier entry of the file holds besides its "properties".
struct ProcessingEntryHeader {
    tarvo::DynamicString modifier;
    tarvo::DynamicString method;
    bool enabled = true;
    bool collapsed = true;
};

// What a read gives, in file order; reference paths already absolute.
struct ProcessingPipeline {
    std::vector<std::unique_ptr<MeshProcessingModifier>> modifiers;
    // Only when the file has an "editorState" object.
    std::optional<ProcessingEditorState> editorState;
    std::vector<ReferenceModelState> referenceModels;
};

// The whole file text. Paths are made relative to pipelinePath's folder; an empty pipelinePath
// leaves them as they are, and a path that cannot be made relative is kept with a warning.
std::string SerializeProcessingPipeline(const std::vector<std::unique_ptr<MeshProcessingModifier>>& modifiers,
                                        const ProcessingEditorState& editorState,
                                        const std::vector<ReferenceModelState>& referenceModels,
                                        const std::filesystem::path& pipelinePath);

// Replaces the file's content through "<path>.tmp" and one rename, so the file keeps either its old
// or its new text; false with the error set, and no temporary file left, on failure.
bool WriteProcessingPipelineFile(const std::string& pipelinePath, const std::string& text, tarvo::Error& error);

// Pipeline and preset files are small: a larger one (or a FIFO, device or folder) is refused
// before it is read.
constexpr uint64_t kMaxProcessingFileBytes = uint64_t{64} << 20;

// The whole content of a processing file; false, with the cause logged, when it is not a regular
// file of at most 64 MiB or does not read.
bool ReadProcessingFileText(const std::filesystem::path& path, std::string& text);

// Reads filePath and appends to out, resolving relative paths against pipelinePath (the editor's
// own pipeline file also when filePath is a preset). False with the error set when the file does
// not open, is not a JSON object, or a modifier entry is not an object (what was read before it
// stays in out).
bool LoadProcessingPipeline(const std::string& filePath, const std::filesystem::path& pipelinePath,
                            ProcessingPipeline& out, tarvo::Error& error);

} // namespace ordwin::studio

SR_DeclareTypeInfo(, ordwin::studio::ProcessingEditorState)
SR_DeclareTypeInfo(, ordwin::studio::ReferenceModelState)
SR_DeclareTypeInfo(, ordwin::studio::ProcessingEntryHeader)

/*
 * Passes arbitrary bytes to the pipeline reader through a real file and, when they are accepted,
 * writes the result out and reads it a second time. Both rounds use one path, fixed on first use,
 * so the second write replaces the input and calls within a process must not overlap.
 */
#include "pipeline_fuzz_target.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "meshing/processing_modifiers/pipeline_places.h"
#include "meshing/processing_modifiers/processing_serialization.h"

namespace ordwin_studio_fuzz {

namespace {

namespace fs = std::filesystem;
using ordwin::studio::ProcessingPipeline;

const fs::path& PipelineFile() {
    static const fs::path file = [] {
        // The process id in the folder name keeps fuzzers running side by side from overwriting
        // each other's file.
        const fs::path folder =
            fs::temp_directory_path() / ("ordwin_pipeline_fuzz_" + std::to_string(::getpid())) / "model";
        fs::create_directories(folder / "intermediates");
        return folder / "intermediates" / "part.StudioProcessing.json";
    }();
    return file;
}

} // namespace

bool LoadPipelineAndCheck(const uint8_t* data, size_t size, bool* loaded) {
    const fs::path& file = PipelineFile();
    {
        // Leaving the block closes the stream, which flushes the bytes before the reader opens the
        // file.
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ProcessingPipeline pipeline;
    tarvo::Error error;
    const bool read = ordwin::studio::LoadProcessingPipeline(file.string(), file, pipeline, error);
    // Set ahead of the checks, so the caller learns of acceptance even when a later one fails.
    if (loaded != nullptr) {
        *loaded = read && error.IsOK();
    }
    if (!read || !error.IsOK()) {
        return true;
    }
    // Where the editor would let its exports write and its reference models be read from.
    const ordwin::studio::PipelinePlaces places({}, file, file.parent_path().parent_path() / "part.obj");
    for (const ordwin::studio::ReferenceModelState& reference : pipeline.referenceModels) {
        const fs::path path(std::string(reference.path.begin(), reference.path.end()));
        if (!path.empty() && !path.is_absolute()) {
            return false;
        }
        // The answer is dropped: the call only exercises the containment code, and either result
        // passes.
        places.Contains(path);
    }
    for (const auto& modifier : pipeline.modifiers) {
        if (modifier == nullptr) {
            return false;
        }
    }
    const std::string text = ordwin::studio::SerializeProcessingPipeline(
        pipeline.modifiers, pipeline.editorState.value_or(ordwin::studio::ProcessingEditorState{}),
        pipeline.referenceModels, file);
    {
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        stream << text;
    }
    ProcessingPipeline again;
    tarvo::Error againError;
    // Compares counts, not contents: two modifiers must come back as two, whatever their values.
    return ordwin::studio::LoadProcessingPipeline(file.string(), file, again, againError) && againError.IsOK() &&
           again.modifiers.size() == pipeline.modifiers.size() &&
           again.referenceModels.size() == pipeline.referenceModels.size();
}

} // namespace ordwin_studio_fuzz

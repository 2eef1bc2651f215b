/*
 * Loads a model from HDF5 or JSON bytes, exercises correction and validation on it, then writes it
 * and reads it back. Input the loader refuses passes. Both paths judge agreement by comparing JSON
 * text, so the HDF5 path also depends on the JSON writer.
 */
#include "model_fuzz_targets.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/geometry/model_utils_hdf5.h"
#include "tarvo_core/geometry/model_validation.h"

namespace tarvo_fuzz {
namespace {

void CorrectAndValidate(const tarvo::ModelData& model) {
    // Works on a copy so that corrections do not reach the model that is later written and
    // compared. The error is dropped: an invalid model is an acceptable input here, and the calls
    // are made just to run them on it.
    tarvo::ModelData copy = model;
    tarvo::Error error;
    tarvo::model::AutoCorrect(copy, error);
    tarvo::model::Validate(tarvo::ModelDataView(copy), error);
}

std::string JsonText(const tarvo::ModelData& model) {
    tarvo::Error error;
    const tarvo::DynamicString text = tarvo::model::SaveToJsonString(model, error);
    return std::string(text.data(), text.size());
}

} // namespace

bool LoadModelHdf5AndCheck(const uint8_t* data, size_t size) {
    tarvo::ModelData model;
    tarvo::Error error;
    tarvo::model::LoadFromBytesUnvalidatedH5(model, tarvo::Span<const char>(reinterpret_cast<const char*>(data), size),
                                             error);
    if (!error.IsOK()) {
        return true;
    }
    CorrectAndValidate(model);

    // What was read is written and read again: the second read must succeed and agree. Models the
    // writer refuses (shapes that do not fit their datasets) are not compared.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvo_model_fuzz_" + std::to_string(::getpid()) + ".h5");
    tarvo::Error saveError;
    // The process id in the file name keeps fuzzing processes that run side by side from
    // overwriting each other's file.
    tarvo::model::SaveToFileH5(tarvo::ModelDataView(model), path.string(), saveError);
    if (!saveError.IsOK()) {
        return true;
    }
    tarvo::ModelData again;
    tarvo::Error loadError;
    tarvo::model::LoadFromFileUnvalidatedH5(again, path.string(), loadError);
    std::error_code ec;
    // Done after the read, which needs the file. The error_code overload reports failure without
    // throwing, and a failed removal does not change the result.
    std::filesystem::remove(path, ec);
    // Cleared after saving and before the texts are made, so a flag raised by the original input
    // cannot cause a difference. The model read back is left as it is.
    model.experimentalDataDetected = false;
    return loadError.IsOK() && JsonText(again) == JsonText(model);
}

bool LoadModelJsonAndCheck(const uint8_t* data, size_t size) {
    tarvo::Error error;
    const tarvo::ModelData model = tarvo::model::LoadFromBytesUnvalidated(
        tarvo::Span<const char>(reinterpret_cast<const char*>(data), size), tarvo::MeshFileType::Model, error);
    if (!error.IsOK()) {
        return true;
    }
    CorrectAndValidate(model);
    // Taken from the uncorrected model. This text, not the input, is the baseline, as the input
    // may be formatted differently.
    const std::string first = JsonText(model);
    tarvo::Error againError;
    const tarvo::ModelData again = tarvo::model::LoadFromBytesUnvalidated(
        tarvo::Span<const char>(first.data(), first.size()), tarvo::MeshFileType::Model, againError);
    // The text is made from the second model once its load is known to have succeeded.
    return againError.IsOK() && JsonText(again) == first;
}

} // namespace tarvo_fuzz

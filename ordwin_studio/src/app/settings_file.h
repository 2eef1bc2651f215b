#pragma once

#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_renderer/path.h"

namespace ordwin::studio {

// Reads a reflected record from a JSON file. Members the record does not have are issues (the
// reflection library reports them); members the file lacks keep their defaults. A file that cannot
// be read or parsed gives the defaults and "Failed to load params from file"; issues with
// allowIssues false give the defaults and "Params file has issues (unrecognized or missing
// fields)". Does nothing but return the defaults when the error already holds a failure.
// issuesOut, when given, receives the number of issues of a file that parsed.
template <typename T>
T LoadParamsFile(const tarvo::Path& path, tarvo::Error& error, bool allowIssues, int* issuesOut = nullptr) {
    if (!error.IsOK()) {
        return T{};
    }
    T value{};
    int issues = 0;
    const bool loaded = RIdidive::detail::LoadFromJsonFile(&value, RIdidiveTypeTraits<T>::GetTypeInfo(),
                                                           path.ToString().c_str(),
                                                           RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    if (!loaded) {
        TARVO_SET_ERROR(error, "Failed to load params from file");
        return T{};
    }
    if (issuesOut != nullptr) {
        *issuesOut = issues;
    }
    if (issues > 0 && !allowIssues) {
        TARVO_SET_ERROR(error, "Params file has issues (unrecognized or missing fields)");
        return T{};
    }
    return value;
}

// Writes the record as JSON. The text goes to a file beside the target that replaces it only once
// complete, so a failed save leaves the previous file as it was.
template <typename T> void SaveParamsFile(const T& value, const tarvo::Path& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!RIdidive::detail::SaveToJsonFile(&value, RIdidiveTypeTraits<T>::GetTypeInfo(), path.ToString().c_str(),
                                          true)) {
        TARVO_SET_ERROR(error, "Failed to save params to file");
    }
}

} // namespace ordwin::studio

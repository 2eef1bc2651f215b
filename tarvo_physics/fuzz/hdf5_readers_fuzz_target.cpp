/*
 * Feeds one byte buffer to three independent HDF5 paths and counts how many get through. The
 * transform tables and the experimental model data are each read straight from the bytes, while
 * the third path opens a group reader and walks it recursively. The paths share only the input
 * span, so a failure in one never keeps the next from running. Sizes read from the input are held
 * against the two caps before this code allocates by them.
 */
#include "hdf5_readers_fuzz_target.h"

#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/utils/group_rw_h5.h"
#include "tarvo_core/utils/hdf5_utils.h"

#include "shape/tarvo_hdf5.h"

namespace tarvo::fuzz {

namespace {

// Counts above this are valid but not worth allocating for while fuzzing.
constexpr int32_t kMaxFuzzCount = 1 << 16;
constexpr uint64_t kMaxFuzzElements = 1 << 20;

bool RunMeshTransforms(Span<const char> bytes) {
    Error bodyError;
    Error jointError;
    const int32_t B = hdf5::ReadMeshTransformsBytesBodyCount(bytes, bodyError);
    const int32_t J = hdf5::ReadMeshTransformsBytesJointCount(bytes, jointError);
    // Must come before the casts to size_t below, where a negative count would turn into a huge
    // one. B needs no cap of its own: J >= B and J <= 65536 bound it too.
    if (!bodyError.IsOK() || !jointError.IsOK() || B < 0 || J < B || J > kMaxFuzzCount) {
        return false;
    }
    hdf5::MeshTransformTables tables(static_cast<size_t>(B), static_cast<size_t>(J));
    Error error;
    tables.Read(bytes, error);
    return error.IsOK();
}

bool RunExperimentalData(Span<const char> bytes) {
    bool ok = true;
    // One tetrahedron: four boundary faces for the hierarchies and sample meshes to name.
    static const ModelData model = [] {
        ModelData tet;
        tet.mesh.emplace();
        tet.mesh->nodesPerElement = 4;
        tet.mesh->coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        tet.mesh->connectivity = {0, 1, 2, 3};
        return tet;
    }();
    for (const float scale : {1.0f, 2.0f}) {
        Error error;
        const ExperimentalModelData data = hdf5::LoadExperimentalModelDataFromBytes(
            bytes, model, NdArray<float, 3>{scale, scale, scale}, TransformRT{}, error);
        // The load runs before this test, so scale 2 is still tried after scale 1 has failed. An
        // error-free load that yields none of the three kinds of data counts as a failure.
        ok = ok && error.IsOK() && (!data.rom.empty() || !data.sampleMeshes.empty() || !data.bsh.empty());
    }
    return ok;
}

// Lists and reads everything below the current group, a few levels deep.
void Walk(GroupReader& reader, int depth) {
    Error error;
    for (const std::string& name : reader.GetDatasetNames(error)) {
        // A fresh record per dataset, so that one unreadable dataset does not mark the next as
        // failed.
        Error readError;
        const DynamicArray<uint64_t> dims = reader.GetDatasetDims(name, readError);
        uint64_t count = 0;
        // Checked before the count sizes the string vector. Extents of 1024 x 1024 give exactly 1
        // << 20 and pass; 1024 x 1025 is skipped.
        if (!readError.IsOK() || !hdf5::ProductOfExtents(Span<const uint64_t>(dims.data(), dims.size()), count) ||
            count > kMaxFuzzElements) {
            continue;
        }
        DynamicArray<float> values;
        ReadDatasetOfRank(reader, name, dims.size(), values, readError);
        // The same dataset is read a second time as strings, whatever the float read gave.
        std::vector<std::string> strings(count);
        Error stringError;
        reader.ReadDataset(name, Span<std::string>(strings.data(), strings.size()), stringError);
        Error attributeError;
        for (const std::string& attribute : reader.GetAttributeNames(attributeError)) {
            Error valueError;
            ReadStringAttribute(reader, attribute, valueError);
            Error numberError;
            ReadSingleValueAttributeDouble(reader, attribute, numberError);
        }
    }
    // Tested after the datasets, so groups at depth 8 are still read but not entered further. The
    // bound also ends the recursion where HDF5 links lead back to an enclosing group.
    if (depth >= 8) {
        return;
    }
    for (const std::string& name : reader.GetGroupNames(error)) {
        Error enterError;
        // The scope has to stay alive across the recursive call, which reads whatever group the
        // reader is in.
        GroupReader::GroupScope scope = reader.EnterGroup(name, enterError);
        if (scope) {
            Walk(reader, depth + 1);
        }
    }
}

} // namespace

int RunHdf5Readers(const uint8_t* data, size_t size) {
    const Span<const char> bytes(reinterpret_cast<const char*>(data), size);
    hdf5::LooksLikeHDF5(bytes);
    int succeeded = RunMeshTransforms(bytes) ? 1 : 0;
    succeeded += RunExperimentalData(bytes) ? 1 : 0;
    Error error;
    std::unique_ptr<GroupReader> reader = CreateGroupReaderFromBytesHDF5(bytes, error, nullptr);
    if (reader) {
        // Counts the opening alone; nothing the walk meets changes the result, which lies between
        // 0 and 3.
        ++succeeded;
        Walk(*reader, 0);
    }
    return succeeded;
}

} // namespace tarvo::fuzz

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "capture_restore_fuzz_target.h"
#include "hdf5_readers_fuzz_target.h"
#include "mesh_scene_fuzz_target.h"
#include "prefab_json_fuzz_target.h"
#include "shape/tarvo_hdf5.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/utils/group_rw_h5.h"
#include "testing/prefab_fixtures.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

// Every file of the HDF5 readers' fuzz corpus (seeds and inputs that once failed) must run
// through all readers without a crash or a sanitizer report; the seeds must also read cleanly.
class Hdf5FuzzCorpusTest : public testing::LogCaptureTest {};

struct CorpusFile {
    std::string name;
    std::vector<char> bytes;
};

// The files of a corpus folder in name order.
std::vector<CorpusFile> ReadCorpus(const char* folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<CorpusFile> files;
    for (const std::filesystem::path& path : paths) {
        std::ifstream in(path, std::ios::binary);
        files.push_back({path.filename().string(),
                         std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
    return files;
}

TEST_F(Hdf5FuzzCorpusTest, EveryCorpusFileRunsThroughTheReaders) {
    const std::vector<CorpusFile> files = ReadCorpus(TARVO_HDF5_FUZZ_CORPUS_DIR);
    ASSERT_GE(files.size(), 4u);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const std::vector<char>& bytes = file.bytes;
        const int succeeded = fuzz::RunHdf5Readers(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const std::string& name = file.name;
        if (name == "mesh_transforms.h5" || name == "mesh_transforms_older_names.h5" ||
            name == "experimental_model_data.h5") {
            EXPECT_EQ(succeeded, 2) << "a seed and the group reader open cleanly";
        } else if (name == "group_writer.h5") {
            EXPECT_EQ(succeeded, 1);
        }
    }
}

// Files on which Debian's HDF5 library itself overruns memory or frees a wild pointer (found by
// fuzzing). They go through the loaders of files and of images in memory, and through every
// reader of the fuzz harness in this process: each reads in a child process first, so the caller
// always goes on. Built with a sanitizer, the memory error ends the child and the file is refused
// with the crash message; without one the library's error may pass unnoticed.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_F(Hdf5FuzzCorpusTest, FilesThatBreakTheLibraryAreRefusedAndTheCallerGoesOn) {
    ModelData tet;
    tet.mesh.emplace();
    tet.mesh->nodesPerElement = 4;
    tet.mesh->coordinates = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    tet.mesh->connectivity = {0, 1, 2, 3};
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("tarvo_hdf5_crash_inputs_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::vector<CorpusFile> files = ReadCorpus(TARVO_HDF5_CRASH_INPUTS_DIR);
    ASSERT_GE(files.size(), 3u);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const std::filesystem::path path = folder / file.name;
        std::ofstream(path, std::ios::binary).write(file.bytes.data(), std::streamsize(file.bytes.size()));
        const size_t seen = Messages().size();
        Error error;
        hdf5::LoadExperimentalModelDataFromFile(path.string(), tet, NdArray<float, 3>{1, 1, 1}, TransformRT{},
                                                error);
        if (kAddressSanitizer) {
            EXPECT_STREQ(error.GetMessage(), "The HDF5 library could not read the file.");
            const std::vector<testing::LoggedMessage> messages = Messages();
            EXPECT_TRUE(std::any_of(messages.begin() + seen, messages.end(), [&](const auto& message) {
                return message.message.find(path.string()) != std::string::npos;
            })) << "the log names the file";
        }
        // The same file as a model: refused or read, never a memory error in this process.
        Error modelError;
        model::LoadFromFile(path.string(), modelError);

        // The same bytes in memory.
        const Span<const char> bytes(file.bytes.data(), file.bytes.size());
        Error imageError;
        hdf5::LoadExperimentalModelDataFromBytes(bytes, tet, NdArray<float, 3>{1, 1, 1}, TransformRT{}, imageError);
        if (kAddressSanitizer) {
            EXPECT_STREQ(imageError.GetMessage(), "The HDF5 library could not read the file.");
        }
        // The group reader's child reads every attribute the reader lists: two of the files break
        // the library there.
        if (kAddressSanitizer &&
            (file.name == "rom_entry_attribute_overrun.h5" || file.name == "transform_layer_attribute_overrun.h5")) {
            Error readerError;
            EXPECT_EQ(CreateGroupReaderFromBytesHDF5(bytes, readerError, nullptr), nullptr);
            EXPECT_STREQ(readerError.GetMessage(), "The HDF5 library could not read the file.");
        }
        fuzz::RunHdf5Readers(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size());
    }
    std::filesystem::remove_all(folder);
}

// Every image of the state-restore corpus goes through a restore that checks, inside the harness,
// that a refused image changed nothing; the seeds are the harness registry's and stepped scenes'
// own images and must be accepted.
class CaptureFuzzCorpusTest : public testing::LogCaptureTest {};

TEST_F(CaptureFuzzCorpusTest, EveryCorpusImageRestoresAllOrNothing) {
    const std::vector<CorpusFile> files = ReadCorpus(TARVO_CAPTURE_FUZZ_CORPUS_DIR);
    ASSERT_GE(files.size(), 1u);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const bool accepted =
            fuzz::RunCaptureRestore(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size());
        if (file.name == "baseline.tcap" || file.name.starts_with("stepped_")) {
            EXPECT_TRUE(accepted);
        }
        // Images with a value no step can take (a refused step size, a pose that is not finite,
        // bytes past the footer) are refused whole.
        if (file.name.starts_with("refused_")) {
            EXPECT_FALSE(accepted);
        }
    }
    // Every cut of the seed is refused and leaves the registry as it was.
    const std::vector<uint8_t> seed = fuzz::CaptureRestoreSeedImage();
    for (size_t size = 0; size < seed.size(); size += 97) {
        EXPECT_FALSE(fuzz::RunCaptureRestore(seed.data(), size)) << size;
    }
}

// Every text of the prefab corpus (edge cases of the file format, the round-trip document and inputs
// that once failed) is read strictly and the way files are read; whatever either makes of it must
// save and load back to the same text, which the harness checks.
class PrefabFuzzCorpusTest : public testing::LogCaptureTest {};

TEST_F(PrefabFuzzCorpusTest, EveryCorpusTextRoundTripsWhereverItIsAccepted) {
    const std::vector<CorpusFile> files = ReadCorpus(TARVO_PREFAB_FUZZ_CORPUS_DIR);
    ASSERT_GE(files.size(), 10u);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const fuzz::PrefabJsonOutcome outcome =
            fuzz::RunPrefabJson(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size());
        EXPECT_TRUE(outcome.roundTripsHeld);
        if (file.name == "every_record.tarvo_scene" || file.name == "empty_document.tarvo_prefab" ||
            file.name == "null_scene.tarvo_scene") {
            EXPECT_TRUE(outcome.strictAccepted);
        } else if (file.name == "truncated.tarvo_prefab" || file.name == "two_documents.tarvo_prefab") {
            EXPECT_FALSE(outcome.tolerantAccepted);
        } else if (file.name == "array_root.tarvo_prefab" || file.name == "solver_enums.tarvo_scene") {
            EXPECT_FALSE(outcome.strictAccepted);
            EXPECT_TRUE(outcome.tolerantAccepted);
        }
        // Documents whose scene settings a scene refuses: they read, and the settings check says no.
        if (file.name.starts_with("refused_") || file.name == "solver_ranges.tarvo_scene") {
            EXPECT_TRUE(outcome.tolerantAccepted);
            EXPECT_FALSE(outcome.sceneSettingsAccepted);
        }
        // Enumerations are written by name: codes out of range (friction model 99, verbosity -1)
        // are dropped with an issue and never reach the settings check.
        if (file.name == "enum_codes_out_of_range.tarvo_scene") {
            EXPECT_FALSE(outcome.strictAccepted);
            EXPECT_TRUE(outcome.tolerantAccepted);
            EXPECT_TRUE(outcome.sceneSettingsAccepted) << outcome.solverRefusal;
        }
        if (file.name == "settings_at_their_bounds.tarvo_scene") {
            EXPECT_TRUE(outcome.strictAccepted);
            EXPECT_TRUE(outcome.sceneSettingsAccepted);
        }
    }
    EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                            [](const CorpusFile& file) { return file.name.starts_with("refused_"); }));
    // Each seed of one refused solver setting reaches that setting's own refusal.
    const std::map<std::string, std::string> refusals = {
        {"refused_rel_div_tol_nan.tarvo_scene",
         "Non-linear solver relative divergence tolerance (NonLinearSolverParams::relDivTol) must be at least 1."},
        {"refused_linear_rel_div_tol_nan.tarvo_scene",
         "Linear solver relative divergence tolerance (LinearSolverParams::relDivTol) must be at least 1 and finite."},
        {"refused_linear_rel_div_tol.tarvo_scene",
         "Linear solver relative divergence tolerance (LinearSolverParams::relDivTol) must be at least 1 and finite."},
        {"refused_assembly_period.tarvo_scene",
         "Derivative assembly period (NonLinearSolverParams::dResidualAssemblyPeriod) must be at least 1."},
        {"refused_restart_size.tarvo_scene",
         "Linear solver restart size (LinearSolverParams::restartSize) must be at least 1."},
        {"refused_restart_size_zero.tarvo_scene",
         "Linear solver restart size (LinearSolverParams::restartSize) must be at least 1."},
        {"refused_abs_div_tol.tarvo_scene",
         "Non-linear solver absolute divergence tolerance (NonLinearSolverParams::absDivTol) must be at least 1e6."},
    };
    for (const auto& [name, refusal] : refusals) {
        SCOPED_TRACE(name);
        const auto file = std::find_if(files.begin(), files.end(), [&](const CorpusFile& f) { return f.name == name; });
        ASSERT_NE(file, files.end());
        const fuzz::PrefabJsonOutcome outcome =
            fuzz::RunPrefabJson(reinterpret_cast<const uint8_t*>(file->bytes.data()), file->bytes.size());
        EXPECT_EQ(outcome.solverRefusal, refusal);
    }
    // The corpus holds the round-trip document as the document generator writes it today.
    Error error;
    const DynamicString current = prefab::SaveToJsonString(testing::MakeOffDefaultDocument(), error);
    const auto roundTrip = std::find_if(files.begin(), files.end(),
                                        [](const CorpusFile& f) { return f.name == "every_record.tarvo_scene"; });
    ASSERT_NE(roundTrip, files.end());
    EXPECT_TRUE(std::string(roundTrip->bytes.begin(), roundTrip->bytes.end()) == std::string(current))
        << "rewrite it with build/release/bin/tarvo_prefab_fuzz_seeds tarvo_physics/fuzz/corpus/prefab_json";
}

// Every file of the mesh-scene corpus goes through the four mesh readers into a scene: a process
// stop, a sanitizer report or a body whose placement stops being finite would fail it. The seeds
// say by name what becomes of them: "accepted_" files make one shape and one body (only the reader
// of their own format takes them), "refused_mesh_" files no shape (a coordinate that is not
// finite), "refused_actor_" files a shape that no body takes (nodes on one line).
class MeshSceneFuzzCorpusTest : public testing::LogCaptureTest {};

TEST_F(MeshSceneFuzzCorpusTest, EveryCorpusMeshIsReadIntoASceneOrRefused) {
    const std::vector<CorpusFile> files = ReadCorpus(TARVO_MESH_SCENE_FUZZ_CORPUS_DIR);
    ASSERT_GE(files.size(), 10u);
    for (const CorpusFile& file : files) {
        SCOPED_TRACE(file.name);
        const fuzz::MeshSceneOutcome outcome =
            fuzz::RunMeshScene(reinterpret_cast<const uint8_t*>(file.bytes.data()), file.bytes.size());
        EXPECT_TRUE(outcome.placementsFinite);
        if (file.name.starts_with("accepted_")) {
            EXPECT_EQ(outcome.shapesAccepted, 1);
            EXPECT_EQ(outcome.actorsAccepted, 1);
        } else if (file.name.starts_with("refused_mesh_")) {
            EXPECT_EQ(outcome.shapesAccepted, 0);
        } else if (file.name.starts_with("refused_actor_")) {
            EXPECT_EQ(outcome.shapesAccepted, 1);
            EXPECT_EQ(outcome.actorsAccepted, 0);
        }
    }
}

} // namespace
} // namespace tarvo

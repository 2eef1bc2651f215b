// The URDF importer: the rows and modes it proposes for a robot's meshes, the bot name it offers,
// the tasks that write render and collision models (also of its shapes) and save the bot beside the
// URDF, and the bot that results: shown in its colours and resting on the ground.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "asset_test_util.h"
#include "assets/bot_asset.h"
#include "editors/bot_editor.h"
#include "io/urdf_export.h"
#include "io/urdf_importer.h"
#include "meshing/mesh_conversion.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/scene_stage.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/model/render_model.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;
using Op = UrdfMeshOperation;
using Src = UrdfMeshSource;

// Reads the whole file in binary mode, so no newline translation changes the bytes that tests
// compare. A file that cannot be opened gives an empty string and no failure. A search that must
// find nothing therefore passes trivially on a missing file, unless the caller first checks that
// the text is not empty.
std::string Bytes(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// Fixture for the importer tests. Every test works on its own copy of the mobile_base package,
// because an import writes its role folders, the .ordwin_root marker and the bot file beside the
// URDF. The usual order is StartImport, changes to options or bot, RunImport, then a read of the
// saved bot file. The importer is driven directly; only the tests of drawn text go through its
// window.
class UrdfImporterTest : public StartedStudioTest {
protected:
    // The base SetUp has to run first: the copy below needs _workspace and the importer takes the
    // pointer held by _studio, and neither is set here.
    void SetUp() override {
        StartedStudioTest::SetUp();
        const fs::path fixtures = fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_studio/tests/data/urdf";
        // The recursive option is needed because the package keeps its URDF and its meshes in
        // subfolders, and its mesh references such as ../meshes/lidar.dae climb from one to the
        // other. Without it those folders would stay behind.
        fs::copy(fixtures / "mobile_base", _workspace / "mobile_base", fs::copy_options::recursive);
        _urdfFolder = _workspace / "mobile_base/urdf";
        _importer = std::make_unique<UrdfImporter>(_studio.get());
    }
    // Can be called again within a test to get fresh proposals from the file after the options
    // were edited or an import was run. The second argument is the folder the import is started
    // from; here it is also the URDF's own folder.
    void OpenBase() { _importer->StartImport(tarvo::Path(_urdfFolder / "mobile_base.urdf"), tarvo::Path(_urdfFolder)); }
    // Finds a row by link name and returns a reference into options.rows, so it must not be kept
    // across anything that refills that vector. An unknown name records a failure and falls back
    // to the first row, which lets the test go on and report more; that needs at least one row, so
    // tests assert loaded beforehand.
    const UrdfLinkMeshRow& Row(const std::string& link) {
        for (const UrdfLinkMeshRow& row : _importer->options.rows) {
            if (row.linkName == link) {
                return row;
            }
        }
        ADD_FAILURE() << "no row " << link;
        return _importer->options.rows.front();
    }
    // Presses Import without the window: the tasks run here one by one, the cancellation flag set
    // before task number cancelFrom, then the finishing step as the batch's completion would.
    bool RunImport(size_t cancelFrom = SIZE_MAX, std::vector<std::string>* names = nullptr) {
        std::vector<AsyncTask> tasks;
        std::function<bool(tarvo::Path&)> finish;
        // Checked with EXPECT because the ASSERT macros return without a value and so do not
        // compile in a function that returns bool. Nothing has been converted at this point: the
        // call only fills the task list and the finishing step.
        EXPECT_TRUE(_importer->OnFinishImport(tasks, finish));
        std::atomic<bool> cancelled{false};
        const AsyncCancelToken token(cancelled);
        for (size_t i = 0; i < tasks.size(); ++i) {
            // With the default SIZE_MAX the flag is never set. With cancelFrom 5, tasks 0 to 4 see
            // false and every task from 5 on sees true. Later tasks are still called, so what is
            // exercised is that each of them reads the token itself and writes nothing.
            cancelled = i >= cancelFrom;
            if (names != nullptr) {
                names->push_back(tasks[i].name);
            }
            tasks[i].work(token);
        }
        tarvo::Path assetPath;
        const bool finished = finish(assetPath);
        if (finished) {
            // Runs only when the finishing step succeeded. That step has already produced the
            // path, so the callback just hands it over; calling finish again here would repeat the
            // step. This is what makes the new bot findable as an asset in the tests that ask the
            // manager for it.
            CompleteImport(
                _studio.get(),
                [assetPath](tarvo::Path& path) {
                    path = assetPath;
                    return true;
                },
                _importer->GetOutputFolder(), _importer->GetOutputFolders());
        }
        return finished;
    }
    // The URDF imported with the defaults but neither remeshing nor SDF (or with every default),
    // and its bot file read back; null (a failure added) when either fails.
    std::shared_ptr<robotics::BotPrefab> ImportAsItIs(const fs::path& urdf, const fs::path& botFile,
                                                      bool remeshAndSdf = false) {
        _importer->StartImport(tarvo::Path(urdf), tarvo::Path(urdf.parent_path()));
        EXPECT_TRUE(_importer->loaded);
        // Set after loading and before RunImport, because the tasks are collected from the options
        // as they stand when the import is pressed. Both options follow the one flag, so a test
        // cannot get remeshing without an SDF through this helper.
        _importer->options.remesh = remeshAndSdf;
        _importer->options.bakeSdf = remeshAndSdf;
        // The expectation above does not stop the function, so loaded is tested again. The short
        // circuit keeps RunImport from being called for a description that did not load.
        if (!_importer->loaded || !RunImport()) {
            ADD_FAILURE() << "the import of " << urdf << " failed";
            return nullptr;
        }
        robotics::FileBotLoader loader;
        tarvo::Error error;
        std::shared_ptr<robotics::BotPrefab> bot = robotics::LoadBotPrefab(botFile, loader, false, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return error.IsOK() ? bot : nullptr;
    }
    // Reads back the named bot file from the URDF folder and returns it by value. On failure it
    // records the error and returns a prefab without links, so a caller that indexes links should
    // assert their number first.
    robotics::BotPrefab SavedBot(const std::string& name) {
        robotics::FileBotLoader loader;
        tarvo::Error error;
        std::shared_ptr<robotics::BotPrefab> bot =
            robotics::LoadBotPrefab(_urdfFolder / (name + ".ordwin_bot"), loader, false, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return bot != nullptr ? *bot : robotics::BotPrefab{};
    }

    // The importer's own modal window, as the studio shows it each frame on a display of the size.
    ProbeFrame ModalFrame(ImVec2 display) {
        // The lambda keeps the fixture's this pointer and a copy of the display size, so it may be
        // stored and called for many frames but only while the test runs. Each call is one
        // complete frame with the given mouse state, which lets the probing helpers move and click
        // by calling it repeatedly.
        return [this, display](ImVec2 mouse, bool down) {
            SetFrameInput(display, mouse, down);
            ImGui::NewFrame();
            _importer->ShowModalWindow();
            ImGui::EndFrame();
        };
    }

    // The text of the importer's window with the tab chosen, as the user sees it after clicking it.
    std::string DrawnTab(const char* tab) {
        const ProbeFrame frame = ModalFrame(ImVec2(1280.0f, 800.0f));
        // A mouse at (-50, -50) is outside the display, so nothing is hovered or pressed. The
        // frames must come before the lookup below because a window can be found by name only
        // after it was drawn once; the second frame lays out with the sizes measured in the first.
        frame(ImVec2(-50.0f, -50.0f), false);
        frame(ImVec2(-50.0f, -50.0f), false);
        ImGuiWindow* modal = ImGui::FindWindowByName("URDF");
        ImGuiWindow* body = nullptr;
        // ImGui builds a child window's full name from its parent's name, its own label and an ID,
        // so the child cannot be looked up by its label alone. It is found as a direct child of
        // the modal whose name contains the label.
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (modal != nullptr && window->ParentWindow == modal &&
                std::string(window->Name).find("##ImporterBody") != std::string::npos) {
                body = window;
            }
        }
        if (body == nullptr) {
            ADD_FAILURE() << "no importer window";
            return {};
        }
        // The IDs are rebuilt as ImGui forms them: the tab bar's from its label within the body
        // window, then the tab's as a hash of its label seeded with the bar's ID. The strings here
        // must equal the labels used by the window, or the tab is reported as not found.
        const ImGuiID bar = body->GetID("##UrdfImportTabs");
        const ImVec2 area(modal->Pos.x + modal->Size.x, modal->Pos.y + 200.0f);
        const std::optional<ImVec2> at = FindItem(frame, ImHashStr(tab, 0, bar), area);
        if (!at.has_value()) {
            ADD_FAILURE() << "no tab " << tab;
            return {};
        }
        // A click only requests the tab; ImGui switches the contents on the following layout. The
        // extra frame with the mouse moved away makes sure the text read afterwards belongs to the
        // chosen tab and not to the one shown before.
        ClickAt(frame, *at);
        frame(ImVec2(-50.0f, -50.0f), false);
        return DrawnText("URDF");
    }

    // Folder of the copied URDF. Since imports write beside the URDF, the render, collision and
    // bot files of the mobile_base tests are looked for here, and extra URDF files are put here
    // when they want to use the same ../meshes folder.
    fs::path _urdfFolder;
    // Made anew in SetUp, so options, modes and rows changed by one test do not reach the next.
    // Tests edit its options and bot members directly where a user would use the window.
    std::unique_ptr<UrdfImporter> _importer;
};

// Checks what is proposed before anything is written. A collision file already in the engine's
// format is proposed as Copy, while other mesh formats and shapes are proposed as Convert. A link
// whose visual file is missing takes its render model from the collision source instead of being
// dropped.
TEST_F(UrdfImporterTest, OpenProposesRowsAndModes) {
    OpenBase();
    ASSERT_TRUE(_importer->loaded);
    EXPECT_EQ(_importer->GetName(), "URDF");
    EXPECT_EQ(_importer->GetColor(), 0xFF00A5FFu);
    EXPECT_EQ(_importer->options.botName, "mobile_base");
    EXPECT_EQ(_importer->renderSourceMode, UrdfSourceMode::Visual);
    EXPECT_EQ(_importer->collisionSourceMode, UrdfSourceMode::Collision);
    EXPECT_EQ(_importer->renderOperationMode, UrdfOperationMode::ConvertAll);
    EXPECT_TRUE(_importer->CanImport());
    // The vector comparison fixes the order of the role folders as well as their names, and it
    // holds while the destination folders are the default ones.
    EXPECT_EQ(_importer->GetOutputFolders(), (std::vector<std::string>{"cad", "intermediates", "render", "collision"}));
    const struct {
        const char* link;
        Src renderSource;
        Op renderOperation;
        Src collisionSource;
        Op collisionOperation;
    } cases[] = {
        {"chassis", Src::Visual, Op::Convert, Src::Collision, Op::Copy},
        {"left_wheel", Src::Visual, Op::Convert, Src::Collision, Op::Convert},
        // The caster's spheres are tessellated.
        {"caster", Src::Visual, Op::Convert, Src::Collision, Op::Convert},
        // The lidar's visual is missing: its render model falls back to the collision mesh.
        {"lidar", Src::Collision, Op::Convert, Src::Collision, Op::Convert},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const UrdfLinkMeshRow& row = Row(c.link);
        EXPECT_EQ(row.renderSource, c.renderSource);
        EXPECT_EQ(row.renderOperation, c.renderOperation);
        EXPECT_EQ(row.collisionSource, c.collisionSource);
        EXPECT_EQ(row.collisionOperation, c.collisionOperation);
    }
    // The caster has no mesh file, so its reference is a text made from the shape's kind and size.
    // The tests treat these texts as an interface and compare them literally, units included.
    EXPECT_EQ(Row("caster").visualRef, "sphere radius 0.03 m");
    // For a missing file the reference stays as the URDF wrote it while the resolved path is
    // empty. The two must be kept apart: the text is what can be shown to the user, and the empty
    // path is what makes the row fall back.
    EXPECT_EQ(Row("lidar").visualRef, "../meshes/lidar.dae");
    EXPECT_TRUE(Row("lidar").visualPath.IsEmpty());
}

// Builds a robot whose three links cover the combinations of found and missing files: a has a
// visual but not its collision mesh, b has neither, and c has a visual and no collision element at
// all. The mode changes are then applied one after another to the same rows, so the order of the
// steps matters.
TEST_F(UrdfImporterTest, MissingMeshesAndModeChanges) {
    fs::create_directories(_workspace / "pkg/urdf");
    fs::copy_file(_urdfFolder / "../meshes/lidar.stl", _workspace / "pkg/found.stl");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before StartImport reads it. Only found.stl was created above; gone.stl and gone.dae are
    // named but never written.
    std::ofstream(_workspace / "pkg/urdf/r.urdf")
        << "<robot name=\"r\"><link name=\"a\"><visual><geometry><mesh filename=\"../found.stl\"/></geometry></visual>"
           "<collision><geometry><mesh filename=\"../gone.stl\"/></geometry></collision></link>"
           "<link name=\"b\"><visual><geometry><mesh filename=\"../gone.dae\"/></geometry></visual>"
           "<collision><geometry><mesh filename=\"../gone.stl\"/></geometry></collision></link>"
           "<link name=\"c\"><visual><geometry><mesh filename=\"../found.stl\"/></geometry></visual></link>"
           "<joint name=\"ab\" type=\"fixed\"><parent link=\"a\"/><child link=\"b\"/></joint>"
           "<joint name=\"ac\" type=\"fixed\"><parent link=\"a\"/><child link=\"c\"/></joint></robot>";
    _importer->StartImport(tarvo::Path(_workspace / "pkg/urdf/r.urdf"), tarvo::Path(_workspace / "pkg/urdf"));
    ASSERT_TRUE(_importer->loaded);
    // Visual found, collision missing: the collision model comes from the visual mesh.
    EXPECT_EQ(Row("a").renderSource, Src::Visual);
    // The fallback changes the source, and the operation is then chosen for the file that replaced
    // the missing one. Link a therefore converts found.stl twice over, once for each role, rather
    // than ending up without a collision model.
    EXPECT_EQ(Row("a").collisionSource, Src::Visual);
    EXPECT_EQ(Row("a").collisionOperation, Op::Convert);
    // Neither found: both ignored, each on its own reference.
    EXPECT_EQ(Row("b").renderSource, Src::Visual);
    EXPECT_EQ(Row("b").collisionSource, Src::Collision);
    EXPECT_EQ(Row("b").renderOperation, Op::Ignore);
    EXPECT_EQ(Row("b").collisionOperation, Op::Ignore);
    // Render models from the collision meshes: only rows with a collision reference change.
    _importer->ApplySourceMode(UrdfSourceMode::Collision, UrdfOutputKind::Render);
    _importer->ApplyOperationMode(UrdfOperationMode::ConvertAll, UrdfOutputKind::Render);
    // Link a names a collision mesh, so its source does change, but ../gone.stl does not exist and
    // the operation becomes Ignore. A reference is enough to switch the source; a file on disk is
    // needed to convert. Link c has no collision reference, so it keeps found.stl and Convert.
    EXPECT_EQ(Row("a").renderSource, Src::Collision);
    EXPECT_EQ(Row("a").renderOperation, Op::Ignore);
    EXPECT_EQ(Row("c").renderSource, Src::Visual);
    EXPECT_EQ(Row("c").renderOperation, Op::Convert);
    // Copy All touches rows with a chosen path only; Convert All recomputes them all.
    _importer->ApplySourceMode(UrdfSourceMode::Visual, UrdfOutputKind::Render);
    _importer->ApplyOperationMode(UrdfOperationMode::CopyAll, UrdfOutputKind::Render);
    // Back on the visual source, link a has the path of found.stl and takes Copy. Link b has only
    // the missing gone.dae, so its path is empty and Ignore remains.
    EXPECT_EQ(Row("a").renderOperation, Op::Copy);
    EXPECT_EQ(Row("b").renderOperation, Op::Ignore);
    _importer->ApplyOperationMode(UrdfOperationMode::ConvertAll, UrdfOutputKind::Render);
    EXPECT_EQ(Row("a").renderOperation, Op::Convert);
    // A custom destination makes no role folders.
    _importer->options.renderFolder = "models";
    // Changing the render folder alone empties the whole list: the other role folders are not
    // offered on their own either.
    EXPECT_TRUE(_importer->GetOutputFolders().empty());
}

// Covers both ways a bot name is kept usable: the proposed name steps aside for a file that
// exists, and a typed name must be a single path component. The output is formed from the folder
// and this name, so a separator or a bare .. would lead out of the folder.
TEST_F(UrdfImporterTest, BotNamesStayInTheOutputFolder) {
    std::ofstream(_urdfFolder / "mobile_base.ordwin_bot") << "{}";
    OpenBase();
    // The file written above takes the plain name, so the proposal gets the suffix _2 and can be
    // imported at once. Typing the plain name again is not rewritten; it is only reported by
    // BotFileExists.
    EXPECT_EQ(_importer->options.botName, "mobile_base_2");
    EXPECT_TRUE(_importer->CanImport());
    _importer->options.botName = "mobile_base";
    EXPECT_TRUE(_importer->BotFileExists());
    // Refused are the empty name, the two dot names as a whole, both kinds of slash and an
    // embedded zero byte. Dots inside a longer name do no harm, so ..x is accepted. The zero byte
    // case is built with an explicit length of 3; from the literal alone the string would end at a
    // and count as valid.
    const struct {
        std::string name;
        bool valid;
    } names[] = {{"arm", true}, {"", false}, {".", false}, {"..", false}, {"../../x", false}, {"a\\b", false},
                 {std::string("a\0b", 3), false}, {"..x", true}};
    for (const auto& n : names) {
        EXPECT_EQ(IsValidBotFileName(n.name), n.valid) << n.name;
        _importer->options.botName = n.name;
        // Cleared on every round so that the answer of CanImport can differ only through the name.
        // Otherwise the flag left from the existing mobile_base bot might play a part in the
        // result.
        _importer->botExists = false;
        EXPECT_EQ(_importer->CanImport(), n.valid) << n.name;
    }
    // The fallback for proposed names replaces characters instead of refusing them: each slash of
    // ../../x becomes an underscore, giving .._.._x, which is one valid component. The names ..
    // and the empty one have nothing to replace, so they become robot.
    EXPECT_EQ(MakeBotFileName("../../x"), ".._.._x");
    EXPECT_EQ(MakeBotFileName(".."), "robot");
    EXPECT_EQ(MakeBotFileName(""), "robot");
}

// Runs a complete import and follows it from the task names through the written files and the
// saved bot to the staged actors. Two different sources are both called wheel, so the second
// output in each role folder must get the suffix _2 and each link must point to its own.
TEST_F(UrdfImporterTest, ImportWritesUniqueModelsAndLoadsTheBot) {
    OpenBase();
    _importer->options.remesh = false;
    std::vector<std::string> names;
    ASSERT_TRUE(RunImport(SIZE_MAX, &names));
    // Task names show which path a source took: Convert is used for a file on disk, with its name
    // and the target extension, and Create for a model made from shapes, named after the link and
    // the shape.
    EXPECT_NE(std::find(names.begin(), names.end(), "Convert wheel.dae -> .glb"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Create caster_sphere.tarvo.h5"), names.end());
    const fs::path render = _urdfFolder / "render";
    const fs::path collision = _urdfFolder / "collision";
    for (const fs::path& file : {render / "wheel.glb", render / "wheel_2.glb", render / "chassis.glb",
                                 render / "lidar.glb", collision / "wheel.tarvo.h5", collision / "wheel_2.tarvo.h5",
                                 collision / "lidar.tarvo.h5", collision / "chassis.tarvo.h5"}) {
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }
    // Copy keeps the bytes of a model already in the engine's format.
    EXPECT_EQ(Bytes(collision / "chassis.tarvo.h5"), Bytes(_workspace / "mobile_base/meshes/chassis.tarvo.h5"));
    // The marker file and the intermediates folder are not model outputs. They show that the
    // completion step ran with the importer's folder list, since no task above writes them by
    // name.
    EXPECT_TRUE(fs::exists(_urdfFolder / ".ordwin_root"));
    EXPECT_TRUE(fs::is_directory(_urdfFolder / "intermediates"));
    const robotics::BotPrefab saved = SavedBot("mobile_base");
    // The links keep the order chassis, left wheel, right wheel, caster, lidar, and the indices
    // below rely on it. The assertion also stops the test if the bot could not be read, because
    // SavedBot then returns no links.
    ASSERT_EQ(saved.links.size(), 5u);
    EXPECT_EQ(saved.links[1].renderModel, (render / "wheel.glb").string());
    EXPECT_EQ(saved.links[2].renderModel, (render / "wheel_2.glb").string());
    EXPECT_EQ(saved.links[2].shape, (collision / "wheel_2.tarvo.h5").string());
    EXPECT_EQ(saved.links[3].renderModel, (render / "caster_sphere.glb").string());
    EXPECT_EQ(saved.links[3].shape, (collision / "caster_sphere.tarvo.h5").string());
    // The lidar's render model came from its collision mesh, with that mesh's placement.
    EXPECT_EQ(saved.links[4].renderModel, (render / "lidar.glb").string());

    // The completion loaded the bot as an asset; it stages at the description's zero pose.
    BotAsset* asset = dynamic_cast<BotAsset*>(_manager->FindAsset(tarvo::Path(_urdfFolder / "mobile_base.ordwin_bot"), true));
    ASSERT_NE(asset, nullptr);
    SceneStage stage(_studio.get(), "UrdfStage");
    stage.SetScene(_manager->GetThumbnailScene());
    ASSERT_TRUE(stage.StageBot(asset->GetBotPrefab(), StageDisplayMode::RenderOnly));
    // The staged actors follow the link order, so actor 1 is the left wheel and actor 4 the lidar.
    // Their offsets of 0.2 along y and along z come from the joint origins alone, since the bot is
    // staged with its joints at zero.
    ASSERT_EQ(stage.GetStagedActors().size(), 5u);
    EXPECT_NEAR(stage.GetStagedActors()[1].stagedWorldTransform.translation[1], 0.2f, 1e-5f);
    EXPECT_NEAR(stage.GetStagedActors()[4].stagedWorldTransform.translation[2], 0.2f, 1e-5f);
    EXPECT_NE(stage.GetStagedActors()[1].renderObject, nullptr);
}

// Shows that a failed or cancelled output does not fail the whole import: the bot is still saved,
// with the affected model path left empty so that it never names a file that was not written.
TEST_F(UrdfImporterTest, FailedAndCancelledOutputsAreLeftOut) {
    // A render source that already is a GLB: Convert is refused, Copy keeps its bytes.
    ASSERT_TRUE(ConvertToGlb(tarvo::Path(_workspace / "mobile_base/meshes/chassis.obj"),
                             tarvo::Path(_workspace / "mobile_base/meshes/chassis.glb"), std::nullopt));
    std::string text = Bytes(_urdfFolder / "mobile_base.urdf");
    // The count 11 is the length of chassis.obj. Only the first occurrence is changed, which is
    // the visual reference. If the fixture no longer held that text, find would return npos and
    // replace would throw, ending the test here.
    text.replace(text.find("chassis.obj"), 11, "chassis.glb");
    std::ofstream(_urdfFolder / "mobile_base.urdf", std::ios::trunc) << text;
    OpenBase();
    _importer->options.remesh = false;
    // A reference into the rows, so the operation set through it is what RunImport reads. The
    // first assertion shows that Copy would be proposed for a GLB; Convert is forced afterwards to
    // get a task that fails.
    UrdfLinkMeshRow& chassis = _importer->options.rows[0];
    ASSERT_EQ(chassis.renderOperation, Op::Copy);
    chassis.renderOperation = Op::Convert;
    // The left wheel's render model from its collision mesh, placed like that mesh.
    _importer->bot.links[1].shapeTranslation = {0.0f, 0.0f, 0.5f};
    // With the source switched to the collision mesh, the placement has to follow the mesh. The
    // 0.5 given to shapeTranslation above must come out as the link's render translation in the
    // saved bot.
    _importer->options.rows[1].renderSource = Src::Collision;
    std::vector<std::string> names;
    // Cancelled from the right wheel's collision model on.
    ASSERT_TRUE(RunImport(5, &names));
    // Tasks run link by link, the render model before the collision model: 0 and 1 are the
    // chassis, 2 and 3 the left wheel, 4 and 5 the right wheel. Cancelling from 5 therefore keeps
    // the right wheel's render model and loses its collision model and everything after it. The
    // size check guards the access to names[5].
    ASSERT_GE(names.size(), 6u);
    EXPECT_EQ(names[5], "Convert wheel.dae -> .tarvo.h5");
    EXPECT_FALSE(fs::exists(_urdfFolder / "render/chassis.glb"));
    const robotics::BotPrefab saved = SavedBot("mobile_base");
    // Two causes are told apart in the saved bot. The chassis lost its render model because the
    // conversion was refused, yet its collision model, copied by the next task, is there. The
    // right wheel and the lidar lost their shapes because the tasks were cancelled.
    EXPECT_TRUE(saved.links[0].renderModel.empty());
    EXPECT_FALSE(saved.links[0].shape.empty());
    EXPECT_FLOAT_EQ(saved.links[1].renderModelTranslation[2], 0.5f);
    EXPECT_FALSE(saved.links[2].renderModel.empty());
    EXPECT_TRUE(saved.links[2].shape.empty());
    EXPECT_TRUE(saved.links[4].shape.empty());
    EXPECT_FALSE(fs::exists(_urdfFolder / "collision/wheel_2.tarvo.h5"));
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Failed to convert import asset: "));

    // The same source copied keeps its bytes.
    OpenBase();
    // The first import already saved mobile_base in this folder, so the second one gets a name of
    // its own. The rows were read anew, which brings back the proposed Copy for the GLB.
    _importer->options.botName = "copied";
    ASSERT_TRUE(RunImport());
    EXPECT_EQ(Bytes(_urdfFolder / "render/chassis.glb"), Bytes(_workspace / "mobile_base/meshes/chassis.glb"));
}

// A robot of a red box, a green cylinder and a blue sphere (and a capsule, which cannot be
// imported): the shapes become render and collision models of their size beside the URDF, not in
// the folder the import was started from; the window lists the capsule's warning; the bot file
// names its models relative to itself; its thumbnail shows the three colours; and let go above the
// ground, the bot comes to rest on it.
TEST_F(UrdfImporterTest, ShapesBecomeModelsBesideTheUrdfThatShowAndCollide) {
    const fs::path folder = _workspace / "shapes/urdf";
    fs::create_directories(folder);
    std::ofstream(folder / "shapes.urdf") << R"(<robot name="shapes">
  <material name="green"><color rgba="0.05 0.8 0.05 1"/></material>
  <link name="base">
    <inertial><mass value="2"/><inertia ixx="0.02" ixy="0" ixz="0" iyy="0.03" iyz="0" izz="0.04"/></inertial>
    <visual><geometry><box size="0.4 0.3 0.2"/></geometry>
      <material name="red"><color rgba="0.8 0.05 0.05 1"/></material></visual>
    <collision><geometry><box size="0.4 0.3 0.2"/></geometry></collision>
  </link>
  <link name="post">
    <visual><origin xyz="0 0 0.1"/><geometry><cylinder radius="0.04" length="0.2"/></geometry>
      <material name="green"/></visual>
    <collision><origin xyz="0 0 0.1"/><geometry><cylinder radius="0.04" length="0.2"/></geometry></collision>
  </link>
  <link name="ball">
    <visual><geometry><sphere radius="0.07"/></geometry>
      <material name="blue"><color rgba="0.05 0.05 0.8 1"/></material></visual>
    <collision><geometry><sphere radius="0.07"/></geometry></collision>
  </link>
  <link name="odd"><visual><geometry><capsule radius="0.1" length="0.2"/></geometry></visual></link>
  <joint name="post_joint" type="fixed"><parent link="base"/><child link="post"/><origin xyz="0.1 0 0.1"/></joint>
  <joint name="ball_joint" type="fixed"><parent link="base"/><child link="ball"/><origin xyz="-0.1 0 0.17"/></joint>
  <joint name="odd_joint" type="fixed"><parent link="base"/><child link="odd"/></joint>
</robot>)";
    // The start folder is deliberately not the URDF's folder. If the output followed the second
    // argument, the bot would appear in _workspace, which is checked after the import.
    _importer->StartImport(tarvo::Path(folder / "shapes.urdf"), tarvo::Path(_workspace));
    ASSERT_TRUE(_importer->loaded);
    EXPECT_EQ(_importer->GetOutputFolder(), tarvo::Path(folder));
    const std::string capsule = "URDF link 'odd': visual geometry 'capsule' cannot be imported.";
    // The warning is kept twice: in the importer's list for the whole file and on the row of the
    // link concerned. The link itself is not dropped; it keeps its row with the operation Ignore,
    // so the bot still has all its links and joints.
    EXPECT_EQ(_importer->warnings, std::vector<std::string>{capsule});
    for (const char* link : {"base", "post", "ball"}) {
        SCOPED_TRACE(link);
        EXPECT_EQ(Row(link).renderOperation, Op::Convert);
        EXPECT_EQ(Row(link).collisionOperation, Op::Convert);
    }
    EXPECT_EQ(Row("base").visualRef, "box 0.4 x 0.3 x 0.2 m");
    EXPECT_EQ(Row("odd").renderOperation, Op::Ignore);
    EXPECT_EQ(Row("odd").warnings, std::vector<std::string>{capsule});

    // The General tab shows the warning.
    ImGuiIO& io = ImGui::GetIO();
    // ImGui needs a display size and a positive time step before NewFrame. This frame draws
    // ShowOptions in a plain window of its own rather than through the modal, so no tab or click
    // is involved.
    io.DisplaySize = ImVec2(1280.0f, 800.0f);
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowSize(ImVec2(600.0f, 700.0f));
    ImGui::Begin("UrdfOptionsUnderTest", nullptr, ImGuiWindowFlags_NoSavedSettings);
    // While logging is on, ImGui writes the text of the items it draws into LogBuffer and does not
    // skip items that are scrolled out of view. The text can thus be checked whatever the window's
    // height.
    ImGui::LogToBuffer();
    _importer->ShowOptions();
    // Copied before LogFinish, because LogFinish clears the buffer.
    const std::string shown = ImGui::GetCurrentContext()->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::EndFrame();
    EXPECT_NE(shown.find(capsule), std::string::npos) << shown;

    // Let go half a metre up, free of the world.
    _importer->bot.joints[0].type = tarvo::ArticulatedJointType::Free;
    // The importer's bot is edited between loading and importing, and the saved file must carry
    // the change. Joint 0 ties the root link to the world; left welded, the robot would hang at
    // half a metre and the check of its resting height would fail.
    _importer->bot.worldFromRoot.translation = {0.0f, 0.0f, 0.5f};
    std::vector<std::string> names;
    ASSERT_TRUE(RunImport(SIZE_MAX, &names));
    EXPECT_NE(std::find(names.begin(), names.end(), "Create base_box.glb"), names.end());
    for (const char* file :
         {"render/base_box.glb", "render/post_cylinder.glb", "render/ball_sphere.glb", "collision/base_box.tarvo.h5",
          "collision/post_cylinder.tarvo.h5", "collision/ball_sphere.tarvo.h5", "shapes.ordwin_bot"}) {
        EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
    }
    EXPECT_FALSE(fs::exists(_workspace / "shapes.ordwin_bot")) << "not in the folder the import started from";
    const std::string botText = Bytes(folder / "shapes.ordwin_bot");
    // The quotation mark in front of render is part of the search, so the path has to start there
    // and be relative. The next check covers the other models as well: the workspace path may not
    // occur anywhere in the file.
    EXPECT_NE(botText.find("\"render/base_box.glb\""), std::string::npos) << botText;
    EXPECT_EQ(botText.find(_workspace.string()), std::string::npos) << "no absolute model path";
    tarvo::Error read;
    const tarvo::ModelData box =
        tarvo::model_utils::LoadFromFile((folder / "collision/base_box.tarvo.h5").string(), read);
    ASSERT_TRUE(read.IsOK()) << read.GetMessage();
    ASSERT_TRUE(box.mesh.has_value());
    float top = -1.0f;
    // Starts at index 2 and goes in steps of 3, so it reads only the z of each vertex. The box is
    // 0.2 high and centred on its origin, so the highest vertex lies at 0.1.
    for (size_t i = 2; i < box.mesh->coordinates.size(); i += 3) {
        top = std::max(top, box.mesh->coordinates[i]);
    }
    EXPECT_FLOAT_EQ(top, 0.1f) << "the box's own size";
    EXPECT_TRUE(box.sdf.has_value());

    BotAsset* asset = dynamic_cast<BotAsset*>(_manager->FindAsset(tarvo::Path(folder / "shapes.ordwin_bot"), true));
    ASSERT_NE(asset, nullptr);
    auto target = RenderTarget::Create(_studio->GetEngine(), 256, 256);
    _manager->RenderAssetThumbnail(asset, target.get(), *_studio->GetStudioRenderer());
    std::vector<uint8_t> pixels;
    tarvo::Error error;
    _studio->GetStudioRenderer()->ReadPixels(target.get(), pixels, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    int dominant[3] = {0, 0, 0};
    // Four bytes a pixel. For each channel c the other two are (c + 1) % 3 and (c + 2) % 3, and
    // the channel must beat the stronger of them by more than 40. A pixel of 200, 60, 50 counts as
    // red since 200 > 60 + 40, and for no other channel. Grey and fully transparent pixels count
    // for none. The sum is made in int, so it cannot wrap at 255.
    for (size_t p = 0; p + 3 < pixels.size(); p += 4) {
        for (int c = 0; c < 3; ++c) {
            const int other = std::max(pixels[p + (c + 1) % 3], pixels[p + (c + 2) % 3]);
            dominant[c] += pixels[p + 3] > 0 && pixels[p + c] > other + 40 ? 1 : 0;
        }
    }
    EXPECT_GT(dominant[0], 200) << "the red box";
    EXPECT_GT(dominant[1], 30) << "the green cylinder";
    EXPECT_GT(dominant[2], 30) << "the blue sphere";
    target.reset();

    // Two seconds of falling onto a ground plane: the box rests on it.
    tarvo::Scene* scene = _studio->GetContext()->CreateScene("UrdfShapesRest");
    ASSERT_NE(scene, nullptr);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    // One error object is handed to all the scene building calls and read back once the bot is
    // created, so a ground that could not be made also fails the test there.
    tarvo::ScopedError built(tarvo::LogChannel::Error);
    tarvo::RigidActorParams ground;
    ground.name = "ground";
    // The plane faces up along z at height 0, so the height of a resting link can be read directly
    // from its z coordinate.
    ground.shape = _studio->GetContext()->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, built);
    ground.isStatic = true;
    scene->CreateRigidActor(ground, built);
    std::unique_ptr<robotics::Bot> bot =
        _studio->GetRoboticsContext()->CreateBot(*scene, asset->GetBotPrefab(), *_studio->GetBotLoader(), built);
    ASSERT_TRUE(built.error.IsOK()) << built.error.GetMessage();
    ASSERT_NE(bot, nullptr);
    // 200 steps of 0.01 s are two seconds. The box centre starts at 0.5 and its underside at 0.4,
    // so free fall reaches the ground after about sqrt(2 * 0.4 / 9.81) = 0.29 s. The remaining
    // time is for settling.
    for (int step = 0; step < 200; ++step) {
        scene->Step(0.01);
    }
    // The span has no storage of its own, so the vector must already have one entry for each link
    // when the transforms are written through it.
    std::vector<tarvo::TransformRT> links(asset->GetBotPrefab().links.size());
    bot->GetArticulatedActor()->GetLinkTransforms(tarvo::Span<tarvo::TransformRT>(links.data(), links.size()),
                                                  built.error);
    EXPECT_TRUE(built.error.IsOK()) << built.error.GetMessage();
    // The tolerance separates the three outcomes: a bot resting on its box is near 0.1, a bot
    // still tied to the world stays at 0.5, and one without working colliders has fallen far below
    // zero.
    EXPECT_NEAR(links[0].translation[2], 0.1f, 0.03f) << "the box's half height above the ground";
    // The bot is taken out while its scene still exists; the scene goes last.
    _studio->GetRoboticsContext()->DestroyBot(*scene, bot);
    _studio->GetContext()->DestroyScene(scene);
}

// The smallest and largest corner of a mesh file's vertices.
std::pair<tarvo::NdArray<float, 3>, tarvo::NdArray<float, 3>> Bounds(const fs::path& file) {
    tarvo::Error error;
    const tarvo::ModelData model = tarvo::model_utils::LoadFromFile(file.string(), error);
    EXPECT_TRUE(error.IsOK() && model.mesh.has_value()) << file;
    // The bounds start inverted, so the first vertex replaces both. A file without a mesh leaves
    // them inverted: the failure is recorded above and the values returned are huge, so
    // comparisons with real bounds fail as well.
    tarvo::NdArray<float, 3> low{1e30f, 1e30f, 1e30f};
    tarvo::NdArray<float, 3> high{-1e30f, -1e30f, -1e30f};
    if (model.mesh.has_value()) {
        for (size_t i = 0; i + 2 < model.mesh->coordinates.size(); i += 3) {
            for (size_t k = 0; k < 3; ++k) {
                low[k] = std::min(low[k], model.mesh->coordinates[i + k]);
                high[k] = std::max(high[k], model.mesh->coordinates[i + k]);
            }
        }
    }
    return {low, high};
}

// A URDF with limits (effort and velocity), materials and mesh links, one mesh shared by two
// links: imported, the shared mesh is converted once and the bot file is named after the URDF
// file; exported, the file holds the limits and materials, names only OBJ and STL meshes beside
// it in their original axes, and reads back as the same bot.
TEST_F(UrdfImporterTest, ImportedAndExportedUrdfKeepsLimitsMaterialsAndMeshes) {
    // The two links with lidar.stl differ in scale: 2 for the upper one and 1 for the fore one.
    // The shared model must therefore be written unscaled, with the scale kept on each link, or
    // one of the two would come out in the wrong size.
    std::ofstream(_urdfFolder / "arm_description.urdf") << R"(<robot name="arm">
  <material name="steel"><color rgba="0.25 0.5 0.75 1"/></material>
  <link name="base">
    <inertial><mass value="3"/><inertia ixx="0.1" ixy="0" ixz="0" iyy="0.2" iyz="0" izz="0.3"/></inertial>
    <visual><geometry><mesh filename="../meshes/chassis.obj"/></geometry><material name="steel"/></visual>
    <collision><geometry><mesh filename="../meshes/chassis.obj"/></geometry></collision>
  </link>
  <link name="upper">
    <visual><origin xyz="0 0 0.1" rpy="0 0 0.5"/><geometry><mesh filename="../meshes/lidar.stl" scale="2 2 2"/></geometry>
      <material name="red"><color rgba="1 0 0 1"/></material></visual>
    <collision><origin xyz="0 0 0.1" rpy="0 0 0.5"/><geometry><mesh filename="../meshes/lidar.stl" scale="2 2 2"/></geometry></collision>
  </link>
  <link name="fore">
    <visual><geometry><mesh filename="../meshes/lidar.stl"/></geometry></visual>
    <collision><geometry><mesh filename="../meshes/lidar.stl"/></geometry></collision>
  </link>
  <joint name="shoulder" type="revolute"><parent link="base"/><child link="upper"/><origin xyz="0 0 0.2"/>
    <axis xyz="0 1 0"/><limit lower="-1" upper="1.5" effort="12" velocity="2"/></joint>
  <joint name="elbow" type="continuous"><parent link="upper"/><child link="fore"/><origin xyz="0.3 0 0"/>
    <axis xyz="0 0 1"/><limit effort="3" velocity="4.5"/></joint>
</robot>)";
    _importer->StartImport(tarvo::Path(_urdfFolder / "arm_description.urdf"), tarvo::Path(_urdfFolder));
    ASSERT_TRUE(_importer->loaded);
    EXPECT_EQ(_importer->options.botName, "arm_description") << "named after the file, not the robot";
    _importer->options.remesh = false;
    _importer->options.bakeSdf = false;
    std::vector<std::string> names;
    ASSERT_TRUE(RunImport(SIZE_MAX, &names));
    // Exactly one conversion for each role although two links use the file. The absence of
    // lidar_2.glb shows that the second link was pointed to the first output and did not get a
    // file under a new name.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Convert lidar.stl -> .glb"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Convert lidar.stl -> .tarvo.h5"), 1);
    EXPECT_FALSE(fs::exists(_urdfFolder / "render/lidar_2.glb"));
    const robotics::BotPrefab imported = SavedBot("arm_description");
    ASSERT_EQ(imported.links.size(), 3u);
    EXPECT_EQ(imported.links[1].renderModel, imported.links[2].renderModel);
    EXPECT_EQ(imported.links[1].shape, imported.links[2].shape);
    EXPECT_EQ(imported.links[0].color, (tarvo::NdArray<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}))
        << "a mesh link's material";
    EXPECT_EQ(imported.links[1].color, (tarvo::NdArray<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
    // A link that names no material must stay without a colour instead of getting a default one.
    // Later the exported file has to preserve this difference too.
    EXPECT_FALSE(imported.links[2].color.has_value());
    // Joint 0 belongs to the root link, so the joints written in the file start at 1: the
    // shoulder, then the elbow.
    EXPECT_FLOAT_EQ(imported.joints[1].velocityLimit, 2.0f);
    EXPECT_FLOAT_EQ(imported.joints[2].velocityLimit, 4.5f);

    const tarvo::Path urdf(_workspace / "exported" / "arm.urdf");
    fs::create_directories(urdf.GetParentPath().AsFilesystemPath());
    // The work is split in two: the plan decides output names and rewrites the bot's paths, and
    // only WriteUrdfExport touches the disk. The plan can therefore be inspected here for its
    // number of meshes.
    const UrdfExportPlan plan = PlanUrdfExport(imported, urdf, false);
    tarvo::Error error;
    WriteUrdfExport(plan, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::string text = Bytes(urdf.AsFilesystemPath());
    // Looked for as literal text, so the way numbers are written is part of the check: 2 and not
    // 2.000000, 4.5 in full.
    for (const char* held :
         {R"(velocity="2")", R"(effort="12")", R"(velocity="4.5")", R"(effort="3")",
          R"(<color rgba="0.25 0.5 0.75 1"/>)", R"(<color rgba="1 0 0 1"/>)", R"(filename="meshes/chassis.obj")",
          R"(filename="meshes/chassis.stl")", R"(filename="meshes/lidar.obj")", R"(filename="meshes/lidar.stl")"}) {
        EXPECT_NE(text.find(held), std::string::npos) << held << " in\n" << text;
    }
    EXPECT_EQ(text.find(".glb"), std::string::npos);
    EXPECT_EQ(text.find(".tarvo.h5"), std::string::npos);
    EXPECT_EQ(plan.meshes.size(), 4u) << "the shared mesh once per format";
    // The meshes are in the URDF's axes again: the render model of the chassis spans what its
    // source spans.
    const auto source = Bounds(_workspace / "mobile_base/meshes/chassis.obj");
    // GLB models have y up by their standard, while URDF meshes are read in the axes they were
    // written in. If the export did not undo that turn, the extents along y and z would be
    // exchanged and these comparisons would fail for a body that is not equally high and wide.
    const auto written = Bounds(urdf.GetParentPath().AsFilesystemPath() / "meshes/chassis.obj");
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(written.first[k], source.first[k], 1e-5f) << k;
        EXPECT_NEAR(written.second[k], source.second[k], 1e-5f) << k;
    }

    // The importer reads the file back to the same bot, its meshes found.
    robotics::UrdfMeshReferences references;
    const robotics::BotPrefab reread = robotics::LoadBotPrefabFromUrdfFile(urdf.ToString(), references, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(reread.links.size(), imported.links.size());
    // The links are compared by index, so the export has to keep their order. Names, colours and
    // masses must match exactly after having been written as text and parsed again; placements may
    // differ by rounding.
    for (size_t i = 0; i < reread.links.size(); ++i) {
        SCOPED_TRACE(imported.links[i].name);
        const robotics::BotLinkPrefab& a = imported.links[i];
        const robotics::BotLinkPrefab& b = reread.links[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.color, b.color);
        EXPECT_EQ(a.mass, b.mass);
        EXPECT_TRUE(fs::is_regular_file(b.renderModel)) << b.renderModel;
        EXPECT_TRUE(fs::is_regular_file(b.shape)) << b.shape;
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(a.renderModelScale[k], b.renderModelScale[k], 1e-6f);
            EXPECT_NEAR(a.renderModelTranslation[k], b.renderModelTranslation[k], 1e-6f);
            EXPECT_NEAR(a.shapeTranslation[k], b.shapeTranslation[k], 1e-6f);
        }
        // A quaternion and its negative describe the same rotation, so the sign may change in the
        // round trip and only the magnitude is compared. A turn of 0.5 rad about z, for example,
        // has |z| = sin(0.25), about 0.247.
        EXPECT_NEAR(std::fabs(a.renderModelRotation.z), std::fabs(b.renderModelRotation.z), 1e-6f);
    }
    // Starts at 1 because joint 0, which ties the root to the world, is not one of the joints the
    // URDF declares.
    for (size_t j = 1; j < reread.joints.size(); ++j) {
        SCOPED_TRACE(imported.joints[j].name);
        const robotics::BotJointPrefab& a = imported.joints[j];
        const robotics::BotJointPrefab& b = reread.joints[j];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.type, b.type);
        EXPECT_FLOAT_EQ(a.effortLimit, b.effortLimit);
        EXPECT_FLOAT_EQ(a.velocityLimit, b.velocityLimit);
        // Asserted before the values are read, since both optionals are dereferenced below. The
        // shoulder has the range -1 to 1.5; the continuous elbow states neither end, and that must
        // survive as well.
        ASSERT_EQ(a.maxLimit.has_value(), b.maxLimit.has_value());
        if (a.maxLimit) {
            EXPECT_NEAR((*a.maxLimit)[1], (*b.maxLimit)[1], 1e-6f);
            EXPECT_NEAR((*a.minLimit)[1], (*b.minLimit)[1], 1e-6f);
        }
    }
    EXPECT_EQ(reread.links[1].renderModel, reread.links[2].renderModel);
    // The same file is now opened through the importer, which fills in resolved paths only for
    // files it finds. An empty path in either role would mean that the exported reference does not
    // lead to a mesh.
    _importer->StartImport(urdf, urdf.GetParentPath());
    EXPECT_TRUE(_importer->loaded);
    for (const UrdfLinkMeshRow& row : _importer->options.rows) {
        EXPECT_FALSE(row.visualPath.IsEmpty() || row.collisionPath.IsEmpty()) << row.linkName;
    }
}

// Each Panda finger's four collision boxes become one collision model (and, its visual mesh being
// absent, its render model), every box in its place in the first box's frame.
TEST_F(UrdfImporterTest, APandaFingersFourCollisionBoxesBecomeOneModel) {
    // Only the URDF is copied, without its meshes. That is what makes the finger's render source
    // fall back to its collision boxes.
    const fs::path folder = _workspace / "panda/urdf";
    fs::create_directories(folder);
    fs::copy_file(fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "data/real_robots/panda.urdf", folder / "panda.urdf");
    _importer->StartImport(tarvo::Path(folder / "panda.urdf"), tarvo::Path(folder));
    ASSERT_TRUE(_importer->loaded);
    // The reference text describes the first shape and counts the others, so four boxes read as
    // one box and 3 more shapes.
    EXPECT_EQ(Row("panda_leftfinger").collisionRef, "box 0.022 x 0.015 x 0.02 m and 3 more shapes");
    EXPECT_EQ(Row("panda_leftfinger").renderSource, Src::Collision);
    _importer->options.remesh = false;
    _importer->options.bakeSdf = false;
    ASSERT_TRUE(RunImport());
    robotics::FileBotLoader loader;
    tarvo::Error error;
    const std::shared_ptr<robotics::BotPrefab> saved =
        robotics::LoadBotPrefab(folder / "panda.ordwin_bot", loader, false, error);
    ASSERT_TRUE(error.IsOK() && saved != nullptr) << error.GetMessage();
    const robotics::BotPrefab& bot = *saved;
    const int32_t finger = robotics::FindLinkIndexByName(bot, "panda_leftfinger");
    ASSERT_GE(finger, 0);
    // A model made of several shapes takes the first one's placement as its own frame. The link
    // stores that placement, and the other boxes are moved into the frame inside the mesh.
    EXPECT_NEAR(bot.links[finger].shapeTranslation[1], 18.5e-3f, 1e-7f) << "placed by the first box";
    tarvo::Error read;
    // Joining with the folder works for both kinds of stored path: a relative one is resolved
    // beside the bot file, and an absolute one replaces the folder, as operator/ does for paths.
    const tarvo::ModelData model =
        tarvo::model_utils::LoadFromFile((folder / bot.links[finger].shape).lexically_normal().string(), read);
    ASSERT_TRUE(read.IsOK()) << read.GetMessage();
    ASSERT_TRUE(model.mesh.has_value());
    // Four boxes of 8 corners with 3 coordinates make 96 numbers, and four boxes of 12 triangles
    // with 3 indices make 144. The counts also show that corners are neither merged nor split
    // between the boxes.
    EXPECT_EQ(model.mesh->coordinates.size(), 4u * 8u * 3u);
    EXPECT_EQ(model.mesh->connectivity.size(), 4u * 12u * 3u);
    const auto [low, high] = Bounds((folder / bot.links[finger].shape).lexically_normal());
    // The mount's sides in x; the sledge lowest, 8.8 mm below the mount's centre less half its
    // 3.8 mm; the tip highest, 34.25 mm above it plus half its 18.5 mm.
    EXPECT_NEAR(low[0], -11e-3f, 1e-6f);
    // Half of the first box's 22 mm, as at the other end. The bounds are taken in the first box's
    // frame, so the result does not depend on where the finger sits in the robot.
    EXPECT_NEAR(high[0], 11e-3f, 1e-6f);
    EXPECT_NEAR(low[2], -10.7e-3f, 1e-6f);
    EXPECT_NEAR(high[2], 43.5e-3f, 1e-6f);
    const std::vector<tarvo_renderer::MeshSection> render = tarvo_renderer::ReadGlbFromFile(
        (folder / bot.links[finger].renderModel).lexically_normal().string().c_str());
    // The two outputs differ in structure: the collision model is a single joined mesh, while the
    // render model keeps the boxes as separate sections.
    EXPECT_EQ(render.size(), 4u) << "one section a box";
}

// The import builds the colliders the C++ route builds from the same file: the finger base's four
// collision meshes become one model of them all, in the link frame, the one the library makes of
// the link's colliders; the Go1's lone foot sphere takes the sphere collider, its trunk's box the
// box collider, its hip's cylinder the default.
TEST_F(UrdfImporterTest, TheImportBuildsTheCollidersOfTheCppRoute) {
    const fs::path published =
        fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/tests/data/real_robots/example-robot-data";
    // The copies keep the collection's folder layout below the workspace. Mesh packages are
    // searched for in the folders above the URDF, so the names along that path have to stay as
    // they are for the references to resolve.
    const fs::path robots = _workspace / "example-robot-data/robots";
    fs::create_directories(robots);
    for (const char* package : {"finger_edu_description", "go1_description"}) {
        fs::copy(published / "robots" / package, robots / package, fs::copy_options::recursive);
    }
    struct Case {
        const char* file;
        const char* bot;
    };
    for (const Case& c : {Case{"finger_edu_description/robots/finger_edu.urdf", "finger_edu"},
                          Case{"go1_description/urdf/go1.urdf", "go1"}}) {
        SCOPED_TRACE(c.file);
        const fs::path urdf = robots / c.file;
        const std::shared_ptr<robotics::BotPrefab> saved =
            ImportAsItIs(urdf, urdf.parent_path() / (std::string(c.bot) + ".ordwin_bot"));
        ASSERT_NE(saved, nullptr);
        tarvo::Error error;
        robotics::UrdfMeshReferences references;
        // Reads the same URDF directly, without the importer. Its colliders are the reference that
        // the imported bot is measured against.
        const robotics::BotPrefab read = robotics::LoadBotPrefabFromUrdfFile(urdf.string(), references, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // The return type is spelled out because a lambda would otherwise return a copy of the
        // link. A name that is not found gives index -1, which is reported and then clamped to 0,
        // so the access stays within the vector as long as the bot has a link.
        const auto link = [&](const robotics::BotPrefab& bot, const char* name) -> const robotics::BotLinkPrefab& {
            const int32_t index = robotics::FindLinkIndexByName(bot, name);
            EXPECT_GE(index, 0) << name;
            return bot.links[static_cast<size_t>(std::max(index, 0))];
        };
        // Wrapped in a std::string because comparing two const char pointers would compare
        // addresses and not the text.
        if (std::string(c.bot) == "finger_edu") {
            const robotics::BotLinkPrefab& base = link(read, "finger_base_link");
            ASSERT_EQ(base.urdfColliders.size(), 4u);
            // The expected model is made by the library from all four colliders, and the imported
            // file must hold exactly the same coordinates in the same order. Any difference in
            // joining, placing or scaling the meshes shows up here.
            const tarvo::ModelData expected =
                robotics::BuildColliderModel({base.urdfColliders.data(), base.urdfColliders.size()}, error);
            ASSERT_TRUE(error.IsOK() && expected.mesh.has_value()) << error.GetMessage();
            const robotics::BotLinkPrefab& imported = link(*saved, "finger_base_link");
            EXPECT_EQ(imported.shapeTranslation, (tarvo::NdArray<float, 3>{})) << "the model is in the link frame";
            const tarvo::ModelData model = tarvo::model_utils::LoadFromFile(
                (urdf.parent_path() / imported.shape).lexically_normal().string(), error);
            ASSERT_TRUE(error.IsOK() && model.mesh.has_value()) << error.GetMessage();
            EXPECT_EQ(model.mesh->coordinates, expected.mesh->coordinates);
        } else {
            // The collider type is chosen only where one shape describes the link: a lone sphere
            // and a lone box get their own types and the cylinder stays on Auto. The foot still
            // has a collision file, so choosing an analytic type does not replace the model.
            EXPECT_EQ(link(*saved, "FR_foot").colliderType, tarvo::ColliderType::Sphere);
            EXPECT_EQ(link(*saved, "trunk").colliderType, tarvo::ColliderType::Box);
            EXPECT_EQ(link(*saved, "FR_hip").colliderType, tarvo::ColliderType::Auto);
            EXPECT_FALSE(link(*saved, "FR_foot").shape.empty());
        }
    }
}

// The Collision Models tab lists every collision element of a link beneath its row, with what
// becomes of it: the finger base's four meshes; a mesh, a mesh not on disk and a sphere.
TEST_F(UrdfImporterTest, TheCollisionModelsTabListsEveryCollisionOfALink) {
    const fs::path robots = _workspace / "example-robot-data/robots";
    fs::create_directories(robots);
    fs::copy(fs::path(TARVO_TEST_SOURCE_DIR) /
                 "ordwin_robotics/tests/data/real_robots/example-robot-data/robots/finger_edu_description",
             robots / "finger_edu_description", fs::copy_options::recursive);
    // Mixes the three cases in one link: a mesh that exists, one that is only named, and a shape.
    // The missing mesh must still be listed, since leaving it out would hide that a collision of
    // the link is lost.
    std::ofstream(_urdfFolder / "several.urdf") << R"(<robot name="several">
  <link name="base">
    <collision><geometry><mesh filename="../meshes/lidar.stl"/></geometry></collision>
    <collision><origin xyz="0 0 0.2"/><geometry><mesh filename="../meshes/gone.stl"/></geometry></collision>
    <collision><origin xyz="0.1 0 0"/><geometry><sphere radius="0.05"/></geometry></collision>
  </link>
</robot>)";
    struct Case {
        fs::path urdf;
        const char* link;
        size_t collisions;
        std::vector<std::string> listed;
    };
    // The first collision appears on the link's own row by its file name alone, so numbering in
    // the lines beneath starts at 2. Four collisions thus give three numbered lines.
    const Case cases[] = {
        {robots / "finger_edu_description/robots/finger_edu.urdf",
         "finger_base_link",
         4,
         {"base_back.stl", "Collision 2: base_front.stl", "Collision 3: base_side_left.stl",
          "Collision 4: base_top.stl"}},
        {_urdfFolder / "several.urdf",
         "base",
         3,
         {"lidar.stl", "Collision 2: gone.stl", "Collision 3: sphere radius 0.05 m", "Kept as a shape"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.urdf.filename().string());
        _importer->StartImport(tarvo::Path(c.urdf), tarvo::Path(c.urdf.parent_path()));
        ASSERT_TRUE(_importer->loaded);
        EXPECT_EQ(Row(c.link).collisions.size(), c.collisions);
        // The tab is really clicked and its drawn glyphs are read. Spaces draw no glyph, so both
        // sides of each comparison are taken without them.
        const std::string collision = DrawnTab("Collision Models");
        for (const std::string& line : c.listed) {
            EXPECT_NE(collision.find(WithoutSpaces(line)), std::string::npos) << line << " in " << collision;
        }
        EXPECT_EQ(DrawnTab("Render Models").find(WithoutSpaces("Collision 2:")), std::string::npos)
            << "the render models take no collisions";
    }
}

// The colliders of an imported link as the URDF gave them: as many, each of the same kind, size
// and scale, placed alike; every mesh a file on disk. Once exported, a link without collisions in
// the file holds the model the import made of its visual (the import's default) as one mesh.
void ExpectSameColliders(const robotics::BotPrefab& bot, const robotics::BotPrefab& file, const fs::path& botFolder,
                         bool exported) {
    // A fatal assertion in this helper leaves only the helper, not the calling test. It is made
    // before the loop because both bots are indexed with the same i.
    ASSERT_EQ(bot.links.size(), file.links.size());
    for (size_t i = 0; i < bot.links.size(); ++i) {
        SCOPED_TRACE(file.links[i].name);
        const std::vector<robotics::BotCollider>& x = bot.links[i].urdfColliders;
        const std::vector<robotics::BotCollider>& y = file.links[i].urdfColliders;
        // This exception applies only after an export. There the collision model that the import
        // derived from the visual has become a collision element of the file, so a link that had
        // none now has one mesh. With exported false the numbers must be equal, and a made up
        // collider would fail.
        if (exported && y.empty() && !x.empty()) {
            ASSERT_EQ(x.size(), 1u);
            EXPECT_EQ(x[0].kind, robotics::BotColliderKind::Mesh);
            continue;
        }
        ASSERT_EQ(x.size(), y.size());
        for (size_t k = 0; k < x.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(x[k].kind, y[k].kind);
            for (size_t a = 0; a < 3; ++a) {
                EXPECT_NEAR(x[k].size[a], y[k].size[a], 1e-6f);
                EXPECT_NEAR(x[k].scale[a], y[k].scale[a], 1e-6f);
                EXPECT_NEAR(x[k].placement.translation[a], y[k].placement.translation[a], 1e-6f);
            }
            // Rotations are compared by what they do to two axes and not by their quaternions,
            // which may differ in sign for the same rotation. Two axes are enough: the third is
            // their cross product and follows.
            for (const tarvo::NdArray<float, 3>& axis :
                 {tarvo::NdArray<float, 3>{1, 0, 0}, tarvo::NdArray<float, 3>{0, 1, 0}}) {
                const tarvo::NdArray<float, 3> turnedX = x[k].placement.rotation.Rotate(axis);
                const tarvo::NdArray<float, 3> turnedY = y[k].placement.rotation.Rotate(axis);
                for (size_t a = 0; a < 3; ++a) {
                    EXPECT_NEAR(turnedX[a], turnedY[a], 1e-6f);
                }
            }
            if (x[k].kind == robotics::BotColliderKind::Mesh) {
                // Joining with the bot's folder resolves a relative path and leaves an absolute
                // one as it is, so both the imported bots and the one read from the exported URDF
                // can be checked.
                EXPECT_TRUE(fs::is_regular_file((botFolder / x[k].mesh).lexically_normal())) << x[k].mesh;
            }
        }
    }
}

// Published robots imported, exported as URDF and imported again, as a user does: every link keeps
// each of its collisions (shapes as shapes, meshes as meshes) in its place at every stage, and the
// last bot builds a collider for each link of collisions.
TEST_F(UrdfImporterTest, ImportExportAndImportAgainKeepEveryCollisionInItsPlace) {
    const fs::path published =
        fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/tests/data/real_robots/example-robot-data/robots";
    const fs::path robots = _workspace / "example-robot-data/robots";
    fs::create_directories(robots);
    struct Case {
        const char* package;
        const char* urdf;
        bool remeshAndSdf;
    };
    // Each robot goes through the same three stages. Only the finger is imported with remeshing
    // and the SDF on, which shows that the recorded colliders do not depend on how the collision
    // model itself is processed.
    for (const Case& c :
         {Case{"go1_description", "urdf/go1.urdf", false}, Case{"panda_description", "urdf/panda.urdf", false},
          Case{"finger_edu_description", "robots/finger_edu.urdf", true},
          Case{"kinova_description", "robots/kinova.urdf", false},
          Case{"ur_description", "urdf/ur5_robot.urdf", false}}) {
        SCOPED_TRACE(c.urdf);
        fs::copy(published / c.package, robots / c.package, fs::copy_options::recursive);
        const fs::path urdf = robots / c.package / c.urdf;
        tarvo::Error error;
        robotics::UrdfMeshReferences references;
        // Read once from the published file and used as the reference at every stage. Comparing
        // the last stage with the one before it would let small deviations add up unnoticed.
        const robotics::BotPrefab file = robotics::LoadBotPrefabFromUrdfFile(urdf.string(), references, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const std::string stem = urdf.stem().string();
        const std::shared_ptr<robotics::BotPrefab> imported =
            ImportAsItIs(urdf, urdf.parent_path() / (stem + ".ordwin_bot"), c.remeshAndSdf);
        ASSERT_NE(imported, nullptr);
        ExpectSameColliders(*imported, file, urdf.parent_path(), false);

        // The export goes to a separate folder for each package, so the second import finds its
        // meshes beside the new URDF and its outputs do not mix with those of the first.
        const fs::path exported = _workspace / "exported" / c.package / (stem + ".urdf");
        fs::create_directories(exported.parent_path());
        WriteUrdfExport(PlanUrdfExport(*imported, tarvo::Path(exported), false), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const robotics::BotPrefab reread = robotics::LoadBotPrefabFromUrdfFile(exported.string(), references, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ExpectSameColliders(reread, file, exported.parent_path(), true);

        const std::shared_ptr<robotics::BotPrefab> again =
            ImportAsItIs(exported, exported.parent_path() / (stem + ".ordwin_bot"));
        ASSERT_NE(again, nullptr);
        ExpectSameColliders(*again, file, exported.parent_path(), true);
        // Turns the bot into the physics actor's parameters. Its links have the same order as the
        // bot's, so the loop can compare by index: a link with colliders must have received a
        // shape handle other than 0.
        const tarvo::ArticulatedActorParams built =
            robotics::BuildBotActorParams(*again, *_studio->GetBotLoader(), _studio->GetContext(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (size_t i = 0; i < again->links.size(); ++i) {
            if (!again->links[i].urdfColliders.empty()) {
                EXPECT_NE(built.links[i].shape.value, 0u) << again->links[i].name;
            }
        }
    }
}

// The Panda imported with its collision meshes, which overlap at its joints, and exported as a
// prefab with the editor's pose control at 20 Hz (at 5 Hz gravity bends joint 6 to its limit,
// 0.0175 rad): a scene loading the prefab holds the default pose within 5e-3 rad for 3 s, its links
// two apart not pushing each other off it (0.24 rad at joint 6 while they collided).
TEST_F(UrdfImporterTest, TheExportedPrefabOfThePandaWithItsMeshesHoldsItsPose) {
    const fs::path published =
        fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/tests/data/real_robots/example-robot-data";
    const fs::path robots = _workspace / "example-robot-data/robots";
    fs::create_directories(robots);
    fs::copy(published / "robots/panda_description", robots / "panda_description", fs::copy_options::recursive);
    const fs::path urdf = robots / "panda_description/urdf/panda.urdf";
    _importer->StartImport(tarvo::Path(urdf), tarvo::Path(urdf.parent_path()));
    ASSERT_TRUE(_importer->loaded);
    _importer->options.remesh = false;
    _importer->options.bakeSdf = false;
    ASSERT_TRUE(RunImport());
    // Opening the bot file adds an editor at the end of the list, so the last one is the editor
    // for this bot. The cast then makes sure that it is a bot editor.
    ASSERT_TRUE(_studio->OpenFile(tarvo::Path(urdf.parent_path() / "panda.ordwin_bot")));
    ASSERT_FALSE(_studio->GetEditors().empty());
    auto* editor = dynamic_cast<BotEditor*>(_studio->GetEditors().back().get());
    ASSERT_NE(editor, nullptr);
    tarvo::Error error;
    const fs::path out = _workspace / "export/panda";
    // The prefab is written to a folder of its own and loaded again from there, so what is
    // simulated below is only what the exported files contain.
    ExportTarvoPrefab(*_studio, *editor->GetBotAsset(), out.string(), error, PrefabPoseControl{true, 20.0f, {}});
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    tarvo::Context* context = _studio->GetContext();
    const tarvo::prefab::ScenePrefab loaded =
        tarvo::prefab::LoadFromFile((out / "panda.tarvo_prefab").string(), out.string(), context, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    tarvo::Scene* scene = context->CreateScene("ExportedPanda");
    ASSERT_NE(scene, nullptr);
    {
        // The inner block ends the life of the result, and with it the actor pointer, before the
        // scene is destroyed after it.
        const tarvo::prefab::AddToSceneResult added = tarvo::prefab::AddToScene(loaded, scene, {}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_EQ(added.actors.size(), 1u);
        tarvo::Actor* actor = added.actors[0];
        ASSERT_TRUE(actor->HasPoseController(error));
        // 300 steps of 0.01 s make the three seconds during which the pose has to hold.
        for (int step = 0; step < 300; ++step) {
            scene->Step(0.01);
        }
        // Sized from the actor before the call, which writes through a span and cannot grow the
        // vector. The size is then compared with the bot's default pose because the loop indexes
        // both with the same d.
        std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
        actor->GetArticulatedPose({pose.data(), pose.size()}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ASSERT_EQ(pose.size(), bot.defaultPose.size());
        for (size_t d = 0; d < pose.size(); ++d) {
            EXPECT_NEAR(pose[d], bot.defaultPose[d], 5e-3f) << "DOF " << d;
        }
    }
    context->DestroyScene(scene);
}

// The colour a link's render model is drawn in, as the stage draws it: the link's colour where the
// model has no materials of its own, else the model's first section's. Unset without a model.
std::optional<std::array<float, 4>> DrawnColor(OrdwinStudio& studio, const robotics::BotLinkPrefab& link,
                                               const fs::path& botFolder) {
    if (link.renderModel.empty()) {
        return std::nullopt;
    }
    // A bot file may name its model relative to itself or by an absolute path, and the loader
    // below needs a full path, so the relative kind is joined with the folder of the bot file.
    const fs::path file = fs::path(link.renderModel).is_absolute() ? fs::path(link.renderModel)
                                                                   : botFolder / link.renderModel;
    tarvo_renderer::RenderModel* model = studio.GetResourceManager()->LoadRenderModel(tarvo::Path(file));
    EXPECT_NE(model, nullptr) << file;
    // The link's colour applies only if the model loaded, brings no materials and the link has a
    // colour. In every other case the colour is read from the GLB itself, which includes a link
    // without a colour whose model has no materials.
    if (model != nullptr && !model->HasOwnMaterials() && link.color.has_value()) {
        return std::array<float, 4>{(*link.color)[0], (*link.color)[1], (*link.color)[2], (*link.color)[3]};
    }
    // Read straight from the file, since the loaded model was only asked whether it has materials.
    // A file without sections records a failure and gives no colour, so front is not called on an
    // empty vector.
    const std::vector<tarvo_renderer::MeshSection> sections = tarvo_renderer::ReadGlbFromFile(file.string().c_str());
    EXPECT_FALSE(sections.empty()) << file;
    return sections.empty() ? std::nullopt : std::optional<std::array<float, 4>>(sections.front().baseColor);
}

// Pixels of a bot's thumbnail in which blue, and in which red, green and blue alike and bright,
// stand out: the R2D2's blue body and box, its white legs and head.
std::pair<int, int> BlueAndWhitePixels(OrdwinStudio& studio, AssetManager& manager, const fs::path& bot) {
    BotAsset* asset = dynamic_cast<BotAsset*>(manager.FindAsset(tarvo::Path(bot), true));
    EXPECT_NE(asset, nullptr) << bot;
    // The expectation above does not leave the function. Returning zeros makes the caller's
    // minimum counts fail too, instead of dereferencing a null asset.
    if (asset == nullptr) {
        return {0, 0};
    }
    auto target = RenderTarget::Create(studio.GetEngine(), 256, 256);
    manager.RenderAssetThumbnail(asset, target.get(), *studio.GetStudioRenderer());
    std::vector<uint8_t> pixels;
    tarvo::Error error;
    studio.GetStudioRenderer()->ReadPixels(target.get(), pixels, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    int blue = 0;
    int white = 0;
    // Blue must lead the stronger of red and green by more than 40: 60, 80, 200 counts. White
    // needs all three above 170 and less than 30 apart: 200, 190, 185 counts, while 255, 230, 180
    // does not. No pixel can be both, since a lead of more than 40 rules out a spread below 30.
    for (size_t p = 0; p + 3 < pixels.size(); p += 4) {
        const int r = pixels[p], g = pixels[p + 1], b = pixels[p + 2];
        blue += pixels[p + 3] > 0 && b > std::max(r, g) + 40 ? 1 : 0;
        white += pixels[p + 3] > 0 && std::min({r, g, b}) > 170 && std::max({r, g, b}) - std::min({r, g, b}) < 30 ? 1 : 0;
    }
    return {blue, white};
}

// The normals of a GLB render model, three floats per corner of its triangles in section order.
std::vector<float> CornerNormals(const fs::path& file) {
    std::vector<float> normals;
    for (const tarvo_renderer::MeshSection& section : tarvo_renderer::ReadGlbFromFile(file.string().c_str())) {
        EXPECT_EQ(section.normals.size(), section.positions.size()) << file;
        // The indices are followed, so the result has one normal for each triangle corner however
        // the vertices are shared. Two files with the same triangles can then be compared even if
        // one of them merges vertices and the other repeats them.
        for (const int index : section.indices) {
            for (size_t k = 0; k < 3; ++k) {
                const size_t at = 3 * static_cast<size_t>(index) + k;
                // An index beyond the normals gives a zero vector instead of reading past the end.
                // Its dot product with any normal is 0, so the caller counts that corner as
                // changed.
                normals.push_back(at < section.normals.size() ? section.normals[at] : 0.0f);
            }
        }
    }
    return normals;
}

// The R2D2 imported, exported as URDF (its shapes become OBJ files without materials, its colours
// the URDF's materials) and the export imported again: every link is drawn in the colour it was
// drawn in after the first import, with the normals it was drawn with (smooth where smooth: the
// OBJ files carry them), and the thumbnails show the blue body and white legs both times.
TEST_F(UrdfImporterTest, MeshLinksKeepTheirColoursThroughAUrdfRoundTrip) {
    const fs::path first = _workspace / "r2d2/urdf";
    fs::create_directories(first);
    fs::copy_file(fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "data/real_robots/r2d2_physics.urdf",
                  first / "r2d2_physics.urdf");
    _importer->StartImport(tarvo::Path(first / "r2d2_physics.urdf"), tarvo::Path(first));
    ASSERT_TRUE(_importer->loaded);
    _importer->options.remesh = false;
    _importer->options.bakeSdf = false;
    ASSERT_TRUE(RunImport());
    robotics::FileBotLoader loader;
    tarvo::Error error;
    const std::shared_ptr<robotics::BotPrefab> imported =
        robotics::LoadBotPrefab(first / "r2d2_physics.ordwin_bot", loader, false, error);
    ASSERT_TRUE(error.IsOK() && imported != nullptr) << error.GetMessage();

    const fs::path second = _workspace / "exported";
    fs::create_directories(second);
    // The new file is called r2d2.urdf, so the bot of the second import is r2d2.ordwin_bot after
    // the file, while the first keeps its longer name. The two bots also live in different
    // folders, which is why each comparison below passes the folder that belongs to it.
    const UrdfExportPlan plan = PlanUrdfExport(*imported, tarvo::Path(second / "r2d2.urdf"), false);
    WriteUrdfExport(plan, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    _importer->StartImport(tarvo::Path(second / "r2d2.urdf"), tarvo::Path(second));
    ASSERT_TRUE(_importer->loaded);
    _importer->options.remesh = false;
    _importer->options.bakeSdf = false;
    ASSERT_TRUE(RunImport());
    const std::shared_ptr<robotics::BotPrefab> again =
        robotics::LoadBotPrefab(second / "r2d2.ordwin_bot", loader, false, error);
    ASSERT_TRUE(error.IsOK() && again != nullptr) << error.GetMessage();

    ASSERT_EQ(again->links.size(), imported->links.size());
    int drawn = 0;
    for (size_t i = 0; i < imported->links.size(); ++i) {
        const robotics::BotLinkPrefab& a = imported->links[i];
        const robotics::BotLinkPrefab& b = again->links[i];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.name, b.name);
        const std::optional<std::array<float, 4>> before = DrawnColor(*_studio, a, first);
        const std::optional<std::array<float, 4>> after = DrawnColor(*_studio, b, second);
        // A link must have a model after both imports or after neither. Links without one are
        // skipped and not counted in drawn.
        ASSERT_EQ(before.has_value(), after.has_value());
        if (before.has_value()) {
            ++drawn;
            const std::vector<float> smooth = CornerNormals(first / a.renderModel);
            // Within this block again means the normals of the second import and hides the prefab
            // of that name outside.
            const std::vector<float> again = CornerNormals(second / b.renderModel);
            ASSERT_EQ(again.size(), smooth.size());
            size_t turned = 0;
            for (size_t k = 0; k + 2 < smooth.size(); k += 3) {
                // For unit normals the dot product is the cosine of the angle between them. The
                // limit of 0.9999 allows about 0.8 degrees, enough for rounding in the text of an
                // OBJ file and too little for a smooth normal replaced by a flat one.
                const float dot = smooth[k] * again[k] + smooth[k + 1] * again[k + 1] + smooth[k + 2] * again[k + 2];
                turned += dot < 0.9999f ? 1 : 0;
            }
            EXPECT_EQ(turned, 0u) << "corners whose normal changed, of " << smooth.size() / 3;
            for (size_t c = 0; c < 4; ++c) {
                EXPECT_NEAR((*after)[c], (*before)[c], 1e-6f) << c;
            }
        }
    }
    EXPECT_EQ(drawn, 12) << "the links with shapes; the grippers' meshes are absent";
    const std::string base = Bytes(second / "render/base_link_cylinder.glb");
    // Needed before the search below, because a missing file reads as an empty string, in which
    // nothing is found. The header of a GLB is plain JSON, so a material colour would be visible
    // as text in the bytes.
    EXPECT_FALSE(base.empty());
    EXPECT_EQ(base.find("baseColorFactor"), std::string::npos) << "a converted mesh carries no material of its own";

    const auto [blueBefore, whiteBefore] = BlueAndWhitePixels(*_studio, *_manager, first / "r2d2_physics.ordwin_bot");
    const auto [blueAfter, whiteAfter] = BlueAndWhitePixels(*_studio, *_manager, second / "r2d2.ordwin_bot");
    EXPECT_GT(blueBefore, 200);
    EXPECT_GT(blueAfter, blueBefore / 2) << blueBefore;
    EXPECT_GT(whiteAfter, whiteBefore / 2) << whiteBefore;
}

// The export's files: render models as OBJ, collision models as STL, engine models kept only on
// request, a source written once however many links share it, two sources of one name apart.
TEST(UrdfExportPlan, OutputsByRoleAndFormat) {
    // Needs neither the studio nor any file: none of the paths exist, and the plan only works out
    // names from the bot's paths. The four links are chosen so that sources share names, folders
    // and files in different ways.
    robotics::BotPrefab bot;
    // The reference is used up before the next link is added, since growing the vector would move
    // the links. The paths given are plain text and are not opened.
    const auto link = [&](const char* name, const char* render, const char* shape) {
        robotics::BotLinkPrefab& added = bot.links.emplace_back();
        added.name = name;
        added.renderModel = render;
        added.shape = shape;
    };
    link("a", "/m/render/arm.glb", "/m/collision/arm.tarvo.h5");
    link("b", "/m/arm.obj", "/m/other/arm.tarvo.h5");
    link("c", "/m/render/arm.glb", "/m/wheel.STL");
    link("d", "/m/render/wheel.dae", "/m/part.ply");
    struct Case {
        bool keep;
        std::vector<std::string> outputs;
    };
    // Outputs come link by link, render before collision. Link a takes arm.obj and arm.stl; link b
    // has other files with the same names and gets arm_2. Link c shares a's render model, so it
    // adds only wheel.STL, already an allowed format and kept with its spelling. Link d adds
    // wheel.obj, which differs from wheel.STL by extension and needs no suffix, and part.stl.
    const Case cases[] = {
        {false,
         {"/out/meshes/arm.obj", "/out/meshes/arm.stl", "/out/meshes/arm_2.obj", "/out/meshes/arm_2.stl",
          "/out/meshes/wheel.STL", "/out/meshes/wheel.obj", "/out/meshes/part.stl"}},
        {true,
         {"/out/meshes/arm.obj", "/out/meshes/arm.tarvo.h5", "/out/meshes/arm_2.obj", "/out/meshes/arm_2.tarvo.h5",
          "/out/meshes/wheel.STL", "/out/meshes/wheel.obj", "/out/meshes/part.stl"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        const UrdfExportPlan plan = PlanUrdfExport(bot, tarvo::Path("/out/robot.urdf"), c.keep);
        std::vector<std::string> outputs;
        for (const UrdfMeshOutput& mesh : plan.meshes) {
            outputs.push_back(mesh.output.ToString());
        }
        EXPECT_EQ(outputs, c.outputs);
        // The plan's bot already points to the outputs, so links that shared a source must share
        // the output path as well.
        EXPECT_EQ(plan.bot.links[2].renderModel, plan.bot.links[0].renderModel) << "one file for a shared model";
        EXPECT_EQ(plan.bot.links[3].shape, "/out/meshes/part.stl");
    }
}

// The contrast ratio of two colours as the web's text guidelines define it (4.5 for normal text).
double ContrastRatio(ImVec4 a, ImVec4 b) {
    // Undoes the sRGB curve of each channel before weighting, because the ratio is defined on
    // linear light. Channels are expected from 0 to 1 and alpha is ignored.
    const auto luminance = [](ImVec4 c) {
        const auto linear = [](float v) {
            return v <= 0.04045f ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.x) + 0.7152 * linear(c.y) + 0.0722 * linear(c.z);
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The larger luminance is always on top, so the order of the arguments does not matter and the
    // result is at least 1. Black and white give the maximum, (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour of the first glyph of the text as the windows under the named one drew it; alpha 0
// when the text was not drawn.
ImVec4 DrawnTextColor(const char* name, const std::string& text) {
    // Maps the top left texture coordinate of each visible glyph back to its character. The keys
    // are compared as exact floats, which works because ImGui copies a glyph's coordinates
    // unchanged into the vertices it draws.
    std::map<std::pair<float, float>, unsigned> glyphs;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& glyph : font->Glyphs) {
            if (glyph.Visible) {
                glyphs[{glyph.U0, glyph.V0}] = glyph.Codepoint;
            }
        }
    }
    const ImGuiWindow* root = ImGui::FindWindowByName(name);
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        // Child windows have draw lists of their own, so every active window under the same root
        // is searched. A window that was not drawn in the last frame may still hold old vertices
        // and is passed over.
        if (root == nullptr || window->RootWindow != root || !window->Active || window->DrawList == nullptr) {
            continue;
        }
        std::string drawn;
        std::vector<ImU32> colors;
        const ImVector<ImDrawVert>& vertices = window->DrawList->VtxBuffer;
        // The draw list mixes text with frames and lines. The loop moves one vertex at a time
        // until one matches a glyph's top left corner, then adds 3 to the usual step to pass the
        // four vertices of that glyph.
        for (int i = 0; i + 3 < vertices.Size; ++i) {
            const auto glyph = glyphs.find({vertices[i].uv.x, vertices[i].uv.y});
            // A match on the first vertex alone could be chance, so the next one must look like
            // the top right corner: same v, larger u. Characters above 127 are left out so that
            // each one kept is exactly one char, and drawn and colors stay in step.
            if (glyph == glyphs.end() || vertices[i + 1].uv.y != vertices[i].uv.y ||
                vertices[i + 1].uv.x <= vertices[i].uv.x || glyph->second > 127) {
                continue;
            }
            drawn += static_cast<char>(glyph->second);
            colors.push_back(vertices[i].col);
            i += 3;
        }
        // Spaces are not visible glyphs and never reach drawn, so they are removed from the wanted
        // text too. A sentence wrapped over several lines therefore still matches. The position
        // found is also the index of its first glyph's colour.
        const size_t at = drawn.find(WithoutSpaces(text));
        if (at != std::string::npos) {
            return ImGui::ColorConvertU32ToFloat4(colors[at]);
        }
    }
    return ImVec4(0.0f, 0.0f, 0.0f, 0.0f);
}

// Each models tab of a robot made of shapes shows its own table: the collision tab the engine
// models' operations, the render tab the GLB ones.
// A real robot's file copied alone, as a user who took only the URDF: the window says once that
// its package is missing, where it was looked for and ROS_PACKAGE_PATH; and beside World Joint
// what each choice does, at the contrast of the window's text (not the faint colour of disabled
// text, about 2:1 on the window).
TEST_F(UrdfImporterTest, AMissingPackageIsToldWithTheFoldersSearchedAndWorldJointSaysWhatItDoes) {
    const fs::path alone = _workspace / "alone";
    fs::create_directories(alone);
    fs::copy_file(fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "data/real_robots/panda.urdf", alone / "panda.urdf");
    // A precondition on the environment, not on the importer: with the variable set, the message
    // would list its folders and the expected ending would not fit.
    ASSERT_EQ(std::getenv("ROS_PACKAGE_PATH"), nullptr);
    _importer->StartImport(tarvo::Path(alone / "panda.urdf"), tarvo::Path(alone));
    ASSERT_TRUE(_importer->loaded);
    std::vector<std::string> told;
    for (const std::string& warning : _importer->warnings) {
        if (warning.find("Package 'franka_panda'") != std::string::npos) {
            told.push_back(warning);
        }
    }
    // Many links name meshes of this package, and the message must still appear only once for the
    // whole file.
    ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(_importer->warnings);
    // The search begins in the URDF's folder and climbs to the root. The folders between the
    // workspace and / depend on the machine, so only the beginning and the end of the message are
    // compared.
    const std::string searched = "Package 'franka_panda' was not found, so its meshes are missing. Folders searched, "
                                 "in order, for one named 'franka_panda' or holding a package.xml that names it: '" +
                                 alone.string() + "', '" + _workspace.string() + "', ";
    EXPECT_EQ(told[0].substr(0, searched.size()), searched) << told[0];
    EXPECT_NE(told[0].find("'/'; then ROS_PACKAGE_PATH, which is not set."), std::string::npos) << told[0];

    // A smaller display than in the other window tests. The long package message and the hints
    // have to be drawn in it as well.
    const ProbeFrame frame = ModalFrame(ImVec2(800.0f, 600.0f));
    frame(ImVec2(-50.0f, -50.0f), false);
    frame(ImVec2(-50.0f, -50.0f), false);
    const std::string shown = DrawnText("URDF");
    for (const char* text : {"\"Hard\" welds the robot's root link to the world",
                             "\"Free\" lets the robot move as a whole, so that a legged robot stands on the ground.",
                             "Package 'franka_panda' was not found", "ROS_PACKAGE_PATH, which is not set."}) {
        EXPECT_NE(shown.find(WithoutSpaces(text)), std::string::npos) << text << " in " << shown;
    }
    const ImVec4 hint = DrawnTextColor("URDF", "\"Hard\" welds the robot's root link");
    // Alpha 0 is how the helper reports that the text was not found. Without this check the
    // contrast would be computed for a black that nobody sees.
    ASSERT_GT(hint.w, 0.0f) << "the hint was not drawn";
    EXPECT_GE(ContrastRatio(hint, ImGui::GetStyle().Colors[ImGuiCol_WindowBg]), 4.5);
}

// The Go2 copied with its URDF alone, as the collection ships it: its package is found, its
// COLLADA visual meshes are not. The window lists each of them under its link (not only the log),
// and says that the links are drawn from their collision models instead.
TEST_F(UrdfImporterTest, TheWindowListsTheVisualMeshesItDidNotFind) {
    const fs::path folder = _workspace / "go2_description" / "urdf";
    fs::create_directories(folder);
    fs::copy_file(fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "data/real_robots/unitree_ros/go2_description/urdf" /
                      "go2_description.urdf",
                  folder / "go2_description.urdf");
    _importer->StartImport(tarvo::Path(folder / "go2_description.urdf"), tarvo::Path(folder));
    ASSERT_TRUE(_importer->loaded);
    const std::vector<std::string>& missing = _importer->missingMeshes;
    EXPECT_EQ(missing.size(), 17u) << ::testing::PrintToString(missing);
    // An entry holds the link's name, the role and the reference exactly as the URDF wrote it, so
    // the user can look up the file by the text shown.
    for (const char* line : {"base: visual mesh package://go2_description/dae/base.dae",
                             "FL_hip: visual mesh package://go2_description/dae/hip.dae",
                             "RR_calf: visual mesh package://go2_description/dae/calf_mirror.dae"}) {
        EXPECT_NE(std::find(missing.begin(), missing.end(), line), missing.end()) << line;
    }
    for (const std::string& line : missing) {
        EXPECT_EQ(line.find("collision mesh"), std::string::npos) << "its collisions are shapes: " << line;
    }
    const ProbeFrame frame = ModalFrame(ImVec2(1280.0f, 800.0f));
    frame(ImVec2(-50.0f, -50.0f), false);
    frame(ImVec2(-50.0f, -50.0f), false);
    const std::string shown = DrawnText("URDF");
    // The number in the window must agree with the list checked above, and at least one of its
    // entries must really be drawn under that heading.
    for (const char* text : {"17 mesh file(s) the URDF names were not found",
                             "FL_hip: visual mesh package://go2_description/dae/hip.dae"}) {
        EXPECT_NE(shown.find(WithoutSpaces(text)), std::string::npos) << text << " in " << shown;
    }
}

// Opens both tabs in turn on a robot with one box and looks for the operation of its own role and
// for the absence of the other's. Checking both directions is what would reveal the two tabs
// sharing one table, since the box itself is listed in both.
TEST_F(UrdfImporterTest, EachModelsTabShowsItsOwnTable) {
    std::ofstream(_urdfFolder / "blocks.urdf") << R"(<robot name="blocks">
  <link name="base"><visual><geometry><box size="0.4 0.3 0.2"/></geometry></visual>
    <collision><geometry><box size="0.4 0.3 0.2"/></geometry></collision></link>
</robot>)";
    _importer->StartImport(tarvo::Path(_urdfFolder / "blocks.urdf"), tarvo::Path(_urdfFolder));
    ASSERT_TRUE(_importer->loaded);
    for (const auto& [tab, shown, notShown] : {std::tuple{"Collision Models", "ConverttoH5", "ConverttoGLB"},
                                               std::tuple{"Render Models", "ConverttoGLB", "ConverttoH5"}}) {
        SCOPED_TRACE(tab);
        const std::string text = DrawnTab(tab);
        EXPECT_NE(text.find(shown), std::string::npos) << text;
        EXPECT_EQ(text.find(notShown), std::string::npos) << text;
        EXPECT_NE(text.find(WithoutSpaces("box 0.4 x 0.3 x 0.2 m")), std::string::npos) << text;
    }
}

// What the export writes: a GLB model's own colour where the link has none, and nothing at all
// for a bot the URDF writer refuses or a model without triangles.
TEST(UrdfExportFiles, ColoursFromModelsAndRefusalsWriteNothing) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X
    // characters in place. The folder path is taken from it only after the call.
    char pattern[] = "/tmp/ordwin_urdf_export_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    tarvo_renderer::MeshSection triangle;
    triangle.positions = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    triangle.indices = {0, 1, 2};
    // The link gets no colour of its own, so the colour expected in the URDF can only have come
    // from this section by way of the GLB file.
    triangle.baseColor = {0.1f, 0.2f, 0.3f, 1.0f};
    std::vector<tarvo_renderer::MeshSection> sections{triangle};
    ASSERT_TRUE(WriteSectionsAsGlb(sections, tarvo::Path(folder / "tinted.glb"), "tinted"));
    // Has the extension of an engine model but no model in it, so reading it yields no triangles.
    // It is used by the second refusal below.
    std::ofstream(folder / "broken.tarvo.h5") << "not a model";
    robotics::BotPrefab bot;
    bot.name = "tinted";
    bot.links.emplace_back().name = "base";
    bot.joints.emplace_back().name = "base_world";
    bot.joints[0].type = tarvo::ArticulatedJointType::Hard;
    bot.links[0].renderModel = (folder / "tinted.glb").string();

    tarvo::Error error;
    WriteUrdfExport(PlanUrdfExport(bot, tarvo::Path(folder / "out/tinted.urdf"), false), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The out folder was not created by the test, so finding the URDF and its mesh there also
    // shows that the export makes its folders.
    EXPECT_NE(Bytes(folder / "out/tinted.urdf").find(R"(<color rgba="0.1 0.2 0.3 1"/>)"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(folder / "out/meshes/tinted.obj"));

    struct Refusal {
        const char* what;
        // A plain function pointer accepts only lambdas without captures, so the folder is passed
        // as a parameter instead of being captured.
        void (*spoil)(robotics::BotPrefab&, const fs::path&);
        const char* message;
    };
    const Refusal refusals[] = {
        {"a negative mass", [](robotics::BotPrefab& b, const fs::path&) { b.links[0].mass = -1.0f; },
         "URDF link masses are not negative; nothing was written."},
        {"a model without triangles",
         [](robotics::BotPrefab& b, const fs::path& at) { b.links[0].shape = (at / "broken.tarvo.h5").string(); },
         "A mesh of the bot has no triangles to write for URDF."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        // Each case spoils its own copy, so the refusals do not add up and each message is due to
        // one cause.
        robotics::BotPrefab spoilt = bot;
        refusal.spoil(spoilt, folder);
        // Cleared first so that the check at the end sees only what this round wrote. In the
        // second case the render model is fine and only the collision model fails; since not even
        // the folder may exist, every mesh has to be ready before the first one is written.
        fs::remove_all(folder / "refused");
        tarvo::Error refused;
        WriteUrdfExport(PlanUrdfExport(spoilt, tarvo::Path(folder / "refused/tinted.urdf"), false), refused);
        EXPECT_STREQ(refused.GetMessage(), refusal.message);
        EXPECT_FALSE(fs::exists(folder / "refused")) << "no URDF and no mesh";
    }
    fs::remove_all(folder);
}

// The text ends inside an open element. The failure must reach the log and loadFailure, block the
// import, and leave the folder without role folders or marker.
TEST_F(UrdfImporterTest, BrokenFileLoadsNothingAndWritesNothing) {
    std::ofstream(_urdfFolder / "broken.urdf") << "<robot name=\"x\"><link name=\"a\">";
    _importer->StartImport(tarvo::Path(_urdfFolder / "broken.urdf"), tarvo::Path(_urdfFolder));
    EXPECT_FALSE(_importer->loaded);
    EXPECT_FALSE(_importer->CanImport());
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Failed to load URDF: "));
    EXPECT_NE(_importer->loadFailure.find("URDF file is not well-formed XML."), std::string::npos)
        << _importer->loadFailure;
    EXPECT_FALSE(fs::exists(_urdfFolder / "render"));
    EXPECT_FALSE(fs::exists(_urdfFolder / ".ordwin_root"));
}

TEST(MeshConversion, FormatsAndJoinedSections) {
    const fs::path data = fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_studio/tests/data/urdf/mobile_base/meshes";
    const fs::path out = fs::temp_directory_path() / "ordwin_mesh_conversion_test";
    fs::create_directories(out);
    // Neither refusal is an exception or a crash: a format that cannot become a GLB and a source
    // that does not exist both just return false.
    EXPECT_FALSE(ConvertToGlb(tarvo::Path(data / "chassis.tarvo.h5"), tarvo::Path(out / "a.glb"), std::nullopt));
    EXPECT_FALSE(ConvertToH5(tarvo::Path("/no/part.step"), tarvo::Path(out / "a.tarvo.h5"), std::nullopt, false, false));
    EXPECT_TRUE(ConvertToGlb(tarvo::Path(data / "left/wheel.dae"), tarvo::Path(out / "w.glb"), std::nullopt));
    // Uses the GLB written in the line before as its source, so the two conversions are checked as
    // a chain and must run in this order. The last flag asks for the SDF that is looked for in the
    // result.
    EXPECT_TRUE(ConvertToH5(tarvo::Path(out / "w.glb"), tarvo::Path(out / "w.tarvo.h5"), std::nullopt, false, true));
    tarvo::Error error;
    const tarvo::ModelData model = tarvo::model_utils::LoadFromFile((out / "w.tarvo.h5").string(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(model.mesh.has_value());
    EXPECT_TRUE(model.sdf.has_value());

    // Section 0 has four vertices but its triangle uses three, section 1 has a vertex and no
    // indices, and section 2 has a triangle whose order is 0, 2, 1. Together they show what is
    // kept, what is dropped and how indices are shifted.
    std::vector<tarvo_renderer::MeshSection> sections(3);
    sections[0].positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    sections[0].indices = {0, 1, 2};
    sections[1].positions = {5, 5, 5}; // no indices: takes no part
    sections[2].positions = {0, 0, 1, 1, 0, 1, 0, 1, 1};
    sections[2].indices = {0, 2, 1};
    const tarvo::ModelData joined = MeshSectionsToModelData(sections, std::nullopt);
    ASSERT_TRUE(joined.mesh.has_value());
    // Four vertices of section 0 and three of section 2 make 7 * 3 = 21 numbers. The unused fourth
    // vertex is kept and the section without indices adds nothing, so section 2 is shifted by 4
    // and its 0, 2, 1 becomes 4, 6, 5, with the winding preserved.
    EXPECT_EQ(joined.mesh->coordinates.size(), 21u);
    EXPECT_EQ(std::vector<int32_t>(joined.mesh->connectivity.begin(), joined.mesh->connectivity.end()),
              (std::vector<int32_t>{0, 1, 2, 4, 6, 5}));
    // With no triangle left there is no mesh at all, rather than a mesh with vertices and an empty
    // index list.
    EXPECT_FALSE(MeshSectionsToModelData({sections[1]}, std::nullopt).mesh.has_value());
    fs::remove_all(out);
}

} // namespace
} // namespace ordwin::studio::testing

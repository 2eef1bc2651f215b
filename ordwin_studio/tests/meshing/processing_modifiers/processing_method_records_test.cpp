// What each processing method asks of the mesh helper: the requests, in order, with the parameter
// records decoded by the protocol's own readers from the frames a recording helper kept.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "helper_fixture.h"
#include "processing_test_util.h"
#include "tarvo_mesh/mesh_cli_protocol.h"
#include "test_meshes.h"

namespace ordwin::studio::testing {
namespace {

namespace cli = tarvo::mesh::cli;
using tarvo::mesh::MeshClosureMethod;
using tarvo::mesh::MeshClosureParams;
using tarvo::mesh::MeshDecimateParams;
using tarvo::mesh::MeshEdgeSwapParams;
using tarvo::mesh::SurfaceRemeshingMethod;
using tarvo::mesh::SurfaceRemeshingParams;

// One request as the helper received it: the operation, its meshes and its parameter record.
struct Request {
    // Overwritten by DecodeRequestFrame. It tells which of the fields below were filled: the
    // others keep their defaults, so a check must compare op before it trusts a record.
    cli::GeometryOp op = cli::GeometryOp::CleanupMesh;
    // In the order sent: two for EdgeSwapMesh, one for the other mesh operations, none for the two
    // STEP operations, which name a file instead.
    std::vector<cli::MeshData> meshes;
    SurfaceRemeshingParams remeshing;
    MeshClosureParams closure;
    MeshEdgeSwapParams edgeSwap;
    MeshDecimateParams decimation;
    std::string stepPath;
    tarvo::mesh::StepTessellationParams tessellation;
    tarvo::mesh::StepMeshBodyParams bodyMeshing;
};

// The path travels as a byte array, not as text, and is copied whole. A stray terminator or a
// cut-off end would therefore show up when the test compares it with the std::string it passed in.
bool ReadStepPath(cli::PayloadReader& reader, Request& request) {
    std::vector<char> bytes;
    if (!reader.ReadByteArray(bytes)) {
        return false;
    }
    request.stepPath.assign(bytes.begin(), bytes.end());
    return true;
}

// The count comes from the operation's layout, not from the payload. The vector is resized before
// reading, so after a failed read it still has count entries, some of them default; only the
// return value tells success.
bool ReadMeshes(cli::PayloadReader& reader, size_t count, Request& request) {
    request.meshes.resize(count);
    for (cli::MeshData& mesh : request.meshes) {
        if (!reader.ReadMeshData(mesh)) {
            return false;
        }
    }
    return true;
}

// The payload layouts of the operations the methods use.
Request Decode(const std::vector<char>& frame) {
    Request request;
    std::vector<char> payload;
    // EXPECT rather than ASSERT, here and below: a fatal assertion needs a function returning
    // void, and this one returns the request.
    EXPECT_TRUE(cli::DecodeRequestFrame(frame, request.op, payload));
    cli::PayloadReader reader(payload);
    bool read = false;
    switch (request.op) {
    case cli::GeometryOp::RemeshSurface:
        // The reader moves forward through the payload, so the order of the operands is the order
        // on the wire. This operation puts its record before the mesh; the other mesh operations
        // with a record put it after. Swapping the operands would decode the wrong bytes.
        read = reader.ReadSurfaceRemeshingParams(request.remeshing) && ReadMeshes(reader, 1, request);
        break;
    case cli::GeometryOp::CleanupMesh:
        read = ReadMeshes(reader, 1, request);
        break;
    case cli::GeometryOp::CloseMesh:
        read = ReadMeshes(reader, 1, request) && reader.ReadMeshClosureParams(request.closure);
        break;
    case cli::GeometryOp::EdgeSwapMesh:
        // Both meshes stand together ahead of the record.
        read = ReadMeshes(reader, 2, request) && reader.ReadMeshEdgeSwapParams(request.edgeSwap);
        break;
    case cli::GeometryOp::DecimateMesh:
        read = ReadMeshes(reader, 1, request) && reader.ReadMeshDecimateParams(request.decimation);
        break;
    case cli::GeometryOp::TessellateStep:
        read = ReadStepPath(reader, request) && reader.ReadStepTessellationParams(request.tessellation);
        break;
    case cli::GeometryOp::MeshStepBody:
        read = ReadStepPath(reader, request) && reader.ReadStepMeshBodyParams(request.bodyMeshing);
        break;
    default:
        // read stays false on this path, so the check after the switch fails as well. A method
        // that starts using another operation needs its layout added as a case here.
        ADD_FAILURE() << "unexpected operation " << static_cast<uint32_t>(request.op);
    }
    // AtEnd catches a record that has grown: if the sender appended a field that the reader does
    // not know, each read would succeed but bytes would be left over.
    EXPECT_TRUE(read && reader.AtEnd());
    return request;
}

// The stand-in helper behind a script that keeps every request frame, numbered in order.
class MethodRecordsTest : public tarvo::mesh::testing::HelperEnvironment {
protected:
    void SetUp() override {
        // The base fixture goes first, because the rest builds on its _folder and then points the
        // helper path at the script.
        HelperEnvironment::SetUp();
        // On Linux this link names the running test binary, so the helper is looked for in the
        // directory the tests were built into, whatever the working directory is.
        const std::filesystem::path helper =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ordwin_mesh_cli";
        _frames = _folder / "frames";
        std::filesystem::create_directories(_frames);
        const std::filesystem::path script = _folder / "recording_helper";
        // The script counts the frames already kept and uses that as the next name: with two in
        // the folder the new one is 002. It saves stdin before it starts the helper, so a request
        // is recorded even when the helper fails. exec hands the helper's own exit status to the
        // caller. Counting works only while requests run one after another. The stream is a
        // temporary, so the script is flushed and closed by the end of this statement.
        std::ofstream(script) << "#!/bin/sh\nframe='" << _frames.string() << "'/$(ls '" << _frames.string()
                              << "' | wc -l | xargs printf %03d)\n"
                              << "cat > \"$frame\"\nexec '" << helper.string() << "' \"$@\" < \"$frame\"\n";
        // A file made by ofstream has no execute permission, and the script has to be started as a
        // program.
        chmod(script.c_str(), 0755);
        setenv("ORDWIN_MESH_CLI_PATH", script.c_str(), 1);
    }

    // The requests made so far, in order; the record starts anew afterwards.
    std::vector<Request> TakeRequests() {
        std::vector<std::filesystem::path> files;
        // The paths are collected first and removed later, so that the folder does not change
        // while it is being iterated.
        for (const auto& entry : std::filesystem::directory_iterator(_frames)) {
            files.push_back(entry.path());
        }
        // Directory iteration has no defined order. The names are padded to three digits, so
        // sorting them as text gives the order of sending: 002 comes before 010.
        std::sort(files.begin(), files.end());
        std::vector<Request> requests;
        for (const std::filesystem::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            requests.push_back(Decode(std::vector<char>(std::istreambuf_iterator<char>(in), {})));
            // Removing the frames also restarts the numbering, since the script counts files:
            // after 000 and 001 are taken, the next request is 000 again. Each case of a test thus
            // sees only its own requests.
            std::filesystem::remove(file);
        }
        return requests;
    }

    // A folder of its own, apart from the script, so that both the script's count and TakeRequests
    // see nothing but frames.
    std::filesystem::path _frames;
};

MeshClosureParams Closure(MeshClosureMethod method, double targetEdgeLength = 0.0) {
    MeshClosureParams params;
    params.method = method;
    params.tightness = 1.0;
    params.snap = true;
    params.targetEdgeLength = targetEdgeLength;
    params.targetEdgeLengthFraction = 0.02;
    return params;
}

// Every field as the studio's methods send it unless they set it themselves.
SurfaceRemeshingParams Remeshing(SurfaceRemeshingMethod method) {
    SurfaceRemeshingParams params;
    params.method = method;
    params.edgeSize = 0.025;
    params.detectFeatures = true;
    params.relativeToMeshSize = true;
    params.relativeAlpha = 1.0;
    params.relativeOffset = 0.0;
    // Zero in the shared base. Isotropic() raises it to 3, while Tangential() leaves it at zero
    // and sets the two counts below it.
    params.smoothingIterations = 0;
    params.relaxationStepsPerIteration = 3;
    params.tangentialRelaxationIterations = 0;
    params.angleSmoothingIterations = 0;
    params.sharpFeatureAngle = 60.0;
    params.protectConstraints = false;
    params.relaxConstraints = false;
    params.useAdaptiveSizing = false;
    params.adaptiveSizingTolerance = 0.01;
    params.minEdgeSizeFactor = 0.25;
    params.maxEdgeSizeFactor = 2.0;
    params.targetVertexCount = 0;
    params.acvdGradationFactor = 1.5;
    params.facetAngleBound = 25.0;
    params.facetDistanceBound = 0.0;
    params.allowConnectivityChanges = true;
    return params;
}

// Tangential relaxation is expected as an isotropic remeshing that may not change connectivity, so
// vertices move but the triangles stay. Empty options correspond to (3, 0). The edge size still
// travels with its base value.
SurfaceRemeshingParams Tangential(int32_t tangential, int32_t angle) {
    SurfaceRemeshingParams params = Remeshing(SurfaceRemeshingMethod::Isotropic);
    params.tangentialRelaxationIterations = tangential;
    params.angleSmoothingIterations = angle;
    params.allowConnectivityChanges = false;
    return params;
}

// Also the starting point for the adaptive and hidden cases, which change only the fields that
// their JSON names.
SurfaceRemeshingParams Isotropic() {
    SurfaceRemeshingParams params = Remeshing(SurfaceRemeshingMethod::Isotropic);
    params.smoothingIterations = 3;
    return params;
}

// What one request must hold: its operation and, for the operations that take one, its record.
struct Expected {
    // The one member without a default. The builders below fill the struct by position, so the
    // order of the members matters: reordering them would put a record in the wrong place or stop
    // the code compiling.
    cli::GeometryOp op;
    SurfaceRemeshingParams remeshing{};
    MeshClosureParams closure{};
    MeshEdgeSwapParams edgeSwap{};
    MeshDecimateParams decimation{};
};

Expected Cleanup() {
    // No record follows, and the comparison in the test has no branch for this operation: only op
    // is checked.
    return {cli::GeometryOp::CleanupMesh};
}
Expected Close(const MeshClosureParams& closure) {
    return {cli::GeometryOp::CloseMesh, {}, closure};
}
Expected Remesh(const SurfaceRemeshingParams& remeshing) {
    return {cli::GeometryOp::RemeshSurface, remeshing};
}
Expected Swap(double threshold) {
    // The two empty braces skip the remeshing and closure records. Only the threshold follows the
    // options; the second value is expected to be 10 in each case.
    return {cli::GeometryOp::EdgeSwapMesh, {}, {}, {threshold, 10}};
}
Expected Decimate(double distance) {
    // The distance is a thousandth of the option entered in millimetres: 2.5 becomes 0.0025.
    return {cli::GeometryOp::DecimateMesh, {}, {}, {}, {distance}};
}

// Each row builds a method from its JSON, runs it on a cube through the recording helper, then
// compares the decoded requests with the expected ones by number, order, operation and record. A
// changed default shows up in the rows with empty options.
TEST_F(MethodRecordsTest, EveryMethodSendsItsRecords) {
    SurfaceRemeshingParams acvd = Remeshing(SurfaceRemeshingMethod::Acvd);
    SurfaceRemeshingParams delaunay = Remeshing(SurfaceRemeshingMethod::SurfaceDelaunay);
    delaunay.edgeSize = 0.2;
    delaunay.detectFeatures = false;
    delaunay.facetAngleBound = 28.0;
    delaunay.facetDistanceBound = 0.01;
    // This row expects one request and an error: the option is sent on, and the refusal comes back
    // as the message listed in the row.
    SurfaceRemeshingParams adaptive = Isotropic();
    adaptive.edgeSize = 0.5;
    adaptive.relativeToMeshSize = false;
    adaptive.useAdaptiveSizing = true;
    adaptive.adaptiveSizingTolerance = 0.002;
    SurfaceRemeshingParams hidden = Isotropic();
    hidden.edgeSize = 0.2;
    hidden.detectFeatures = false;
    hidden.protectConstraints = true;
    hidden.maxEdgeSizeFactor = 3.0;
    SurfaceRemeshingParams alpha = Remeshing(SurfaceRemeshingMethod::AlphaWrap);
    alpha.edgeSize = 0.2;
    alpha.relativeAlpha = 1.5;
    alpha.relativeOffset = 0.1;
    const struct {
        const char* entry;
        const char* method;
        const char* props;
        std::vector<Expected> requests;
        // The exact message, or an empty string for success. It is compared as text, so a success
        // must leave the message empty.
        const char* error;
    } cases[] = {
        {"Refine Mesh", "Make Manifold", "{}", {Cleanup()}, ""},
        {"Refine Mesh",
         "Make Manifold",
         R"({"thenMakeWatertight": true})",
         {Cleanup(), Close(Closure(MeshClosureMethod::FillHoles))},
         ""},
        {"Refine Mesh", "Make Watertight", "{}", {Close(Closure(MeshClosureMethod::FillHoles))}, ""},
        {"Refine Mesh", "Edge Flip Optimization", "{}", {Swap(0.1)}, ""},
        {"Refine Mesh", "Edge Flip Optimization", R"({"relativeThreshold": 0.25})", {Swap(0.25)}, ""},
        {"Refine Mesh", "Edge Collapse (Simplification)", R"({"collapseDistanceMm": 2.5})", {Decimate(0.0025)}, ""},
        // Sent also when off: the helper leaves the mesh as it is.
        {"Refine Mesh", "Edge Collapse (Simplification)", "{}", {Decimate(0.0)}, ""},
        {"Refine Mesh", "Tangential Relaxation (Smoothing)", "{}", {Remesh(Tangential(3, 0))}, ""},
        {"Refine Mesh",
         "Tangential Relaxation (Smoothing)",
         R"({"tangentialRelaxationIterations": 0, "angleSmoothingIterations": 0})",
         {Remesh(Tangential(0, 0))},
         ""},
        {"Refine Mesh",
         "Tangential Relaxation (Smoothing)",
         R"({"tangentialRelaxationIterations": 0, "angleSmoothingIterations": 2})",
         {Remesh(Tangential(0, 2))},
         ""},
        // The holes are filled first.
        {"Remesh",
         "Approx Centroidal Voronoi Diagram (ACVD)",
         "{}",
         {Close(Closure(MeshClosureMethod::FillHoles)), Remesh(acvd)},
         ""},
        {"Remesh",
         "Surface Delaunay Triangulation",
         R"({"edgeSize": 0.2, "detectFeatures": false, "facetAngleBound": 28, "facetDistanceBound": 0.01})",
         {Close(Closure(MeshClosureMethod::FillHoles)), Remesh(delaunay)},
         ""},
        {"Remesh",
         "Incremental Isotropic Remesh",
         R"({"edgeSize": 0.5, "relativeToMeshSize": false, "useAdaptiveSizing": true,
             "adaptiveSizingTolerance": 0.002})",
         {Remesh(adaptive)},
         "RemeshSurface useAdaptiveSizing is not supported by this helper."},
        // The adaptive-sizing fields travel also while adaptive sizing is off.
        {"Remesh",
         "Incremental Isotropic Remesh",
         R"({"edgeSize": 0.2, "detectFeatures": false, "protectConstraints": true, "maxEdgeSizeFactor": 3})",
         {Remesh(hidden)},
         ""},
        {"Wrap Mesh", "Shrink Wrap", "{}", {Close(Closure(MeshClosureMethod::ShrinkWrap))}, ""},
        // The millimetres go unconverted: the helper reads the field in its own unit.
        {"Wrap Mesh",
         "Shrink Wrap",
         R"({"targetEdgeLength": 3})",
         {Close(Closure(MeshClosureMethod::ShrinkWrap, 3.0))},
         ""},
        {"Wrap Mesh", "Convex Hull", "{}", {Close(Closure(MeshClosureMethod::ConvexHull))}, ""},
        {"Wrap Mesh",
         "Alpha Wrap",
         R"({"edgeSize": 0.2, "relativeAlpha": 1.5, "relativeOffset": 0.1})",
         {Remesh(alpha)},
         ""},
        {"Wrap Mesh", "Alpha Wrap", "{}", {Remesh(Remeshing(SurfaceRemeshingMethod::AlphaWrap))}, ""},
        {"Remesh",
         "Surface Delaunay Triangulation",
         "{}",
         {Close(Closure(MeshClosureMethod::FillHoles)), Remesh(Remeshing(SurfaceRemeshingMethod::SurfaceDelaunay))},
         ""},
        {"Remesh", "Incremental Isotropic Remesh", "{}", {Remesh(Isotropic())}, ""},
    };
    const tarvo::MeshData cube = tarvo::MakeMeshData(tarvo::mesh::testing::Cube().View());
    ModifierRunContext ctx;
    // The edge flip refuses to run without a usable reference, so the cube serves as both input
    // and reference. One context does for all the rows.
    ctx.referenceMesh = cube;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.props);
        const std::unique_ptr<MeshProcessingModifier> modifier = MakeModifier(c.entry, c.method, c.props);
        tarvo::Error error;
        const tarvo::MeshData output = modifier->GetSelectedMethod()->Process(cube, ctx, error);
        EXPECT_STREQ(error.GetMessage(), c.error);
        // Output and error exclude each other: a failed method must return no elements, and a
        // successful one must return some.
        EXPECT_EQ(output.connectivity.empty(), !error.IsOK());
        const std::vector<Request> requests = TakeRequests();
        // Fatal, because the loop below indexes both vectors with the same i. A missing or extra
        // request ends the test here.
        ASSERT_EQ(requests.size(), c.requests.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            const Expected& expected = c.requests[i];
            EXPECT_EQ(requests[i].op, expected.op) << i;
            switch (expected.op) {
            case cli::GeometryOp::RemeshSurface:
                EXPECT_TRUE(requests[i].remeshing == expected.remeshing) << i;
                break;
            case cli::GeometryOp::CloseMesh:
                EXPECT_TRUE(requests[i].closure == expected.closure) << i;
                break;
            case cli::GeometryOp::EdgeSwapMesh:
                EXPECT_TRUE(requests[i].edgeSwap == expected.edgeSwap) << i;
                // The mesh, then the reference.
                EXPECT_EQ(requests[i].meshes[1].connectivity.size(), cube.connectivity.size());
                break;
            case cli::GeometryOp::DecimateMesh:
                EXPECT_TRUE(requests[i].decimation == expected.decimation) << i;
                break;
            default:
                break;
            }
        }
        // The first request carries the method's input as it came.
        ASSERT_FALSE(requests.empty());
        // Only the first request's mesh is compared; where a second one follows, just its
        // operation and record are checked. The copy gives both sides the same vector type.
        EXPECT_EQ(requests[0].meshes[0].connectivity,
                  std::vector<int32_t>(cube.connectivity.begin(), cube.connectivity.end()));
    }
}

// The STEP file is never written, so its rows must fail after exactly one recorded request. The
// STL is written, so its rows must succeed with no request at all.
TEST_F(MethodRecordsTest, CadSourcesSendTheStepOptionsAsEntered) {
    // The helper reads the file itself: these requests are recorded whether it exists or not.
    const std::string step = (_folder / "part.step").string();
    // The mixed-case ending is deliberate input: the file must be recognised as an STL without
    // regard to case.
    const std::string stl = (_folder / "part.Stl").string();
    std::ofstream(stl) << "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                          "endloop\nendfacet\nendsolid t\n";
    // The source's defaults, field by field as the record orders them.
    const tarvo::mesh::StepMeshBodyParams defaults{0.05, 0.25, 0.0, 0.02, 0, true, true};
    // The fraction travels although a length is set; the helper decides which one counts.
    const tarvo::mesh::StepMeshBodyParams entered{0.2, 0.5, 4.0, 0.3, 1, false, false};
    // Every value differs from the defaults, so an option that is dropped on the way cannot go
    // unnoticed. The sampling name arrives as a number: "Adaptive" is expected as 1 in the fifth
    // field, where the default is 0.
    const char* enteredJson = R"({"linearDeflection": 0.2, "angularDeflection": 0.5, "targetEdgeLength": 4,
        "targetEdgeLengthFraction": 0.3, "edgeSampling": "Adaptive", "allowPartialFailure": false,
        "combineTouchingSolids": false})";
    const struct {
        const char* method;
        std::string props;
        // The path handed over through the run context. The "From File" rows leave it empty and
        // name the path in their JSON, where the STEP options sit in a nested "step" object
        // instead of at the top level.
        std::string slotted;
        // At most one of the two records is set per row, and it also decides which operation is
        // expected. With neither set, the row expects no request.
        std::optional<tarvo::mesh::StepTessellationParams> tessellation;
        std::optional<tarvo::mesh::StepMeshBodyParams> bodyMeshing;
    } cases[] = {
        {"From Model Viewer", "{}", step, std::nullopt, defaults},
        {"From Model Viewer", enteredJson, step, std::nullopt, entered},
        {"From File", R"({"step": )" + std::string(enteredJson) + R"(, "path": ")" + step + "\"}", "", std::nullopt,
         entered},
        // Delabella: the two deflections and nothing else.
        {"From Model Viewer", R"({"backend": "Delabella", "linearDeflection": 0.2, "angularDeflection": 0.5,
            "targetEdgeLength": 4})",
         step, tarvo::mesh::StepTessellationParams{0.2, 0.5}, std::nullopt},
        {"From File", R"({"step": {"backend": "Delabella"}, "path": ")" + step + "\"}", "",
         tarvo::mesh::StepTessellationParams{0.05, 0.25}, std::nullopt},
        // An STL is read here, whatever the options.
        {"From Model Viewer", R"({"backend": "Delabella"})", stl, std::nullopt, std::nullopt},
        {"From File", R"({"path": ")" + stl + "\"}", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.props);
        const std::unique_ptr<MeshProcessingModifier> modifier = MakeModifier("Source from CAD Model", c.method, c.props);
        ModifierRunContext ctx;
        ctx.cadModelPath = c.slotted;
        tarvo::Error error;
        // A source takes no input mesh, hence the empty one. The output is ignored, since this
        // test looks at the error and the requests.
        modifier->GetSelectedMethod()->Process({}, ctx, error);
        const std::vector<Request> requests = TakeRequests();
        if (!c.tessellation && !c.bodyMeshing) {
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            EXPECT_TRUE(requests.empty());
            continue;
        }
        EXPECT_FALSE(error.IsOK()) << "there is no such file";
        // Exactly one: after the failure the method must not try the other STEP operation. The
        // check is fatal because requests[0] is read next.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].stepPath, step);
        if (c.tessellation) {
            EXPECT_EQ(requests[0].op, cli::GeometryOp::TessellateStep);
            EXPECT_TRUE(requests[0].tessellation == *c.tessellation);
        } else {
            EXPECT_EQ(requests[0].op, cli::GeometryOp::MeshStepBody);
            EXPECT_TRUE(requests[0].bodyMeshing == *c.bodyMeshing);
        }
    }
}

TEST_F(MethodRecordsTest, MethodsStopAtTheFirstFailure) {
    const tarvo::MeshData cube = tarvo::MakeMeshData(tarvo::mesh::testing::Cube().View());
    const auto run = [&](const char* entry, const char* method, const char* props, const ModifierRunContext& ctx,
                         tarvo::Error& error) {
        // The modifier is a temporary that lives until the end of this full expression, so it
        // outlasts the call to Process. Each run gets a fresh one and carries nothing over.
        return MakeModifier(entry, method, props)->GetSelectedMethod()->Process(cube, ctx, error);
    };

    // Without a usable reference the edge flip asks nothing of the helper.
    tarvo::MeshData noElements;
    // Its arrays are filled but it has zero nodes per element. A check for empty arrays alone
    // would let it pass, so it covers a different case from the default mesh beside it.
    noElements.nodesPerElement = 0;
    noElements.coordinates = {0, 0, 0};
    noElements.connectivity = {0, 0, 0};
    for (const tarvo::MeshData& reference : {tarvo::MeshData(), noElements}) {
        ModifierRunContext ctx;
        ctx.referenceMesh = reference;
        tarvo::Error error;
        EXPECT_EQ(run("Refine Mesh", "Edge Flip Optimization", "{}", ctx, error), tarvo::MeshData());
        EXPECT_STREQ(error.GetMessage(),
                     "Edge Flip Optimization: no valid reference mesh (its reference is invalid or missing).");
        // The fault is not switched on yet, so the refusal has to come from the method itself,
        // before the helper is started.
        EXPECT_TRUE(TakeRequests().empty());
    }

    // Every request fails: a failed clean-up is not followed by the hole filling, a failed hole
    // filling not by the remeshing.
    setenv("ORDWIN_MESH_CLI_FAULT", "fail-exit2", 1);
    const struct {
        const char* entry;
        const char* method;
        const char* props;
    } cases[] = {
        {"Refine Mesh", "Make Manifold", R"({"thenMakeWatertight": true})"},
        {"Remesh", "Approx Centroidal Voronoi Diagram (ACVD)", "{}"},
        {"Remesh", "Surface Delaunay Triangulation", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        tarvo::Error error;
        EXPECT_EQ(run(c.entry, c.method, c.props, {}, error), tarvo::MeshData());
        EXPECT_STREQ(error.GetMessage(), "ordwin_mesh_cli exited with status 2.");
        // The same rows send two requests when the helper works, as the first test shows. One here
        // means that the second step was not started.
        EXPECT_EQ(TakeRequests().size(), 1u);
    }
    // An error already held stops a method before any request.
    unsetenv("ORDWIN_MESH_CLI_FAULT");
    tarvo::Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    // With a fresh error the same call sends one closing request. Here it must send none, return
    // an empty mesh and leave the earlier message untouched.
    EXPECT_EQ(run("Wrap Mesh", "Convex Hull", "{}", {}, earlier), tarvo::MeshData());
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
    EXPECT_TRUE(TakeRequests().empty());
}

} // namespace
} // namespace ordwin::studio::testing

/*
 * Puts a fuzzer's bytes through one mesh reader by way of a real file, since the readers take
 * paths. The bytes are written to a temporary folder, read back as sections, and each section is
 * checked for usable geometry. Only then are the sections written as GLB, read again and compared
 * with the first reading. The folder and its file names are shared by all calls in the process, so
 * calls must not overlap.
 */
#include "mesh_readers_fuzz_targets.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tarvo_renderer/utils/collada_reader.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/obj_io.h"
#include "tarvo_renderer/utils/stl_reader.h"

namespace tarvo_renderer_fuzz {
namespace {

namespace fs = std::filesystem;
using tarvo_renderer::MeshSection;

// A private folder for the input files, removed when the process ends.
class InputFolder {
public:
    InputFolder() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tarvo_mesh_fuzz_XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            _path = pattern;
        }
    }
    ~InputFolder() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec; an exception leaving a
        // destructor would end the process.
        fs::remove_all(_path, ec);
    }
    const fs::path& Path() const { return _path; }

private:
    fs::path _path;
};

std::vector<MeshSection> Read(MeshFormat format, const std::string& path) {
    switch (format) {
    case MeshFormat::Glb:
        return tarvo_renderer::ReadGlbFromFile(path.c_str());
    case MeshFormat::Stl:
        return tarvo_renderer::ReadStlFromFile(path.c_str());
    case MeshFormat::Obj:
        return tarvo_renderer::ReadObjFromFile(path.c_str());
    case MeshFormat::Collada:
        return tarvo_renderer::ReadColladaFromFile(path.c_str());
    }
    return {};
}

const char* Extension(MeshFormat format) {
    switch (format) {
    case MeshFormat::Glb:
        return ".glb";
    case MeshFormat::Stl:
        return ".stl";
    case MeshFormat::Obj:
        return ".obj";
    case MeshFormat::Collada:
        return ".dae";
    }
    return "";
}

bool IsUsable(const MeshSection& s) {
    // Nine floats make three vertices, while ten leave a partial one and fail. Normals are only
    // measured when hasNormals is set.
    if (s.positions.empty() || s.indices.empty() || s.positions.size() % 3 != 0 ||
        (s.hasNormals && s.normals.size() != s.positions.size())) {
        return false;
    }
    const size_t vertexCount = s.positions.size() / 3;
    for (const int index : s.indices) {
        // With three vertices, indices 0 to 2 pass, and -1 and 3 fail.
        if (index < 0 || size_t(index) >= vertexCount) {
            return false;
        }
    }
    return true;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bytes lets a NaN match itself, which == would refuse, and tells -0 from +0. The
    // sizes are compared first, so memcmp stays inside both buffers.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Material factors written as the GLB's JSON numbers: finite ones come back exactly.
bool SameFactor(float written, float read) {
    // JSON has no number for NaN or infinity, so whatever comes back for those is accepted.
    return !std::isfinite(written) || written == read;
}

// The GLB writer keeps the geometry: positions bit for bit, indices, whether there are normals and
// a material (and the material's factors).
bool SurvivesGlb(const std::vector<MeshSection>& sections, const fs::path& folder) {
    const std::string path = (folder / "written.glb").string();
    if (!tarvo_renderer::WriteGlbToFile(path.c_str(), sections)) {
        return false;
    }
    const std::vector<MeshSection> back = tarvo_renderer::ReadGlbFromFile(path.c_str());
    // The loop below indexes both lists with one counter, so the counts must agree first.
    if (back.size() != sections.size()) {
        return false;
    }
    for (size_t i = 0; i < back.size(); ++i) {
        const MeshSection& a = sections[i];
        const MeshSection& b = back[i];
        if (!SameBits(a.positions, b.positions) || a.indices != b.indices || a.hasNormals != b.hasNormals ||
            a.hasMaterial != b.hasMaterial) {
            return false;
        }
        // A section without a material is written without one: its factors come back as defaults.
        if (!a.hasMaterial) {
            continue;
        }
        if (!SameFactor(a.metallic, b.metallic) || !SameFactor(a.roughness, b.roughness)) {
            return false;
        }
        for (int c = 0; c < 4; ++c) {
            if (!SameFactor(a.baseColor[c], b.baseColor[c])) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool ReadMeshFileAndCheck(MeshFormat format, const uint8_t* data, size_t size, size_t* count) {
    static const InputFolder folder;
    const std::string path = (folder.Path() / (std::string("input") + Extension(format))).string();
    {
        // The inner scope closes the stream, which flushes the bytes to disk before the reader
        // opens the file. Truncating drops the tail of a longer earlier input.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::vector<MeshSection> sections = Read(format, path);
    // Set before the checks, so the caller gets the number even when the result is false.
    if (count != nullptr) {
        *count = sections.size();
    }
    for (const MeshSection& section : sections) {
        if (!IsUsable(section)) {
            return false;
        }
    }
    // Input that yields no sections passes without a GLB being written: turning malformed data
    // away is a valid outcome.
    return sections.empty() || SurvivesGlb(sections, folder.Path());
}

} // namespace tarvo_renderer_fuzz
